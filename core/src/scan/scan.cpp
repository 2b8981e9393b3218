/*
 * Turns the paths a user gives into a list of image files to process, with a reason for each given
 * path it refuses. Every path is classified with lstat, so links are never followed; a given
 * folder is listed, its names sorted byte-wise, entries starting with '.' and links skipped, files
 * with a supported extension added, and subfolders walked afterwards when recursive. One SeenSet
 * spans the whole scan and keys each file by its canonical path, so a file reached twice is listed
 * once, at its first position.
 */
#include "core/src/scan/scan.h"

#include "core/src/base/source_file.h"
#include "core/src/base/text.h"
#include "core/src/formats/formats.h"

#include <dirent.h>
#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <string_view>

namespace pixmill {

namespace fs = std::filesystem;

namespace {

// Error covers an lstat failure and a path holding a NUL byte; Other is anything neither link nor
// folder, such as a device or FIFO, which then passes or fails on its extension alone.
enum class EntryKind { Error, Link, Folder, Other };

// |size| gets the size of an Other entry.
EntryKind entry_kind(const fs::path& path, std::uint64_t* size = nullptr) {
    // The system would look at the path cut off at the NUL: another file.
    if (contains_nul(path)) return EntryKind::Error;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return EntryKind::Error;
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    if (size) *size = std::uint64_t(st.st_size);
    return EntryKind::Other;
}

}  // namespace

// For example "/a/b/." and "/a/b/" give "b" and "./x" gives "x", while "/", ".." and "." give an
// empty name.
std::string path_file_name(const fs::path& path) {
    // "." components other than a leading one say nothing; skip them from the end.
    std::string last;
    for (const auto& part : path) {
        std::string s = part.string();
        if (s.empty() || s == ".") continue;
        last = s;
    }
    if (last == ".." || last == "/" || (last.empty() && path.has_root_directory())) return {};
    if (!path.empty() && path.begin()->string() == "." && last.empty()) return {};
    return last;
}

bool is_hidden_file(const fs::path& path) {
    std::string name = to_valid_utf8(path_file_name(path));
    return !name.empty() && name[0] == '.';
}

bool is_supported_extension(const fs::path& path) {
    std::string name = path_file_name(path);
    std::size_t dot = name.rfind('.');
    // dot == 0 means a name like ".png" has no extension; only ASCII letters are lowercased, so
    // "photo.PNG" matches "png".
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return false;
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) != kImageExtensions.end();
}

void add_scanned_file(const fs::path& path, const std::optional<fs::path>& root, std::uint64_t size,
                      SeenSet& seen, std::vector<JobItem>& items) {
    std::error_code ec;
    // When canonical fails, the path as given becomes the key, so two spellings of such a file are
    // not merged.
    fs::path key = fs::canonical(path, ec);
    if (ec) key = path;
    if (!seen.insert(key).second) return;
    items.push_back(JobItem{path, root, size});
}

void scan_folder(const fs::path& root, const fs::path& folder, bool recursive,
                 const std::atomic<bool>& cancel, SeenSet& seen, std::vector<JobItem>& items) {
    // Cancellation is checked only on entering a folder, so a folder whose listing has started is
    // finished.
    if (cancel.load(std::memory_order_relaxed)) return;

    std::vector<std::string> names;
    {
        DIR* dir = opendir(folder.c_str());
        // A folder that cannot be opened is skipped without any refusal.
        if (!dir) return;
        while (dirent* entry = readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            names.emplace_back(name);
        }
        closedir(dir);
    }
    // Byte order of the names: all entries share the folder.
    std::sort(names.begin(), names.end());

    std::vector<fs::path> folders;
    for (const auto& name : names) {
        fs::path entry = folder / name;
        // readdir never yields an empty name, so name[0] exists.
        if (name[0] == '.') continue;
        std::uint64_t size = 0;
        switch (entry_kind(entry, &size)) {
            case EntryKind::Error:
            case EntryKind::Link: break;
            case EntryKind::Folder: folders.push_back(std::move(entry)); break;
            case EntryKind::Other:
                if (is_supported_extension(entry)) add_scanned_file(entry, root, size, seen, items);
                break;
        }
    }
    if (!recursive) return;
    // Subfolders come after all of this folder's files, in sorted order, and keep the same |root|.
    for (const auto& sub : folders) scan_folder(root, sub, recursive, cancel, seen, items);
}

ScanResult scan_inputs(const std::vector<fs::path>& paths, bool recursive, const std::atomic<bool>& cancel) {
    ScanResult result;
    SeenSet seen;
    for (const auto& path : paths) {
        std::uint64_t size = 0;
        switch (entry_kind(path, &size)) {
            case EntryKind::Error: result.refused.push_back({path, "ファイルが見つかりません"}); continue;
            case EntryKind::Folder: scan_folder(path, path, recursive, cancel, seen, result.items); continue;
            case EntryKind::Link:
                result.refused.push_back({path, "シンボリックリンクは対象外です"});
                continue;
            case EntryKind::Other: break;
        }
        // Only files reach this check, so a folder given directly is scanned even when its own
        // name begins with '.'; given files carry no root.
        if (is_hidden_file(path)) {
            result.refused.push_back({path, "隠しファイルは対象外です"});
        } else if (is_supported_extension(path)) {
            add_scanned_file(path, std::nullopt, size, seen, result.items);
        } else {
            result.refused.push_back({path, "対応していない形式です"});
        }
    }
    return result;
}

}  // namespace pixmill
