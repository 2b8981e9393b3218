/*
 * Runs the shell's App: a queue that carries work from any thread to the GLib main loop, resolvers
 * that return each command's answer to the page on that thread, the handling of bridge messages,
 * the serving of embedded assets over the custom scheme, batched event delivery, and the rerouting
 * of answers whose page has gone. A page message is parsed, passed through the permission gate,
 * and then answered by a core command or by the application's handler. Builder::build starts GTK,
 * sets the toolkit switches and language, creates an ephemeral web context, records the main
 * thread and runs the plugin inits. App::run then drives the loop, and the setup hook runs first,
 * as posted work. App::Impl holds the shared state: the windows, the event queue (whose owner is
 * cleared at teardown) and the exit flag.
 */
#include <glib/gstdio.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "core/src/base/json.h"
#include "shell/dialogs.h"
#include "shell/opener.h"
#include "shell/src/app_impl.h"

namespace pixmill::shell {

// --- Main-thread dispatcher ----------------------------------------------------

namespace {

// Set in Builder::build. Until then it holds a default id, which equals no running thread's id, so
// on_main_thread answers false on every thread.
std::atomic<std::thread::id> g_main_thread{};

// `scheduled` is true while an idle source is pending. Posts made between two drains only append
// to `work` and add no second source.
struct MainQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> work;
    bool scheduled = false;
};

MainQueue& main_queue() {
    static MainQueue* queue = new MainQueue;  // never destroyed: work may be posted during exit
    return *queue;
}

// Swaps the whole deque out under the lock and runs it unlocked, so work may post more work.
// Because `scheduled` is reset before the batch runs, such work gets a new idle source and runs in
// a later batch, still in posting order.
gboolean drain_main_queue(gpointer) {
    MainQueue& q = main_queue();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(q.mutex);
        batch.swap(q.work);
        q.scheduled = false;
    }
    for (auto& work : batch) work();
    // The source runs once; the next post adds a fresh one.
    return G_SOURCE_REMOVE;
}

}  // namespace

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> work) {
    MainQueue& q = main_queue();
    std::lock_guard lock(q.mutex);
    q.work.push_back(std::move(work));
    if (!q.scheduled) {
        q.scheduled = true;
        // At G_PRIORITY_DEFAULT the drain is dispatched with ordinary events instead of waiting
        // for idle time. It attaches to the default main context, the one the loop runs.
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_main_queue, nullptr, nullptr);
    }
}

// --- Resolver --------------------------------------------------------------------

struct Resolver::State {
    // Both references are taken in the constructor and handed to the main thread by send().
    // `answered` lets exactly one answer through, whichever copy or thread gives it first.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::atomic<bool> answered{false};
    // The page that asked, to tell whether it is still there at the answer.
    struct Asker {
        std::shared_ptr<EventQueue> events;
        std::string label;
        // Identifies the page load that asked. answer_is_late compares it with the window's
        // current page.
        std::uint64_t page = 0;
        std::string command;
        Json args;
    };
    std::optional<Asker> asker;

    State(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(c) {
        g_object_ref(context);
    }
    // Runs when the last Resolver copy goes. If nothing answered, the call is rejected, so the
    // page's promise still settles.
    ~State() {
        if (!answered.exchange(true)) send(false, "the command ended without an answer");
    }
    // Hands the reply to the main thread, which alone may answer it.
    void send(bool ok, std::string text) {
        // Nulls the members so that the lambda alone owns the two references. Every path through
        // the lambda releases them. `asker` is moved out as well.
        WebKitScriptMessageReply* r = std::exchange(reply, nullptr);
        JSCContext* c = std::exchange(context, nullptr);
        post_to_main([r, c, ok, text = std::move(text), asker = std::move(asker)]() mutable {
            App::Impl* app = asker ? asker->events->owner : nullptr;
            // True only when the window still exists under its label, is open and now shows
            // another page. The answer was then queued as a late-answer event, and the reply is
            // only closed with an error.
            if (app &&
                app->answer_is_late(asker->label, asker->page, asker->command, asker->args, ok, text)) {
                // The page that asked is gone; this only releases the reply.
                webkit_script_message_reply_return_error_message(r, "the page has gone");
                webkit_script_message_reply_unref(r);
                g_object_unref(c);
                return;
            }
            // A successful value reaches the page as a string that holds JSON text, not as a
            // parsed object.
            if (ok) {
                JSCValue* value = jsc_value_new_string(c, text.c_str());
                webkit_script_message_reply_return_value(r, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(r, text.c_str());
            }
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
};

// The exchange claims the single answer before anything is written, so a second call on any copy
// returns silently. If the value cannot be written, the call is rejected with the writer's
// message.
void Resolver::resolve(const Json& value) {
    if (!m_state || m_state->answered.exchange(true)) return;
    auto text = json::to_text(value);
    if (!text) return m_state->send(false, std::move(text).error());
    m_state->send(true, std::move(*text));
}

// The text is not checked; it goes exactly as given.
void Resolver::resolve_text(std::string json_text) {
    if (!m_state || m_state->answered.exchange(true)) return;
    m_state->send(true, std::move(json_text));
}

void Resolver::reject(std::string message) {
    if (!m_state || m_state->answered.exchange(true)) return;
    m_state->send(false, std::move(message));
}

// --- Arguments -------------------------------------------------------------------

Result<const Json*, std::string> Invocation::arg(std::string_view key) const {
    // optional_arg also gives nullptr when `args` is not an object, so such a call reports the key
    // as missing.
    if (const Json* value = optional_arg(key)) return value;
    return unexpected(missing_argument_error(key, command));
}

const Json* Invocation::optional_arg(std::string_view key) const {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// For example, {"cmd":"convert"} gives ("convert", {}). {"cmd":"x","args":[1]} fails with "invalid
// args for command `x`: expected an object". A `cmd` that is missing or not a string fails as "no
// command name".
Result<std::pair<std::string, Json>, std::string> parse_message(std::string_view text) {
    // The strict reader: -0 is a floating-point number, a repeated key keeps its last value.
    auto read = parse_json_value(text);
    if (!read) return unexpected("unreadable message: " + read.error());
    Json message = std::move(*read);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
        return unexpected(std::string("unreadable message: no command name"));
    std::string command = message["cmd"].get<std::string>();
    Json args = Json::object();
    if (auto it = message.find("args"); it != message.end()) {
        if (!it->is_object())
            return unexpected("invalid args for command `" + command + "`: expected an object");
        args = std::move(*it);
    }
    return std::pair{std::move(command), std::move(args)};
}

// --- Messages from pages -----------------------------------------------------------

static bool own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    std::string_view u = uri ? uri : "";
    return u.size() > kOrigin.size() && u.substr(0, kOrigin.size()) == kOrigin && u[kOrigin.size()] == '/';
}

// Any message shows that the page's script runs, so the count of web-process deaths before it ran
// starts again at zero.
void App::Impl::handle_message(Window::Impl& window, const std::string& message, Resolver resolver) {
    window.page_ran = true;
    window.deaths_before_running = 0;
    auto parsed = parse_message(message);
    if (!parsed) {
        resolver.reject(parsed.error());
        return;
    }
    auto& [command, args] = *parsed;
    // The gate comes before everything else, so unknown and refused commands never reach a core
    // command or the handler.
    switch (check_command(context.permissions, command, window.label, own_page(window.view))) {
        case Gate::NotFound: resolver.reject("Command " + command + " not found"); return;
        case Gate::Refused:
            resolver.reject("Command " + command + " not allowed on window " + window.label);
            return;
        case Gate::Allowed: break;
    }
    // Recorded only after the gate. It holds a copy of `args`, which the next line moves into the
    // Invocation, so that an answer arriving after a reload can still name its command and
    // arguments.
    if (Resolver::State* state = resolver.state())
        state->asker = Resolver::State::Asker{events, window.label, window.page, command, args};
    Invocation call{command, std::move(args), window.label, std::move(resolver)};
    // Core commands are answered at once, on this thread.
    if (const CoreCommand* core = find_core_command(command)) {
        call.resolver.resolve(core->answer(call.args));
        // The page listens for late answers once it can take them.
        const Json* event = call.optional_arg("event");
        // For example, a page calls plugin:event|listen with {"event":"late-answer"}. Its window
        // then marks the current page as listening and sends any late answers queued for it.
        if (command == "plugin:event|listen" && event && *event == kLateAnswer) {
            window.late_listener_page = window.page;
            send_late_answers(window);
        }
        return;
    }
    // An exception must not cross into GLib's frames: it fails this call only.
    try {
        // The rfind tests for the "plugin:" prefix. Plugin commands that are not in the core table
        // never reach the application's handler and end as not found. If the handler threw after
        // answering, the reject below is a no-op.
        if (command.rfind("plugin:", 0) != 0 && handler && handler(call)) return;
    } catch (const std::exception& e) {
        call.resolver.reject("the command `" + command + "` failed: " + e.what());
        return;
    } catch (...) {
        call.resolver.reject("the command `" + command + "` failed");
        return;
    }
    call.resolver.reject("Command " + command + " not found");
}

// Returning TRUE tells WebKit a reply will come. The resolver is made first, so every return path
// answers through it, if only by its destructor.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* window = static_cast<Window::Impl*>(data);
    Resolver resolver(std::make_shared<Resolver::State>(reply, jsc_value_get_context(value)));
    if (!jsc_value_is_string(value) || !window->app) {
        resolver.reject("unreadable message");
        return TRUE;
    }
    // jsc_value_to_string returns an allocated copy, freed here. A null result reads as an empty
    // message, which parse_message rejects.
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    window->app->handle_message(*window, message, std::move(resolver));
    return TRUE;
}

// --- Serving ------------------------------------------------------------------------

static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    // Only URIs on kOrigin followed by '/' are looked up. Other hosts, and a context without
    // assets, get a 404 with "not found" as text/plain and no policy header.
    auto* app = static_cast<App::Impl*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<AssetResponse> found;
    if (app->context.assets && uri.size() > kOrigin.size() && uri.substr(0, kOrigin.size()) == kOrigin &&
        uri[kOrigin.size()] == '/')
        found = serve_asset(*app->context.assets, path ? path : "", app->csp);
    AssetResponse response = found ? std::move(*found) : AssetResponse{"not found", "text/plain", {}};

    // g_bytes_new copies the body, so `response` may go when this returns. The three unrefs drop
    // only this function's own references.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, found ? 200 : 404, found ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
    if (!response.csp.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", response.csp.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// --- Events ---------------------------------------------------------------------------

static void drain_events(const std::shared_ptr<EventQueue>& queue) {
    // Swaps the batch out under the lock, and resets drain_posted in the same step, so the next
    // emit posts a new drain.
    std::vector<EventQueue::Pending> batch;
    {
        std::lock_guard lock(queue->mutex);
        batch.swap(queue->pending);
        queue->drain_posted = false;
    }
    App::Impl* app = queue->owner;
    // `owner` is null once App::Impl is destroyed. The queue outlives it through the posted
    // lambdas, and their batches are dropped.
    if (!app) return;
    // One script per window and batch keeps the cost per event small.
    std::vector<std::pair<std::string, std::string>> scripts;
    // For example, A and B to "main" and C to "aux" give two scripts. The one for "main" is
    // `…([[A,pA],[B,pB]]);`. Each label keeps its events in queue order.
    for (auto& e : batch) {
        auto it = std::find_if(scripts.begin(), scripts.end(), [&](auto& s) { return s.first == e.label; });
        if (it == scripts.end()) {
            scripts.emplace_back(e.label, "window.__PIXMILL_DELIVER__ && window.__PIXMILL_DELIVER__([");
            it = scripts.end() - 1;
        } else {
            it->second += ',';
        }
        it->second += '[' + e.event_json + ',' + e.payload_json + ']';
    }
    for (auto& [label, script] : scripts) {
        script += "]);";
        Window* window = app->self->window(label);
        // A window that is missing or closed drops its events. The script's guard also makes a
        // page without __PIXMILL_DELIVER__ ignore them.
        if (!window || !window->web_view()) continue;
        webkit_web_view_evaluate_javascript(window->web_view(), script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
}

Result<void, std::string> App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    // The event name goes through the JSON writer, so it reaches the script quoted and escaped.
    // Both texts are written before the lock is taken, so a failure queues nothing.
    auto event_json = json::to_text(Json(std::string(event)));
    if (!event_json) return unexpected(std::move(event_json).error());
    auto payload_json = json::to_text(payload);
    if (!payload_json) return unexpected(std::move(payload_json).error());
    EventQueue::Pending pending{std::string(label), std::move(*event_json), std::move(*payload_json)};
    // The posted lambda holds this shared_ptr, which keeps the queue alive even if the App is
    // destroyed before the drain runs.
    std::shared_ptr<EventQueue> queue = m_impl->events;
    std::lock_guard lock(queue->mutex);
    queue->pending.push_back(std::move(pending));
    if (!queue->drain_posted) {
        queue->drain_posted = true;
        post_to_main([queue] { drain_events(queue); });
    }
    return {};
}

// --- Late answers ------------------------------------------------------------------------

Window::Impl* App::Impl::window_impl(std::string_view label) {
    // Linear search by label. Closed windows stay in the list and can still be found.
    for (auto& w : windows)
        if (w->label() == label) return w->m_impl.get();
    return nullptr;
}

// For example, page 3 asks, the window reloads to page 4, and the answer comes. Because 4 != 3,
// {"command","args","value"} is queued and sent once page 4 listens. If the window is gone or
// closed, this returns false and the answer goes to the old reply.
bool App::Impl::answer_is_late(const std::string& label, std::uint64_t page, const std::string& command,
                               const Json& args, bool ok, const std::string& text) {
    Window::Impl* window = window_impl(label);
    if (!window || window->page == page || !window->window) return false;
    Json answer = Json{{"command", command}, {"args", args}};
    if (!ok) {
        answer["error"] = text;
    } else if (auto value = parse_json_value(text)) {
        answer["value"] = std::move(*value);
    } else {
        return true;
    }
    window->late_answers.push_back(std::move(answer));
    send_late_answers(*window);
    return true;
}

// Answers stay queued until the current page has asked for them. The exchange empties the list, so
// each answer is emitted at most once, and emit errors are ignored.
void App::Impl::send_late_answers(Window::Impl& window) {
    if (window.late_listener_page != window.page) return;
    for (Json& answer : std::exchange(window.late_answers, {}))
        (void)self->emit_to(window.label, kLateAnswer, answer);
}

// --- Window events ------------------------------------------------------------------------

bool App::Impl::window_event(Window::Impl& window, WindowEventKind kind) {
    // During teardown, or without a Window, no listener runs and the close goes ahead. Only
    // CloseRequested can be prevented.
    if (tearing_down || !window.self) return false;
    WindowEvent event{kind};
    for (auto& listener : listeners) listener(*window.self, event);
    return kind == WindowEventKind::CloseRequested && event.close_prevented();
}

void App::Impl::window_destroyed(Window::Impl& window) {
    window_event(window, WindowEventKind::Destroyed);
    // The loop ends with 0 only when the App is not being torn down and every window is closed.
    if (tearing_down) return;
    for (auto& w : windows)
        if (!w->closed()) return;
    self->exit(0);  // the last window closed
}

void App::Impl::close_all_windows() {
    // The native windows are gathered first, so whatever the closes set off does not run while
    // `windows` is being walked.
    std::vector<GtkWindow*> open;
    for (auto& w : windows)
        if (GtkWindow* gw = w->gtk_window()) open.push_back(gw);
    for (GtkWindow* gw : open) gtk_window_close(gw);
}

// --- Automation (test builds) ---------------------------------------------------------------

static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    // Gives the driver's session the first open window's view, or null when every window is
    // closed.
    auto* app = static_cast<App::Impl*>(data);
    for (auto& w : app->windows)
        if (!w->closed()) return w->web_view();
    return nullptr;
}

static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}

// --- Builder and App -------------------------------------------------------------------------

Plugin updater_plugin() { return {"updater", {}}; }

// Plugins and listeners add up in call order. A later setup or invoke_handler call replaces the
// earlier one.
Builder& Builder::plugin(Plugin plugin) {
    m_plugins.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    m_setup = std::move(hook);
    return *this;
}
Builder& Builder::on_window_event(WindowEventListener listener) {
    m_listeners.push_back(std::move(listener));
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    m_handler = std::move(handler);
    return *this;
}

// gettext takes LANGUAGE before the locale, except under the plain "C"
// locale, which therefore becomes C.UTF-8 for messages. The choice stays only
// when GTK's catalogue really has the language.
static void use_toolkit_language(const std::string& language) {
    if (language.empty()) return;
    // With language "de", LANGUAGE becomes "de". If gtk30's translation of "_Cancel" differs from
    // the probe, the choice stays; otherwise LC_MESSAGES and LANGUAGE go back to what they were,
    // and a LANGUAGE that was unset is unset again.
    const char* messages = setlocale(LC_MESSAGES, nullptr);
    std::string old_messages = messages ? messages : "C";
    std::optional<std::string> old_language;
    if (const char* l = g_getenv("LANGUAGE")) old_language = l;
    if (old_messages == "C" || old_messages == "POSIX") setlocale(LC_MESSAGES, "C.UTF-8");
    g_setenv("LANGUAGE", language.c_str(), TRUE);
    const char* probe = "_Cancel";
    if (std::string_view(g_dgettext("gtk30", probe)) != probe) return;
    setlocale(LC_MESSAGES, old_messages.c_str());
    if (old_language)
        g_setenv("LANGUAGE", old_language->c_str(), TRUE);
    else
        g_unsetenv("LANGUAGE");
}

// Whether GL draws on a GPU: a render node must be there to draw with.
static bool hardware_gl_available() {
    // Any non-empty value other than "0" forces software, so "1" or "true" give false, while "0"
    // or "" go on to look for render nodes. Hardware counts only when some /dev/dri/renderD* is
    // both readable and writable.
    const char* software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
    if (software && *software && g_strcmp0(software, "0") != 0) return false;
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir)) {
        if (!g_str_has_prefix(name, "renderD")) continue;
        char* path = g_build_filename("/dev/dri", name, nullptr);
        found = g_access(path, R_OK | W_OK) == 0;
        g_free(path);
        if (found) break;
    }
    g_dir_close(dir);
    return found;
}

namespace {

// The switches start_toolkit set, which programs started from here must not inherit.
std::vector<std::string>& own_switches() {
    // Never destroyed, like the main queue. clean_launch_environment reads it whenever a program
    // is launched.
    static auto* names = new std::vector<std::string>;
    return *names;
}

// A name that is already set, even to an empty value, is left alone and not recorded, so launched
// programs keep the user's value.
void set_switch(const char* name, const char* value) {
    if (g_getenv(name)) return;  // the user's choice stands
    g_setenv(name, value, TRUE);
    own_switches().emplace_back(name);
}

}  // namespace

// Without a GPU the views draw without GL, yet GTK (in this process and in
// the web process) and WebKit (to choose a buffer transport for composited
// pages) would each start the software GL driver again just to look, a
// tenth of a second or more each before the page shows. WebKit's own EGL
// displays stay: the web process does not start without one, and without
// this process's one the page stays light under a dark theme.
static bool start_toolkit(bool software_gl) {
    if (software_gl) {
        // Drawing in software, GL still compiles shaders; their cache would
        // be the only thing a start writes to the user's cache folder.
        set_switch("MESA_SHADER_CACHE_DISABLE", "true");
        set_switch("GDK_GL", "disable");
        set_switch("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    }
    // Passes no arguments to GTK. It fails when no display can be opened.
    return gtk_init_check(nullptr, nullptr);
}

static void write_no_recent_list(GtkRecentManager*) {}

// GTK lists every file picked in its panels in recently-used.xbel in the
// user's data folder, outside the program's own. The list is turned off;
// yet the recent manager, once told of a pick, would still rewrite that
// file, and with the list off it writes it empty, dropping what other
// programs put there. So it never writes: its handler of "changed" (which
// saves the list, or reads it again) does nothing in this process, whose
// loop is not gtk_main, the one other place that saves it.
static void keep_no_recent_files() {
    // The static lambda applies the class override once per process, even if build runs again. The
    // setting below is applied on every build.
    static const bool overridden = [] {
        g_type_class_ref(GTK_TYPE_RECENT_MANAGER);  // never released: the override lives in the class
        g_signal_override_class_handler("changed", GTK_TYPE_RECENT_MANAGER, G_CALLBACK(write_no_recent_list));
        return true;
    }();
    (void)overridden;
    g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
}

void clean_launch_environment(GAppLaunchContext* context) {
    // Removes only the switches this process set, so values the user set stay for the programs it
    // starts.
    for (const std::string& name : own_switches()) g_app_launch_context_unsetenv(context, name.c_str());
}

Result<std::unique_ptr<App>, std::string> Builder::build(AppContext context) {
    // The toolkit starts first: the language probe, the recent-files settings and the web context
    // all need GTK.
    const bool software_gl = !hardware_gl_available();
    if (!start_toolkit(software_gl)) return unexpected(std::string("cannot open the display"));
    use_toolkit_language(context.toolkit_language);
    keep_no_recent_files();
    // Recorded only after GTK has started. The thread that calls build becomes the main thread.
    g_main_thread = std::this_thread::get_id();

    auto impl = std::make_unique<App::Impl>();
    // Built from `context` before the next line moves it away.
    impl->csp = CspConfig{context.csp, context.csp_verbatim};
    impl->context = std::move(context);
    impl->setup = std::move(m_setup);
    impl->listeners = std::move(m_listeners);
    impl->handler = std::move(m_handler);
    // The raw pointer stays valid after `impl` moves into the App, since only the unique_ptr
    // moves.
    impl->events->owner = impl.get();
    impl->software_gl = software_gl;
    // The pages keep nothing in the browser: an ephemeral context writes no
    // cache, storage or HSTS files of its own to disk.
    impl->web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(impl->web_context, std::string(kScheme).c_str(), on_scheme_request,
                                           impl.get(), nullptr);
    if (impl->context.allow_automation) {
        webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
        g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(on_automation_started),
                         impl.get());
    }
    std::unique_ptr<App> app(new App(std::move(impl)));
    // Plugins start in registration order, after the App exists, so an init can use the App. A
    // failing init returns its error, and the partly built App is destroyed.
    for (Plugin& plugin : m_plugins) {
        app->m_impl->plugin_names.push_back(plugin.name);
        if (plugin.init) {
            if (auto r = plugin.init(*app); !r)
                return unexpected("plugin " + plugin.name + " failed to start: " + r.error());
        }
    }
    return app;
}

// `self` lets the Impl's handlers reach the public App.
App::App(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) { m_impl->self = this; }

App::~App() = default;

App::Impl::~Impl() {
    // Set first, so destroying the windows neither calls listeners nor ends the loop. Clearing
    // `owner` makes any pending event drain drop its batch.
    tearing_down = true;
    events->owner = nullptr;
    for (auto& w : windows) destroy_window(*w->m_impl);
    windows.clear();
    if (loop) g_main_loop_unref(loop);
    if (web_context) g_object_unref(web_context);
}

const AppContext& App::context() const { return m_impl->context; }
const std::vector<std::string>& App::plugin_names() const { return m_impl->plugin_names; }
StateStore& App::state() { return m_impl->state; }
TaskRuntime& App::runtime() { return m_impl->runtime; }
Dialogs* App::dialogs() { return m_impl->dialogs.get(); }
Opener* App::opener() { return m_impl->opener.get(); }

// Runs once. The setup hook runs as posted work, either at the loop's first drain or from
// handle_pending. A failed setup prints its error and exits with 1.
void App::start() {
    if (m_impl->started) return;
    m_impl->started = true;
    post_to_main([this] {
        if (!m_impl->setup) return;
        if (auto r = m_impl->setup(*this); !r) {
            std::fprintf(stderr, "setup failed: %s\n", r.error().c_str());
            exit(1);
        }
    });
}

int App::run_loop() {
    start();
    // The loop is made on first use. If exit() came before this, the loop never runs, and the
    // earlier code is returned.
    if (!m_impl->loop) m_impl->loop = g_main_loop_new(nullptr, FALSE);
    if (!m_impl->exited) g_main_loop_run(m_impl->loop);
    return m_impl->exit_code;
}

void App::run() {
    int code = run_loop();
    // Flushes stdio before the process ends with the loop's code.
    std::fflush(nullptr);
    std::exit(code);
}

void App::exit(int code) {
    // Only the first call counts; later codes are ignored. Without a loop yet, only the flag and
    // code are set, and run_loop then returns at once.
    if (m_impl->exited.exchange(true)) return;
    m_impl->exit_code = code;
    GMainLoop* loop = m_impl->loop;
    if (loop) {
        // The extra reference keeps the loop alive until the posted quit runs, even if the Impl
        // drops its own first.
        g_main_loop_ref(loop);
        post_to_main([loop] {
            g_main_loop_quit(loop);
            g_main_loop_unref(loop);
        });
    }
}

void App::handle_pending() {
    // Dispatches without blocking until an iteration finds nothing to do.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

Result<Window*, std::string> App::build_window(const WindowOptions& options) {
    // For example, a second window labelled "main" fails here; closed windows still count. Labels
    // must be non-empty, and building must happen on the main thread.
    if (!on_main_thread()) return unexpected(std::string("windows are built on the main thread"));
    if (options.label.empty()) return unexpected(std::string("a window needs a label"));
    if (window(options.label)) return unexpected("a window labelled " + options.label + " already exists");
    auto made = create_window(*m_impl, options);
    if (!made) return unexpected(made.error());
    m_impl->windows.push_back(std::move(*made));
    return m_impl->windows.back().get();
}

Window* App::window(std::string_view label) {
    for (auto& w : m_impl->windows)
        if (w->label() == label) return w.get();
    return nullptr;
}

}  // namespace pixmill::shell
