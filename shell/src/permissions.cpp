#include "shell/permissions.h"

#include <algorithm>

namespace pixmill::shell {

namespace {

struct PluginManifest {
    std::string_view name;
    std::vector<std::string_view> commands;
    bool core;  // core plugins are granted by "core:default"
    // Permission name -> commands, beyond one allow- per command.
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> extra;
};

const std::vector<PluginManifest>& manifests() {
    static const std::vector<PluginManifest> kManifests = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "shell_version"},
         true, {}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}, true, {}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, true, {}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
          "text"},
         true, {}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
         true, {}},
        {"resources", {"close"}, true, {}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         true, {}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, true, {}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
         true, {}},
        {"dialog", {"message", "save", "open", "ask", "confirm"}, false, {}},
        {"opener", {"open_url", "open_path", "reveal_item_in_dir"}, false, {{"default-urls", {"open_url"}}}},
        {"updater", {"check", "download", "install", "download_and_install"}, false, {}},
    };
    return kManifests;
}

std::string dashed(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

std::string plugin_key(std::string_view plugin, std::string_view command) {
    return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

const PluginManifest* find_manifest(std::string_view name) {
    for (const auto& m : manifests())
        if (m.name == name) return &m;
    return nullptr;
}

// Commands granted by one permission of a plugin ("default", "allow-x", or an
// extra set); deny- permissions grant nothing. false when the name is unknown.
bool plugin_permission(const PluginManifest& m, std::string_view perm, std::vector<std::string>& keys) {
    if (perm == "default") {
        if (!m.core) return false;  // the other plugins ship no default grants
        for (auto c : m.commands) keys.push_back(plugin_key(m.name, c));
        return true;
    }
    for (auto c : m.commands) {
        if (perm == "allow-" + dashed(c)) {
            keys.push_back(plugin_key(m.name, c));
            return true;
        }
        if (perm == "deny-" + dashed(c)) return true;
    }
    for (const auto& [name, cmds] : m.extra)
        if (perm == name) {
            for (auto c : cmds) keys.push_back(plugin_key(m.name, c));
            return true;
        }
    return false;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern[0] == '*') {
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (glob_match(pattern.substr(1), text.substr(i))) return true;
        return false;
    }
    return !text.empty() && pattern[0] == text[0] && glob_match(pattern.substr(1), text.substr(1));
}

}  // namespace

std::string allow_permission_for(std::string_view command) { return "allow-" + dashed(command); }

Result<ResolvedPermissions, std::string> resolve_permissions(std::span<const std::string_view> app_commands,
                                                             const Capability& capability) {
    std::vector<std::string> keys;
    for (const std::string& id : capability.permissions) {
        std::size_t colon = id.find(':');
        if (colon == std::string::npos) {
            bool known = false;
            for (auto c : app_commands) {
                if (id == allow_permission_for(c)) {
                    keys.emplace_back(c);
                    known = true;
                } else if (id == "deny-" + dashed(c)) {
                    known = true;
                }
            }
            if (!known) return unexpected("unknown permission " + id);
            continue;
        }
        std::string_view prefix = std::string_view(id).substr(0, colon);
        std::string_view rest = std::string_view(id).substr(colon + 1);
        bool known = false;
        if (prefix == "core") {
            if (rest == "default") {
                for (const auto& m : manifests())
                    if (m.core) plugin_permission(m, "default", keys);
                known = true;
            } else if (std::size_t c2 = rest.find(':'); c2 != std::string_view::npos) {
                const PluginManifest* m = find_manifest(rest.substr(0, c2));
                known = m && m->core && plugin_permission(*m, rest.substr(c2 + 1), keys);
            }
        } else if (const PluginManifest* m = find_manifest(prefix); m && !m->core) {
            known = plugin_permission(*m, rest, keys);
        }
        if (!known) return unexpected("unknown permission " + id);
    }
    ResolvedPermissions table;
    for (auto& key : keys) table[key].windows = capability.windows;
    return table;
}

Gate check_command(const ResolvedPermissions& table, std::string_view key, std::string_view window_label,
                   bool own_page) {
    auto it = table.find(std::string(key));
    if (it == table.end()) return Gate::NotFound;
    if (!own_page) return Gate::Refused;
    for (const auto& pattern : it->second.windows)
        if (glob_match(pattern, window_label)) return Gate::Allowed;
    return Gate::Refused;
}

}  // namespace pixmill::shell
