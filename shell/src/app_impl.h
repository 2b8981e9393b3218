#pragma once

// Internals shared by the shell's source files.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>

#include "shell/shell.h"
#include "shell/src/serving.h"

namespace pixmill::shell {

struct DragState {
    std::vector<std::string> paths;
    bool requested = false;  // the data was asked for
    bool received = false;   // and has come
    bool entered = false;    // drag-enter was sent
    bool dropping = false;   // released before the data came
    double x = 0, y = 0;
    guint leave_timer = 0;
};

struct Window::Impl {
    App::Impl* app = nullptr;
    std::string label;
    GtkWidget* window = nullptr;  // nullptr once destroyed
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool iconified = false;
    int last_x = INT32_MIN, last_y = INT32_MIN, last_w = -1, last_h = -1;
    DragState drag;
    Window* self = nullptr;
    std::string page_uri;  // loaded once the window has been shown
    guint load_source = 0;
    // Which page the view shows: a new one after each end of its web process.
    std::uint64_t page = 0;
    bool page_ran = false;          // the page has sent a message
    bool page_failed = false;       // given up: a text stands in for the view
    int deaths_before_running = 0;  // the web process's ends in a row before its page ran
    std::vector<gint64> deaths;     // monotonic times of the ends in the last minute
    // Late answers for the page; sent once it listens for them.
    std::vector<Json> late_answers;
    std::uint64_t late_listener_page = UINT64_MAX;
};

struct EventQueue {
    struct Pending {
        std::string label, event_json, payload_json;
    };
    std::mutex mutex;
    std::vector<Pending> pending;
    bool drain_posted = false;
    App::Impl* owner = nullptr;  // main thread only; nullptr once the App is gone
};

struct App::Impl {
    App* self = nullptr;
    AppContext context;
    CspConfig csp;
    std::vector<std::string> plugin_names;
    SetupHook setup;
    std::vector<WindowEventListener> listeners;
    CommandHandler handler;
    StateStore state;
    TaskRuntime runtime;
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<Window>> windows;
    GMainLoop* loop = nullptr;
    std::atomic<bool> exited{false};
    std::atomic<int> exit_code{0};
    bool started = false;
    bool tearing_down = false;
    bool software_gl = false;  // no GPU to draw with
    std::unique_ptr<Dialogs> dialogs;
    std::unique_ptr<Opener> opener;
    std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();

    ~Impl();
    void handle_message(Window::Impl& window, const std::string& message, Resolver resolver);
    // Main thread: true when the page that made the call is no longer the
    // window's; the answer is then kept for the page shown now.
    bool answer_is_late(const std::string& label, std::uint64_t page, const std::string& command,
                        const Json& args, bool ok, const std::string& text);
    // Main thread: sends the kept late answers once the page listens for them.
    void send_late_answers(Window::Impl& window);
    Window::Impl* window_impl(std::string_view label);
    // True when a listener kept the window from closing.
    bool window_event(Window::Impl& window, WindowEventKind kind);
    void window_destroyed(Window::Impl& window);
    // As if each open window's close button were pressed.
    void close_all_windows();
};

// Keeps the toolkit switches this process set for itself out of a program it starts.
void clean_launch_environment(GAppLaunchContext* context);

// Creates the GTK window and its web view, loading `options.page`.
Result<std::unique_ptr<Window>, std::string> create_window(App::Impl& app, const WindowOptions& options);
void destroy_window(Window::Impl& window);
void connect_drops(Window::Impl& window);
// A page's colour field opens a chooser titled with the field's label.
void connect_color_chooser(Window::Impl& window);

// The bridge's message handler; `data` is the Window::Impl.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data);

// Parses a message from the page: {"cmd": text, "args": object}.
Result<std::pair<std::string, Json>, std::string> parse_message(std::string_view text);

}  // namespace pixmill::shell
