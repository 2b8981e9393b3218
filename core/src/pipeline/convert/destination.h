#pragma once

// Where an output goes, and a path that no other file of the job and no
// unconsented existing file claims.

#include "job/outcome.h"

#include <filesystem>
#include <set>
#include <string>
#include <variant>

namespace pixmill {

// Job-wide identity of a path: its text, lower-cased by the Unicode rules.
std::string path_key(const std::filesystem::path& path);

ConvertResult<std::filesystem::path> resolve_destination_dir(const JobContext& context, const JobItem& item);

std::filesystem::path join_output_path(const std::filesystem::path& folder, const std::string& file_name);

// Call with the job's reservation lock held.
bool output_path_taken(const std::filesystem::path& path, const std::set<std::string>& reserved);

struct ReservedPath {
    std::filesystem::path path;
    // Something stood at the path when it was reserved and may be replaced;
    // otherwise the write must not replace anything that appears later.
    bool replaces = false;
};

// The path to write, or the skip reason. Takes the job's lock itself and
// holds it across the overwrite prompt.
std::variant<ReservedPath, Skipped> reserve_output_path(JobContext& context,
                                                                  const std::filesystem::path& source,
                                                                  const std::filesystem::path& candidate);

}  // namespace pixmill
