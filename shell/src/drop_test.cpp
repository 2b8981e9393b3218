#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "gui_harness.h"

namespace pixmill::shell::test {
namespace {

TEST(Drops, RealDragOfTwoFilesArrivesAsOneDropEvent) {
    char dir_template[] = "/tmp/pixmill-drop-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    const std::vector<std::string> files = {dir + "/a.png", dir + "/b c.png"};
    for (const auto& f : files) std::ofstream(f) << "x";

    auto t = start_test_app();  // 640 x 480, centred: (320, 272) to (960, 752)
    ASSERT_NE(t, nullptr);
    auto r = run_js(*t->main, R"(
        window.__drops = [];
        for (const name of ["drag-enter", "drag-leave", "drag-drop"])
            await __BRIDGE__.event.listen(name, (e) => window.__drops.push([name, e.payload.paths]));
        return true;)");
    ASSERT_TRUE(r) << r.error();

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
        status = run_child({"xdotool", "mousemove", "100", "100", "sleep", "0.3", "mousedown", "1", "sleep", "0.2",
                            "mousemove", "130", "130", "sleep", "0.2", "mousemove", "300", "300", "sleep", "0.2",
                            "mousemove", "500", "400", "sleep", "0.3", "mousemove", "600", "500", "sleep", "0.3",
                            "mousemove", "610", "505", "sleep", "0.5", "mouseup", "1"},
                           20);
    });
    bool dropped = pump_until(
        [&] {
            auto d = run_js(*t->main, "return window.__drops.some((e) => e[0] === 'drag-drop');", 2);
            return d && *d == true;
        },
        30);
    pump_for(0.5);  // a late leave or a second drop would show up here
    driver.join();
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(dropped);
    auto drops = run_js(*t->main, "return {drops: window.__drops, at: location.pathname};");
    ASSERT_TRUE(drops);
    Json expected_paths = files;
    int drop_count = 0;
    for (const auto& e : (*drops)["drops"]) {
        if (e[0] == "drag-drop") {
            ++drop_count;
            EXPECT_EQ(e[1], expected_paths);
        }
    }
    EXPECT_EQ(drop_count, 1) << drops->dump();
    EXPECT_EQ((*drops)["drops"][0][0], "drag-enter") << drops->dump();
    EXPECT_EQ((*drops)["at"], "/index.html");  // the page did not navigate
    for (const auto& f : files) std::remove(f.c_str());
    rmdir(dir.c_str());
}

TEST(Navigation, PagesStayOnTheApplicationOrigin) {
    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"a file", "location.href = 'file:///tmp/';"},
        {"another server", "location.href = 'https://example.com/';"},
        {"a new window", "window.open('https://example.com/');"},
    };
    for (const Case& c : cases) {
        auto r = run_js(*t->main, std::string(c.script) + " await new Promise((r) => setTimeout(r, 500)); return location.pathname;");
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, "/index.html") << c.name;
    }
}

}  // namespace
}  // namespace pixmill::shell::test
