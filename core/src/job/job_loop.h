#pragma once

// Converts every file of one job on a pool of worker threads.

#include "core/src/job/outcome.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pixmill {

enum class FileStatus { Converted = 0, Skipped = 1, Failed = 2 };

std::string_view file_status_name(FileStatus status);

struct FileOutcome {
    std::string path;
    FileStatus status = FileStatus::Skipped;
    std::optional<std::string> message;
    std::optional<std::string> output;
    std::uint64_t inputBytes = 0;
    std::uint64_t outputBytes = 0;
    bool operator==(const FileOutcome&) const = default;
};

struct IndexedOutcome {
    std::uint64_t index = 0;
    FileOutcome outcome;
};

struct JobCounters {
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> converted{0};
    std::atomic<std::uint64_t> skipped{0};
    std::atomic<std::uint64_t> failed{0};
};

struct ProgressEvent {
    enum class Kind { Scanning, Progress };
    Kind kind = Kind::Progress;
    std::uint64_t done = 0, total = 0, converted = 0, skipped = 0, failed = 0;
};

// Called from several pool threads at once; must be safe for that.
using ProgressCallback = std::function<void(const ProgressEvent&)>;

struct JobResults {
    std::mutex lock;
    std::vector<IndexedOutcome> entries;
};

// One file's conversion; |seq| counts from 1.
using ConvertFileFn = std::function<ConvertOutcome(JobContext&, const JobItem&, std::uint64_t seq)>;

struct JobLoop {
    const std::vector<JobItem>& items;
    const std::atomic<bool>& cancel;
    JobContext& context;
    JobCounters& counters;
    JobResults& results;
    std::uint64_t total = 0;
    ProgressCallback progress;
    ConvertFileFn convert;
};

FileOutcome outcome_from(const std::string& path, ConvertOutcome answer);
// A fault inside one conversion, recorded instead of its answer.
FileOutcome fault_outcome(const std::string& path);

// Processes items [first, first + count) in order.
void run_file_job(JobLoop& loop, std::size_t first, std::size_t count);

// Runs every item on |threads| workers (at least one) and waits for them. With
// fewer items than threads, each item's encoder is given the spare threads
// (context.encoderThreads).
void run_job_loop(JobLoop& loop, unsigned threads);

// The order in which |threads| workers start the items: largest file first;
// empty for list order (one worker, or no more items than workers).
std::vector<std::size_t> start_order(const std::vector<JobItem>& items, unsigned threads);

// The encoder threads of each file when |files| share |threads| workers.
unsigned encoder_threads_for(std::size_t files, unsigned threads);

}  // namespace pixmill
