/*
 * Installs an application update delivered as a gzip-compressed tar archive held in memory.
 * install_archive first checks that the installed folder carries a marker naming this product and
 * target, then check_entries reads the archive once to refuse unsafe paths, links and file types
 * and to find its single top-level folder. unpack reads it a second time into a hidden staging
 * folder beside the installation, check_links_on_disk resolves every unpacked link, and the fresh
 * folder must carry a matching marker too. Only then does swap_folders trade it for the installed
 * one; the staging folder is removed on every return.
 */
#include "shell/updater/archive_install.h"

#include "core/src/base/json.h"
#include "core/src/base/os_error.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace pixmill {
namespace fs = std::filesystem;
namespace {

UpdaterError fail(std::string text) { return UpdaterError{std::move(text)}; }

// Read and write handles are freed by different libarchive functions, so each gets its own
// deleter.
struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadDeleter>;

// Only the gzip filter and the tar format are enabled; null means the handle could not be made or
// the bytes not opened. An uncompressed tar still opens here, which is why check_entries checks
// the filter at the first entry.
ReadArchive open_archive(std::span<const std::uint8_t> bytes) {
    ReadArchive a(archive_read_new());
    if (!a) return nullptr;
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return nullptr;
    return a;
}

std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

// Splits an archive path into its components; "." and empty components go,
// "..", an absolute path or nothing at all give an empty optional.
std::optional<std::vector<std::string>> archive_path_components(std::string_view path) {
    // Example: "./app//bin/" gives [app, bin]; "app/../x", "/etc" and "." give none. The loop also
    // runs when start equals the size, so a trailing slash yields one last empty part, which is
    // dropped.
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Whether a symbolic link at |entry| (its components) leads, read as text,
// to somewhere inside the top-level folder.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // Resolution starts in the folder holding the link. Example: entry app/lib/x with target
    // ../bin/y goes app/lib, app, then app/bin/y and stays inside; ../../y would have to pop app
    // itself and fails, since the top-level folder may never be left.
    std::vector<std::string> at(entry.begin(), entry.end() - 1);
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t slash = target.find('/', start);
        std::string_view part =
            target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") {
            if (at.size() <= 1) return false;
            at.pop_back();
        } else if (!part.empty() && part != ".") {
            at.emplace_back(part);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return !at.empty();
}

// Carries what the first pass learns on to install_archive.
struct Checked {
    std::string top;  // the name of the one top-level folder
};

Result<Checked, UpdaterError> check_entries(std::span<const std::uint8_t> bytes) {
    ReadArchive a = open_archive(bytes);
    if (!a) return unexpected(fail("The update is not a gzip-compressed tar archive"));
    Checked checked;
    archive_entry* entry;
    bool first = true;
    while (true) {
        // Only headers are read in this pass; a warning still counts as a readable entry.
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return unexpected(fail("The update archive cannot be read: " + archive_error(a.get())));
        // The filter is known only once reading has begun, so it is checked at the first header; a
        // plain tar is refused here.
        if (first && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
            return unexpected(fail("The update is not a gzip-compressed tar archive"));
        first = false;

        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        auto refuse = [&](const char* why) {
            return unexpected(fail("The update archive holds an unsafe entry \"" + name + "\": " + why));
        };
        auto parts = archive_path_components(name);
        if (!parts) return refuse("its path leads outside the application folder");

        mode_t type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        // A hard link's own type is not recorded; it takes its target's.
        if (!hardlink) {
            if (type == AE_IFCHR || type == AE_IFBLK) return refuse("it is a device file");
            if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
                return refuse("it is a special file");
        }
        // Only the top-level folder itself may sit at depth one; a file or link beside it is
        // refused, so everything lands inside the folder that is later swapped in.
        if (parts->size() == 1 && type != AE_IFDIR)
            return refuse("it does not lie in the archive's top-level folder");
        // A folder its owner cannot read, write and enter could be neither
        // used nor removed by the next update.
        if (!hardlink && type == AE_IFDIR && (archive_entry_perm(entry) & 0700) != 0700)
            return refuse("its mode denies its owner access");
        // The first entry names the top-level folder and every later entry must share it, so one
        // folder alone is unpacked.
        if (checked.top.empty()) checked.top = (*parts)[0];
        if ((*parts)[0] != checked.top) return refuse("the archive holds more than one top-level folder");

        // A hard link's target must be a safe path under the same top-level folder.
        if (hardlink) {
            auto target = archive_path_components(hardlink);
            if (!target || (*target)[0] != checked.top)
                return refuse("its link leads outside the application folder");
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*parts, target))
                return refuse("its link leads outside the application folder");
        }
    }
    // first still true means no header was read at all.
    if (first) return unexpected(fail("The update archive is empty"));
    return checked;
}

Result<void, UpdaterError> unpack(std::span<const std::uint8_t> bytes, const fs::path& staging) {
    // The archive is opened again because the first pass used up its reader.
    ReadArchive a = open_archive(bytes);
    std::unique_ptr<archive, WriteDeleter> disk(archive_write_disk_new());
    if (!a || !disk) return unexpected(fail("The update archive cannot be read"));
    // Permissions and times are kept, and extraction through an existing symbolic link or with ..
    // is refused by libarchive as well. Absolute paths must stay allowed, since every entry is
    // rewritten below to an absolute path inside staging.
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_entry* entry;
    while (true) {
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return unexpected(fail("The update archive cannot be read: " + archive_error(a.get())));
        // Paths are made absolute here rather than by changing the working
        // folder, which belongs to the whole process.
        std::string path = (staging / archive_entry_pathname(entry)).string();
        archive_entry_set_pathname(entry, path.c_str());
        // Hard link targets are archive paths too and are rebased the same way, or they would be
        // looked up from the working folder.
        if (const char* link = archive_entry_hardlink(entry)) {
            std::string target = (staging / link).string();
            archive_entry_set_hardlink(entry, target.c_str());
        }
        // Masking with 0777 drops setuid, setgid and sticky bits from every entry.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        // Results below ARCHIVE_WARN are failures; warnings are let through.
        if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN)
            return unexpected(fail("The update cannot be unpacked: " + archive_error(disk.get())));
        const void* block;
        std::size_t size;
        la_int64_t offset;
        // Each block carries its offset, so the writer places it where it belongs in the file.
        while ((r = archive_read_data_block(a.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN)
                return unexpected(fail("The update cannot be unpacked: " + archive_error(disk.get())));
        }
        // The data loop ends on anything other than ARCHIVE_OK; only ARCHIVE_EOF means the entry
        // was read whole.
        if (r != ARCHIVE_EOF)
            return unexpected(fail("The update archive cannot be read: " + archive_error(a.get())));
        if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN)
            return unexpected(fail("The update cannot be unpacked: " + archive_error(disk.get())));
    }
    // Closing the disk writer can still fail, so its result is checked like each entry's.
    if (archive_write_close(disk.get()) < ARCHIVE_WARN)
        return unexpected(fail("The update cannot be unpacked: " + archive_error(disk.get())));
    return {};
}

// Compares whole path components, not characters: root /opt/app holds /opt/app/lib and /opt/app
// itself but not /opt/apple, whose component apple differs from app.
bool is_within(const fs::path& path, const fs::path& root) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

// Links through links can leave the folder although each one alone stays
// inside; resolve every link on disk once unpacked.
Result<void, UpdaterError> check_links_on_disk(const fs::path& root) {
    std::error_code ec;
    // The root is made canonical so it compares with canonical link targets even when a folder
    // above it is itself a link.
    fs::path real_root = fs::canonical(root, ec);
    if (ec) return unexpected(fail("The unpacked update cannot be read: " + ec.message()));
    // Any error ends the loop and is reported after it.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        // A dangling link would be taken as a plain name by weakly_canonical;
        // resolve its text from the folder it sits in instead.
        fs::path text = fs::read_symlink(it->path(), ec);
        fs::path target = ec ? fs::path() : fs::weakly_canonical(it->path().parent_path() / text, ec);
        // An absolute link text is refused whatever it points at.
        if (ec || text.is_absolute() || !is_within(target, real_root))
            return unexpected(fail("The update archive holds an unsafe entry \"" +
                                   fs::relative(it->path(), root.parent_path()).string() +
                                   "\": its link leads outside the application folder"));
    }
    if (ec) return unexpected(fail("The unpacked update cannot be read: " + ec.message()));
    return {};
}

// Exchanges the two folders atomically where the file system allows it,
// else moves the old one aside first and back again if the second rename
// fails. Either way the old folder ends up inside the staging folder.
Result<void, UpdaterError> swap_folders(const fs::path& fresh, const fs::path& installed,
                                        const fs::path& aside) {
    // With RENAME_EXCHANGE both names swap in one step: installed now holds the new folder, and
    // fresh, inside staging, the old one.
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return {};
    int err = errno;
    // Only these errors mean the exchange is unsupported here; any other stops with the
    // installation untouched.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return unexpected(fail("The application folder cannot be replaced: " + os_error_text(err)));
    // Example fallback: /opt/app moves to staging/.previous, then staging/app takes /opt/app; if
    // that second move fails, the old folder is moved back.
    if (rename(installed.c_str(), aside.c_str()) != 0)
        return unexpected(fail("The application folder cannot be replaced: " + os_error_text(errno)));
    if (rename(fresh.c_str(), installed.c_str()) != 0) {
        err = errno;
        rename(aside.c_str(), installed.c_str());
        return unexpected(fail("The application folder cannot be replaced: " + os_error_text(err)));
    }
    return {};
}

std::string marker_refusal(const fs::path& folder, const AppIdentity& identity, const std::string& why) {
    return "The folder " + folder.string() + " is not a " + identity.product + " application folder for " +
           identity.target + " (" + why + "); nothing was changed";
}

}  // namespace

// The marker is a JSON object with the product and target names, the two members check_app_folder
// compares.
std::string app_folder_marker_text(const AppIdentity& identity) {
    json::Writer w(false);
    w.open('{');
    w.begin_member("product");
    w.string(identity.product);
    w.begin_member("target");
    w.string(identity.target);
    w.close('}');
    return w.take();
}

Result<void, UpdaterError> check_app_folder(const fs::path& folder, const AppIdentity& identity) {
    const fs::path marker = folder / kAppFolderMarker;
    std::ifstream in(marker, std::ios::binary);
    if (!in)
        return unexpected(
            fail(marker_refusal(folder, identity, "it holds no " + std::string(kAppFolderMarker))));
    // Only the first 4096 bytes are parsed, so a longer marker is judged by its start alone.
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    auto read = parse_json_value(text);
    // Text that does not parse becomes a null value, which is not an object, so it is refused like
    // a wrong name.
    const nlohmann::json value = read ? std::move(*read) : nlohmann::json();
    // Both members must exist, be strings and equal the wanted text exactly.
    auto names = [&](const char* key, const std::string& want) {
        return value.is_object() && value.contains(key) && value[key].is_string() && value[key] == want;
    };
    if (!names("product", identity.product) || !names("target", identity.target))
        return unexpected(fail(marker_refusal(
            folder, identity, "its " + std::string(kAppFolderMarker) + " names another application")));
    return {};
}

Result<void, UpdaterError> install_archive(std::span<const std::uint8_t> archive, const fs::path& install_dir,
                                           const AppIdentity& identity) {
    std::error_code ec;
    // Resolving the folder first puts the staging folder beside the real installation, on the same
    // file system, where the final renames can work.
    fs::path installed = fs::canonical(install_dir, ec);
    if (ec || !fs::is_directory(installed, ec))
        return unexpected(fail("The application folder " + install_dir.string() + " cannot be found"));
    // The installed folder is checked before the archive is read, so a wrong folder is refused
    // with nothing written.
    if (auto r = check_app_folder(installed, identity); !r) return r;

    auto checked = check_entries(archive);
    if (!checked) return unexpected(std::move(checked).error());

    // Example: /opt/pixmill gives the hidden /opt/.pixmill-update-XXXXXX, whose six X are replaced
    // by mkdtemp.
    std::string pattern =
        (installed.parent_path() / ("." + installed.filename().string() + "-update-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        return unexpected(
            fail("The update cannot be unpacked beside " + installed.string() + ": " + os_error_text(errno)));
    fs::path staging = pattern;
    // Removes the staging folder on every return; after a successful swap it holds the old
    // installation, so this also deletes the previous version.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{staging};

    if (auto r = unpack(archive, staging); !r) return r;
    fs::path fresh = staging / checked->top;
    // symlink_status keeps a top-level link from passing as a folder.
    if (!fs::is_directory(fs::symlink_status(fresh, ec)))
        return unexpected(fail("The update archive's top-level entry is not a folder"));
    if (auto r = check_links_on_disk(fresh); !r) return r;
    // What is swapped in must be this application again, and stay updatable.
    if (auto r = check_app_folder(fresh, identity); !r)
        return unexpected(fail("The update archive's folder is not a " + identity.product +
                               " application folder for " + identity.target + ": it holds no " +
                               std::string(kAppFolderMarker) + " naming them; nothing was changed"));
    // The aside path lies inside staging, so the fallback's old folder is removed by the cleanup
    // too.
    return swap_folders(fresh, installed, staging / ".previous");
}

}  // namespace pixmill
