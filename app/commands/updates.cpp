/*
 * Lets the window check for an update and install one, passing the updater module the host's
 * plugin configuration, its updater factory and the hooks it needs.
 */
#include "app/commands/command_support.h"

#include "app/updater/updates.h"

namespace pixmill::commands {

Answer check_update(CommandHost& host, const CommandCall&) {
    const Json& plugins = host.plugin_config();
    auto info = pixmill::check_update(plugins, host.make_updater_factory());
    if (!info) return unexpected(info.error());
    return update_info_json(*info);
}

Answer install_update(CommandHost& host, const CommandCall& call) {
    auto state = managed_app_state(host, call);
    if (!state) return unexpected(state.error());
    InstallUpdateHooks hooks;
    hooks.make_updater = host.make_updater_factory();
    // Copies the job-list pointer, so the hook can still read the list under its lock later; it
    // reports true only when no job is queued or running.
    hooks.jobs_empty = [jobs = (*state)->jobs] {
        std::lock_guard lock(jobs->lock);
        return jobs->entries.empty();
    };
    // Captures the host by reference and copies the label, so the host must outlive the call to
    // install_update.
    hooks.save_window_layout = [&host, label = call.window_label] { host.save_window_layout(label); };
    // Returns only when the update failed; a success restarts the program.
    return unexpected(pixmill::install_update(hooks));
}

}  // namespace pixmill::commands
