#pragma once

// Small file helpers of the back end: reading whole UTF-8 texts and replacing
// files so that a crash never leaves a half-written one.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pixmill {

// The C library's text for |error| followed by " (os error N)".
std::string os_error_text(int error);

// The whole file as text. Fails with the system's text, or with
// "stream did not contain valid UTF-8" when the bytes are no UTF-8.
Result<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Creates |folder| and every missing folder above it; an existing folder is
// fine.
Result<void, std::string> create_folders(const std::filesystem::path& folder);

// Writes |text| to a hidden temporary file beside |path|, flushes it to disk
// and renames it onto |path|. On failure |path| keeps its previous content and
// the temporary file is removed.
Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace pixmill
