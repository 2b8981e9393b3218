#include "app/lib/files.h"

#include "core/src/base/os_error.h"
#include "core/src/base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace pixmill {

namespace fs = std::filesystem;

namespace {

mode_t read_umask() {
    // The kernel reports the mask without changing it.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
        } catch (const std::exception&) {
            break;
        }
    }
    // Without /proc the mask can only be read by setting it; this runs while
    // the program is loaded, when no other thread exists yet.
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

const mode_t g_umask = read_umask();

}  // namespace

mode_t process_umask() { return g_umask; }

Result<std::string, int> read_file_bytes(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(errno);
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return unexpected(error);
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

Result<std::string, std::string> read_text_file(const fs::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return unexpected(os_error_text(bytes.error()));
    if (!is_valid_utf8(*bytes)) return unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

Result<void, std::string> create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return unexpected(os_error_text(ec.value()));
    return {};
}

Result<fs::path, std::string> link_target(const fs::path& path) {
    fs::path at = path;
    // The system's own limit on links followed in one lookup.
    for (int followed = 0; followed <= 40; ++followed) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return at;  // a missing file (or a dangling link's target) is made here
            return unexpected(os_error_text(errno));
        }
        if (!S_ISLNK(st.st_mode)) return at;
        std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
        if (n < 0) return unexpected(os_error_text(errno));
        if (static_cast<std::size_t>(n) == text.size()) return unexpected(os_error_text(ENAMETOOLONG));
        text.resize(static_cast<std::size_t>(n));
        fs::path next(text);
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return unexpected(os_error_text(ELOOP));
}

Result<void, std::string> replace_file(const fs::path& path, std::string_view text) {
    auto resolved = link_target(path);
    if (!resolved) return unexpected(resolved.error());
    const fs::path target = std::move(*resolved);
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    // What the replaced file had; a new file is an ordinary one, readable as
    // the file-creation mask allows.
    struct stat before;
    const bool existed = ::stat(target.c_str(), &before) == 0 && S_ISREG(before.st_mode);
    const mode_t mode = existed ? (before.st_mode & 07777) : (0666 & ~process_umask());

    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return unexpected(os_error_text(errno));
    auto fail = [&](std::string message) -> Result<void, std::string> {
        ::close(fd);
        ::unlink(temp.c_str());
        return unexpected(std::move(message));
    };
    // The owner first: changing it clears the set-id bits that the mode then
    // puts back. Only a privileged process may give a file away; otherwise
    // the file becomes the saving user's, as any new file would.
    if (existed && (before.st_uid != ::geteuid() || before.st_gid != ::getegid()))
        (void)::fchown(fd, before.st_uid, before.st_gid);
    if (::fchmod(fd, mode) != 0) return fail(os_error_text(errno));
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
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return unexpected(os_error_text(error));
    }
    return {};
}

}  // namespace pixmill
