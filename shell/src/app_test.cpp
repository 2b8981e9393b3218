/*
 * Exercises the shell through a live GTK window and its page. The Bridge suite starts one test app
 * for all its tests, with the command table from bridge_commands, and runs script in the page
 * through run_js. It checks command answers, raw messages, the command gate, event delivery and
 * the page's security policy. The AppBuilder tests each start their own app to check plugin order,
 * setup failure, closing by button, shortcut or listener, and the toolkit's language. The shortcut
 * tests press real keys with xdotool from a second thread while the main thread pumps the loop.
 */
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <stdexcept>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/tests/gui_harness.h"
#include "shell_test_page.h"

namespace pixmill::shell::test {
namespace {

using namespace std::chrono_literals;

// Takes App** because the table is built before the app exists. The "later" and "emit_many"
// handlers read *app_out only when a command arrives, and SetUpTestSuite has stored s_app by then.
// A handler returns true when it takes the command; "not_mine" returns false to show how a
// declined command reaches the page.
std::map<std::string, std::function<bool(Invocation&)>> bridge_commands(App** app_out) {
    return {
        {"echo",
         [](Invocation& c) {
             // Answers with the arguments as received. The "no arguments" row expects an empty
             // object back when the page passes none.
             c.resolver.resolve(c.args);
             return true;
         }},
        {"later",
         [app_out](Invocation& c) {
             (void)(*app_out)->runtime().spawn([c = std::move(c)]() mutable {
                 std::this_thread::sleep_for(50ms);
                 Json answer{{"value", c.args.value("value", Json())}, {"main", on_main_thread()}};
                 c.resolver.resolve(answer);
             });
             return true;
         }},
        {"fail",
         [](Invocation& c) {
             // Non-ASCII text checks that the rejection reaches the page unchanged, as a plain
             // string.
             c.resolver.reject("変換できませんでした: 理由");
             return true;
         }},
        {"need_key",
         [](Invocation& c) {
             // A missing key gives an error rather than a value, and the matching row expects that
             // error's text forwarded word for word.
             auto v = c.arg("settings");
             if (!v)
                 c.resolver.reject(v.error());
             else
                 c.resolver.resolve(**v);
             return true;
         }},
        {"drop_resolver",
         [](Invocation& c) {
             // The resolver is moved out and destroyed without an answer. The page is expected to
             // receive "the command ended without an answer" rather than waiting forever.
             Resolver gone = std::move(c.resolver);
             return true;
         }},
        {"bad_utf8",
         [](Invocation& c) {
             // The byte 0xff alone is not valid UTF-8, so this answer cannot be written as JSON
             // text. The page is expected to get a rejection whose text mentions UTF-8.
             c.resolver.resolve(Json(std::string("a\xff")));
             return true;
         }},
        {"twice",
         [](Invocation& c) {
             // Only the first answer counts: the page expects 1, with the second resolve and the
             // reject ignored.
             c.resolver.resolve(1);
             c.resolver.resolve(2);
             c.resolver.reject("three");
             return true;
         }},
        {"not_mine", [](Invocation&) { return false; }},
        {"throws", [](Invocation&) -> bool { throw std::runtime_error("handler broke"); }},
        {"thread_check",
         [](Invocation& c) {
             // Resolves with whether the handler itself runs on the main thread; the matching row
             // expects true.
             c.resolver.resolve(on_main_thread());
             return true;
         }},
        {"emit_many",
         [app_out](Invocation& c) {
             // Both arguments default to 1 when absent. Each spawned task emits count "tick"
             // events numbered from 0 and tagged with its thread index. The command resolves with
             // null at once, before the workers finish, so the page must wait for the events
             // itself.
             int threads = c.args.value("threads", 1), count = c.args.value("count", 1);
             for (int t = 0; t < threads; ++t) {
                 (void)(*app_out)->runtime().spawn([app = *app_out, t, count] {
                     for (int i = 0; i < count; ++i) (void)app->emit("tick", Json{{"thread", t}, {"seq", i}});
                 });
             }
             c.resolver.resolve(nullptr);
             return true;
         }},
    };
}

// A single app serves every Bridge test, so page globals and listeners set by one test stay in the
// page for the tests after it.
class Bridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TestAppOptions options;
        // The table captures &s_app while it is still null; s_app is filled in just below, before
        // any test can invoke a command.
        options.commands = bridge_commands(&s_app);
        // release() hands ownership to the static pointer so the app lives across all tests;
        // TearDownTestSuite deletes it.
        s_test = start_test_app(options).release();
        // A failed ASSERT here only leaves this function. SetUp checks the pointer again so each
        // test fails instead of dereferencing null.
        ASSERT_NE(s_test, nullptr) << "the test page did not load";
        s_app = s_test->app.get();
    }
    static void TearDownTestSuite() {
        delete s_test;
        s_test = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_test, nullptr); }
    // Runs a script body in the main window's page and gives its JSON result, or an error text
    // when the script could not run.
    Result<Json, std::string> js(const std::string& body) { return run_js(*s_test->main, body); }

    static inline TestApp* s_test = nullptr;
    static inline App* s_app = nullptr;
};

// Each row calls one command from the page and expects a resolved value or a
// rejection text (the page sees failures as plain strings).
TEST_F(Bridge, CommandRoundTrips) {
    struct Case {
        const char* name;
        std::string call;  // script expression giving the invoke promise
        bool resolves;
        Json expected;
    };
    const Case cases[] = {
        {"answered at once", "__BRIDGE__.core.invoke('echo', {a: 1, b: ['x', null], c: 'テスト'})", true,
         Json{{"a", 1}, {"b", {"x", nullptr}}, {"c", "テスト"}}},
        {"no arguments", "__BRIDGE__.core.invoke('echo')", true, Json::object()},
        {"answered later from a worker", "__BRIDGE__.core.invoke('later', {value: 5})", true,
         Json{{"value", 5}, {"main", false}}},
        {"handler runs on the main thread", "__BRIDGE__.core.invoke('thread_check')", true, true},
        {"failure text", "__BRIDGE__.core.invoke('fail')", false, "変換できませんでした: 理由"},
        {"missing argument", "__BRIDGE__.core.invoke('need_key', {})", false,
         "invalid args `settings` for command `need_key`: command need_key missing required key settings"},
        {"resolver dropped", "__BRIDGE__.core.invoke('drop_resolver')", false,
         "the command ended without an answer"},
        {"answer not writable", "__BRIDGE__.core.invoke('bad_utf8')", false, nullptr},
        {"first answer wins", "__BRIDGE__.core.invoke('twice')", true, 1},
        {"handler declines", "__BRIDGE__.core.invoke('not_mine')", false, "Command not_mine not found"},
        {"handler throws", "__BRIDGE__.core.invoke('throws')", false,
         "the command `throws` failed: handler broke"},
        {"arguments not an object", "__BRIDGE__.core.invoke('echo', [1, 2])", false,
         "invalid args for command `echo`: expected an object"},
    };
    // The try/catch turns both outcomes into JSON, {ok: value} or {err, type}. typeof e confirms
    // that failures reach the page as strings, not Error objects.
    for (const Case& c : cases) {
        auto r =
            js("try { return {ok: await " + c.call + "}; } catch (e) { return {err: e, type: typeof e}; }");
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        if (c.resolves) {
            ASSERT_TRUE(r->contains("ok")) << c.name << ": " << r->dump();
            EXPECT_EQ((*r)["ok"], c.expected) << c.name;
        } else {
            ASSERT_TRUE(r->contains("err")) << c.name << ": " << r->dump();
            EXPECT_EQ((*r)["type"], "string") << c.name;
            // A null expected value marks the bad_utf8 row, whose exact text is not fixed, so only
            // the mention of UTF-8 is checked.
            if (!c.expected.is_null())
                EXPECT_EQ((*r)["err"], c.expected) << c.name;
            else
                EXPECT_NE((*r)["err"].get<std::string>().find("UTF-8"), std::string::npos) << r->dump();
        }
    }
}

// Messages that a page could post directly; the shell reads them as JSON text.
TEST_F(Bridge, RawMessagesAreReadAsJsonText) {
    struct Case {
        const char* name;
        const char* message;
        Json expected;  // the echoed arguments, or null for a rejection
    };
    // Repeated keys keep the last value, at any depth. A numeric -0 must stay a floating-point
    // number, while the string "-0" stays a string.
    const Case cases[] = {
        {"repeated key keeps the last value", R"({"cmd":"echo","args":{"a":1,"b":2,"a":3}})",
         Json{{"a", 3}, {"b", 2}}},
        {"repeated key in a nested object", R"({"cmd":"echo","args":{"o":{"k":"x","k":"y"}}})",
         Json{{"o", {{"k", "y"}}}}},
        {"-0 is a floating-point number", R"({"cmd":"echo","args":{"z":-0,"s":"-0"}})",
         Json{{"z", -0.0}, {"s", "-0"}}},
        {"not JSON", R"(nonsense)", nullptr},
        {"no command", R"({"args":{}})", nullptr},
    };
    for (const Case& c : cases) {
        // Posting to the message handler directly skips the invoke wrapper. The message is dumped
        // as a JSON string so it lands in the script as a string literal, and the echoed arguments
        // come back as JSON text.
        auto r = js(std::string("try { const t = await window.webkit.messageHandlers.pixmill.postMessage(") +
                    Json(c.message).dump() + "); return {ok: t}; } catch (e) { return {err: e.message}; }");
        ASSERT_TRUE(r) << c.name;
        // Rejected rows check only that an error was raised, not its message.
        if (c.expected.is_null()) {
            EXPECT_TRUE(r->contains("err")) << c.name << ": " << r->dump();
            continue;
        }
        ASSERT_TRUE(r->contains("ok")) << c.name << ": " << r->dump();
        Json echoed = Json::parse((*r)["ok"].get<std::string>());
        EXPECT_EQ(echoed, c.expected) << c.name;
        // -0.0 compares equal to 0, so the equality check above would pass without it. The type
        // and the sign bit are checked separately.
        if (echoed.contains("z")) {
            EXPECT_TRUE(echoed["z"].is_number_float());
            EXPECT_TRUE(std::signbit(echoed["z"].get<double>()));
        }
    }
}

// Only registered names pass the gate. A near miss, a different case and the plugin command names
// shown are all refused with "Command … not found". The handler's call count must stay the same
// for a refused name and rise by one for an allowed one.
TEST_F(Bridge, GateRefusesBeforeTheHandler) {
    struct Case {
        const char* command;
        const char* error;  // nullptr: allowed
    };
    const Case cases[] = {
        {"echo", nullptr},
        {"ech", "Command ech not found"},
        {"Echo", "Command Echo not found"},
        {"plugin:dialog|message", "Command plugin:dialog|message not found"},
        {"plugin:opener|reveal_item_in_dir", "Command plugin:opener|reveal_item_in_dir not found"},
        {"plugin:updater|check", "Command plugin:updater|check not found"},
        {"plugin:window|title", "Command plugin:window|title not found"},
    };
    for (const Case& c : cases) {
        // calls_of counts the calls the test app's handler has seen for a name. Comparing it
        // before and after shows whether the call got past the gate.
        int before = s_test->calls_of(c.command);
        auto r = js(std::string("try { await __BRIDGE__.core.invoke(") + Json(c.command).dump() +
                    ", {}); return null; } catch (e) { return e; }");
        ASSERT_TRUE(r) << c.command;
        if (c.error) {
            EXPECT_EQ(*r, c.error) << c.command;
            EXPECT_EQ(s_test->calls_of(c.command), before) << c.command << " reached the handler";
        } else {
            EXPECT_TRUE(r->is_null()) << c.command << ": " << r->dump();
            EXPECT_EQ(s_test->calls_of(c.command), before + 1) << c.command;
        }
    }
}

// Four workers emit 250 events each. The page files each event's seq under its thread and polls
// every 10 ms until all 1000 arrive or 10 seconds pass. Only the order within each thread is
// asserted; events from different threads may interleave. The elapsed time is printed, not
// checked.
TEST_F(Bridge, EventsFromWorkersArriveInOrderPerThread) {
    constexpr int kThreads = 4, kCount = 250;
    auto start = std::chrono::steady_clock::now();
    auto r = js(R"(
        const got = {};
        let total = 0;
        const unlisten = await __BRIDGE__.event.listen("tick", (e) => {
            (got[e.payload.thread] ||= []).push(e.payload.seq);
            total++;
        });
        await __BRIDGE__.core.invoke("emit_many", {threads: )" +
                std::to_string(kThreads) + R"(, count: )" + std::to_string(kCount) + R"(});
        const t0 = Date.now();
        while (total < )" +
                std::to_string(kThreads * kCount) + R"( && Date.now() - t0 < 10000)
            await new Promise((r) => setTimeout(r, 10));
        await unlisten();
        return got;)");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r) << r.error();
    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i) expected[i] = i;
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ((*r)[std::to_string(t)].get<std::vector<int>>(), expected) << "thread " << t;
    std::printf("[ measure ] %d events delivered in %.3f s\n", kThreads * kCount, seconds);
}

TEST_F(Bridge, ListenersReceiveRecordsWithPayloadUntilUnlistened) {
    auto r = js(R"(
        window.__seen = [];
        window.__unlisten = await __BRIDGE__.event.listen("note", (e) => window.__seen.push([e.event, e.payload]));
        await __BRIDGE__.event.listen("other", (e) => window.__seen.push(["wrong", e.payload]));
        // Events arrive in the order they were sent: one sent last shows that those before it
        // have come, or never will.
        window.__fences = [];
        await __BRIDGE__.event.listen("fence", (e) => window.__fences.push(e.payload));
        window.__fenced = async (n) => {
            for (const t0 = Date.now(); !window.__fences.includes(n) && Date.now() - t0 < 10000;)
                await new Promise((r) => setTimeout(r, 10));
            return window.__fences.includes(n);
        };
        return typeof window.__unlisten;)");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "function");
    // emit sends to every window, so the page's "note" listener receives n = 1.
    ASSERT_TRUE(s_app->emit("note", Json{{"n", 1}}));
    ASSERT_TRUE(s_app->emit_to("elsewhere", "note", Json{{"n", 99}}));  // no such window: dropped
    // __fenced polls for up to 10 seconds. If the fence never comes, the script returns 'no fence'
    // and the comparison below fails showing that text.
    ASSERT_TRUE(s_app->emit("fence", 1));
    r = js(
        "if (!await window.__fenced(1)) return 'no fence'; await window.__unlisten(); return window.__seen;");
    ASSERT_TRUE(r) << r.error();
    // Only the first note is recorded: the "other" listener never fired and the event sent to
    // "elsewhere" never arrived.
    EXPECT_EQ(*r, Json::parse(R"([["note", {"n": 1}]])"));
    // Note 2 goes out after unlisten and is followed by fence 2. Once the fence arrives, note 2
    // has already come or never will, so the count can be read.
    ASSERT_TRUE(s_app->emit("note", Json{{"n", 2}}));
    ASSERT_TRUE(s_app->emit("fence", 2));
    r = js("if (!await window.__fenced(2)) return 'no fence'; return window.__seen.length;");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1);  // nothing after unlisten
    // An unwritable payload is refused at once.
    EXPECT_FALSE(s_app->emit("note", Json{{"bad", std::string("\xc3")}}));
}

// Reads flags set by the test page's scripts, a styled element's computed size, and the results of
// three fetches. These show what the page's policy lets run or load.
TEST_F(Bridge, PolicyAdmitsModulesAndInlineStylesOnly) {
    auto r = js(R"(
        const styled = getComputedStyle(document.getElementById("styled"));
        const missing = await fetch("js/missing.js");
        const page = await fetch("index.html");
        let foreign = "loaded";
        try { await fetch("https://example.com/"); } catch (e) { foreign = "refused"; }
        return {
            module: window.moduleRan === true,
            builtInline: window.inlineRan === true,
            injected: window.injectedRan === true,
            eval: window.evalRan === true,
            attribute: window.attributeRan === true,
            width: styled.width,
            height: styled.height,
            missing: missing.status,
            missingText: await missing.text(),
            pageType: page.headers.get("content-type"),
            policy: page.headers.get("content-security-policy"),
            foreign,
        };)");
    ASSERT_TRUE(r) << r.error();
    struct Case {
        const char* key;
        Json expected;
    };
    const Case cases[] = {
        {"module", true},                                 // module files run
        {"builtInline", true},                            // its hash was collected when the page was built
        {"injected", false},                              // a script added later holds no admitted hash
        {"eval", false},           {"attribute", false},  // event attributes never run
        {"width", "123px"},                               // inline style attribute
        {"height", "7px"},                                // style sheet
        {"missing", 404},          {"missingText", "not found"},
        {"pageType", "text/html"}, {"foreign", "refused"},
    };
    for (const Case& c : cases) EXPECT_EQ((*r)[c.key], c.expected) << c.key;
    std::string policy = (*r)["policy"].get<std::string>();
    // Checks that the first script-src directive lists 'self' followed by a sha256 hash.
    EXPECT_EQ(policy.find("script-src 'self' 'sha256-"), policy.find("script-src")) << policy;
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << policy;
}

// Registers three plugins and a setup hook that always fails. The plugin names must keep
// registration order, and the dialog and opener plugins must provide their objects.
TEST(AppBuilder, KeepsPluginOrderAndEndsOnSetupFailure) {
    int setup_calls = 0;
    bool setup_on_main = false;
    auto built = Builder()
                     .plugin(dialog_plugin())
                     .plugin(opener_plugin())
                     .plugin(updater_plugin())
                     .setup([&](App&) -> Result<void, std::string> {
                         ++setup_calls;
                         setup_on_main = on_main_thread();
                         return unexpected(std::string("data folder cannot be created"));
                     })
                     .build(AppContext{});
    ASSERT_TRUE(built) << built.error();
    App& app = **built;
    EXPECT_EQ(app.plugin_names(), (std::vector<std::string>{"dialog", "opener", "updater"}));
    EXPECT_NE(app.dialogs(), nullptr);
    EXPECT_NE(app.opener(), nullptr);
    // The failing setup makes run_loop return 1. Afterwards the hook is seen to have run exactly
    // once, on the main thread.
    EXPECT_EQ(app.run_loop(), 1);
    EXPECT_EQ(setup_calls, 1);
    EXPECT_TRUE(setup_on_main);
}

TEST(AppBuilder, ClosingTheLastWindowEndsTheLoop) {
    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    // gtk_window_close asks to close the window the way the close button does, so listeners see a
    // close request before the window goes.
    post_to_main([&] { gtk_window_close(t->main->gtk_window()); });
    EXPECT_EQ(t->app->run_loop(), 0);
    // The test app records window events under this mutex. A close request must come before the
    // destroy, and a closed window can no longer be shown.
    std::lock_guard lock(t->mutex);
    auto close = std::find(t->events.begin(), t->events.end(), WindowEventKind::CloseRequested);
    auto destroyed = std::find(t->events.begin(), t->events.end(), WindowEventKind::Destroyed);
    EXPECT_NE(close, t->events.end());
    EXPECT_NE(destroyed, t->events.end());
    EXPECT_LT(close, destroyed);
    EXPECT_TRUE(t->main->closed());
    EXPECT_FALSE(t->main->show());
}

// Ctrl+W closes its window and Ctrl+Q every window, each as the close button
// does: the close request comes first, and the loop ends with the last window.
TEST(AppBuilder, ShortcutsCloseLikeTheCloseButton) {
    struct Case {
        const char* key;
        bool other_closed;
    };
    // Ctrl+W must close only the focused main window; Ctrl+Q must close the second window too.
    const Case cases[] = {{"ctrl+w", false}, {"ctrl+q", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        auto t = start_test_app();
        ASSERT_NE(t, nullptr);
        // A second window shows whether the shortcut reaches beyond the focused window.
        auto other = build_other_window(*t, "other window");
        ASSERT_TRUE(other) << other.error();
        // Half a second of pumping lets both windows appear before xdotool looks for them.
        pump_for(0.5);
        int status = -1;
        // xdotool runs on another thread because this thread must keep pumping the GTK loop for
        // the windows to react. It focuses the visible window titled exactly "shell test" and then
        // sends the key, with 15 as each child's limit. status stays -1 if the window was never
        // found.
        std::thread driver([&] {
            if (run_child({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^shell test$",
                           "windowfocus", "--sync"},
                          15) == 0)
                status = run_child({"xdotool", "key", "--clearmodifiers", c.key}, 15);
        });
        // Pumps until the main window closes or the limit of 20 is reached. The extra half second
        // then lets the second window's close and the later events take place.
        bool main_closed = pump_until([&] { return t->main->closed(); }, 20);
        pump_for(0.5);
        driver.join();
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(main_closed);
        EXPECT_EQ((*other)->closed(), c.other_closed);
        std::lock_guard lock(t->mutex);
        auto close = std::find(t->events.begin(), t->events.end(), WindowEventKind::CloseRequested);
        auto destroyed = std::find(t->events.begin(), t->events.end(), WindowEventKind::Destroyed);
        EXPECT_NE(close, t->events.end());
        EXPECT_LT(close, destroyed);
        // The loop's end is checked only for Ctrl+Q, where no window is left open.
        if (c.other_closed) {
            EXPECT_EQ(t->app->run_loop(), 0);
        }
    }
}

// A listener that keeps the window open holds back the close button and
// Ctrl+Q alike; Window::close() then closes it as the close button does.
TEST(AppBuilder, AListenerCanKeepTheWindowOpen) {
    // asked counts close requests; keep decides whether the listener holds the window open.
    std::atomic<int> asked{0};
    std::atomic<bool> keep{true};
    TestAppOptions options;
    options.listener = [&](Window&, const WindowEvent& e) {
        if (e.kind != WindowEventKind::CloseRequested) return;
        ++asked;
        if (keep) e.prevent_close();
    };
    auto t = start_test_app(options);
    ASSERT_NE(t, nullptr);
    post_to_main([&] { gtk_window_close(t->main->gtk_window()); });
    ASSERT_TRUE(pump_until([&] { return asked == 1; }, 10));
    // handle_pending runs before the check so anything the close request left pending has had its
    // turn.
    t->app->handle_pending();
    EXPECT_FALSE(t->main->closed()) << "the close button";

    int status = -1;
    std::thread driver([&] {
        if (run_child({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^shell test$",
                       "windowfocus", "--sync"},
                      15) == 0)
            status = run_child({"xdotool", "key", "--clearmodifiers", "ctrl+q"}, 15);
    });
    // Ctrl+Q must raise a second close request that the same listener holds back.
    bool heard = pump_until([&] { return asked == 2; }, 20);
    driver.join();
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(heard);
    t->app->handle_pending();
    EXPECT_FALSE(t->main->closed()) << "Ctrl+Q";

    // With keep cleared, close() raises a third request that the listener lets through. The last
    // window then closes, the loop ends with 0, and a second close() on the closed window returns
    // false.
    keep = false;
    ASSERT_TRUE(t->main->close());
    EXPECT_EQ(t->app->run_loop(), 0);
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(t->main->closed());
    EXPECT_FALSE(t->main->close());
}

// GTK's own texts follow the application's language whatever the system's,
// and stay as they were when GTK has no translation into it.
TEST(AppBuilder, ToolkitTextsInTheApplicationsLanguage) {
    // LANGUAGE=en and LC_ALL=C fix the system's language, so any translation seen must come from
    // the application's toolkit_language.
    setenv("LANGUAGE", "en", 1);
    setenv("LC_ALL", "C", 1);
    struct Case {
        const char* language;
        const char* cancel;
        const char* env_language;
    };
    // GTK has no "xx" translation, so "_Cancel" stays as it is and LANGUAGE stays "en". With "ja",
    // GTK's own catalog gives the Japanese text and LANGUAGE becomes "ja".
    const Case cases[] = {
        {"xx", "_Cancel", "en"},
        {"ja", "キャンセル(_C)", "ja"},
    };
    for (const Case& c : cases) {
        AppContext context;
        context.toolkit_language = c.language;
        auto built = Builder().plugin(dialog_plugin()).build(std::move(context));
        ASSERT_TRUE(built) << built.error();
        EXPECT_STREQ(g_dgettext("gtk30", "_Cancel"), c.cancel) << c.language;
        EXPECT_STREQ(g_getenv("LANGUAGE"), c.env_language) << c.language;
    }
}

// From a worker, run_on_main blocks until the main thread runs the function and then returns its
// result, 42 when it ran on the main thread. Called on the main thread, it runs the function
// directly.
TEST(MainThread, RunOnMainWaitsForTheResult) {
    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    std::atomic<int> answer{0};
    std::thread worker([&] { answer = run_on_main([] { return on_main_thread() ? 42 : -1; }); });
    // The worker's call finishes only while the main loop is being pumped. So this waits for the
    // answer, with a limit of 30, before joining the worker.
    EXPECT_TRUE(pump_until([&] { return answer.load() != 0; }, 30));
    worker.join();
    EXPECT_EQ(answer.load(), 42);
    EXPECT_EQ(run_on_main([] { return 5; }), 5);  // on the main thread: at once
}

}  // namespace
}  // namespace pixmill::shell::test
