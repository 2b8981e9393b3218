/*
 * Turns a capability's permission ids into a table from command key to the window patterns allowed
 * to call it, and checks each call against that table. Bare ids such as "allow-convert" name the
 * app's own commands. Ids with a colon name plugin commands: "core:default",
 * "core:<plugin>:<perm>" for core plugins, or "<plugin>:<perm>" for the others. Core plugin
 * manifests are built from kCoreCommands, so a capability can grant only the core commands the
 * shell answers. Any unknown id rejects the whole capability.
 */
#include "shell/permissions.h"

#include <algorithm>

namespace pixmill::shell {

namespace {

// The page listens for events through the bridge, which calls these two;
// the listener itself lives in the page, so the answers only echo its id.
nlohmann::json listen_answer(const nlohmann::json& args) {
    // Returns the "handler" member, or null when args is not an object or lacks it;
    // {"event":"job","handler":4} answers 4.
    auto it = args.is_object() ? args.find("handler") : args.end();
    return it == args.end() ? nlohmann::json() : *it;
}
nlohmann::json unlisten_answer(const nlohmann::json&) { return nullptr; }

constexpr CoreCommand kCoreCommands[] = {
    {"plugin:event|listen", listen_answer},
    {"plugin:event|unlisten", unlisten_answer},
};

struct PluginManifest {
    std::string_view name;
    std::vector<std::string_view> commands;
    bool core;  // core plugins are granted by "core:default"
    // Permission name -> commands, beyond one allow- per command.
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> extra;
};

// A core plugin's commands are those of the table above that carry its name:
// the shell answers no other, so no permission may name another.
PluginManifest core_manifest(std::string_view name) {
    // For "event" the prefix is "plugin:event|", which picks "listen" and "unlisten"; the other
    // core names get an empty command list.
    PluginManifest m{name, {}, true, {}};
    const std::string prefix = "plugin:" + std::string(name) + "|";
    for (const CoreCommand& c : kCoreCommands)
        if (c.key.starts_with(prefix)) m.commands.push_back(c.key.substr(prefix.size()));
    return m;
}

const std::vector<PluginManifest>& manifests() {
    // Built once, on first use, and then shared by every resolve call.
    static const std::vector<PluginManifest> kManifests = [] {
        std::vector<PluginManifest> all;
        for (std::string_view core :
             {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"})
            all.push_back(core_manifest(core));
        all.push_back({"dialog", {"message", "save", "open", "ask", "confirm"}, false, {}});
        // The extra set "default-urls" grants open_url alone, besides the per-command allow-/deny-
        // names.
        all.push_back({"opener",
                       {"open_url", "open_path", "reveal_item_in_dir"},
                       false,
                       {{"default-urls", {"open_url"}}}});
        all.push_back({"updater", {"check", "download", "install", "download_and_install"}, false, {}});
        return all;
    }();
    return kManifests;
}

// Permission names use dashes where commands use underscores: "reveal_item_in_dir" gives
// "reveal-item-in-dir".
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
    // A core plugin with no answered commands still knows "default" but grants nothing, as
    // core:window:default does.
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
        // A deny- name is accepted as known but adds no key; it does not remove a key granted by
        // another id.
        if (perm == "deny-" + dashed(c)) return true;
    }
    for (const auto& [name, cmds] : m.extra)
        if (perm == name) {
            for (auto c : cmds) keys.push_back(plugin_key(m.name, c));
            return true;
        }
    return false;
}

// Only '*' is special, matching any run of characters including none; every other character must
// match itself. The pattern is anchored at both ends, so "pop*" matches "pop" and "popup" but not
// "xpop".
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

std::span<const CoreCommand> core_commands() { return kCoreCommands; }

const CoreCommand* find_core_command(std::string_view key) {
    for (const CoreCommand& c : kCoreCommands)
        if (c.key == key) return &c;
    return nullptr;
}

std::string allow_permission_for(std::string_view command) { return "allow-" + dashed(command); }

Result<ResolvedPermissions, std::string> resolve_permissions(std::span<const std::string_view> app_commands,
                                                             const Capability& capability) {
    std::vector<std::string> keys;
    for (const std::string& id : capability.permissions) {
        // Ids without a colon can only be allow-/deny- names of the app's own commands; the key
        // added is the bare command name.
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
            // "core:default" adds the default grants of every core plugin.
            if (rest == "default") {
                for (const auto& m : manifests())
                    if (m.core) plugin_permission(m, "default", keys);
                known = true;
            } else if (std::size_t c2 = rest.find(':'); c2 != std::string_view::npos) {
                const PluginManifest* m = find_manifest(rest.substr(0, c2));
                // A non-core plugin under "core:" is rejected, as is "core:" with nothing after
                // it, because there is no second colon.
                known = m && m->core && plugin_permission(*m, rest.substr(c2 + 1), keys);
            }
        } else if (const PluginManifest* m = find_manifest(prefix); m && !m->core) {
            known = plugin_permission(*m, rest, keys);
        }
        if (!known) return unexpected("unknown permission " + id);
    }
    ResolvedPermissions table;
    // Every granted key gets the capability's window patterns; a key granted twice ends up as one
    // entry.
    for (auto& key : keys) table[key].windows = capability.windows;
    return table;
}

Gate check_command(const ResolvedPermissions& table, std::string_view key, std::string_view window_label,
                   bool own_page) {
    auto it = table.find(std::string(key));
    if (it == table.end()) return Gate::NotFound;
    // A call from a page that is not the app's own is refused even when its window would match.
    if (!own_page) return Gate::Refused;
    for (const auto& pattern : it->second.windows)
        if (glob_match(pattern, window_label)) return Gate::Allowed;
    // A key whose windows list is empty is refused from every window.
    return Gate::Refused;
}

}  // namespace pixmill::shell
