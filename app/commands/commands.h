#pragma once

// The eleven commands of the page and the one dispatcher for them.

#include "app/lib/app_state.h"
#include "app/updater/updates.h"
#include "shell/dialogs.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace pixmill {

// One call from the page. |reply| must be called exactly once, from any
// thread, with the answer as JSON text or the failure text.
struct CommandCall {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    std::string window_label;
    std::function<void(Result<std::string, std::string>)> reply;
};

// What the commands need of the application shell. Implemented over the real
// shell by the program and by fakes in tests; it must outlive every task.
class CommandHost {
public:
    virtual ~CommandHost() = default;
    // None before setup has handed the state over.
    virtual std::shared_ptr<AppState> app_state() = 0;
    // Plugin name -> configuration, from the manifest.
    virtual const nlohmann::json& plugin_config() = 0;
    // Starts a task that may wait, off the main thread. Fails with a text
    // when the task cannot be started; it is then dropped without running.
    virtual Result<void, std::string> spawn(std::function<void()> task) = 0;
    // Shows the panel on the main thread and waits for it; called from tasks.
    virtual shell::FileChoice show_file_dialog(shell::FileDialog dialog) = 0;
    // Shows |path| selected in the file manager, else opens its folder;
    // |done| (any thread, once) gets the reason when neither worked.
    virtual void reveal(const std::string& path, std::function<void(Result<void, std::string>)> done) = 0;
    // Saves the layout of the window |label|; failures are silent.
    virtual void save_window_layout(const std::string& label) = 0;
    // Makes the updaters of check_update and install_update.
    virtual UpdaterFactory make_updater_factory() { return updater_factory(plugin_config()); }
};

// True when |call.command| is one of the eleven; the call is then answered
// (now, or later from a task) exactly once, also when its body throws or its
// task cannot be started. False leaves |call| unanswered.
bool dispatch_call(CommandHost& host, CommandCall& call);

// The names that dispatch_call takes, in its table's order.
std::vector<std::string_view> dispatched_commands();

// The folder chosen in a folder panel, or none; also used by `convert` for
// the destination "ask".
std::optional<std::string> choose_folder(CommandHost& host, const std::string& window_label,
                                         std::string title, const std::optional<std::string>& start_folder);

}  // namespace pixmill
