// A stand-in for the desktop's file manager on a private session bus: owns
// org.freedesktop.FileManager1 and writes each item of every ShowItems call
// as one line to the file given as its argument. Prints "ready" once the name
// is owned.

#include <gio/gio.h>

#include <cstdio>

namespace {

const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "<method name='ShowFolders'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

const char* g_log_path = nullptr;
GMainLoop* g_loop = nullptr;

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    GVariantIter* items = nullptr;
    const char* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &items, &startup);
    if (FILE* log = std::fopen(g_log_path, "a")) {
        const char* uri = nullptr;
        while (g_variant_iter_next(items, "&s", &uri)) std::fprintf(log, "%s %s\n", method, uri);
        std::fclose(log);
    }
    g_variant_iter_free(items);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

void on_bus(GDBusConnection* bus, const char*, gpointer data) {
    auto* info = static_cast<GDBusNodeInfo*>(data);
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &kVTable,
                                      nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const char*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
}

void on_lost(GDBusConnection*, const char*, gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fake_file_manager LOG\n");
        return 2;
    }
    g_log_path = argv[1];
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_loop = loop;
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
        [](GDBusConnection* c, const char* n, gpointer) { on_lost(c, n, g_loop); }, info, nullptr);
    // Lost or never got the name: on_lost ends the loop.
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(info);
    return 1;
}
