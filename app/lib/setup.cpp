#include "app/lib/setup.h"

#include "app/jobs/job_queue.h"
#include "app/jobs/job_run.h"
#include "app/jobs/overwrite_prompt.h"
#include "app/lib/files.h"
#include "app/lib/window_layout.h"
#include "app/manifest/manifest.h"
#include "shell/opener.h"

#include <chrono>
#include <thread>

namespace pixmill {

namespace fs = std::filesystem;

// --- The commands' host --------------------------------------------------------------

std::shared_ptr<AppState> ShellHost::app_state() { return m_app ? m_app->state().get<AppState>() : nullptr; }

const nlohmann::json& ShellHost::plugin_config() {
    static const nlohmann::json none = nlohmann::json::object();
    return m_app ? m_app->context().plugin_config : none;
}

UpdaterFactory ShellHost::make_updater_factory() {
    return m_updater_factory ? m_updater_factory : CommandHost::make_updater_factory();
}

Result<void, std::string> ShellHost::spawn(std::function<void()> task) {
    return m_app->runtime().spawn(std::move(task));
}

shell::FileChoice ShellHost::show_file_dialog(shell::FileDialog dialog) {
    shell::Dialogs* dialogs = m_app ? m_app->dialogs() : nullptr;
    if (!dialogs) return std::nullopt;
    return dialogs->file_blocking(std::move(dialog));
}

void ShellHost::reveal(const std::string& path, std::function<void(Result<void, std::string>)> done) {
    shell::Opener* opener = m_app ? m_app->opener() : nullptr;
    if (!opener) return done(unexpected(std::string("no file manager can be asked")));
    opener->reveal(path, [done = std::move(done)](shell::RevealMethod method, const std::string& error) {
        if (method == shell::RevealMethod::Failed)
            done(unexpected(error));
        else
            done({});
    });
}

void ShellHost::save_window_layout(const std::string& label) {
    if (!m_app) return;
    shell::App& app = *m_app;
    shell::run_on_main([&app, &label] {
        shell::Window* window = app.window(label);
        if (window && !window->closed()) pixmill::save_window_layout(app, *window);
    });
}

bool dispatch_command(ShellHost& host, shell::Invocation& invocation) {
    CommandCall call;
    call.command = invocation.command;
    call.args = std::move(invocation.args);
    call.window_label = invocation.window_label;
    call.reply = [resolver = invocation.resolver](Result<std::string, std::string> answer) mutable {
        if (answer)
            resolver.resolve_text(std::move(*answer));
        else
            resolver.reject(std::move(answer.error()));
    };
    if (dispatch_call(host, call)) return true;
    invocation.args = std::move(call.args);
    return false;
}

// --- Window layout -------------------------------------------------------------------

shell::Window* main_window(shell::App& app) {
    shell::Window* w = app.window(manifest::kMainWindow);
    return w && !w->closed() ? w : nullptr;
}

void save_window_layout(shell::App& app, shell::Window& window) {
    auto state = app.state().get<AppState>();
    if (!state) return;
    WindowState now;
    auto maximized = window.is_maximized();
    auto minimized = window.is_minimized();
    now.maximized = maximized && *maximized;
    now.minimized = minimized && *minimized;
    if (!now.maximized && !now.minimized) {
        auto scale = window.scale_factor();
        now.scale = scale ? *scale : 1.0;
        if (auto p = window.outer_position()) now.outer_position = std::pair{p->x, p->y};
        if (auto s = window.inner_size()) now.inner_size = std::pair{s->width, s->height};
    }
    store_window_layout(state->data_dir, next_window_layout(load_window_layout(state->data_dir), now));
}

namespace {

bool jobs_exist(AppState& state) {
    std::lock_guard lock(state.jobs->lock);
    return !state.jobs->entries.empty();
}

// Main thread only.
struct QuitQuestion {
    bool open = false;
    bool answered_quit = false;  // the next close request goes through
};
QuitQuestion g_quit_question;

// The page saves its settings 300 ms after the last edit; before the window
// goes it writes at once what still waits, a number field being typed in at
// its value from before. A page that cannot answer (its web process is gone
// or hangs) holds the window only this long.
constexpr auto kPageSaveLimit = std::chrono::seconds(3);
constexpr const char* kSavePending =
    "const save = window.__PIXMILL_SAVE_PENDING__; if (typeof save === 'function') await save();";
// Main thread only.
struct PageSave {
    bool saving = false;
    bool saved = false;  // the next close request goes through
};
PageSave g_page_save;

void save_page_then_close(shell::App& app, shell::Window& window) {
    g_page_save.saving = true;
    window.call_page(kSavePending, kPageSaveLimit, [&app](bool) {
        g_page_save.saving = false;
        g_page_save.saved = true;
        if (shell::Window* main = main_window(app)) (void)main->close();
    });
}

void ask_before_quitting(shell::App& app) {
    g_quit_question.open = true;
    shell::MessageDialog d = quit_dialog();
    d.parent_label = std::string(manifest::kMainWindow);
    // Above an open overwrite prompt, which has no parent.
    d.on_top = true;
    app.dialogs()->show_message(std::move(d), [&app](shell::MessageAnswer answer) {
        g_quit_question.open = false;
        if (answer != shell::MessageAnswer::Ok) return;
        if (auto state = app.state().get<AppState>()) {
            (void)cancel_all_jobs(*state->jobs);
            (void)state->outputs->close(std::chrono::milliseconds(0));
        }
        // Nothing is written after the choice to quit: every open question
        // (an overwrite prompt, a chooser) ends as cancelled, and so does any
        // that a worker was about to show.
        app.dialogs()->end_all();
        g_quit_question.answered_quit = true;
        if (shell::Window* main = main_window(app)) (void)main->close();
    });
}

}  // namespace

shell::MessageDialog quit_dialog() {
    shell::MessageDialog d;
    d.title = std::string(manifest::kProductName);
    d.message = "変換中のファイルがあります。中断して終了しますか？";
    d.kind = shell::MessageKind::Warning;
    d.ok_label = "終了";
    d.cancel_label = "キャンセル";
    d.default_answer = shell::MessageAnswer::Cancel;
    return d;
}

void on_main_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event) {
    if (window.label() != manifest::kMainWindow || event.kind != shell::WindowEventKind::CloseRequested)
        return;
    // Closing drops the files still to convert: while any are, ask first.
    auto state = app.state().get<AppState>();
    if (state && app.dialogs() && !g_quit_question.answered_quit && jobs_exist(*state)) {
        event.prevent_close();
        if (!g_quit_question.open) ask_before_quitting(app);
        return;
    }
    if (!g_page_save.saved) {
        event.prevent_close();
        if (!g_page_save.saving) save_page_then_close(app, window);
        return;
    }
    if (shell::Window* main = main_window(app)) save_window_layout(app, *main);
}

// --- Ending ------------------------------------------------------------------------

bool end_jobs(shell::App& app, std::chrono::milliseconds limit) {
    auto state = app.state().get<AppState>();
    if (!state) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    (void)cancel_all_jobs(*state->jobs);
    // The writes under way end, and no other begins: a file whose encode
    // ends from now on is not written.
    (void)state->outputs->close(limit);
    // Cancelling on every turn also stops a job queued meanwhile. The main
    // loop keeps turning, so a job that waits on it (a dialog, an event) can
    // still end.
    bool left = true;
    while ((left = cancel_all_jobs(*state->jobs)) && std::chrono::steady_clock::now() < deadline) {
        app.handle_pending();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !left;
}

// --- Setup ---------------------------------------------------------------------------

Result<void, std::string> setup_app(shell::App& app, ConvertFileFn convert) {
    const fs::path data_dir = resolve_data_dir(current_data_dir_sources());
    if (auto made = create_folders(data_dir); !made) return made;
    const fs::path settings_path = data_dir / "settings.json";
    LoadedSettings loaded = load_settings(settings_path);
    const std::optional<WindowLayout> layout = load_window_layout(data_dir);

    auto queue = std::make_shared<JobQueue>();
    auto jobs = std::make_shared<JobList>();

    // The runner lives as long as the program; so do its host and callbacks.
    auto host = std::make_shared<JobHost>();
    auto outputs = std::make_shared<OutputGate>();
    host->outputs = outputs;
    auto latest = std::make_shared<LatestProgress>();
    host->emit = [&app, latest](const std::string& event, const nlohmann::json& payload) {
        if (event == "job" && payload.contains("kind")) {
            std::lock_guard lock(latest->lock);
            const nlohmann::json& kind = payload["kind"];
            if (kind == "scanning" || kind == "progress")
                latest->event = payload;
            else if (kind == "finished")
                latest->event = nullptr;
            // Sent under the lock, so that a page reading the latest event
            // has every later one still to come.
            (void)app.emit_to(manifest::kMainWindow, event, payload);
            return;
        }
        (void)app.emit_to(manifest::kMainWindow, event, payload);
    };
    // Once the window is gone nobody can answer, so nothing is overwritten.
    host->ask = [&app](const fs::path& existing, const std::atomic<bool>& cancel) {
        bool open = shell::run_on_main([&app] { return main_window(app) != nullptr; });
        return open && confirm_overwrite(app.dialogs(), existing, &cancel);
    };
    // 中断 answers the open question of a cancelled job with "スキップ".
    jobs->on_cancel = [&app] {
        shell::post_to_main([&app] {
            if (shell::Dialogs* dialogs = app.dialogs()) dialogs->end_withdrawn();
        });
    };
    auto runner = app.runtime().spawn([&app, queue, jobs, host, convert = std::move(convert)] {
        run_job_queue(*queue, *jobs, *host, [&](JobRequest request) -> std::optional<JobSummary> {
            auto body =
                app.runtime().spawn_blocking([&host, &convert, request = std::move(request)]() mutable {
                    return run_job(*host, std::move(request), convert);
                });
            auto ended = body.join();
            if (!ended) return std::nullopt;
            return std::move(*ended);
        });
    });
    // Without its runner no job would ever end; the program cannot run.
    if (!runner) return unexpected("the job runner could not be started: " + runner.error());

    auto state = std::make_shared<AppState>();
    state->data_dir = data_dir;
    state->settings_path = settings_path;
    state->job_sender = queue;
    state->job_events = host;
    state->jobs = jobs;
    state->latest_progress = latest;
    state->outputs = outputs;
    state->settings = std::move(loaded.settings);
    state->settings_read_error = std::move(loaded.read_error);
    state->settings_kept_as = std::move(loaded.kept_as);
    app.state().manage(state);

    const bool usable = layout_usable(layout);
    shell::WindowOptions options;
    options.label = std::string(manifest::kMainWindow);
    options.page = "index.html";
    options.title = std::string(manifest::kProductName);
    options.width = usable ? layout->width : kDefaultWidth;
    options.height = usable ? layout->height : kDefaultHeight;
    options.min_width = kMinWidth;
    options.min_height = kMinHeight;
    options.centered = true;
    options.visible = false;
    // The page's own background (its --bg), shown until it paints.
    options.background_light = "#f3f3f3";
    options.background_dark = "#202020";
    auto built = app.build_window(options);
    if (!built) return unexpected(built.error());
    shell::Window& window = **built;

    if (usable) {
        std::vector<MonitorArea> monitors;
        if (auto found = window.available_monitors())
            for (const shell::Monitor& m : *found)
                monitors.push_back({static_cast<double>(m.position.x), static_cast<double>(m.position.y),
                                    static_cast<double>(m.size.width), static_cast<double>(m.size.height),
                                    m.scale_factor});
        if (position_on_some_monitor(*layout, monitors))
            (void)window.set_position({layout->left, layout->top});
        if (layout->maximized) (void)window.maximize();
    }
    return window.show();
}

}  // namespace pixmill
