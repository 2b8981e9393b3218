#pragma once

#include "core/src/job/outcome.h"

#include <cstdint>

namespace pixmill {

// Converts one input file end to end. Never fails other than by its answer;
// a fault (an exception) is left to the job loop, which records it.
ConvertOutcome convert_file(JobContext& context, const JobItem& item, std::uint64_t seq);

}  // namespace pixmill
