#pragma once

// Helpers for window tests: an App showing the test page, a way to run the
// main loop until something happens, and scripts evaluated in the page.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/dialogs.h"
#include "shell/opener.h"
#include "shell/shell.h"

namespace pixmill::shell::test {

// Runs the main loop until `done` is true or `seconds` pass; false on timeout.
bool pump_until(const std::function<bool()>& done, double seconds);
void pump_for(double seconds);

// Runs `body` as the body of an async function in the page and gives its
// result as JSON, or the exception's text.
Result<Json, std::string> run_js(Window& window, const std::string& body, double seconds = 60);

// Starts `argv` as a child process; kill_child ends it.
int spawn_child(const std::vector<std::string>& argv);
void kill_child(int pid);
// Runs `argv` to its end (bounded by `seconds`); its exit status, or -1.
int run_child(const std::vector<std::string>& argv, double seconds = 20);

struct TestApp {
    std::unique_ptr<App> app;
    Window* main = nullptr;
    std::mutex mutex;
    std::map<std::string, int> calls;  // command -> times it reached the handler
    std::vector<WindowEventKind> events;

    int calls_of(const std::string& command) {
        std::lock_guard lock(mutex);
        return calls[command];
    }
};

struct TestAppOptions {
    bool visible = true;
    double width = 640, height = 480;
    std::string csp =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
        "connect-src 'self'";
    // Extra commands for the handler; they are granted to "main".
    std::map<std::string, std::function<bool(Invocation&)>> commands;
    // Hears every window event after it has been recorded.
    WindowEventListener listener;
    AppContext::EditMenuLabels edit_menu;
};

// Builds the app with the dialog, opener and updater plugins, the test page in
// the window "main", and waits until the page's module has run.
std::unique_ptr<TestApp> start_test_app(TestAppOptions options = {});

// A second visible window of the app, "other" unless named.
inline Result<Window*, std::string> build_other_window(TestApp& t, const std::string& title,
                                                       const std::string& label = "other") {
    WindowOptions options;
    options.label = label;
    options.title = title;
    options.visible = true;
    return t.app->build_window(options);
}

}  // namespace pixmill::shell::test
