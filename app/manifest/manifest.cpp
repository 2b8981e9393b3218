/*
 * Builds the shell's start-up data from the constants in manifest.h: the policy text, the updater
 * settings, the capability of the window "main" and the embedded icon pixels, all joined by
 * build_app_context.
 */
#include "app/manifest/manifest.h"

#include "shell/updater/semver.h"

// Defined in the source that the icon_rgba build step writes from the 32x32 PNG: 32 × 32 × 4 =
// 4096 bytes.
extern const unsigned char pixmill_window_icon_rgba[4096];

namespace pixmill::manifest {

using nlohmann::json;

std::string content_security_policy() {
    // The bridge talks through script messages, not through any web origin;
    // an origin on a local host name would let the page reach servers on
    // this machine.
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
           "connect-src ipc:";
}

json updater_config(std::string_view pubkey) {
    json config = json::object();
    config["endpoints"] = json::array({std::string(kUpdateEndpoint)});
    config["pubkey"] = std::string(pubkey);
    config["windows"] = json{{"installMode", "passive"}};
    return config;
}

json plugin_config(std::string_view pubkey) { return json{{"updater", updater_config(pubkey)}}; }

// Adds one allow permission for each application command, plus the shell's "core:default"; no
// plugin permissions are added here.
shell::Capability main_capability() {
    shell::Capability c;
    c.windows = {std::string(kMainWindow)};
    for (std::string_view command : kAppCommands)
        c.permissions.push_back(shell::allow_permission_for(command));
    c.permissions.push_back("core:default");
    return c;
}

std::span<const unsigned char> window_icon_rgba() { return pixmill_window_icon_rgba; }

// Only the address of |assets| is kept, so the assets must outlive the context. An error from
// resolving the permission table is returned as it stands.
Result<shell::AppContext, std::string> build_app_context(const shell::EmbeddedAssets& assets) {
    if (!parse_semver(kVersion)) return unexpected("invalid version " + std::string(kVersion));
    shell::AppContext context;
    context.product_name = std::string(kProductName);
    context.version = std::string(kVersion);
    context.csp = content_security_policy();
    for (std::string_view d : kCspVerbatim) context.csp_verbatim.emplace_back(d);
    context.assets = &assets;
    auto permissions = shell::resolve_permissions(kAppCommands, main_capability());
    if (!permissions) return unexpected(permissions.error());
    context.permissions = std::move(*permissions);
    context.plugin_config = plugin_config();
    return context;
}

}  // namespace pixmill::manifest
