#pragma once

// Turns dropped paths into a job's files, refusing what cannot be converted.

#include "core/src/job/outcome.h"

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace pixmill {

struct ScanRefusal {
    std::filesystem::path path;
    std::string reason;
};

struct ScanResult {
    std::vector<JobItem> items;
    std::vector<ScanRefusal> refused;
};

// Canonical paths of the files added so far; std::filesystem::path compares
// component by component.
using SeenSet = std::set<std::filesystem::path>;

ScanResult scan_inputs(const std::vector<std::filesystem::path>& paths, bool recursive,
                       const std::atomic<bool>& cancel);

void scan_folder(const std::filesystem::path& root, const std::filesystem::path& folder, bool recursive,
                 const std::atomic<bool>& cancel, SeenSet& seen, std::vector<JobItem>& items);

void add_scanned_file(const std::filesystem::path& path, const std::optional<std::filesystem::path>& root,
                      std::uint64_t size, SeenSet& seen, std::vector<JobItem>& items);

bool is_hidden_file(const std::filesystem::path& path);
bool is_supported_extension(const std::filesystem::path& path);

// The last component of |path| as a file name; empty when it has none
// (a root, or a path ending in "..").
std::string path_file_name(const std::filesystem::path& path);

}  // namespace pixmill
