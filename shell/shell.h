#pragma once

// The application shell: one GTK window per label, each holding a web view
// that shows pages from the embedded assets, with a bridge (`__BRIDGE__`) for
// commands and events, and the dialog and opener plugins.
//
// Everything that touches a window runs on the main thread; from other
// threads use post_to_main / run_on_main (threads.h). Errors are values.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/base/result.h"
#include "shell/assets.h"
#include "shell/permissions.h"
#include "shell/threads.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace pixmill::shell {

using Json = nlohmann::json;

class App;
class Dialogs;
class Opener;
class Window;

// The scheme and host the pages are served from: pixmill://localhost/index.html.
inline constexpr std::string_view kScheme = "pixmill";
inline constexpr std::string_view kOrigin = "pixmill://localhost";

// The drop events sent to a window's page; each payload holds `paths` (file
// paths) and `position` ({x, y} in the view's logical units).
inline constexpr std::string_view kDragEnter = "drag-enter";
inline constexpr std::string_view kDragLeave = "drag-leave";
inline constexpr std::string_view kDragDrop = "drag-drop";
// An answer that came after the page that asked had gone (its web process
// ended): it goes to the page shown now, as this event with `command`,
// `args` and `value` (or `error`), once that page listens for it.
inline constexpr std::string_view kLateAnswer = "late-answer";

struct AppContext {
    std::string product_name;
    std::string version;
    std::string csp;                         // base policy of every served page; empty for none
    std::vector<std::string> csp_verbatim;   // directives the shell adds nothing to
    const EmbeddedAssets* assets = nullptr;  // static; must outlive the App
    ResolvedPermissions permissions;
    Json plugin_config = Json::object();  // plugin name -> its configuration
    // The default window icon as straight RGBA rows; unused unless
    // rgba.size() == width * height * 4.
    struct Icon {
        int width = 0, height = 0;
        std::vector<unsigned char> rgba;
    } icon;
    // The language of GTK's and WebKit's own texts (buttons of the panels
    // and message dialogs), whatever the system's, when their translations
    // into it are installed; empty: the system's.
    std::string toolkit_language;
    // The labels of the web view's menu in text fields, which offers only
    // these editing entries; an empty label keeps WebKit's own.
    struct EditMenuLabels {
        std::string cut, copy, paste, erase, select_all;
    } edit_menu;
    // Shown in the window instead of its page when the page cannot be shown
    // (its web process keeps ending while it loads).
    std::string page_failed_text = "The page cannot be shown.";
    // Test builds only: lets WebKitWebDriver drive the windows.
    bool allow_automation = false;
};

// Answers one command call, exactly once, from any thread; the answer reaches
// the page on the main thread. A resolver dropped without an answer rejects
// the call so the page's promise always settles.
class Resolver {
public:
    Resolver() = default;
    // Sends `value` as JSON text; a value that cannot be written (invalid
    // UTF-8 in a text) rejects the call with the writer's message instead.
    void resolve(const Json& value);
    // Sends JSON text written by the caller, keys in the caller's order.
    void resolve_text(std::string json_text);
    void reject(std::string message);
    bool valid() const { return static_cast<bool>(m_state); }

    struct State;
    explicit Resolver(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    State* state() const { return m_state.get(); }  // for the shell's own files

private:
    std::shared_ptr<State> m_state;
};

struct Invocation {
    std::string command;
    Json args;  // always an object; a repeated key keeps its last value
    std::string window_label;
    Resolver resolver;

    // The argument `key`; when it is missing, the shell's argument error
    // ("invalid args `key` for command `cmd`: command cmd missing required key key").
    Result<const Json*, std::string> arg(std::string_view key) const;
    // nullptr when missing.
    const Json* optional_arg(std::string_view key) const;
};

// "invalid args `KEY` for command `COMMAND`: MESSAGE": the one frame of an
// argument that is missing or cannot be read, for the shell's commands and
// the application's alike.
std::string argument_error(std::string_view key, std::string_view command, std::string_view message);
// The frame around "command COMMAND missing required key KEY".
std::string missing_argument_error(std::string_view key, std::string_view command);

// Returns true when it took the call (it then owns the resolver); false sends
// "Command NAME not found". Runs on the main thread.
using CommandHandler = std::function<bool(Invocation&)>;

enum class WindowEventKind { CloseRequested, Destroyed, Moved, Resized, Focused, Unfocused };
class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind k) : kind(k) {}
    WindowEventKind kind;
    // CloseRequested only: keeps the window open, so that a listener can ask
    // first and close it later with Window::close().
    void prevent_close() const { m_close_prevented = true; }
    bool close_prevented() const { return m_close_prevented; }

private:
    mutable bool m_close_prevented = false;
};
using WindowEventListener = std::function<void(Window&, const WindowEvent&)>;

using SetupHook = std::function<Result<void, std::string>(App&)>;

struct Plugin {
    std::string name;
    std::function<Result<void, std::string>(App&)> init;  // may be empty
};
Plugin dialog_plugin();
Plugin opener_plugin();
Plugin updater_plugin();  // its name only, for now

struct LogicalPosition {
    double x = 0, y = 0;
};
struct PhysicalPosition {
    std::int32_t x = 0, y = 0;
};
struct PhysicalSize {
    std::uint32_t width = 0, height = 0;
};
struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

struct WindowOptions {
    std::string label;
    std::string page = "index.html";  // below kOrigin
    std::string title;
    double width = 800, height = 600;  // inner size, logical units
    double min_width = 0, min_height = 0;
    bool centered = true;  // in the middle of the primary monitor
    bool visible = false;
    // What the window shows until its page paints, as "#rrggbb": the first
    // under a light theme, the second under a dark one. Empty: the theme's.
    std::string background_light, background_dark;
};

// Main thread only. A Window lives as long as its App; once the native window
// is closed its queries and actions fail with an error.
class Window {
public:
    const std::string& label() const { return m_label; }
    bool closed() const;

    Result<void, std::string> show();
    // Brings the window to the front, as asked by another start of the
    // program; |startup_id| is that start's startup-notification id, if any.
    Result<void, std::string> present(const std::string& startup_id);
    // As the close button does: the listeners hear CloseRequested first.
    Result<void, std::string> close();
    Result<void, std::string> maximize();
    Result<void, std::string> set_position(LogicalPosition position);  // outer frame
    Result<bool, std::string> is_maximized() const;
    Result<bool, std::string> is_minimized() const;
    Result<double, std::string> scale_factor() const;
    Result<PhysicalPosition, std::string> outer_position() const;
    Result<PhysicalSize, std::string> inner_size() const;
    Result<std::vector<Monitor>, std::string> available_monitors() const;

    // Runs `body` as the body of an async function in the page and calls
    // `done` once, on the main thread and never before this returns: true
    // when the function returned, false when it threw, the window is closed
    // or no answer came within `limit` (a web process that is gone or hangs).
    void call_page(const std::string& body, std::chrono::milliseconds limit, std::function<void(bool)> done);

    // Native handles for dialogs and tests; nullptr once closed.
    GtkWindow* gtk_window() const;
    WebKitWebView* web_view() const;

    struct Impl;
    explicit Window(std::unique_ptr<Impl> impl);
    ~Window();

private:
    std::string m_label;
    std::unique_ptr<Impl> m_impl;
    friend class App;
};

class Builder {
public:
    Builder& plugin(Plugin plugin);
    Builder& setup(SetupHook hook);
    Builder& on_window_event(WindowEventListener listener);
    Builder& invoke_handler(CommandHandler handler);
    // Initialises GTK (fails without a display), the web context and the plugins.
    Result<std::unique_ptr<App>, std::string> build(AppContext context);

private:
    std::vector<Plugin> m_plugins;
    SetupHook m_setup;
    std::vector<WindowEventListener> m_listeners;
    CommandHandler m_handler;
};

class App {
public:
    ~App();

    // Runs the event loop; the setup hook runs first, from the loop. Never
    // returns: the process ends with the code given to exit(), 0 when the last
    // window closes, 1 when setup fails (its error on standard error).
    [[noreturn]] void run();
    // The same loop, returning the exit code (for tests and embedding).
    int run_loop();
    // Schedules the setup hook without running the loop (tests pump it).
    void start();
    // Ends the event loop with `code`; safe from any thread.
    void exit(int code);
    // Main thread, outside the loop: handles what is pending (posted work,
    // timers, window events) without waiting.
    void handle_pending();

    const AppContext& context() const;
    const std::vector<std::string>& plugin_names() const;
    StateStore& state();
    TaskRuntime& runtime();
    Dialogs* dialogs();  // nullptr unless the dialog plugin is registered
    Opener* opener();    // nullptr unless the opener plugin is registered

    Result<Window*, std::string> build_window(const WindowOptions& options);  // main thread
    Window* window(std::string_view label);                                   // main thread

    // Sends `event` with `payload` to the page of the window `label`; from any
    // thread, in order per sending thread. Fails only when the payload cannot
    // be written; a missing window drops the event.
    Result<void, std::string> emit_to(std::string_view label, std::string_view event, const Json& payload);
    Result<void, std::string> emit(std::string_view event, const Json& payload) {
        return emit_to("main", event, payload);
    }

    struct Impl;
    Impl& internals() { return *m_impl; }  // for the shell's own files

private:
    friend class Builder;
    friend class Window;
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace pixmill::shell
