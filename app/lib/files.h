#pragma once

// Small file helpers of the back end: reading whole UTF-8 texts and replacing
// files so that a crash never leaves a half-written one.

#include <sys/types.h>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/src/base/file_bytes.h"
#include "core/src/base/os_error.h"
#include "core/src/base/result.h"

namespace pixmill {

// The process's file-creation mask, read once when the program is loaded,
// before any thread exists. Nothing in the program changes the mask: it
// belongs to every thread at once, so even a brief change would give files
// that other threads create meanwhile the wrong permissions.
mode_t process_umask();

// The whole regular file as text, bounded as read_file_bytes. Fails with the system's
// text, or with "stream did not contain valid UTF-8" when the bytes are no
// UTF-8.
Result<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Creates |folder| and every missing folder above it (read, write and search
// for everyone, less the file-creation mask); an existing folder is fine.
Result<void, std::string> create_folders(const std::filesystem::path& folder);

// Writes |text| through the one atomic writer of outputs: to a hidden
// temporary file beside the file |path| names, flushed to disk and renamed
// onto that file. A symbolic link stays a link: the file it leads to is
// replaced, in that file's own folder. An existing file keeps its permission
// bits (and, where the system allows, its owner); a new one gets read and
// write for everyone, less the file-creation mask. On failure the file keeps
// its previous content and the temporary file is removed; the text is the
// system's. A text of more than kMaxJsonFileBytes fails with EFBIG's text.
Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace pixmill
