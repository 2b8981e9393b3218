/*
 * Gives each path a job-wide key, its valid-UTF-8 text lower-cased, and a device and inode
 * identity from stat, and records both for every job input. An empty path is looked up as ".";
 * when stat fails, only the key is recorded.
 */
#include "core/src/job/outcome.h"

#include "core/src/base/text.h"

#include <sys/stat.h>

namespace pixmill {

std::string path_key(const std::filesystem::path& path) {
    return to_lower_unicode(to_valid_utf8(path.string()));
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) return std::nullopt;
    return FileId{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

void add_job_source(JobContext& context, const std::filesystem::path& path) {
    context.sourceKeys.insert(path_key(path));
    if (auto id = file_id(path)) context.sourceIds.insert(*id);
}

}  // namespace pixmill
