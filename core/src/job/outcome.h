#pragma once

// The records that every step of one conversion and the back end share.

#include "core/src/base/conversion_types.h"
#include "core/src/base/memory_budget.h"
#include "core/src/base/output_gate.h"
#include "core/src/base/result.h"
#include "core/src/settings/settings.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace pixmill {

struct JobItem {
    std::filesystem::path path;
    std::optional<std::filesystem::path> root;
    std::uint64_t size = 0;  // bytes, as the scan found the file; only orders the start
};

// Returns true to overwrite the existing file at the path, false to skip.
// May block; never called on the main thread.
using OverwriteAsk = std::function<bool(const std::filesystem::path&)>;

// What a path names on disk however it is spelled (links, "..", bind
// mounts, letter case on a folding file system): device and inode.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const FileId&) const = default;
};

// A name in a folder: the folder by its identity, the name by its key.
struct EntryId {
    FileId folder;
    std::string name;
    auto operator<=>(const EntryId&) const = default;
};

struct JobContext {
    std::string date;  // "%Y%m%d"
    std::string time;  // "%H%M%S"
    const ConvertSettings& settings;
    std::set<std::string> sourceKeys;
    // What every input is on disk, taken with sourceKeys; read only.
    std::set<FileId> sourceIds;
    std::optional<OverwriteAsk> ask;
    // Guarded by reserve_lock; only reserve_output_path touches them.
    std::set<std::string> reservedKeys;
    std::set<EntryId> reservedEntries;
    // For each candidate's key, the number its rename search goes on from.
    std::map<std::string, std::uint64_t> renameFrom;
    // Folders already cleared of temporary files left by dead runs.
    std::set<FileId> tidiedFolders;
    std::mutex reserve_lock;
    bool allowOverwriteSource = false;
    // The pixel memory this job's files reserve before they decode; none: no limit.
    std::shared_ptr<MemoryBudget> budget;
    // The job's cancel flag, for a file that waits for memory; may be null.
    const std::atomic<bool>* cancel = nullptr;
    // Outputs are written through it; none: always.
    std::shared_ptr<OutputGate> outputs;
    // Threads one file's encoder may use: more than one only when the job has
    // fewer files than workers, so that the idle cores help (set by run_job_loop).
    unsigned encoderThreads = 1;

    explicit JobContext(const ConvertSettings& s) : settings(s) {}
};

// Job-wide identity of a path: its text, lower-cased by the Unicode rules.
std::string path_key(const std::filesystem::path& path);

// What is at |path| now (links followed); none when nothing is there.
std::optional<FileId> file_id(const std::filesystem::path& path);

// Adds an input of the job to the context's sourceKeys and sourceIds.
void add_job_source(JobContext& context, const std::filesystem::path& path);

struct Converted {
    std::filesystem::path output;
    std::vector<std::string> warnings;
    std::uint64_t inputBytes = 0;
    std::uint64_t outputBytes = 0;
};

struct Skipped {
    std::string message;
};

struct Failed {
    ConvertError error;
};

// The job was cancelled while the file waited for memory, before any of its work, or the
// program is quitting and its output is not written: the loop passes it over as one it never
// started.
struct Cancelled {};

using ConvertOutcome = std::variant<Converted, Skipped, Failed, Cancelled>;

}  // namespace pixmill
