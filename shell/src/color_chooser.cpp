// The colour chooser of a page's colour field. WebKit's own is titled in
// English whatever the language ("Select Color"); this one takes its title
// from the field's label, in the page's language.

#include <string>
#include <utility>

#include "shell/src/app_impl.h"

namespace pixmill::shell {

namespace {

// The label of the colour field at (x, y), or else of the focused one: its
// <label>, its aria-label or title, or else the one label of the nearest
// enclosing element that holds any (a row with a select and the field); an
// element holding several labels names no single field.
constexpr const char* kLabelScript = R"JS(
const at = document.elementFromPoint(x, y);
let field = at && at.closest ? at.closest('input[type=color]') : null;
const active = document.activeElement;
if (!field && active && active.type === 'color') field = active;
if (!field) return '';
const text = (node) => (node.textContent || '').trim();
if (field.labels && field.labels.length && text(field.labels[0])) return text(field.labels[0]);
for (const name of ['aria-label', 'title']) {
  const value = (field.getAttribute(name) || '').trim();
  if (value) return value;
}
for (let p = field.parentElement; p; p = p.parentElement) {
  const labels = p.querySelectorAll('label');
  if (labels.length === 1) return text(labels[0]);
  if (labels.length > 1) break;
}
return '';
)JS";

// WebKit keeps its side of a chooser that has ended until the field loses
// the focus, and then takes the field's next activation as the end of it:
// every second click or key would open nothing. The field takes the focus
// and loses it again, and the focus goes back where it was.
constexpr const char* kReleaseScript = R"JS(
const at = document.elementFromPoint(x, y);
const field = at && at.closest ? at.closest('input[type=color]') : null;
if (!field) return;
const before = document.activeElement;
field.focus({ preventScroll: true });
field.blur();
if (before && before !== document.body) before.focus({ preventScroll: true });
)JS";

struct ColorChoice {
    WebKitColorChooserRequest* request = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* dialog = nullptr;
    double x = 0, y = 0;  // the field's middle in the view
    gulong finished_handler = 0;
    bool finished = false;  // WebKit ended the request (the field went away)

    ~ColorChoice() {
        if (finished_handler) g_signal_handler_disconnect(request, finished_handler);
        if (dialog) gtk_widget_destroy(dialog);
        g_object_unref(request);
        g_object_unref(view);
    }
};

void on_request_finished(WebKitColorChooserRequest*, gpointer data) {
    auto* choice = static_cast<ColorChoice*>(data);
    choice->finished = true;
    if (choice->dialog) delete choice;  // else the label lookup still holds it
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* choice = static_cast<ColorChoice*>(data);
    // Answering emits "finished", which must not end the choice a second time.
    g_signal_handler_disconnect(choice->request, std::exchange(choice->finished_handler, 0));
    if (response == GTK_RESPONSE_OK) {
        GdkRGBA rgba;
        gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(dialog), &rgba);
        webkit_color_chooser_request_set_rgba(choice->request, &rgba);
        webkit_color_chooser_request_finish(choice->request);
    } else {
        webkit_color_chooser_request_cancel(choice->request);
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "x", g_variant_new_double(choice->x));
    g_variant_builder_add(&args, "{sv}", "y", g_variant_new_double(choice->y));
    webkit_web_view_call_async_javascript_function(choice->view, kReleaseScript, -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    delete choice;
}

void show_dialog(ColorChoice* choice, const std::string& label) {
    // Without a label: GTK's own title, in its language.
    std::string title = label.empty() ? g_dgettext("gtk30", "Select a Color") : label;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(choice->view));
    GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
    choice->dialog = gtk_color_chooser_dialog_new(title.c_str(), parent);
    gtk_window_set_modal(GTK_WINDOW(choice->dialog), TRUE);
    GdkRGBA rgba;
    webkit_color_chooser_request_get_rgba(choice->request, &rgba);
    gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(choice->dialog), &rgba);
    g_signal_connect(choice->dialog, "response", G_CALLBACK(on_response), choice);
    gtk_widget_show(choice->dialog);
}

void on_label(GObject* view, GAsyncResult* result, gpointer data) {
    auto* choice = static_cast<ColorChoice*>(data);
    std::string label;
    if (JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            label = text ? text : "";
            g_free(text);
        }
        g_object_unref(value);
    }
    if (choice->finished) {
        delete choice;
        return;
    }
    show_dialog(choice, label);
}

gboolean on_run_color_chooser(WebKitWebView* view, WebKitColorChooserRequest* request, gpointer) {
    auto* choice = new ColorChoice;
    choice->request = WEBKIT_COLOR_CHOOSER_REQUEST(g_object_ref(request));
    choice->view = WEBKIT_WEB_VIEW(g_object_ref(view));
    choice->finished_handler = g_signal_connect(request, "finished", G_CALLBACK(on_request_finished), choice);
    GdkRectangle at;
    webkit_color_chooser_request_get_element_rectangle(request, &at);
    choice->x = at.x + at.width / 2.0;
    choice->y = at.y + at.height / 2.0;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "x", g_variant_new_double(choice->x));
    g_variant_builder_add(&args, "{sv}", "y", g_variant_new_double(choice->y));
    webkit_web_view_call_async_javascript_function(view, kLabelScript, -1, g_variant_builder_end(&args),
                                                   nullptr, nullptr, nullptr, on_label, choice);
    return TRUE;
}

}  // namespace

void connect_color_chooser(Window::Impl& window) {
    g_signal_connect(window.view, "run-color-chooser", G_CALLBACK(on_run_color_chooser), nullptr);
}

}  // namespace pixmill::shell
