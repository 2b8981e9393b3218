#include "core/src/base/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <vector>

namespace pixmill {

namespace {

namespace fs = std::filesystem;

// The names from the dropped folder down to the file; none when the file was given directly or
// its path does not run through the folder as the scan joins them.
std::vector<fs::path> names_below(const SourcePath& source) {
    std::vector<fs::path> names;
    if (!source.root) return names;
    const fs::path below = source.path.lexically_relative(*source.root);
    for (const auto& name : below) {
        if (name.empty() || name == ".") continue;
        if (name == "..") return {};
        names.push_back(name);
    }
    return names;
}

// One folder below |dir| (which it closes), without following a link.
int open_folder_below(int dir, const fs::path& name, int* error) {
    struct stat st;
    int fd = -1;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *error = errno;
    } else if (S_ISLNK(st.st_mode)) {
        *error = ELOOP;
    } else if (!S_ISDIR(st.st_mode)) {
        *error = ENOTDIR;
    } else {
        fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) *error = errno;
    }
    ::close(dir);
    return fd;
}

}  // namespace

int open_source_file(const SourcePath& source, int* error) {
    if (contains_nul(source.path) || (source.root && contains_nul(*source.root))) {
        *error = kNulInPath;
        return -1;
    }
    // Walk from the dropped folder one name at a time, so that a folder swapped for a link
    // after the scan leads nowhere else. A file given directly is opened by its path.
    int dir = AT_FDCWD;
    fs::path name = source.path;
    if (const auto names = names_below(source); !names.empty()) {
        dir = ::open(source.root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            *error = errno;
            return -1;
        }
        for (std::size_t i = 0; i + 1 < names.size(); ++i)
            if ((dir = open_folder_below(dir, names[i], error)) < 0) return -1;
        name = names.back();
    }
    const auto fail = [&](int e) {
        if (dir != AT_FDCWD) ::close(dir);
        *error = e;
        return -1;
    };
    // Look before opening: opening a device can have effects of its own.
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode)) return fail(ELOOP);
    if (!S_ISREG(st.st_mode)) return fail(kNotRegularFile);
    // Something may have been swapped in since the look: O_NOFOLLOW and
    // O_NONBLOCK keep the open from following or waiting, fstat judges what
    // was opened.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fail(errno);
    if (dir != AT_FDCWD) ::close(dir);
    const int stat_error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : kNotRegularFile;
    if (stat_error != 0) {
        *error = stat_error;
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool contains_nul(const std::filesystem::path& path) {
    return path.native().find('\0') != std::filesystem::path::string_type::npos;
}

}  // namespace pixmill
