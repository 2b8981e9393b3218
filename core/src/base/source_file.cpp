#include "base/source_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pixmill {

int open_source_file(const std::filesystem::path& path, int* error) {
    if (contains_nul(path)) {
        *error = kNulInPath;
        return -1;
    }
    // Look before opening: opening a device can have effects of its own.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        *error = errno;
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        *error = ELOOP;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = kNotRegularFile;
        return -1;
    }
    // Something may have been swapped in since the look: O_NOFOLLOW and
    // O_NONBLOCK keep the open from following or waiting, fstat judges what
    // was opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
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
