#include "core/src/pipeline/write/write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <random>

namespace pixmill {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = ".pixmill-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTagDigits = 8;      // 32 bits in hex
constexpr std::size_t kPidDigits = 10;     // any pid_t
constexpr std::size_t kUniqueDigits = 16;  // 64 bits in hex
constexpr std::size_t kTempNameLength =
    kTempPrefix.size() + kTagDigits + 1 + kPidDigits + 1 + kUniqueDigits + kTempSuffix.size();

// A name drawn afresh for every temporary file: a counter keeps the threads
// of this process apart, the random start keeps a restarted process with a
// reused pid from meeting its predecessor's names.
std::uint64_t next_unique() {
    static std::atomic<std::uint64_t> counter{std::random_device{}() * 0x9E3779B97F4A7C15ull};
    return counter.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed);
}

void fnv1a(std::uint64_t& hash, const void* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<const unsigned char*>(data)[i];
        hash *= 0x100000001b3ull;
    }
}

std::uint32_t compute_tag() {
    // The boot id changes with every boot and differs between machines; the
    // namespace's inode tells containers of one boot apart.
    char boot_id[64];
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, boot_id, sizeof boot_id);
    ::close(fd);
    struct stat ns;
    if (n <= 0 || ::stat("/proc/self/ns/pid", &ns) != 0) return 0;
    std::uint64_t hash = 0xcbf29ce484222325ull;
    fnv1a(hash, boot_id, std::size_t(n));
    const std::uint64_t ids[] = {std::uint64_t(ns.st_dev), std::uint64_t(ns.st_ino)};
    fnv1a(hash, ids, sizeof ids);
    const auto tag = std::uint32_t(hash ^ (hash >> 32));
    return tag != 0 ? tag : 1;
}

struct TemporaryName {
    std::uint32_t tag;
    long pid;
};

bool parse_hex(std::string_view digits, std::uint64_t& value) {
    value = 0;
    for (char c : digits) {
        if (c >= '0' && c <= '9')
            value = value * 16 + std::uint64_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value * 16 + std::uint64_t(c - 'a' + 10);
        else
            return false;
    }
    return true;
}

// The tag and pid in a temporary name, or none when |name| is not one.
std::optional<TemporaryName> parse_temporary_name(std::string_view name) {
    if (name.size() != kTempNameLength || !name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix))
        return std::nullopt;
    std::string_view rest = name.substr(kTempPrefix.size());
    std::uint64_t tag = 0, unique = 0;
    if (!parse_hex(rest.substr(0, kTagDigits), tag) || rest[kTagDigits] != '-') return std::nullopt;
    rest.remove_prefix(kTagDigits + 1);
    long pid = 0;
    for (std::size_t i = 0; i < kPidDigits; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
        pid = pid * 10 + (rest[i] - '0');
    }
    if (rest[kPidDigits] != '-' || !parse_hex(rest.substr(kPidDigits + 1, kUniqueDigits), unique))
        return std::nullopt;
    return TemporaryName{std::uint32_t(tag), pid};
}

bool process_is_gone(long pid) {
    if (pid <= 0) return false;
    // EPERM: it runs, under another user.
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// Writes |bytes| to a new temporary file beside |output| through |call|;
// answers its path. With |like|, the file takes that file's owner (where
// allowed) and mode.
ConvertResult<fs::path> write_temporary(const fs::path& output, ByteSpan bytes, bool sync,
                                        const struct stat* like, WriteCall call) {
    fs::path path;
    int fd = -1;
    // O_EXCL: a file that happens to have the name, whoever made it, is
    // never truncated; another name is drawn instead.
    for (int attempt = 0; fd < 0; ++attempt) {
        path = sibling_path(output, temporary_file_name(long(getpid()), next_unique()));
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 8)) return unexpected(ConvertError::io(errno));
    }
    std::optional<ConvertError> error;
    if (like) {
        // The owner first: changing it clears the set-id bits that the mode
        // then puts back. Only a privileged process may give a file away;
        // otherwise the file becomes the writing user's, as any new file.
        if (like->st_uid != ::geteuid() || like->st_gid != ::getegid())
            (void)::fchown(fd, like->st_uid, like->st_gid);
        if (::fchmod(fd, like->st_mode & 07777) != 0) error = ConvertError::io(errno);
    }
    const std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    while (!error && left > 0) {
        const ssize_t n = call(fd, at, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = ConvertError::io(errno);
        } else if (n == 0) {
            error = ConvertError::io_text("failed to write whole buffer");
        } else {
            at += n;
            left -= std::size_t(n);
        }
    }
    if (!error && sync && ::fsync(fd) != 0) error = ConvertError::io(errno);
    // close reports late write errors on some file systems (NFS).
    if (::close(fd) != 0 && !error && errno != EINTR) error = ConvertError::io(errno);
    if (error) {
        ::unlink(path.c_str());
        return unexpected(std::move(*error));
    }
    return path;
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

// 0 or the errno.
int sync_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

}  // namespace

fs::path sibling_path(const fs::path& path, const std::string& file_name) {
    fs::path result = path;
    result.replace_filename(file_name);
    return result;
}

std::uint32_t temporary_name_tag() {
    static const std::uint32_t tag = compute_tag();
    return tag;
}

std::string temporary_file_name(long pid, std::uint64_t unique, std::uint32_t tag) {
    char name[kTempNameLength + 1];
    std::snprintf(name, sizeof name, "%s%08x-%010ld-%016llx%s", kTempPrefix.data(), unsigned(tag), pid,
                  (unsigned long long)unique, kTempSuffix.data());
    return name;
}

void remove_stale_temporary_files(const fs::path& folder) {
    // Without our own tag nothing is provably ours.
    const std::uint32_t own_tag = temporary_name_tag();
    if (own_tag == 0) return;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    const long own = long(getpid());
    while (dirent* entry = ::readdir(dir)) {
        const auto name = parse_temporary_name(entry->d_name);
        if (!name || name->tag != own_tag || name->pid == own || !process_is_gone(name->pid)) continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

ConvertResult<fs::path> link_target(const fs::path& path) {
    fs::path at = path;
    // The system's own limit on links followed in one lookup.
    for (int followed = 0; followed <= 40; ++followed) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return at;  // a missing file (or a dangling link's target) is made here
            return unexpected(ConvertError::io(errno));
        }
        if (!S_ISLNK(st.st_mode)) return at;
        std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
        if (n < 0) return unexpected(ConvertError::io(errno));
        if (static_cast<std::size_t>(n) == text.size()) return unexpected(ConvertError::io(ENAMETOOLONG));
        text.resize(static_cast<std::size_t>(n));
        fs::path next(text);
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return unexpected(ConvertError::io(ELOOP));
}

ConvertResult<fs::path> write_atomically(const fs::path& requested, ByteSpan bytes,
                                         const WriteOptions& options, const RetargetOutput& retarget) {
    fs::path output = requested;
    if (options.keep_link) {
        auto resolved = link_target(requested);
        if (!resolved) return unexpected(std::move(resolved).error());
        output = std::move(*resolved);
    }
    struct stat before;
    const bool keeps = options.keep_mode && ::stat(output.c_str(), &before) == 0 && S_ISREG(before.st_mode);
    const WriteMode mode = options.mode;
    auto temporary =
        write_temporary(output, bytes, mode == WriteMode::ReplaceExisting, keeps ? &before : nullptr,
                        options.write_call ? options.write_call : ::write);
    if (!temporary) return unexpected(std::move(temporary).error());
    if (mode == WriteMode::ReplaceExisting) {
        if (::rename(temporary->c_str(), output.c_str()) == 0) return output;
        const int error = errno;
        ::unlink(temporary->c_str());
        return unexpected(ConvertError::io(error));
    }
    fs::path target = output;
    // Each new target is the caller's new decision; the bound only stops a
    // race with another writer that never ends.
    for (int attempt = 0;; ++attempt) {
        int error = rename_no_replace(*temporary, target);
        if (error == 0) return target;
        if (error == EEXIST && retarget && attempt < 1000) {
            if (auto next = retarget(target)) {
                target = std::move(next->path);
                if (!next->replace) continue;
                // As for any file replaced: the new bytes on disk before the old ones go.
                error = sync_file(*temporary);
                if (error == 0 && ::rename(temporary->c_str(), target.c_str()) == 0) return target;
                if (error == 0) error = errno;
            }
        }
        ::unlink(temporary->c_str());
        return unexpected(ConvertError::io(error));
    }
}

}  // namespace pixmill
