#pragma once

// Replaces an application folder with the folder held in a gzip-compressed
// tar archive.

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/result.h"
#include "updater.h"

namespace pixmill {

// The archive holds one top-level folder, whose contents become the new
// |install_dir|. It is unpacked into a staging folder beside |install_dir|
// and swapped in by renames. Entries that would land outside that folder
// (absolute paths, "..", links leading out) and special files fail the whole
// install; on any failure |install_dir| is left untouched.
Result<void, UpdaterError> install_archive(std::span<const std::uint8_t> archive,
                                           const std::filesystem::path& install_dir);

}  // namespace pixmill
