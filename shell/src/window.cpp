#include <gdk/gdkx.h>

#include <cmath>
#include <cstdio>

#include "core/src/base/text.h"
#include "shell/src/app_impl.h"
#include "shell/src/bridge_script.h"
#include "shell/src/uri_list.h"

namespace pixmill::shell {

Window::Window(std::unique_ptr<Impl> impl) : m_label(impl->label), m_impl(std::move(impl)) {
    m_impl->self = this;
}
Window::~Window() = default;

bool Window::closed() const { return m_impl->window == nullptr; }
GtkWindow* Window::gtk_window() const { return m_impl->window ? GTK_WINDOW(m_impl->window) : nullptr; }
WebKitWebView* Window::web_view() const {
    return m_impl->window && !m_impl->page_failed ? m_impl->view : nullptr;
}

static Result<void, std::string> closed_error(const std::string& label) {
    return unexpected("the window " + label + " is closed");
}

Result<void, std::string> Window::show() {
    if (closed()) return closed_error(m_label);
    gtk_widget_show(m_impl->window);
    gtk_window_present(GTK_WINDOW(m_impl->window));
    return {};
}

Result<void, std::string> Window::present(const std::string& startup_id) {
    if (closed()) return closed_error(m_label);
    GtkWindow* gw = GTK_WINDOW(m_impl->window);
    if (!startup_id.empty()) {
        // The id carries the time of the user's action that started it.
        gtk_window_set_startup_id(gw, startup_id.c_str());
        return {};
    }
    // Without one the window manager weighs the request by its time: the
    // server's now stands for the start the user just made.
    GdkWindow* native = gtk_widget_get_window(m_impl->window);
    if (native && GDK_IS_X11_WINDOW(native))
        gtk_window_present_with_time(gw, gdk_x11_get_server_time(native));
    else
        gtk_window_present(gw);
    return {};
}

Result<void, std::string> Window::close() {
    if (closed()) return closed_error(m_label);
    gtk_window_close(GTK_WINDOW(m_impl->window));
    return {};
}

Result<void, std::string> Window::maximize() {
    if (closed()) return closed_error(m_label);
    gtk_window_maximize(GTK_WINDOW(m_impl->window));
    return {};
}

Result<void, std::string> Window::set_position(LogicalPosition position) {
    if (closed()) return closed_error(m_label);
    gtk_window_move(GTK_WINDOW(m_impl->window), static_cast<int>(std::lround(position.x)),
                    static_cast<int>(std::lround(position.y)));
    return {};
}

Result<bool, std::string> Window::is_maximized() const {
    if (closed()) return unexpected("the window " + m_label + " is closed");
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(m_impl->window)));
}

Result<bool, std::string> Window::is_minimized() const {
    if (closed()) return unexpected("the window " + m_label + " is closed");
    return m_impl->iconified;
}

Result<double, std::string> Window::scale_factor() const {
    if (closed()) return unexpected("the window " + m_label + " is closed");
    return static_cast<double>(gtk_widget_get_scale_factor(m_impl->window));
}

Result<PhysicalPosition, std::string> Window::outer_position() const {
    if (closed()) return unexpected("the window " + m_label + " is closed");
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(m_impl->window), &x, &y);
    int s = gtk_widget_get_scale_factor(m_impl->window);
    return PhysicalPosition{x * s, y * s};
}

Result<PhysicalSize, std::string> Window::inner_size() const {
    if (closed()) return unexpected("the window " + m_label + " is closed");
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(m_impl->window), &w, &h);
    int s = gtk_widget_get_scale_factor(m_impl->window);
    return PhysicalSize{static_cast<std::uint32_t>(std::max(w, 0) * s),
                        static_cast<std::uint32_t>(std::max(h, 0) * s)};
}

Result<std::vector<Monitor>, std::string> Window::available_monitors() const {
    GdkDisplay* display = m_impl->window ? gtk_widget_get_display(m_impl->window) : gdk_display_get_default();
    if (!display) return unexpected(std::string("no display"));
    std::vector<Monitor> monitors;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        int s = gdk_monitor_get_scale_factor(m);
        const char* model = gdk_monitor_get_model(m);
        monitors.push_back(
            Monitor{model ? model : "",
                    {g.x * s, g.y * s},
                    {static_cast<std::uint32_t>(g.width * s), static_cast<std::uint32_t>(g.height * s)},
                    static_cast<double>(s)});
    }
    return monitors;
}

namespace {

// One call into the page. WebKit answers a call to a page that hangs only
// when the page gets to it, so the limit answers first, and the record stays
// until WebKit's own answer comes.
struct PageCall {
    std::function<void(bool)> done;  // empty once called
    guint timer = 0;
};

void answer_page_call(PageCall& call, bool returned) {
    if (auto done = std::exchange(call.done, nullptr)) done(returned);
}

gboolean page_call_late(gpointer data) {
    auto* call = static_cast<PageCall*>(data);
    call->timer = 0;
    answer_page_call(*call, false);
    return G_SOURCE_REMOVE;
}

void page_call_returned(GObject* view, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<PageCall*>(data);
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (call->timer) g_source_remove(std::exchange(call->timer, 0));
    answer_page_call(*call, value != nullptr);
    if (value) g_object_unref(value);
    delete call;
}

}  // namespace

void Window::call_page(const std::string& body, std::chrono::milliseconds limit,
                       std::function<void(bool)> done) {
    if (closed()) {
        post_to_main([done = std::move(done)] { done(false); });
        return;
    }
    auto* call = new PageCall{std::move(done)};
    call->timer = g_timeout_add(
        static_cast<guint>(std::max<std::chrono::milliseconds::rep>(limit.count(), 0)), page_call_late, call);
    webkit_web_view_call_async_javascript_function(m_impl->view, body.c_str(),
                                                   static_cast<gssize>(body.size()), nullptr, nullptr,
                                                   nullptr, nullptr, page_call_returned, call);
}

// --- Signals --------------------------------------------------------------------------

static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    // A listener may keep it open, to ask first.
    return w->app->window_event(*w, WindowEventKind::CloseRequested) ? TRUE : FALSE;
}

static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    // A window closed before its page began loading loads nothing.
    if (w->load_source) g_source_remove(std::exchange(w->load_source, 0));
    if (w->drag.leave_timer) g_source_remove(std::exchange(w->drag.leave_timer, 0));
    w->window = nullptr;
    w->app->window_destroyed(*w);
}

static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    bool moved = e->x != w->last_x || e->y != w->last_y;
    bool resized = e->width != w->last_w || e->height != w->last_h;
    w->last_x = e->x, w->last_y = e->y, w->last_w = e->width, w->last_h = e->height;
    if (moved) w->app->window_event(*w, WindowEventKind::Moved);
    if (resized) w->app->window_event(*w, WindowEventKind::Resized);
    return FALSE;
}

static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    w->app->window_event(*w, WindowEventKind::Focused);
    return FALSE;
}

static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    w->app->window_event(*w, WindowEventKind::Unfocused);
    return FALSE;
}

static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    w->iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

// Pages stay on the application's origin: a dropped file or a link would
// otherwise replace the page with something the bridge must not serve.
static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    bool own = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && u.size() > kOrigin.size() &&
               u.substr(0, kOrigin.size()) == kOrigin && u[kOrigin.size()] == '/';
    if (own) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page is the whole application, so nothing may take it away: a reload
// or a step back would drop what it shows while its jobs go on.
static bool navigation_key(guint key, GdkModifierType mods) {
    if (key == GDK_KEY_F5 || key == GDK_KEY_Refresh || key == GDK_KEY_Reload || key == GDK_KEY_Back ||
        key == GDK_KEY_Forward || key == GDK_KEY_Stop)
        return true;
    if ((mods & GDK_CONTROL_MASK) && key == GDK_KEY_r) return true;
    return (mods & GDK_MOD1_MASK) && (key == GDK_KEY_Left || key == GDK_KEY_Right || key == GDK_KEY_Home);
}

// Ctrl+W closes the window and Ctrl+Q every window, both as the close button
// does, so the layout is saved and the program ends the same way.
static gboolean on_key_press(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    GdkModifierType mods = GdkModifierType(e->state & gtk_accelerator_get_default_mod_mask());
    guint key = gdk_keyval_to_lower(e->keyval);
    if (navigation_key(key, mods)) return TRUE;
    if (mods != GDK_CONTROL_MASK) return FALSE;
    if (key == GDK_KEY_w) {
        gtk_window_close(GTK_WINDOW(w->window));
        return TRUE;
    }
    if (key == GDK_KEY_q) {
        w->app->close_all_windows();
        return TRUE;
    }
    return FALSE;
}

// The web view's own menu: none outside text fields, and in them only the
// editing entries, labelled in the application's language.
static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
    const AppContext::EditMenuLabels& labels = w->app->context.edit_menu;
    const std::pair<WebKitContextMenuAction, const std::string*> entries[] = {
        {WEBKIT_CONTEXT_MENU_ACTION_CUT, &labels.cut},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY, &labels.copy},
        {WEBKIT_CONTEXT_MENU_ACTION_PASTE, &labels.paste},
        {WEBKIT_CONTEXT_MENU_ACTION_DELETE, &labels.erase},
        {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, &labels.select_all},
    };
    webkit_context_menu_remove_all(menu);
    for (const auto& [action, label] : entries) {
        if (action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL)
            webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
        webkit_context_menu_append(
            menu, label->empty()
                      ? webkit_context_menu_item_new_from_stock_action(action)
                      : webkit_context_menu_item_new_from_stock_action_with_label(action, label->c_str()));
    }
    return FALSE;
}

// In place of the view: the text that says why the window shows no page.
static void show_page_failed(Window::Impl& w) {
    w.page_failed = true;
    std::fprintf(stderr, "the page cannot be shown: its web process ended %d times in a row while loading\n",
                 w.deaths_before_running);
    g_object_ref(w.view);  // kept until the window goes, for the handlers that name it
    gtk_container_remove(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    GtkWidget* label = gtk_label_new(w.app->context.page_failed_text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
    gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
    for (auto margin : {gtk_widget_set_margin_start, gtk_widget_set_margin_end, gtk_widget_set_margin_top,
                        gtk_widget_set_margin_bottom})
        margin(label, 32);
    gtk_container_add(GTK_CONTAINER(w.window), label);
    gtk_widget_show(label);
}

// A web process that ends (it crashed, or the system ended it) leaves the
// view blank; the page loads again and takes up the application's state.
// One that ends again and again before its page runs would reload forever.
static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    ++w->page;
    const gint64 now = g_get_monotonic_time();
    std::erase_if(w->deaths, [now](gint64 t) { return now - t > 60 * G_USEC_PER_SEC; });
    w->deaths.push_back(now);
    ++w->deaths_before_running;
    w->page_ran = false;
    if (w->page_failed || !w->window) return;
    if (w->deaths_before_running < 3 && w->deaths.size() < 5) {
        webkit_web_view_reload(view);
        return;
    }
    show_page_failed(*w);
}

static bool theme_is_dark(GtkWidget* window) {
    GdkRGBA bg;
    if (!gtk_style_context_lookup_color(gtk_widget_get_style_context(window), "theme_bg_color", &bg))
        return false;
    return 0.2126 * bg.red + 0.7152 * bg.green + 0.0722 * bg.blue < 0.5;
}

// Paints the window and the view in the page's own background colour until
// the page has painted, so no grey frame of the theme shows first.
static void set_background(GtkWidget* window, WebKitWebView* view, const std::string& colour) {
    GdkRGBA rgba;
    if (colour.empty() || !gdk_rgba_parse(&rgba, colour.c_str())) return;
    webkit_web_view_set_background_color(view, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + colour + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// --- Creation -------------------------------------------------------------------------------

static gboolean load_page(gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    w->load_source = 0;
    webkit_web_view_load_uri(w->view, w->page_uri.c_str());
    return G_SOURCE_REMOVE;
}

Result<std::unique_ptr<Window>, std::string> create_window(App::Impl& app, const WindowOptions& options) {
    auto impl = std::make_unique<Window::Impl>();
    impl->app = &app;
    impl->label = options.label;

    impl->content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl->content, script);
    webkit_user_script_unref(script);
    g_signal_connect(impl->content, "script-message-with-reply-received::pixmill",
                     G_CALLBACK(on_script_message), impl.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, "pixmill",
                                                                                nullptr)) {
        g_object_unref(impl->content);
        return unexpected(std::string("cannot register the bridge"));
    }

    impl->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context, "user-content-manager", impl->content,
        "is-controlled-by-automation", app.context.allow_automation ? TRUE : FALSE, nullptr));
    // A static page gains nothing from compositing on a software renderer,
    // which costs start-up time and memory there.
    if (app.software_gl)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(impl->view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(impl->window);
    set_background(impl->window, impl->view,
                   theme_is_dark(impl->window) ? options.background_dark : options.background_light);
    gtk_window_set_title(gw, options.title.c_str());
    const AppContext::Icon& icon = app.context.icon;
    if (icon.width > 0 && icon.height > 0 &&
        icon.rgba.size() ==
            static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                      icon.height, icon.width * 4);
        gtk_window_set_icon(gw, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
    int w = std::max(1, static_cast<int>(std::lround(options.width)));
    int h = std::max(1, static_cast<int>(std::lround(options.height)));
    gtk_window_set_default_size(gw, w, h);
    if (options.min_width > 0 || options.min_height > 0)
        gtk_widget_set_size_request(GTK_WIDGET(impl->view), static_cast<int>(std::lround(options.min_width)),
                                    static_cast<int>(std::lround(options.min_height)));
    gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
    gtk_widget_show(GTK_WIDGET(impl->view));

    if (options.centered) {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (monitor) {
            GdkRectangle g;
            gdk_monitor_get_geometry(monitor, &g);
            gtk_window_move(gw, g.x + (g.width - w) / 2, g.y + (g.height - h) / 2);
        }
    }

    g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete), impl.get());
    g_signal_connect(impl->window, "destroy", G_CALLBACK(on_destroy), impl.get());
    g_signal_connect(impl->window, "configure-event", G_CALLBACK(on_configure), impl.get());
    g_signal_connect(impl->window, "focus-in-event", G_CALLBACK(on_focus_in), impl.get());
    g_signal_connect(impl->window, "focus-out-event", G_CALLBACK(on_focus_out), impl.get());
    g_signal_connect(impl->window, "window-state-event", G_CALLBACK(on_state), impl.get());
    g_signal_connect(impl->window, "key-press-event", G_CALLBACK(on_key_press), impl.get());
    connect_drops(*impl);
    connect_color_chooser(*impl);
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
    g_signal_connect(impl->view, "context-menu", G_CALLBACK(on_context_menu), impl.get());
    g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl.get());

    // Starting the web process makes WebKit probe GL on this thread, which takes a while on a
    // software renderer; loaded from an idle callback, the page does not hold back the window's
    // first frame in the page's background colour.
    impl->page_uri = std::string(kOrigin) + "/" + options.page;
    impl->load_source = g_idle_add_full(G_PRIORITY_LOW, load_page, impl.get(), nullptr);
    if (options.visible) {
        gtk_widget_show(impl->window);
        gtk_window_present(gw);
    }
    return std::make_unique<Window>(std::move(impl));
}

void destroy_window(Window::Impl& w) {
    if (w.load_source) g_source_remove(std::exchange(w.load_source, 0));
    if (w.drag.leave_timer) g_source_remove(std::exchange(w.drag.leave_timer, 0));
    if (w.content) g_signal_handlers_disconnect_by_data(w.content, &w);
    if (w.window) {
        g_signal_handlers_disconnect_by_data(w.window, &w);
        g_signal_handlers_disconnect_by_data(w.view, &w);
        gtk_widget_destroy(std::exchange(w.window, nullptr));
    }
    if (w.page_failed && w.view) g_object_unref(std::exchange(w.view, nullptr));
    if (w.content) g_object_unref(std::exchange(w.content, nullptr));
}

// --- Drops ------------------------------------------------------------------------------------
// The shell takes every drop on the view itself and WebKit never sees one:
// left to WebKit, files dropped on a text or number field are typed into it
// as their URIs, and the page would save that as its settings. Only the drop
// events reach the page.
//
// On release GTK sends "drag-leave" just before "drag-drop", so the leave is
// held back briefly and forgotten when a drop follows.

static GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

static bool offers_uri_list(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    return false;
}

// Paths go to the page as text; bytes that are not UTF-8 become U+FFFD, as
// in the pickers' answers, so such a file shows up in the job's problems
// instead of the whole drop failing to serialise.
static Json drop_payload(const DragState& d) {
    Json paths = Json::array();
    for (const std::string& p : d.paths) paths.push_back(to_valid_utf8(p));
    return Json{{"paths", std::move(paths)}, {"position", {{"x", d.x}, {"y", d.y}}}};
}

static void send_drop_event(Window::Impl& w, std::string_view event) {
    (void)w.app->self->emit_to(w.label, event, drop_payload(w.drag));
}

static void finish_drop(Window::Impl& w, GdkDragContext* context, guint time) {
    if (w.drag.leave_timer) g_source_remove(std::exchange(w.drag.leave_timer, 0));
    if (!w.drag.paths.empty()) send_drop_event(w, kDragDrop);
    gtk_drag_finish(context, !w.drag.paths.empty(), FALSE, time);
    w.drag = DragState{};
}

static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    w->drag.x = x, w->drag.y = y;
    if (w->drag.leave_timer) g_source_remove(std::exchange(w->drag.leave_timer, 0));
    if (!offers_uri_list(context)) {
        gdk_drag_status(context, GdkDragAction(0), time);
        return TRUE;
    }
    if (!w->drag.requested) {
        w->drag.requested = true;
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    }
    GdkDragAction offered = gdk_drag_context_get_actions(context);
    GdkDragAction action =
        (offered & GDK_ACTION_COPY) ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(context);
    gdk_drag_status(context, w->drag.received && w->drag.paths.empty() ? GdkDragAction(0) : action, time);
    return TRUE;
}

static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                         guint, guint time, gpointer user) {
    auto* w = static_cast<Window::Impl*>(user);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* raw = data ? gtk_selection_data_get_data(data) : nullptr;
    int length = data ? gtk_selection_data_get_length(data) : -1;
    w->drag.received = true;
    if (raw && length > 0)
        w->drag.paths = paths_from_uri_list(
            std::string_view(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length)));
    if (x || y) w->drag.x = x, w->drag.y = y;
    if (w->drag.dropping) {
        finish_drop(*w, context, time);
        return;
    }
    if (!w->drag.paths.empty() && !w->drag.entered) {
        w->drag.entered = true;
        send_drop_event(*w, kDragEnter);
    }
}

static gboolean send_pending_leave(gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    w->drag.leave_timer = 0;
    if (w->drag.entered) send_drop_event(*w, kDragLeave);
    w->drag = DragState{};
    return G_SOURCE_REMOVE;
}

static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (w->drag.dropping) return;  // the data of a drop is still on its way
    if (w->drag.leave_timer) g_source_remove(w->drag.leave_timer);
    w->drag.leave_timer = g_timeout_add(150, send_pending_leave, w);
}

static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                             gpointer data) {
    auto* w = static_cast<Window::Impl*>(data);
    if (w->drag.leave_timer) g_source_remove(std::exchange(w->drag.leave_timer, 0));
    w->drag.x = x, w->drag.y = y;
    if (!offers_uri_list(context)) {
        gtk_drag_finish(context, FALSE, FALSE, time);
        w->drag = DragState{};
        return TRUE;
    }
    if (w->drag.received) {
        finish_drop(*w, context, time);
        return TRUE;
    }
    w->drag.dropping = true;
    if (!w->drag.requested) {
        w->drag.requested = true;
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    }
    // A source that goes away before handing over its data ends as a leave.
    w->drag.leave_timer = g_timeout_add(5000, send_pending_leave, w);
    return TRUE;
}

void connect_drops(Window::Impl& w) {
    g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
    g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data), &w);
    g_signal_connect(w.view, "drag-leave", G_CALLBACK(on_drag_leave), &w);
    g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
}

}  // namespace pixmill::shell
