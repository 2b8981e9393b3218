#pragma once

// The permission gate: which commands a page may call, from which windows.

#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/result.h"

namespace pixmill::shell {

struct PermissionRule {
    std::vector<std::string> windows;  // window-label patterns; '*' matches any run of characters
};

// Command key ("convert", "plugin:event|listen") -> rule; keys sorted by bytes.
using ResolvedPermissions = std::map<std::string, PermissionRule>;

// What one capability grants: permission identifiers such as "allow-convert",
// "core:default", "core:window:default" or "dialog:allow-message", for the
// windows whose labels match `windows`.
struct Capability {
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

// A command of the shell's core plugins that this shell answers itself.
// These are the only core commands a capability can grant: what the table
// allows is exactly what exists.
struct CoreCommand {
    std::string_view key;  // "plugin:event|listen"
    nlohmann::json (*answer)(const nlohmann::json& args);
};
std::span<const CoreCommand> core_commands();
// nullptr for a key that is no core command of this shell.
const CoreCommand* find_core_command(std::string_view key);

// "cancel_jobs" -> "allow-cancel-jobs".
std::string allow_permission_for(std::string_view command);

// Resolves the application's own commands (each gets an allow- and a deny-
// permission) and the shell's plugin manifests against the capability. An
// identifier that names no permission is an error.
Result<ResolvedPermissions, std::string> resolve_permissions(std::span<const std::string_view> app_commands,
                                                             const Capability& capability);

enum class Gate { Allowed, NotFound, Refused };

// `own_page` is false for a page that does not come from the application's origin.
Gate check_command(const ResolvedPermissions& table, std::string_view key, std::string_view window_label,
                   bool own_page);

}  // namespace pixmill::shell
