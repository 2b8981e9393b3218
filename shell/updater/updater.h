#pragma once

// The application's self-updater: reads the update feed, downloads a signed
// archive, checks its minisign signature, replaces the application folder
// with the archive's contents and starts the new program.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/bytes.h"
#include "core/src/base/result.h"

namespace pixmill {

// Every failure of the updater carries a text meant to be shown to the user.
struct UpdaterError {
    std::string text;
};

struct UpdaterOptions {
    // URL templates of the feed, tried in order; "{{target}}" and "{{arch}}"
    // are filled with |target| and |arch|.
    std::vector<std::string> endpoints;
    // The base64 text of a minisign public-key file.
    std::string pubkey;
    std::string current_version = "0.1.0";
    // The product that an application folder must name to be replaced.
    std::string product = "Pixmill";
    std::string target = "linux";
    std::string arch = "x86_64";
    // The folder of the installed application, replaced whole by an install
    // when it carries the marker of |product| and this target
    // (archive_install.h). Empty: the folder of |executable|.
    std::filesystem::path install_dir;
    // The program started by restart(). Empty: the running program.
    std::filesystem::path executable;
    std::vector<std::string> restart_args;
    // Certificates to trust instead of the system store (tests).
    std::filesystem::path ca_bundle;
    long connect_timeout_ms = 15'000;
    long check_timeout_ms = 30'000;
    long download_timeout_ms = 30 * 60'000;
    std::uint64_t max_download_bytes = std::uint64_t{1} << 30;
};

// The plugin configuration entry "updater": `endpoints` (array of texts) and
// `pubkey` (text); everything else keeps its default.
Result<UpdaterOptions, UpdaterError> updater_options_from_config(const nlohmann::json& entry);

struct Update {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
    std::optional<std::string> pub_date;
};

class Updater {
public:
    // Fails when there is no endpoint, the public key cannot be read or the
    // running version is not a semantic version.
    static Result<Updater, UpdaterError> create(UpdaterOptions options);

    // Nothing newer gives an empty optional.
    Result<std::optional<Update>, UpdaterError> check() const;
    Result<Bytes, UpdaterError> download(const Update& update) const;
    Result<void, UpdaterError> verify(std::span<const std::uint8_t> archive,
                                      std::string_view signature) const;
    // Whether install() may replace the application folder at all: it must
    // carry the marker of this product and target. Checked before anything
    // is downloaded.
    Result<void, UpdaterError> check_install_folder() const;
    // Unpacks the gzip-compressed tar archive beside the application folder
    // and swaps it in. On failure the application folder is left as it was.
    Result<void, UpdaterError> install(std::span<const std::uint8_t> archive) const;
    // Replaces this process with the installed program; returns only when
    // that fails.
    Result<void, UpdaterError> restart() const;

    const UpdaterOptions& options() const { return m_options; }

private:
    Updater() = default;

    UpdaterOptions m_options;
};

}  // namespace pixmill
