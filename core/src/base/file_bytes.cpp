#include "core/src/base/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace pixmill {

namespace fs = std::filesystem;

Result<std::string, int> read_file_bytes(const fs::path& path, std::size_t max_bytes, FileKinds kinds) {
    struct stat st;
    const bool regular_only = kinds == FileKinds::RegularOnly;
    if (regular_only) {
        if (::stat(path.c_str(), &st) != 0) return unexpected(errno);
        // A folder is left to read(), which tells it apart.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return unexpected(EINVAL);
    }
    // Without O_NONBLOCK a FIFO put in the file's place after the check
    // would block the open until a writer comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (regular_only ? O_NONBLOCK : 0));
    if (fd < 0) return unexpected(errno);
    auto fail = [fd](int error) -> Result<std::string, int> {
        ::close(fd);
        return unexpected(error);
    };
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (regular_only && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(EINVAL);
    if (S_ISREG(st.st_mode) && std::uint64_t(st.st_size) > max_bytes) return fail(EFBIG);
    std::string bytes;
    char chunk[65536];
    // One byte more than allowed tells a file that only grew past the bound.
    while (bytes.size() <= max_bytes) {
        const std::size_t want = std::min(sizeof chunk, max_bytes + 1 - bytes.size());
        const ssize_t n = ::read(fd, chunk, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    if (bytes.size() > max_bytes) return fail(EFBIG);
    ::close(fd);
    return bytes;
}

}  // namespace pixmill
