#pragma once

// Replaces an application folder with the folder held in a gzip-compressed
// tar archive.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/src/base/result.h"
#include "shell/updater/updater.h"

namespace pixmill {

// An application folder names what it holds in a small file of its own, so
// that an update only ever replaces such a folder (never, say, ~/.local/bin
// with every program beside this one). The release archive's top folder has
// the same layout:
//
//   Pixmill/
//     pixmill             the program
//     pixmill-app.json    {"product":"Pixmill","target":"linux-x86_64"}
inline constexpr std::string_view kAppFolderMarker = "pixmill-app.json";

struct AppIdentity {
    std::string product;  // "Pixmill"
    std::string target;   // "linux-x86_64": the platform and architecture
};

// The marker's text for |identity|, as the build writes it.
std::string app_folder_marker_text(const AppIdentity& identity);

// Succeeds when |folder| holds a marker naming |identity|'s product and
// target; otherwise the failure says what is wrong and that nothing changed.
Result<void, UpdaterError> check_app_folder(const std::filesystem::path& folder, const AppIdentity& identity);

// The archive holds one top-level folder, whose contents become the new
// |install_dir|. It is unpacked into a staging folder beside |install_dir|
// and swapped in by renames. |install_dir| and the archive's folder must both
// carry the marker of |identity|. Entries that would land outside that folder
// (absolute paths, "..", links leading out), special files and folders that
// their owner could not enter fail the whole install; on any failure
// |install_dir| is left untouched.
Result<void, UpdaterError> install_archive(std::span<const std::uint8_t> archive,
                                           const std::filesystem::path& install_dir,
                                           const AppIdentity& identity);

}  // namespace pixmill
