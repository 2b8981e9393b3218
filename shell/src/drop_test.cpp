#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "shell/tests/gui_harness.h"

namespace pixmill::shell::test {
namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char dir_template[] = "/tmp/pixmill-drop-XXXXXX";
        if (mkdtemp(dir_template)) path = dir_template;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
};

// Records the page's drop events and its fields' edits in __drops and __edits.
constexpr const char* kRecordDrops = R"(
    window.__drops = [];
    window.__edits = 0;
    for (const name of ["drag-enter", "drag-leave", "drag-drop"])
        await __BRIDGE__.event.listen(name, (e) => window.__drops.push([name, e.payload.paths]));
    for (const id of ["text-field", "number-field"])
        document.getElementById(id).addEventListener("input", () => ++window.__edits);
    window.__fences = [];
    await __BRIDGE__.event.listen("fence", (e) => window.__fences.push(e.payload));
    return true;)";

// Drags `files` from the drag source at the screen's top-left corner to the
// screen point (x, y) and waits for the page's drop event; false when none came.
bool drag_to(TestApp& t, const std::vector<std::string>& files, int x, int y) {
    std::vector<std::string> source = {PIXMILL_SHELL_DRAG_SOURCE};
    source.insert(source.end(), files.begin(), files.end());
    int source_pid = spawn_child(source);
    struct Stop {
        int pid;
        ~Stop() { kill_child(pid); }
    } stop{source_pid};

    int status = -1;
    std::thread driver([&] {
        if (run_child({"xdotool", "search", "--sync", "--name", "^drag source$"}, 15) != 0) return;
        std::string near_x = std::to_string(x - 10), near_y = std::to_string(y - 5);
        status = run_child({"xdotool",
                            "mousemove",
                            "100",
                            "100",
                            "sleep",
                            "0.3",
                            "mousedown",
                            "1",
                            "sleep",
                            "0.2",
                            "mousemove",
                            "130",
                            "130",
                            "sleep",
                            "0.2",
                            "mousemove",
                            "300",
                            "300",
                            "sleep",
                            "0.2",
                            "mousemove",
                            near_x,
                            near_y,
                            "sleep",
                            "0.3",
                            "mousemove",
                            std::to_string(x),
                            std::to_string(y),
                            "sleep",
                            "0.5",
                            "mouseup",
                            "1"},
                           20);
    });
    bool dropped = pump_until(
        [&] {
            auto d = run_js(*t.main, "return window.__drops.some((e) => e[0] === 'drag-drop');", 2);
            return d && *d == true;
        },
        30);
    driver.join();
    EXPECT_EQ(status, 0);
    // A late leave or a second drop would show up before the fence: once the source has gone,
    // the display has handled all it sent; a round trip brings in what the display sent here,
    // and an event sent after those reaches the page after them.
    kill_child(stop.pid);
    stop.pid = -1;
    gdk_display_sync(gdk_display_get_default());
    for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
    static int fences = 0;
    const std::string fence = std::to_string(++fences);
    EXPECT_TRUE(t.app->emit("fence", Json(fences)));
    EXPECT_TRUE(pump_until(
        [&] {
            auto f = run_js(*t.main, "return window.__fences.includes(" + fence + ");", 10);
            return f && *f == true;
        },
        30))
        << "the fence did not reach the page";
    return dropped;
}

// The window is 640 x 480, centred on the 1280 x 1024 screen: its page starts
// at (320, 272).
constexpr int kPageLeft = 320, kPageTop = 272;

TEST(Drops, EveryDropReachesThePageAsPathsAndEditsNoField) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::vector<std::string> files = {dir.path + "/a.png", dir.path + "/b c.png"};
    for (const auto& f : files) std::ofstream(f) << "x";

    struct Case {
        const char* name;
        int x, y;  // in the page
    };
    const Case cases[] = {
        {"onto the page", 290, 400},
        {"onto the text field", 140, 215},
        {"onto the number field", 440, 215},
    };
    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    auto r = run_js(*t->main, kRecordDrops);
    ASSERT_TRUE(r) << r.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r = run_js(*t->main, "window.__drops = []; window.__edits = 0; return true;");
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(drag_to(*t, files, kPageLeft + c.x, kPageTop + c.y));
        auto seen =
            run_js(*t->main, R"(return {drops: window.__drops, at: location.pathname, edits: window.__edits,
            text: document.getElementById("text-field").value, number: document.getElementById("number-field").value};)");
        ASSERT_TRUE(seen);
        Json expected_paths = files;
        int drop_count = 0;
        for (const auto& e : (*seen)["drops"]) {
            if (e[0] == "drag-drop") {
                ++drop_count;
                EXPECT_EQ(e[1], expected_paths);
            }
        }
        EXPECT_EQ(drop_count, 1) << seen->dump();
        EXPECT_EQ((*seen)["drops"][0][0], "drag-enter") << seen->dump();
        EXPECT_EQ((*seen)["at"], "/index.html");  // the page did not navigate
        EXPECT_EQ((*seen)["text"], "{name}");
        EXPECT_EQ((*seen)["number"], "5");
        EXPECT_EQ((*seen)["edits"], 0);
    }
}

TEST(Drops, NamesThatAreNotUtf8StillArriveWithTheBadBytesReplaced) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::vector<std::string> files = {dir.path + "/ok.png", dir.path + "/bad\xff\xfe.png"};
    for (const auto& f : files) std::ofstream(f) << "x";
    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    auto r = run_js(*t->main, kRecordDrops);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(drag_to(*t, files, kPageLeft + 290, kPageTop + 400));
    auto drops =
        run_js(*t->main, "return window.__drops.filter((e) => e[0] === 'drag-drop').map((e) => e[1]);");
    ASSERT_TRUE(drops);
    Json expected = Json::array({Json::array({files[0], dir.path + "/bad\uFFFD\uFFFD.png"})});
    EXPECT_EQ(*drops, expected);
}

// The addresses a web view was asked to go to, and those its window's handler let through.
std::vector<std::string> g_asked, g_let_through;

std::string address_of(WebKitPolicyDecision* decision) {
    if (!WEBKIT_IS_NAVIGATION_POLICY_DECISION(decision)) return "";
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

gboolean note_asked(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    g_asked.push_back(address_of(WEBKIT_POLICY_DECISION(g_value_get_object(&params[1]))));
    return TRUE;
}

// Connected after the window's handler, so reached only when that handler did not decide.
gboolean note_let_through(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType,
                          gpointer) {
    g_let_through.push_back(address_of(decision));
    return FALSE;
}

TEST(Navigation, PagesStayOnTheApplicationOrigin) {
    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    // The hook runs before the window's own handler, in the same emission: once the pump has
    // seen it, the navigation has been decided.
    const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(signal, 0, note_asked, nullptr, nullptr);
    g_signal_connect(t->main->web_view(), "decide-policy", G_CALLBACK(note_let_through), nullptr);
    struct Unhook {
        guint signal;
        gulong hook;
        ~Unhook() { g_signal_remove_emission_hook(signal, hook); }
    } unhook{signal, hook};
    struct Case {
        const char* name;
        const char* script;
        const char* address;
        bool asks;  // false: WebKit itself refuses before it asks the window
    };
    const Case cases[] = {
        {"a file", "location.href = 'file:///tmp/';", "file:///tmp/", false},
        {"another server", "location.href = 'https://example.com/';", "https://example.com/", true},
        {"a new window", "window.open('https://example.com/');", "https://example.com/", false},
    };
    for (const Case& c : cases) {
        g_asked.clear();
        g_let_through.clear();
        // The page's messages reach this process in order: once the bridge has answered one sent
        // after the navigation began, the window has been asked about it if it ever will be.
        auto r = run_js(*t->main, std::string(c.script) +
                                      " await new Promise((r) => setTimeout(r, 0));"
                                      " await __BRIDGE__.event.listen('fence', () => {}); return true;");
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        if (c.asks) {
            EXPECT_TRUE(pump_until(
                [&] { return std::find(g_asked.begin(), g_asked.end(), c.address) != g_asked.end(); }, 15))
                << c.name << ": the window was not asked";
        }
        EXPECT_EQ(std::count(g_let_through.begin(), g_let_through.end(), c.address), 0) << c.name;
        r = run_js(*t->main, "return location.pathname;");
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, "/index.html") << c.name;
    }
}

}  // namespace
}  // namespace pixmill::shell::test
