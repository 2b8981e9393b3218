#pragma once

// Opening an input file for reading so that what is read is what the scan
// admitted: no symbolic link put in place of the file, or of a folder between
// it and the folder the user dropped, is followed, and a FIFO, socket or
// device with an image name never blocks the reader.

#include <filesystem>
#include <optional>

namespace pixmill {

// Stand in for an errno where the system has none that says it;
// ConvertError::io turns them into their own texts.
inline constexpr int kNotRegularFile = -1;  // a folder, FIFO, socket or device
inline constexpr int kNulInPath = -2;

inline constexpr const char* kNotRegularFileText = "通常のファイルではないため、読み込めません";
// The text the system's path functions give for it.
inline constexpr const char* kNulInPathText = "file name contained an unexpected NUL byte";

// An input as the scan admitted it: its path and, when it was found in a dropped folder, that
// folder. The user chose the folder's path, or the path of a file given directly, so links in
// it are followed; below the dropped folder none is.
struct SourcePath {
    // A file given directly.
    SourcePath(const std::filesystem::path& file) : path(file) {}
    SourcePath(const std::filesystem::path& file, std::optional<std::filesystem::path> dropped)
        : path(file), root(std::move(dropped)) {}

    std::filesystem::path path;
    std::optional<std::filesystem::path> root;
};

// The file descriptor (close-on-exec, blocking reads), or -1 with |*error|
// set to the errno of the failed step, ELOOP for a link, kNotRegularFile or
// kNulInPath.
int open_source_file(const SourcePath& source, int* error);

// True when the path's text holds a NUL byte: the system would see only the
// part before it, a different path.
bool contains_nul(const std::filesystem::path& path);

}  // namespace pixmill
