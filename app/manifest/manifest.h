#pragma once

// The application manifest: product configuration, content-security policy,
// updater configuration and the permission tables of the window "main".

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/src/base/result.h"
#include "shell/shell.h"

namespace pixmill::manifest {

inline constexpr std::string_view kProductName = "Pixmill";
inline constexpr std::string_view kIdentifier = "app.pixmill.converter";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kShortName = "pixmill";
inline constexpr std::string_view kMainWindow = "main";

// The application's own commands, by their bare names.
inline constexpr std::string_view kAppCommands[] = {
    "cancel_jobs",    "check_update", "convert",     "export_presets", "get_bootstrap", "import_presets",
    "install_update", "pick_folder",  "pick_images", "reveal_path",    "save_settings",
};

inline constexpr std::string_view kIcons[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};

inline constexpr std::string_view kUpdateEndpoint =
    "https://updates.pixmill.app/pixmill/update/{{target}}-{{arch}}.json";
// The base64 text of the minisign public-key file; its secret half is kept
// by the maker, never in the repository.
inline constexpr std::string_view kUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkFBRDBDNDlENjM5N0VBMQpSV1NoZmpuV1NReXR1clZrcndkZGpia3p2"
    "azI5TjFMSFhqZGtSVEpyN3JIdWxJNTNSc1BaWm5LQgo=";

// The base policy; the shell adds the script hashes, except to "style-src".
std::string content_security_policy();
inline constexpr std::string_view kCspVerbatim[] = {"style-src"};

// {"endpoints": [...], "pubkey": ..., "windows": {"installMode": "passive"}}
nlohmann::json updater_config(std::string_view pubkey = kUpdatePubkey);
// Plugin name -> configuration: one entry, "updater".
nlohmann::json plugin_config(std::string_view pubkey = kUpdatePubkey);

// The window "main" gets the eleven commands and the shell's core defaults,
// nothing of the dialog, opener or updater plugins.
shell::Capability main_capability();

// 32x32 RGBA pixels of the default window icon (4,096 bytes).
std::span<const unsigned char> window_icon_rgba();

// Everything the shell is built from. Fails only when the version is not a
// semantic version.
Result<shell::AppContext, std::string> build_app_context(const shell::EmbeddedAssets& assets);

}  // namespace pixmill::manifest
