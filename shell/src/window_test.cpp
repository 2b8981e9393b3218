/*
 * Runs GUI tests that start the shell's test app through the harness, drive its main window and
 * web view, and check what reaches the X screen. Each test calls start_test_app and then turns the
 * GLib main loop with pump_until while it waits for geometry, pixels, menus or page answers,
 * because X, window-manager and web-process replies arrive asynchronously. xdotool, openbox and
 * /proc are used from outside the process to click, type, maximize and inspect loaded libraries.
 * The expected numbers assume one 1280 x 1024 screen at scale 1, with no window manager unless a
 * test starts one.
 */
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "shell/tests/gui_harness.h"

namespace pixmill::shell::test {
namespace {

// Without a window manager the window lands exactly where it is put, so positions can be compared
// to the pixel.
TEST(WindowQueries, GeometryWithoutWindowManager) {
    TestAppOptions options;
    options.width = 640;
    options.height = 480;
    auto t = start_test_app(options);
    ASSERT_NE(t, nullptr);
    Window& w = *t->main;

    auto monitors = w.available_monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ((*monitors)[0].position.x, 0);
    EXPECT_EQ((*monitors)[0].size.width, 1280u);
    EXPECT_EQ((*monitors)[0].size.height, 1024u);
    EXPECT_EQ((*monitors)[0].scale_factor, 1.0);

    struct Case {
        const char* name;
        std::optional<LogicalPosition> move;
        PhysicalPosition expected;
    };
    // The cases run in order on the same window. The first one makes no move, so it checks the
    // initial placement: (1280 - 640) / 2 = 320 and (1024 - 480) / 2 = 272.
    const Case cases[] = {
        {"centred on the monitor", std::nullopt, {(1280 - 640) / 2, (1024 - 480) / 2}},
        {"moved", LogicalPosition{100, 50}, {100, 50}},
        {"moved off the left edge", LogicalPosition{-30, 10}, {-30, 10}},
    };
    for (const Case& c : cases) {
        if (c.move) {
            ASSERT_TRUE(w.set_position(*c.move));
        }
        // The new position comes back through the X server, so the loop polls for up to 30 s
        // instead of reading once. The last position is then read again so that a failure reports
        // where the window ended up.
        bool there = pump_until(
            [&] {
                auto p = w.outer_position();
                return p && p->x == c.expected.x && p->y == c.expected.y;
            },
            30);
        auto p = w.outer_position();
        ASSERT_TRUE(p);
        EXPECT_TRUE(there) << c.name << ": at " << p->x << "," << p->y;
    }
    auto size = w.inner_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 640u);
    EXPECT_EQ(size->height, 480u);
    EXPECT_EQ(*w.scale_factor(), 1.0);
    EXPECT_EQ(*w.is_maximized(), false);
    EXPECT_EQ(*w.is_minimized(), false);

    // start_test_app builds a 32 x 32 icon whose every pixel begins with a red byte of 200, so the
    // first byte identifies it.
    GdkPixbuf* icon = gtk_window_get_icon(w.gtk_window());
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_pixels(icon)[0], 200);

    // The minimum inner size holds against a smaller request.
    gtk_window_resize(w.gtk_window(), 100, 100);
    (void)pump_until(
        [&] {
            auto now = w.inner_size();
            return now && now->width <= 320 && now->height <= 240;
        },
        30);
    // The wait's result is discarded because the exact check below decides. The 320 x 240 floor is
    // the minimum size that start_test_app sets on the window.
    size = w.inner_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 320u);
    EXPECT_EQ(size->height, 240u);
}

// The number of colours the window shows on the screen (of every 7th pixel): one for an empty
// frame, many once the page is drawn.
std::size_t colours_shown(Window& w) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
    // Returning 0 for an unmapped or hidden window keeps a pump_until caller waiting rather than
    // failing.
    if (!window || !gdk_window_is_viewable(window)) return 0;
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    if (!shot) return 0;
    std::set<std::uint32_t> seen;
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    // Only every third row is sampled. Reading the channel count and row stride from the pixbuf
    // makes the indexing work with and without an alpha channel.
    for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 3)
        for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 7) {
            const guchar* p = pixels + y * stride + x * channels;
            // Packs red, green and blue into one 24-bit key. Alpha is ignored.
            seen.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
        }
    g_object_unref(shot);
    return seen.size();
}

// The page's first frame reaches the screen: the window shows the page, not an empty frame.
// (bench/startup.py times the first paint and weighs the memory of the program.)
TEST(WindowStart, FirstPaintShowsThePage) {
    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    // Waiting for a second animation frame means the first one has been produced before the
    // screenshot is taken.
    auto painted = run_js(
        *t->main,
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
    ASSERT_TRUE(painted);
    std::size_t colours = 0;
    // More than 16 distinct sampled colours counts as a drawn page. The variable colours keeps the
    // last count for the failure message.
    EXPECT_TRUE(pump_until([&] { return (colours = colours_shown(*t->main)) > 16; }, 30))
        << "the window shows " << colours << " colours";
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Without a GPU the page is drawn without GL: neither process starts GTK's
// GL to look, only the EGL displays WebKit needs.
TEST(WindowStart, WithoutAGpuGtkStartsNoGl) {
    // The error_code overload lets a missing /dev/dri end the loop instead of throwing. Any render
    // node this process can read and write means a GPU may be used, so the test is skipped.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
        if (entry.path().filename().string().rfind("renderD", 0) == 0 &&
            access(entry.path().c_str(), R_OK | W_OK) == 0)
            GTEST_SKIP() << "a render node is here: " << entry.path();
    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(run_js(*t->main, "await new Promise((r) => requestAnimationFrame(r)); return true;"));

    std::string web_process;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Only the numeric entries of /proc are processes.
        if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = file_text(entry.path() / "stat");
        auto close = stat.rfind(')');
        // The command name in stat is cut to 15 characters, hence the truncated name. The parser
        // searches from the last ')' because the name itself may contain parentheses or spaces.
        if (close == std::string::npos || stat.find("(WebKitWebProces)") == std::string::npos) continue;
        // After ") " the fields are the state and then the parent pid. Only a web process whose
        // parent is this test process counts; if there are several, the last one found wins.
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == std::to_string(getpid())) web_process = entry.path().filename();
    }
    ASSERT_FALSE(web_process.empty()) << "no web process below this one";

    struct Case {
        std::string process;
        std::string maps;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"the window's process", file_text("/proc/self/maps"), {"libGLX_mesa"}},
        {"the web process", file_text("/proc/" + web_process + "/maps"), {"libGLX_mesa"}},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.maps.empty()) << c.process;
        for (const std::string& library : c.absent)
            EXPECT_EQ(c.maps.find(library), std::string::npos) << c.process << " loaded " << library;
    }
}

// Maximizing needs a window manager: openbox, started here for this test.
TEST(WindowQueries, MaximizeUnderOpenbox) {
    // Session management is turned off. The Stop guard kills openbox when the test leaves scope,
    // including after a failed ASSERT.
    int openbox = spawn_child({"openbox", "--sm-disable"});
    ASSERT_GT(openbox, 0);
    struct Stop {
        int pid;
        ~Stop() { kill_child(pid); }
    } stop{openbox};
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GdkScreen* screen = gdk_screen_get_default();
    // The window manager's name reads "unknown" until openbox has claimed the screen.
    ASSERT_TRUE(pump_until(
        [&] { return std::string(gdk_x11_screen_get_window_manager_name(screen)) != "unknown"; }, 30))
        << "openbox did not start";

    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    Window& w = *t->main;
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.gtk_window())); }, 30));
    EXPECT_EQ(*w.is_maximized(), false);
    ASSERT_TRUE(w.maximize());
    // The wait needs both conditions because the maximized state can be reported before the resize
    // arrives.
    EXPECT_TRUE(pump_until([&] { return *w.is_maximized() && w.inner_size()->width > 640; }, 30));
    EXPECT_TRUE(*w.is_maximized());
    auto size = w.inner_size();
    ASSERT_TRUE(size);
    EXPECT_GT(size->width, 640u);
    EXPECT_GT(size->height, 480u);
}

// The labels of the items of every context menu on screen.
std::vector<std::string> shown_menu_items() {
    std::vector<std::string> labels;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
        // A shown context menu lives in a toplevel popup window whose child is the GtkMenu. Every
        // other toplevel is skipped.
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_visible(child)) continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* i = items; i; i = i->next) {
            if (!GTK_IS_MENU_ITEM(i->data) || GTK_IS_SEPARATOR_MENU_ITEM(i->data) ||
                !gtk_widget_get_visible(GTK_WIDGET(i->data)))
                continue;
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
            // Separators and hidden items were skipped above. An item without a label is recorded
            // as an empty string so that the count of items stays right.
            labels.push_back(label ? label : "");
        }
        // Only the list cells are freed. The widgets belong to GTK.
        g_list_free(items);
    }
    g_list_free(windows);
    return labels;
}

// Counts each "context-menu" emission on any web view. Returning TRUE keeps the hook installed.
gboolean count_emission(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
    ++*static_cast<int*>(data);
    return TRUE;
}

// Runs xdotool with `args` on its own thread while the loop turns; its exit status.
int drive(const std::vector<std::string>& args) {
    int status = -1;
    std::atomic<bool> done{false};
    std::thread driver([&] {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        status = run_child(argv, 20);
        done = true;
    });
    pump_until([&] { return done.load(); }, 30);
    driver.join();
    return status;
}

TEST(WebView, OffersNoWayAwayFromThePage) {
    TestAppOptions options;
    // These labels are what the text and number fields are expected to offer, and they must match
    // in order.
    options.edit_menu = {"切り取り", "コピー", "貼り付け", "削除", "すべて選択"};
    auto t = start_test_app(options);
    ASSERT_NE(t, nullptr);
    int menus = 0;
    guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
    gulong hook = g_signal_add_emission_hook(signal, 0, count_emission, &menus, nullptr);
    // Focuses the window by the title "shell test" that start_test_app gives it, so the keys and
    // clicks below reach it.
    ASSERT_EQ(drive({"search", "--sync", "--onlyvisible", "--name", "^shell test$", "windowfocus", "--sync"}),
              0);
    // The marker only survives while the same page stays loaded, so it is used later to detect a
    // reload.
    ASSERT_TRUE(run_js(*t->main, "window.marker = 1; return true;"));

    // The window is 640 x 480, centred on the 1280 x 1024 screen: its page
    // starts at (320, 272).
    struct Case {
        const char* name;
        int x, y;  // in the page
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"the page", 300, 420, {}},
        {"a text field", 140, 215, {"切り取り", "コピー", "貼り付け", "削除", "すべて選択"}},
        {"a number field", 440, 215, {"切り取り", "コピー", "貼り付け", "削除", "すべて選択"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = menus;
        // Screen coordinates are the page origin plus the case's point; for example, the text
        // field is clicked at (320 + 140, 272 + 215) = (460, 487).
        ASSERT_EQ(drive({"mousemove", std::to_string(320 + c.x), std::to_string(272 + c.y), "click", "3"}),
                  0);
        // The emission count rising proves that the right click reached the view, including for
        // the case that shows no menu.
        ASSERT_TRUE(pump_until([&] { return menus > before; }, 30)) << "no right click arrived";
        // A menu the view shows is up once a round trip to the page is back.
        ASSERT_TRUE(run_js(*t->main, "return true;"));
        if (!c.items.empty()) pump_until([&] { return !shown_menu_items().empty(); }, 30);
        EXPECT_EQ(shown_menu_items(), c.items);
        if (!c.items.empty()) {
            // Escape closes the menu so that the next case does not see a stale one.
            ASSERT_EQ(drive({"key", "Escape"}), 0);
            EXPECT_TRUE(pump_until([&] { return shown_menu_items().empty(); }, 30));
        }
    }
    // The hook writes to the local counter menus, so it is removed before that counter goes out of
    // scope.
    g_signal_remove_emission_hook(signal, hook);

    // No key reloads the page or steps away from it. Typing into the text
    // field afterwards shows that the keys have been handled.
    ASSERT_TRUE(run_js(*t->main, "document.getElementById('text-field').focus(); return true;"));
    // The keys are handled in order, so once the final "z" lands in the field, the earlier keys
    // have been processed. --clearmodifiers stops held modifiers from changing them.
    ASSERT_EQ(drive({"key", "--clearmodifiers", "F5", "ctrl+r", "ctrl+shift+r", "alt+Left", "z"}), 0);
    EXPECT_TRUE(pump_until(
        [&] {
            auto v = run_js(*t->main, "return document.getElementById('text-field').value;", 5);
            return v && v->is_string() && v->get<std::string>().ends_with("z");
        },
        30));
    auto marker = run_js(*t->main, "return window.marker ?? null;");
    ASSERT_TRUE(marker) << marker.error();
    EXPECT_EQ(*marker, 1) << "the page was loaded again";

    // A web process that ends leaves no blank window: the page loads again.
    webkit_web_view_terminate_web_process(t->main->web_view());
    EXPECT_TRUE(pump_until(
        [&] {
            // An undefined marker together with pageReady shows a fresh load of the page, not the
            // old page still standing.
            auto r = run_js(*t->main, "return window.pageReady === true && window.marker === undefined;", 5);
            return r && *r == true;
        },
        60));
}

// A call into the page answers once: whether the page's function returned,
// within a bound when the page cannot answer.
TEST(WebView, CallsIntoThePageAnswerOnceWithinTheirBound) {
    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    struct Case {
        const char* name;
        const char* body;
        bool gone;  // the web process ends during the call
        bool returned;
    };
    const Case cases[] = {
        {"awaited", "await new Promise((r) => setTimeout(r, 50));", false, true},
        {"threw", "throw new Error('no');", false, false},
        {"never settles", "await new Promise(() => {});", false, false},
        {"web process gone", "await new Promise(() => {});", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int answers = 0;
        // The flag starts opposite to the expected value, so a callback that never sets it fails
        // the check.
        bool returned = !c.returned;
        // The case where the web process is killed gets a 20 s bound, so its answer must come from
        // the process ending rather than from the timer.
        t->main->call_page(c.body, std::chrono::milliseconds(c.gone ? 20000 : 500), [&](bool r) {
            ++answers;
            returned = r;
        });
        if (c.gone) webkit_web_view_terminate_web_process(t->main->web_view());
        // No answer must arrive synchronously inside call_page, not even when the process has just
        // been terminated.
        EXPECT_EQ(answers, 0) << "answered before the call returned";
        ASSERT_TRUE(pump_until([&] { return answers > 0; }, 30));
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(answers, 1);
    }

    // Even after the window is destroyed, a call must still answer exactly once, with false.
    gtk_widget_destroy(GTK_WIDGET(t->main->gtk_window()));
    int answers = 0;
    t->main->call_page("return 1;", std::chrono::milliseconds(500), [&](bool r) {
        ++answers;
        EXPECT_FALSE(r);
    });
    EXPECT_TRUE(pump_until([&] { return answers == 1; }, 10));
}

}  // namespace
}  // namespace pixmill::shell::test
