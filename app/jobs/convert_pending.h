#pragma once

// Stands in for the per-file conversion while the core does not provide it
// yet: every file fails with a plain message.

#include "job/outcome.h"

namespace pixmill {

inline ConvertOutcome convert_file_pending(JobContext&, const JobItem&, std::uint64_t) {
    return Failed{ConvertError::other("変換中に予期しないエラーが起きました")};
}

}  // namespace pixmill
