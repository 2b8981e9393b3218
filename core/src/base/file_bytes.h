#pragma once

// Reading a whole file of bounded size, for the program's own files and the
// options file of the headless runner.

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/src/base/result.h"

namespace pixmill {

// The most the program reads of one of its JSON files (settings, window
// layout, preset and options files): some hundred times what many presets
// take. The program writes no larger one, so every file it writes reads back.
inline constexpr std::size_t kMaxJsonFileBytes = std::size_t(32) << 20;

enum class FileKinds {
    // A FIFO or a device would block or never end: refused with EINVAL, and
    // never opened (opening some devices does something).
    RegularOnly,
    // Pipes and devices too, for a command line's "<(...)" or "/dev/stdin";
    // reading blocks until they end.
    AnyReadable,
};

// The whole file as bytes, or the error number of the failure; a file of
// more than |max_bytes| fails with EFBIG after reading at most one byte more.
Result<std::string, int> read_file_bytes(const std::filesystem::path& path,
                                         std::size_t max_bytes = kMaxJsonFileBytes,
                                         FileKinds kinds = FileKinds::RegularOnly);

}  // namespace pixmill
