#pragma once

// Where an output goes, and a path that no other file of the job and no
// unconsented existing file claims.

#include "core/src/job/outcome.h"
#include "core/src/pipeline/write/write.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace pixmill {

ConvertResult<std::filesystem::path> resolve_destination_dir(const JobContext& context, const JobItem& item);

std::filesystem::path join_output_path(const std::filesystem::path& folder, const std::string& file_name);

// True when the job reserved the path (under any spelling of its folder) or
// something is on disk there. Call with the job's reservation lock held.
bool output_path_taken(const std::filesystem::path& path, const JobContext& context);

struct ReservedPath {
    std::filesystem::path path;
    // Something stood at the path when it was reserved and may be replaced;
    // otherwise the write must not replace anything that appears later.
    bool replaces = false;
};

// The path to write, the skip reason, or a failure (a path the system cannot
// take). Takes the job's lock itself and holds it
// across the overwrite prompt.
std::variant<ReservedPath, Skipped, Failed> reserve_output_path(JobContext& context,
                                                                const std::filesystem::path& source,
                                                                const std::filesystem::path& candidate);

// When a file appeared at |taken| before the write, at a path reserved free
// for |candidate| (the name the template gave) or at one of its numbered
// names: the policy decides again, as reserve_output_path does for a file on
// disk. "rename" takes the next free numbered name, "overwrite" replaces the
// newcomer, "skip" skips and "ask" asks again; a numbered name goes on to the
// next free one. Another input of the job is still never replaced. Takes the
// job's lock itself.
std::variant<ReservedPath, Skipped, Failed> reserve_again(JobContext& context,
                                                          const std::filesystem::path& source,
                                                          const std::filesystem::path& candidate,
                                                          const std::filesystem::path& taken);

// The write's answer to a file that appeared at a path reserved free for |candidate|: the path
// reserve_again gives; a skip it decides is kept in |*skipped|, and a skip or a failure fails the
// write with EEXIST.
RetargetOutput retarget_on_collision(JobContext& context, const std::filesystem::path& source,
                                     const std::filesystem::path& candidate, std::optional<Skipped>* skipped);

}  // namespace pixmill
