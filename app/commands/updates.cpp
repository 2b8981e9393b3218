#include "commands/command_support.h"

#include "manifest/manifest.h"

namespace pixmill::commands {

namespace {

std::string update_error_message(std::string_view failure) { return "更新できませんでした: " + std::string(failure); }

}  // namespace

Answer check_update(CommandHost& host, const CommandCall&) {
    if (!manifest::can_update(host.plugin_config()))
        return unexpected(std::string("このアプリでは、更新の確認を使えません。"));
    return unexpected(update_error_message("the updater is not available"));
}

Answer install_update(CommandHost& host, const CommandCall& call) {
    auto state = managed_app_state(host, call);
    if (!state) return unexpected(state.error());
    {
        std::lock_guard lock((*state)->jobs->lock);
        if (!(*state)->jobs->entries.empty())
            return unexpected(std::string("変換が終わってから、もう一度更新してください。"));
    }
    return unexpected(update_error_message("the updater is not available"));
}

}  // namespace pixmill::commands
