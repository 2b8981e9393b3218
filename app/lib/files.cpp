/*
 * Reads the process's file-creation mask once, when g_umask is initialized, and wraps whole-file
 * reading, folder creation and atomic replacement so that every failure becomes message text.
 * read_umask tries /proc/self/status first and otherwise sets the mask and restores it at once.
 * After that, process_umask only returns the stored value.
 */
#include "app/lib/files.h"

#include "core/src/base/os_error.h"
#include "core/src/base/text.h"
#include "core/src/pipeline/write/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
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
            // The field is octal after "Umask:", so "Umask:\t0022" gives 022; stoul skips the tab.
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
        } catch (const std::exception&) {
            // An unparsable line stops the search and falls back to the umask calls.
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

Result<void, std::string> replace_file(const fs::path& path, std::string_view text) {
    // The size is checked before anything is written, so too large a text leaves the file
    // untouched.
    if (text.size() > kMaxJsonFileBytes) return unexpected(os_error_text(EFBIG));
    const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto written = write_atomically(
        path, bytes, WriteOptions{.mode = WriteMode::ReplaceExisting, .keep_link = true, .keep_mode = true});
    if (!written) return unexpected(format_convert_error(written.error()));
    return {};
}

}  // namespace pixmill
