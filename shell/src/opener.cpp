/*
 * Adds an "opener" plugin whose Opener shows a file in the desktop's file manager. A reveal
 * request is put on the heap and handed to post_to_main, then passed as user data through a chain
 * of GIO callbacks: get the session bus, call ShowItems on org.freedesktop.FileManager1, and fall
 * back to opening the parent folder with its default handler if either step fails. Each path
 * through the chain ends in finish exactly once, which reports the method used and frees the
 * request.
 */
#include "shell/opener.h"

#include "shell/src/app_impl.h"

namespace pixmill::shell {

Plugin opener_plugin() {
    // The init step only creates the Opener and keeps it in the app's internals, so it cannot
    // fail.
    return {"opener", [](App& app) -> Result<void, std::string> {
                app.internals().opener = std::make_unique<Opener>(app);
                return {};
            }};
}

namespace {

struct Reveal {
    std::string path;
    std::function<void(RevealMethod, const std::string&)> done;
};

// Runs the caller's callback, if one was given, and then deletes the request. Callers must not
// touch r after this.
void finish(Reveal* r, RevealMethod method, const std::string& error = {}) {
    if (r->done) r->done(method, error);
    delete r;
}

// No file manager answered: open the item's folder with its default handler.
void open_parent(Reveal* r) {
    GFile* file = g_file_new_for_path(r->path.c_str());
    GFile* parent = g_file_get_parent(file);
    // g_file_get_parent returns null for the filesystem root, so "/" opens itself instead of a
    // parent.
    char* uri = g_file_get_uri(parent ? parent : file);
    GError* error = nullptr;
    GdkDisplay* display = gdk_display_get_default();
    GAppLaunchContext* context = display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display))
                                         : g_app_launch_context_new();
    // The handler should start with the user's environment; the opener test checks that GDK_GL and
    // WEBKIT_DISABLE_DMABUF_RENDERER do not reach it.
    clean_launch_environment(context);
    bool ok = g_app_info_launch_default_for_uri(uri, context, &error);
    g_object_unref(context);
    // The reason is empty on success, otherwise GIO's message or a fixed text if GIO gave no
    // error.
    std::string reason = ok ? "" : error ? error->message : "the folder could not be opened";
    if (error) g_error_free(error);
    g_free(uri);
    if (parent) g_object_unref(parent);
    g_object_unref(file);
    finish(r, ok ? RevealMethod::ParentFolder : RevealMethod::Failed, reason);
}

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Reveal*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // The call's source is the bus that on_bus got from g_bus_get_finish; this releases that
    // reference.
    g_object_unref(source);
    if (reply) {
        g_variant_unref(reply);
        finish(r, RevealMethod::FileManager);
        return;
    }
    g_error_free(error);
    open_parent(r);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Reveal*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        g_error_free(error);
        open_parent(r);
        return;
    }
    GFile* file = g_file_new_for_path(r->path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    g_free(uri);
    // Asks for one item with an empty startup id and a 5000 ms timeout. The URI is
    // percent-encoded, so "a b#1.png" is sent as "a%20b%231.png".
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items, r);
}

}  // namespace

void Opener::reveal(std::string path, std::function<void(RevealMethod, const std::string&)> done) {
    auto* r = new Reveal{std::move(path), std::move(done)};
    post_to_main([r] { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, r); });
}

}  // namespace pixmill::shell
