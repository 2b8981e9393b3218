#include "pipeline/write/write.h"

#include "base/text.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pixmill {

namespace fs = std::filesystem;

namespace {

fs::path temporary_path(const fs::path& output) {
    const std::string name = to_valid_utf8(output.filename().string());
    const std::string pid = std::to_string(getpid());
    return sibling_path(output, name.empty() ? "." + pid + ".tmp" : "." + name + "." + pid + ".tmp");
}

// 0 or the errno of the failed call.
int write_file(const fs::path& path, ByteSpan bytes, bool sync) {
    // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return errno;
    const std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    int error = 0;
    while (left > 0) {
        const ssize_t n = write(fd, at, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        at += n;
        left -= std::size_t(n);
    }
    if (error == 0 && sync && fsync(fd) != 0) error = errno;
    // close reports late write errors on some file systems (NFS).
    if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    return error;
}

bool is_dangling_link(const fs::path& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0 &&
           errno == ENOENT;
}

// Moves |from| onto |to| only when nothing is there; 0 or the errno.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int error = errno;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        // The file system cannot rename without replacing: a hard link fails
        // on an existing name just the same.
        if (link(from.c_str(), to.c_str()) == 0) {
            unlink(from.c_str());
            return 0;
        }
        error = errno;
        if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) {
            // No hard links either (FAT, some network file systems): the
            // check and the rename are then two steps.
            struct stat st;
            if (lstat(to.c_str(), &st) == 0) return EEXIST;
            return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        }
    }
    // The reservation counts a dangling link as free; it is replaced, as any
    // rename would.
    if (error == EEXIST && is_dangling_link(to)) return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    return error;
}

}  // namespace

fs::path sibling_path(const fs::path& path, const std::string& file_name) {
    fs::path result = path;
    result.replace_filename(file_name);
    return result;
}

ConvertResult<void> write_atomically(const fs::path& output, ByteSpan bytes, WriteMode mode) {
    const fs::path temporary = temporary_path(output);
    if (const int error = write_file(temporary, bytes, mode == WriteMode::ReplaceExisting); error != 0) {
        unlink(temporary.c_str());
        return unexpected(ConvertError::io(error));
    }
    const int error = mode == WriteMode::ReplaceExisting
                          ? (rename(temporary.c_str(), output.c_str()) == 0 ? 0 : errno)
                          : rename_no_replace(temporary, output);
    if (error != 0) {
        unlink(temporary.c_str());
        return unexpected(ConvertError::io(error));
    }
    return {};
}

}  // namespace pixmill
