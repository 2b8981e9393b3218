#pragma once

// Putting an output file in place so that its path never holds a partly
// written file: the bytes go to a hidden temporary file beside it, which a
// rename then moves onto the path.

#include "base/image.h"
#include "job/outcome.h"

#include <filesystem>
#include <string>

namespace pixmill {

// |path| with its last component replaced by |file_name|.
std::filesystem::path sibling_path(const std::filesystem::path& path, const std::string& file_name);

// What the reservation found at the output path.
enum class WriteMode {
    // The path was free: a file that appears there meanwhile (another
    // program's) is never replaced; the write fails with EEXIST instead.
    CreateNew,
    // An existing file is to be replaced: the new bytes reach stable storage
    // before the rename, so a crash cannot leave the old file truncated.
    ReplaceExisting,
};

// Fails with Io carrying the operating system's error of the failed step;
// after a failure no temporary file is left, unless removing it failed too.
ConvertResult<void> write_atomically(const std::filesystem::path& output, ByteSpan bytes, WriteMode mode);

}  // namespace pixmill
