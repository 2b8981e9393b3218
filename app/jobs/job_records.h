/*
 * Records passed between the job queue and the job runner: a request with its paths, options and
 * shared cancel flag, the id-and-flag entry a job list keeps while a job is listed, and the
 * summary a job reports when it ends.
 */
#pragma once

#include "core/src/job/job_loop.h"
#include "core/src/settings/settings.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pixmill {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct JobEntry {
    std::uint64_t id = 0;
    CancelFlag cancel;
};

struct JobRequest {
    std::uint64_t id = 0;
    std::vector<std::filesystem::path> paths;
    JobOptions options;
    CancelFlag cancel;
};

struct JobSummary {
    std::uint64_t total = 0;
    std::uint64_t converted = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
    bool cancelled = false;
    std::uint64_t inputBytes = 0;
    std::uint64_t outputBytes = 0;
    std::vector<FileOutcome> problems;
    std::optional<std::string> firstOutput;
};

inline JobSummary empty_summary(bool cancelled) {
    JobSummary s;
    s.cancelled = cancelled;
    return s;
}

// run_job stops adding to JobSummary::problems at this count, while the counters in the summary
// still cover every file.
inline constexpr std::size_t kMaxProblems = 500;

}  // namespace pixmill
