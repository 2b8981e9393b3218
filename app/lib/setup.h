#pragma once

// Start-up inside the shell: the setup hook, the window-event hook and the
// command handler that the program's entry point installs.

#include "app/commands/commands.h"
#include "core/src/job/job_loop.h"
#include "shell/dialogs.h"
#include "shell/shell.h"

#include <chrono>
#include <memory>

namespace pixmill {

// The commands' view of the real shell. Made before the App exists (the
// handler and hooks hold it), attached once the App is built.
class ShellHost final : public CommandHost {
public:
    void attach(shell::App* app) { m_app = app; }
    shell::App* app() const { return m_app; }

    std::shared_ptr<AppState> app_state() override;
    const nlohmann::json& plugin_config() override;
    Result<void, std::string> spawn(std::function<void()> task) override;
    shell::FileChoice show_file_dialog(shell::FileDialog dialog) override;
    void reveal(const std::string& path, std::function<void(Result<void, std::string>)> done) override;
    void save_window_layout(const std::string& label) override;
    UpdaterFactory make_updater_factory() override;

    // Replaces the updaters made from the manifest (window tests only).
    void set_updater_factory(UpdaterFactory factory) { m_updater_factory = std::move(factory); }

private:
    shell::App* m_app = nullptr;
    UpdaterFactory m_updater_factory;
};

// The setup hook: data folder, settings, state, the job runner, the window.
Result<void, std::string> setup_app(shell::App& app, ConvertFileFn convert);

// The window "main", when it exists and is open.
shell::Window* main_window(shell::App& app);

// Records where the window was left in "window.json"; silent on failure.
// Main thread.
void save_window_layout(shell::App& app, shell::Window& window);

// Saves the layout when "main" is asked to close; ignores everything else.
// While files convert, the window stays open and quit_dialog() asks first:
// its OK cancels the jobs and closes the window again, its Cancel keeps both.
// Before it closes, the page saves the settings it has not saved yet.
void on_main_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event);

// The question before quitting during a job: "終了" (OK) and "キャンセル",
// the default.
shell::MessageDialog quit_dialog();

// Cancels every queued and running job, lets no output be written any more
// and waits, up to |limit|, until each job has ended; false when some are
// still running (a file in an encoder that cannot be interrupted). Main
// thread, after the event loop has ended.
bool end_jobs(shell::App& app, std::chrono::milliseconds limit);

// The command handler: the eleven commands, answered through the resolver.
bool dispatch_command(ShellHost& host, shell::Invocation& invocation);

}  // namespace pixmill
