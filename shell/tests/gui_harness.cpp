/*
 * Provides the helpers the GUI tests share: turning the GLib main loop until a condition holds or
 * a deadline passes, running JavaScript in a window's view and getting JSON back, starting and
 * stopping child processes, and building the test app. start_test_app assembles permissions, the
 * app context, plugins and handlers, starts the app, then waits for the main window and for the
 * page to report it is ready. Every wait pumps the default main context on the calling thread, so
 * GTK and WebKit callbacks run only while one of these waits is turning.
 */
#include "shell/tests/gui_harness.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

#include "shell_test_page.h"

namespace pixmill::shell::test {

// The condition is checked before the deadline, so a condition that is already true succeeds even
// with a zero bound. The iteration does not block; when nothing was pending the loop sleeps 2 ms
// instead of spinning.
bool pump_until(const std::function<bool()>& done, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The condition never holds, so this always turns the loop for the full time.
void pump_for(double seconds) {
    (void)pump_until([] { return false; }, seconds);
}

namespace {
// The result is shared between run_js and the callback, so a callback that arrives after run_js
// has timed out still writes to a live object.
struct JsWait {
    bool done = false;
    std::string json;
    std::string error;
};

void on_js_done(GObject* view, GAsyncResult* result, gpointer data) {
    // data is a heap copy of the shared_ptr. The callback owns it and deletes it at the end.
    auto* wait = static_cast<std::shared_ptr<JsWait>*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        (*wait)->error = error ? error->message : "unknown error";
        if (error) g_error_free(error);
    } else {
        // undefined has no JSON form, so it becomes "null". A failed conversion also falls back to
        // "null".
        if (jsc_value_is_undefined(value)) {
            (*wait)->json = "null";
        } else {
            char* json = jsc_value_to_json(value, 0);
            (*wait)->json = json ? json : "null";
            g_free(json);
        }
        g_object_unref(value);
    }
    (*wait)->done = true;
    delete wait;
}
}  // namespace

Result<Json, std::string> run_js(Window& window, const std::string& body, double seconds) {
    auto wait = std::make_shared<JsWait>();
    // The body is run as a function body with no arguments. A length of -1 means the string ends
    // at its NUL.
    webkit_web_view_call_async_javascript_function(window.web_view(), body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_js_done,
                                                   new std::shared_ptr<JsWait>(wait));
    // After a timeout the call keeps running, and its late result lands in the shared JsWait.
    if (!pump_until([&] { return wait->done; }, seconds)) return unexpected(std::string("timed out"));
    if (!wait->error.empty()) return unexpected(wait->error);
    return Json::parse(wait->json);
}

int spawn_child(const std::vector<std::string>& argv) {
    // A failed fork returns -1 to the caller.
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Exit status 127 marks a failed exec. _exit skips the copied parent's atexit handlers and
        // stdio flushing.
        _exit(127);
    }
    return pid;
}

// SIGTERM is sent first, with up to 100 polls of 20 ms (2 s) for the child to exit, before SIGKILL
// and a blocking reap.
void kill_child(int pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int run_child(const std::vector<std::string>& argv, double seconds) {
    int pid = spawn_child(argv);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill_child(pid);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Death by a signal also gives -1, the same as a timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<TestApp> start_test_app(TestAppOptions options) {
    auto t = std::make_unique<TestApp>();
    TestApp* raw = t.get();

    std::vector<std::string> names;
    for (auto& [name, fn] : options.commands) names.push_back(name);
    std::vector<std::string_view> views(names.begin(), names.end());
    // The capability applies to the window "main". It grants core:event:default plus an allow
    // permission for each registered command; if resolving them fails, no app is built.
    Capability capability{{"main"}, {"core:event:default"}};
    for (auto& n : names) capability.permissions.push_back(allow_permission_for(n));
    auto table = resolve_permissions(views, capability);
    if (!table) return nullptr;

    AppContext context;
    context.product_name = "Pixmill";
    context.version = "0.1.0";
    context.csp = options.csp;
    context.csp_verbatim = {"style-src"};
    context.assets = &page_assets();
    context.edit_menu = options.edit_menu;
    context.icon.width = context.icon.height = 32;
    // The icon is 32 x 32 RGBA pixels of (200, 30, 40, 255), which the geometry test checks.
    for (int i = 0; i < 32 * 32; ++i) context.icon.rgba.insert(context.icon.rgba.end(), {200, 30, 40, 255});
    context.permissions = std::move(*table);

    // The command map is copied into shared ownership so that the invoke handler keeps its own
    // copy.
    auto commands =
        std::make_shared<std::map<std::string, std::function<bool(Invocation&)>>>(options.commands);
    auto built = Builder()
                     .plugin(dialog_plugin())
                     .plugin(opener_plugin())
                     .plugin(updater_plugin())
                     .on_window_event([raw, listener = options.listener](Window& w, const WindowEvent& e) {
                         {
                             // Events and call counts are recorded under the app's mutex before
                             // the test's listener runs.
                             std::lock_guard lock(raw->mutex);
                             raw->events.push_back(e.kind);
                         }
                         if (listener) listener(w, e);
                     })
                     .invoke_handler([raw, commands](Invocation& call) {
                         {
                             std::lock_guard lock(raw->mutex);
                             ++raw->calls[call.command];
                         }
                         auto it = commands->find(call.command);
                         // An unregistered command answers false.
                         return it != commands->end() && it->second(call);
                     })
                     .setup([raw, options](App& app) -> Result<void, std::string> {
                         WindowOptions w;
                         w.label = "main";
                         w.title = "shell test";
                         w.width = options.width;
                         w.height = options.height;
                         // The minimum size is 320 x 240, which the geometry test's shrink check
                         // relies on.
                         w.min_width = 320;
                         w.min_height = 240;
                         auto window = app.build_window(w);
                         if (!window) return unexpected(window.error());
                         // Setting main is what start_test_app waits for after start.
                         raw->main = *window;
                         if (options.visible) {
                             if (auto r = raw->main->show(); !r) return r;
                         }
                         return {};
                     })
                     .build(std::move(context));
    if (!built) return nullptr;
    t->app = std::move(*built);
    t->app->start();
    // Bounds for a machine that is busy with other work: a window and a web process that start in
    // a second on an idle one may take most of a minute there.
    if (!pump_until([&] { return t->main != nullptr; }, 60)) return nullptr;
    // The page is ready once its module has run.
    bool ready = pump_until(
        [&] {
            // Each try is bounded at 10 s inside the overall 90 s, so one hung call does not use
            // up the whole wait.
            auto r = run_js(*t->main, "return window.pageReady === true;", 10);
            return r && *r == true;
        },
        90);
    if (!ready) return nullptr;
    return t;
}

}  // namespace pixmill::shell::test
