#pragma once

// Opening an input file for reading so that what is read is what the scan
// admitted: a symbolic link put in its place is not followed, and a FIFO,
// socket or device with an image name never blocks the reader.

#include <filesystem>

namespace pixmill {

// Stand in for an errno where the system has none that says it;
// ConvertError::io turns them into their own texts.
inline constexpr int kNotRegularFile = -1;  // a folder, FIFO, socket or device
inline constexpr int kNulInPath = -2;

inline constexpr const char* kNotRegularFileText = "通常のファイルではないため、読み込めません";
// The text the system's path functions give for it.
inline constexpr const char* kNulInPathText = "file name contained an unexpected NUL byte";

// The file descriptor (close-on-exec, blocking reads), or -1 with |*error|
// set to the errno of the failed step, ELOOP for a link, kNotRegularFile or
// kNulInPath.
int open_source_file(const std::filesystem::path& path, int* error);

// True when the path's text holds a NUL byte: the system would see only the
// part before it, a different path.
bool contains_nul(const std::filesystem::path& path);

}  // namespace pixmill
