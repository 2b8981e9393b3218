/*
 * Tests Opener::reveal against a dbus-daemon started for the test, so the result never depends on
 * the machine's own file manager. A fake FileManager1 service can own the name on that bus and
 * record what reveal sends. Without it, reveal must fall back to the parent folder. Each test
 * points DBUS_SESSION_BUS_ADDRESS at the private bus before the app is built, and drives the main
 * loop with pump_until while it waits for callbacks.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "shell/tests/gui_harness.h"

namespace pixmill::shell::test {
namespace {

// A session bus of the test's own, without service activation, so nothing on
// the machine can answer for the file manager.
struct PrivateBus {
    std::string address;
    int pid = 0;
    std::string config_path;

    // Writes a bus config with no service directories into a mkstemp file, so no service can be
    // activated on demand. It then forks a daemon that prints its address and pid. Returns false
    // if the file, the pipe or either value is missing.
    bool start() {
        char path[] = "/tmp/pixmill-bus-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return false;
        close(fd);
        config_path = path;
        std::ofstream(config_path)
            << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        std::string command =
            "dbus-daemon --fork --print-address=1 --print-pid=1 --config-file=" + config_path;
        FILE* out = popen(command.c_str(), "r");
        if (!out) return false;
        char line[512];
        // The code reads the address from the first output line and the pid from the second.
        if (fgets(line, sizeof line, out)) address = line;
        if (fgets(line, sizeof line, out)) pid = std::atoi(line);
        pclose(out);
        while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
        return !address.empty() && pid > 0;
    }
    ~PrivateBus() {
        // The daemon was forked into the background, so only this kill stops it; the config file
        // is removed as well.
        if (pid > 0) kill(pid, SIGTERM);
        if (!config_path.empty()) std::remove(config_path.c_str());
    }
};

// org.freedesktop.FileManager1 on its own connection, recording ShowItems.
struct FakeFileManager {
    // A connection of its own, separate from the one the shell under test opens to the same bus.
    GDBusConnection* connection = nullptr;
    std::vector<std::string> uris;
    std::string startup_id;
    bool named = false;

    // Records the URIs and startup id of each ShowItems call. It answers every method with an
    // empty reply, so the reveal call sees success and reports FileManager.
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        if (std::string(method) == "ShowItems") {
            GVariantIter* items = nullptr;
            const char* startup = nullptr;
            // "&s" borrows the startup string from parameters, so it is copied into startup_id
            // before the invocation is answered.
            g_variant_get(parameters, "(as&s)", &items, &startup);
            const char* uri = nullptr;
            while (g_variant_iter_next(items, "&s", &uri)) self->uris.emplace_back(uri);
            g_variant_iter_free(items);
            self->startup_id = startup;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    bool start(const std::string& address) {
        // MESSAGE_BUS_CONNECTION makes the connection register with the bus, which it needs before
        // it can own a name.
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection) return false;
        static const char* kXml =
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
            "<arg type='s' name='startupId' direction='in'/></method>"
            "</interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        guint id = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                                     info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        if (!id) return false;
        // The name is acquired asynchronously; the callback sets named, and start waits for it so
        // that no reveal runs before the fake is reachable.
        g_bus_own_name_on_connection(
            connection, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer data) {
                static_cast<FakeFileManager*>(data)->named = true;
            },
            nullptr, this, nullptr);
        return pump_until([&] { return named; }, 30);
    }
    ~FakeFileManager() {
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
    }
};

// Returns nullopt when pump_until gives up before the callback has run, so a missing callback
// fails the ASSERT instead of hanging the test.
std::optional<RevealMethod> reveal_and_wait(Opener& opener, const std::string& path) {
    std::optional<RevealMethod> method;
    opener.reveal(path, [&](RevealMethod m, const std::string&) { method = m; });
    pump_until([&] { return method.has_value(); }, 20);
    return method;
}

TEST(Opener, RevealAsksTheFileManagerOverDBus) {
    PrivateBus bus;
    ASSERT_TRUE(bus.start()) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);  // before the first use of the session bus
    FakeFileManager fake;
    ASSERT_TRUE(fake.start(bus.address));

    auto built = Builder().plugin(opener_plugin()).build(AppContext{});
    ASSERT_TRUE(built) << built.error();
    Opener* opener = (*built)->opener();
    ASSERT_NE(opener, nullptr);

    char dir_template[] = "/tmp/pixmill-reveal-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    struct Case {
        std::string path;
        std::string uri;
    };
    // The cases are a plain name, a name with space and '#', and a non-ASCII name. The expected
    // URIs show the percent-encoding the shell must send, byte by byte for UTF-8.
    const Case cases[] = {
        {dir + "/out.png", "file://" + dir + "/out.png"},
        {dir + "/a b#1.png", "file://" + dir + "/a%20b%231.png"},
        {dir + "/画像.webp", "file://" + dir + "/%E7%94%BB%E5%83%8F.webp"},
    };
    for (const Case& c : cases) {
        std::ofstream(c.path) << "x";
        // Cleared for each case so that the comparison sees only this reveal's call.
        fake.uris.clear();
        auto method = reveal_and_wait(*opener, c.path);
        ASSERT_TRUE(method.has_value()) << c.path;
        EXPECT_EQ(*method, RevealMethod::FileManager) << c.path;
        EXPECT_EQ(fake.uris, std::vector<std::string>{c.uri}) << c.path;
        EXPECT_EQ(fake.startup_id, "");
        std::remove(c.path.c_str());
    }
    rmdir(dir.c_str());
}

// No fake owns FileManager1 here, so the ShowItems call fails and reveal opens "/", the parent of
// /tmp.
TEST(Opener, WithoutAFileManagerItFallsBack) {
    PrivateBus bus;
    ASSERT_TRUE(bus.start()) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    auto built = Builder().plugin(opener_plugin()).build(AppContext{});
    ASSERT_TRUE(built) << built.error();
    auto method = reveal_and_wait(*(*built)->opener(), "/tmp");
    ASSERT_TRUE(method.has_value());
    // Whether a default handler for folders exists depends on the machine.
    EXPECT_NE(*method, RevealMethod::FileManager);
}

// The folder's handler is a program of the user's: it starts with the
// user's environment, not with the toolkit switches this process set for itself.
TEST(Opener, TheFolderHandlerGetsTheUsersEnvironment) {
    // Installs a probe script as the default handler for folders. With no file manager on the
    // private bus, revealing out.png must launch the probe on root. The probe dumps its
    // environment to a file.
    char root_template[] = "/tmp/pixmill-handler-XXXXXX";
    ASSERT_NE(mkdtemp(root_template), nullptr);
    std::string root = root_template;
    std::string seen = root + "/environment";
    std::string probe = root + "/probe";
    // The environment is written to a .part file and then renamed, so the polling below never
    // reads a half-written file.
    std::ofstream(probe) << "#!/bin/sh\nenv > '" << seen << ".part' && mv '" << seen << ".part' '" << seen
                         << "'\n";
    chmod(probe.c_str(), 0755);
    ASSERT_EQ(mkdir((root + "/data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/data/applications").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/config").c_str(), 0700), 0);
    // The desktop entry and mimeapps.list make the probe the default handler for inode/directory
    // under the XDG directories set below.
    std::ofstream(root + "/data/applications/pixmill-probe.desktop")
        << "[Desktop Entry]\nType=Application\nName=Probe\nExec=" << probe
        << " %u\nMimeType=inode/directory;\n";
    std::ofstream(root + "/config/mimeapps.list")
        << "[Default Applications]\ninode/directory=pixmill-probe.desktop\n";
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);  // before GIO first reads them
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("PIXMILL_USER_SETTING", "kept", 1);
    PrivateBus bus;
    ASSERT_TRUE(bus.start()) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);

    auto built = Builder().plugin(opener_plugin()).build(AppContext{});
    ASSERT_TRUE(built) << built.error();
    std::ofstream(root + "/out.png") << "x";
    auto method = reveal_and_wait(*(*built)->opener(), root + "/out.png");
    ASSERT_TRUE(method.has_value());
    EXPECT_EQ(*method, RevealMethod::ParentFolder);
    ASSERT_TRUE(pump_until([&] { return access(seen.c_str(), F_OK) == 0; }, 30)) << "the handler did not run";
    std::ifstream in(seen);
    std::string environment((std::istreambuf_iterator<char>(in)), {});
    // A variable the user set must reach the handler unchanged.
    EXPECT_NE(environment.find("PIXMILL_USER_SETTING=kept"), std::string::npos);
    for (const char* name : {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER"})
        EXPECT_EQ(environment.find(std::string("\n") + name + "="), std::string::npos) << name;
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace pixmill::shell::test
