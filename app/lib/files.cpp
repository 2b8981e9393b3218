#include "lib/files.h"

#include "base/text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pixmill {

std::string os_error_text(int error) {
    char buffer[256];
    // GNU strerror_r returns the text, which need not be in |buffer|.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error) + ")";
}

Result<std::string, std::string> read_text_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(os_error_text(errno));
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return unexpected(os_error_text(error));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

Result<void, std::string> create_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return unexpected(os_error_text(ec.value()));
    return {};
}

Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return unexpected(os_error_text(errno));
    auto fail = [&](std::string message) -> Result<void, std::string> {
        ::close(fd);
        ::unlink(temp.c_str());
        return unexpected(std::move(message));
    };
    // mkstemp makes the file private; a settings or preset file is an
    // ordinary one, readable as the file-creation mask allows.
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) return fail(os_error_text(errno));
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) return fail("failed to write whole buffer");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(os_error_text(errno));
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return unexpected(os_error_text(error));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return unexpected(os_error_text(error));
    }
    return {};
}

}  // namespace pixmill
