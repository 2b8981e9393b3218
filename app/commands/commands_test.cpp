/*
 * Exercises dispatch_call against a FakeHost that runs each spawned task on its own thread,
 * answers file panels from a scripted queue, records revealed paths, and can inject faults. Each
 * test gets a fresh AppState inside a temporary directory. call() dispatches one command and waits
 * up to 20 seconds for its single answer, flagging a second answer. Tests that need jobs to run
 * start a runner thread over run_job_queue with a per-file outcome of their choosing, and collect
 * the emitted events under a lock. TearDown closes the queue so that runner can end before the
 * directory is removed.
 */
#include "app/commands/commands.h"

#include "app/jobs/job_run.h"
#include "app/lib/files.h"
#include "app/manifest/manifest.h"
#include "core/src/settings/settings_text.h"
#include "core/src/settings/settings_value.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pixmill {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Answer = Result<std::string, std::string>;

// Runs tasks on threads of their own and answers panels from a script.
class FakeHost final : public CommandHost {
public:
    // Set by SetUp; resetting it makes managed_app_state fail.
    std::shared_ptr<AppState> state;
    // Replaced in one test to make can_update report false.
    json plugins = manifest::plugin_config();
    // Guards choices, dialogs, revealed and tasks, which task threads touch while the test thread
    // also uses the host.
    std::mutex lock;
    // Each panel takes the front entry; an empty queue answers as a cancelled panel.
    std::deque<shell::FileChoice> choices;   // answers of the next panels
    std::vector<shell::FileDialog> dialogs;  // the panels shown
    std::vector<std::string> revealed;
    // Joined in the destructor, so no task thread outlives the host it uses.
    std::vector<std::thread> tasks;
    // Injected faults: a task that cannot be started, a panel or a reveal that throws.
    std::optional<std::string> spawn_failure;
    // Called before the lock is taken, so a throw records no panel. The fault runs on the task
    // thread, where run_body turns it into the call's failure.
    std::function<void()> dialog_fault;
    std::function<void()> reveal_fault;

    // Joining here is required: destroying a std::thread that is still joinable terminates the
    // program.
    ~FakeHost() override {
        for (auto& t : tasks) t.join();
    }
    std::shared_ptr<AppState> app_state() override { return state; }
    const json& plugin_config() override { return plugins; }
    // The failure check is made under the lock. A refused task is dropped without running, as the
    // CommandHost contract says.
    Result<void, std::string> spawn(std::function<void()> task) override {
        std::lock_guard g(lock);
        if (spawn_failure) return unexpected(*spawn_failure);
        tasks.emplace_back(std::move(task));
        return {};
    }
    shell::FileChoice show_file_dialog(shell::FileDialog d) override {
        if (dialog_fault) dialog_fault();
        std::lock_guard g(lock);
        dialogs.push_back(d);
        if (choices.empty()) return std::nullopt;
        auto c = choices.front();
        choices.pop_front();
        return c;
    }
    // done runs synchronously on the caller's thread, so reveal_path has answered by the time
    // dispatch_call returns.
    void reveal(const std::string& path, std::function<void(Result<void, std::string>)> done) override {
        if (reveal_fault) reveal_fault();
        {
            std::lock_guard g(lock);
            revealed.push_back(path);
        }
        if (reveal_failure)
            done(unexpected(*reveal_failure));
        else
            done({});
    }
    // Declared after reveal, but set per case before the call.
    std::optional<std::string> reveal_failure;
    void save_window_layout(const std::string&) override {}
};

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created directory.
        char tmpl[] = "/tmp/pixmill-cmd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        auto state = std::make_shared<AppState>();
        state->data_dir = dir / "data";
        state->settings_path = state->data_dir / "settings.json";
        // A fresh queue and job list per test, so job ids start at 1 in every test.
        state->job_sender = std::make_shared<JobQueue>();
        state->jobs = std::make_shared<JobList>();
        state->settings = default_app_settings();
        host.state = state;
    }
    void TearDown() override {
        // Only start_runner starts the runner. Closing the queue lets run_job_queue return, so the
        // join cannot hang.
        if (runner.joinable()) {
            host.state->job_sender->close();
            runner.join();
        }
        fs::remove_all(dir);
    }

    // Calls the command and waits for its one answer.
    Answer call(const std::string& command, json args = json::object()) {
        // Held in a shared_ptr because the reply may be copied into a task thread that outlives
        // this frame.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        auto count = std::make_shared<std::atomic<int>>(0);
        // count catches a second answer before set_value would throw on it.
        CommandCall c{command, std::move(args), "main", [promise, count](Answer a) {
                          EXPECT_EQ(++*count, 1) << "answered twice";
                          promise->set_value(std::move(a));
                      }};
        // If dispatch refused the name, the future would never become ready, and the wait below
        // would time out.
        EXPECT_TRUE(dispatch_call(host, c)) << command;
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << command;
        return future.get();
    }

    // The runner over the real job body; |convert| decides each file.
    void start_runner(ConvertFileFn convert) {
        // Each payload is recorded and the waiters in finished_events are woken.
        job_host.emit = [this](const std::string&, const json& payload) {
            std::lock_guard g(events_lock);
            events.push_back(payload);
            events_changed.notify_all();
        };
        // Every ask is answered with false.
        job_host.ask = [](const fs::path&, const std::atomic<bool>&) { return false; };
        // The no-op deleter lets job_events point at the fixture's job_host without owning it. The
        // fixture outlives the runner because TearDown joins it.
        host.state->job_events = std::shared_ptr<const JobHost>(&job_host, [](const JobHost*) {});
        runner = std::thread([this, convert] {
            run_job_queue(*host.state->job_sender, *host.state->jobs, job_host,
                          [&](JobRequest r) { return run_job(job_host, std::move(r), convert); });
        });
    }
    // Waits up to 20 seconds for at least n "finished" events, then returns whatever is there, so
    // a shortfall shows up in the caller's size check instead of as a hang.
    std::vector<json> finished_events(std::size_t n) {
        std::unique_lock g(events_lock);
        auto finished = [&] {
            std::vector<json> out;
            for (auto& e : events)
                if (e["kind"] == "finished") out.push_back(e);
            return out;
        };
        events_changed.wait_for(g, std::chrono::seconds(20), [&] { return finished().size() >= n; });
        return finished();
    }
    fs::path touch(const std::string& rel, const std::string& text = "x") {
        fs::path p = dir / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The destination is pasted in as raw text, so it must be valid JSON. parallel is fixed at 1.
    static json options(const std::string& destination = R"({"mode":"sameFolder"})") {
        return json::parse(R"({"settings":{"destination":)" + destination + R"(},"parallel":1})");
    }

    fs::path dir;
    FakeHost host;
    JobHost job_host;
    std::thread runner;
    std::mutex events_lock;
    std::condition_variable events_changed;
    std::vector<json> events;
};

// Matching is exact and case-sensitive. Empty names and shell keys with the "plugin:" prefix are
// not this dispatcher's, and their reply must never run.
TEST_F(Commands, NamesMatchExactly) {
    for (const char* name : {"Convert", "get_Bootstrap", "save-settings", "", "plugin:event|listen"}) {
        CommandCall c{name, json::object(), "main", [](Answer) { ADD_FAILURE() << "answered"; }};
        EXPECT_FALSE(dispatch_call(host, c)) << name;
    }
}

// Argument errors share the prefix "invalid args `key` for command `name`: ". reveal_path's NUL
// and os failures are plain texts. Convert checks paths before options, so {"paths":[1]} reports
// paths.
TEST_F(Commands, ArgumentErrors) {
    struct Case {
        const char* command;
        const char* args;
        std::string error;
    } cases[] = {
        {"save_settings", "{}",
         "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
        {"save_settings", R"({"settings":null})",
         "invalid args `settings` for command `save_settings`: invalid type: null, expected struct AppSettings"},
        {"convert", R"({"options":{}})",
         "invalid args `paths` for command `convert`: command convert missing required key paths"},
        {"convert", R"({"paths":"a.jpg","options":{}})",
         "invalid args `paths` for command `convert`: invalid type: string \"a.jpg\", expected a sequence"},
        {"convert", R"({"paths":[1]})",
         "invalid args `paths` for command `convert`: invalid type: integer `1`, expected a string"},
        {"convert", R"({"paths":[]})",
         "invalid args `options` for command `convert`: command convert missing required key options"},
        {"convert", R"({"paths":[],"options":[{},true,false,0,1]})",
         "invalid args `options` for command `convert`: invalid length 5, expected fewer elements in array"},
        {"convert", R"({"paths":[],"options":{"parallel":-1}})",
         "invalid args `options` for command `convert`: invalid value: integer `-1`, expected u64"},
        {"pick_folder", "{}",
         "invalid args `title` for command `pick_folder`: command pick_folder missing required key title"},
        {"pick_folder", R"({"title":3})",
         "invalid args `title` for command `pick_folder`: invalid type: integer `3`, expected a string"},
        {"pick_folder", R"({"title":"t","folder":true})",
         "invalid args `folder` for command `pick_folder`: invalid type: boolean `true`, expected a string"},
        {"reveal_path", "{}",
         "invalid args `path` for command `reveal_path`: command reveal_path missing required key path"},
        {"reveal_path", R"({"path":"a\u0000b"})", "file name contained an unexpected NUL byte"},
        {"reveal_path", R"({"path":"/no/such/file"})", "No such file or directory (os error 2)"},
        {"export_presets", R"({"presets":{}})",
         "invalid args `presets` for command `export_presets`: invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        Answer a = call(c.command, json::parse(c.args));
        ASSERT_FALSE(a) << c.command << " " << c.args;
        EXPECT_EQ(a.error(), c.error) << c.command << " " << c.args;
    }
    // Nothing was queued and no panel opened by any of them.
    EXPECT_TRUE(host.state->jobs->entries.empty());
    EXPECT_TRUE(host.dialogs.empty());
    // The id counter still at 1 shows that no failing convert took an id.
    EXPECT_EQ(host.state->next_job_id.load(), 1u);
}

// Saves custom settings, then checks that the bootstrap text is ordered by key, that the defaults
// ignore the saved format, and that update support follows the plugin config.
TEST_F(Commands, BootstrapKeysSortedAndDefaultsUntouched) {
    AppSettings mine = default_app_settings();
    mine.current.output.format = OutputFormat::Avif;
    // parallel 0 is stored and reported back as 0.
    mine.parallel = 0;
    ASSERT_TRUE(call("save_settings", json{{"settings", app_settings_to_value(mine)}}));
    Answer a = call("get_bootstrap");
    ASSERT_TRUE(a);
    const std::string& t = *a;
    EXPECT_EQ(t.rfind(R"({"canUpdate":true,"defaults":{"maxParallel":16,"settings":{"canvas":)", 0), 0u) << t;
    EXPECT_NE(
        t.find(R"(,"template":"{name}_converted.{ext}"},"isMac":true,"settings":{"allowOverwriteSource":)"),
        std::string::npos);
    // The last 19 characters, `,"version":"0.1.0"}`, show that version is the last key.
    EXPECT_EQ(t.substr(t.size() - 19), R"(,"version":"0.1.0"})");
    json v = json::parse(t);
    EXPECT_EQ(v["settings"]["current"]["output"]["format"], "avif");
    EXPECT_EQ(v["settings"]["parallel"], 0);
    EXPECT_EQ(v["defaults"]["settings"], convert_settings_to_value(default_convert_settings()));

    // With a blank config given to plugin_config, bootstrap reports canUpdate false and
    // check_update fails with its refusal text.
    host.plugins = manifest::plugin_config("   ");
    EXPECT_EQ(json::parse(*call("get_bootstrap"))["canUpdate"], false);
    Answer check = call("check_update");
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), "このアプリでは、更新の確認を使えません。");
}

// The page learns whether the stored settings were in use, and where an
// unusable file went.
TEST_F(Commands, BootstrapTellsWhyTheSettingsAreDefaults) {
    const std::string file = host.state->settings_path.string();
    struct Case {
        const char* name;
        std::optional<std::string> read_error;
        std::optional<fs::path> kept_as;
        json expected;
    } cases[] = {
        {"loaded, or no file yet", std::nullopt, std::nullopt, nullptr},
        {"kept aside",
         std::nullopt,
         fs::path(file + ".invalid-2"),
         {{"error", nullptr}, {"keptAs", file + ".invalid-2"}, {"path", file}}},
        {"unreadable",
         "Permission denied (os error 13)",
         std::nullopt,
         {{"error", "Permission denied (os error 13)"}, {"keptAs", nullptr}, {"path", file}}},
    };
    // One state per case: no problem gives null, a kept-aside file gives keptAs, and an unreadable
    // file gives the os error with keptAs null.
    for (const Case& c : cases) {
        host.state->settings_read_error = c.read_error;
        host.state->settings_kept_as = c.kept_as;
        Answer a = call("get_bootstrap");
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(json::parse(*a)["settingsProblem"], c.expected) << c.name;
        // The version key stays last even when settingsProblem holds an object.
        EXPECT_EQ(a->substr(a->size() - 19), R"(,"version":"0.1.0"})") << c.name;
    }
}

// A parallel of 100 is stored as given, above the default maxParallel of 16, and the
// defaultPresetId is kept as written.
TEST_F(Commands, SaveSettingsWritesTheFile) {
    AppSettings s = default_app_settings();
    s.parallel = 100;
    s.defaultPresetId = "nowhere";
    json value = app_settings_to_value(s);
    // Without "presets" in the value, the stored file holds the built-in presets.
    value.erase("presets");
    ASSERT_TRUE(call("save_settings", json{{"settings", value}}));
    AppSettings stored = *read_app_settings(read(host.state->settings_path));
    EXPECT_EQ(stored.parallel, 100u);
    EXPECT_EQ(stored.defaultPresetId, "nowhere");
    EXPECT_EQ(stored.presets, builtin_presets());

    // A bad value leaves file and memory as they were.
    const std::string before = read(host.state->settings_path);
    // A jpegQuality of 300 is rejected, and the error starts with the settings argument prefix.
    value["current"]["output"]["jpegQuality"] = 300;
    Answer bad = call("save_settings", json{{"settings", value}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind(
                  "invalid args `settings` for command `save_settings`: invalid value: integer `300`", 0),
              0u)
        << bad.error();
    EXPECT_EQ(read(host.state->settings_path), before);
    EXPECT_EQ(host.state->settings_copy().parallel, 100u);
}

// Without a runner every job stays queued, so "ahead" counts the jobs queued before this one: job
// 1 has 0 ahead, job 2 has 1.
TEST_F(Commands, ConvertIdsAheadAndDestination) {
    // No runner yet: every job stays queued.
    EXPECT_EQ(*call("convert", json{{"paths", json::array()}, {"options", options()}}),
              R"({"ahead":0,"jobId":1})");
    EXPECT_EQ(*call("convert", json{{"paths", json::array()}, {"options", options()}}),
              R"({"ahead":1,"jobId":2})");

    // Blank folders, including the ideographic space U+3000, are refused and take no id. " /out"
    // is trimmed and accepted as job 3 with 2 ahead.
    struct Case {
        const char* destination;
        bool refused;
    } cases[] = {
        {R"({"mode":"folder","folder":"   "})", true},
        {R"({"mode":"folder","folder":"\u3000"})", true},
        {R"({"mode":"folder","folder":""})", true},
        {R"({"mode":"folder","folder":" /out"})", false},
    };
    for (const auto& c : cases) {
        Answer a = call("convert", json{{"paths", json::array()}, {"options", options(c.destination)}});
        if (c.refused) {
            ASSERT_FALSE(a) << c.destination;
            EXPECT_EQ(a.error(), "保存先のフォルダを指定してください。");
        } else {
            EXPECT_EQ(*a, R"({"ahead":2,"jobId":3})");
        }
    }

    // "ask" cancelled: no id taken, nothing queued.
    Answer cancelled = call(
        "convert", json{{"paths", json::array()}, {"options", options(R"({"mode":"ask","folder":"  "})")}});
    EXPECT_EQ(*cancelled, "null");
    ASSERT_EQ(host.dialogs.size(), 1u);
    EXPECT_EQ(host.dialogs[0].title, "保存先のフォルダを選択");
    EXPECT_EQ(host.dialogs[0].kind, shell::FileDialogKind::OpenFolder);
    EXPECT_FALSE(host.dialogs[0].start_folder);

    // "ask" answered: the job's copy says "folder" with the chosen path.
    fs::create_directories(dir / "start");
    // The scripted choice becomes job 4's folder. The start folder is passed because it exists as
    // a directory.
    host.choices.push_back(std::vector<std::string>{(dir / "chosen").string()});
    Answer chosen =
        call("convert",
             json{{"paths", json::array({"a.jpg", "b"})},
                  {"options", options(R"({"mode":"ask","folder":")" + (dir / "start").string() + "\"}")}});
    EXPECT_EQ(*chosen, R"({"ahead":3,"jobId":4})");
    EXPECT_EQ(host.dialogs[1].start_folder, (dir / "start").string());

    std::vector<JobRequest> queued;
    // Closing the queue first makes receive return the four queued requests in order and then
    // none.
    host.state->job_sender->close();
    while (auto r = host.state->job_sender->receive()) queued.push_back(std::move(*r));
    ASSERT_EQ(queued.size(), 4u);
    EXPECT_EQ(queued[2].options.settings.destination.folder, "/out");  // the white space around is dropped
    EXPECT_EQ(queued[3].id, 4u);
    EXPECT_EQ(queued[3].options.settings.destination.mode, DestinationMode::Folder);
    EXPECT_EQ(queued[3].options.settings.destination.folder, (dir / "chosen").string());
    EXPECT_EQ(queued[3].paths, (std::vector<fs::path>{"a.jpg", "b"}));
    // The saved settings keep sameFolder: the chosen folder goes into the job's copy only.
    EXPECT_EQ(host.state->settings_copy().current.destination.mode, DestinationMode::SameFolder);
}

// A page that loads again while jobs run learns which they are.
TEST_F(Commands, BootstrapListsTheUnfinishedJobs) {
    // With no runner, a cancelled job stays listed, marked cancelled, and the stored progress is
    // shown because the list is not empty.
    auto unfinished = [&] { return json::parse(*call("get_bootstrap"))["unfinishedJobs"]; };
    EXPECT_EQ(unfinished(), json::parse(R"({"jobs":[],"progress":null})"));
    ASSERT_TRUE(call("convert", json{{"paths", json::array()}, {"options", options()}}));
    ASSERT_TRUE(call("cancel_jobs"));
    ASSERT_TRUE(call("convert", json{{"paths", json::array()}, {"options", options()}}));
    {
        std::lock_guard lock(host.state->latest_progress->lock);
        host.state->latest_progress->event = json{{"kind", "progress"}, {"jobId", 1}, {"done", 3}};
    }
    EXPECT_EQ(unfinished(),
              json::parse(R"({"jobs":[{"jobId":1,"cancelled":true},{"jobId":2,"cancelled":false}],)"
                          R"("progress":{"kind":"progress","jobId":1,"done":3}})"));
}

// HOME points into the temp directory and is restored afterwards. "~" and "~/…" expand against it
// and surrounding whitespace is trimmed; "~pm-out" does not expand and is refused as relative.
TEST_F(Commands, TypedFoldersStartAtHomeOrAreRefusedWhenRelative) {
    const char* old_home = std::getenv("HOME");
    std::optional<std::string> kept = old_home ? std::optional<std::string>(old_home) : std::nullopt;
    const fs::path home = dir / "home";
    ::setenv("HOME", home.c_str(), 1);
    struct Case {
        std::string typed;
        std::optional<std::string> folder;  // the job's folder; none: refused
    } cases[] = {
        {"~/pm-out", (home / "pm-out").string()},
        {" ~/pm-out/a b ", (home / "pm-out/a b").string()},
        {"~", home.string()},
        {"/abs/out", "/abs/out"},
        {" /abs/out/a b \t", "/abs/out/a b"},
        {"~pm-out", std::nullopt},
        {"relative/out", std::nullopt},
        {"./out", std::nullopt},
        {"pm-out", std::nullopt},
    };
    std::vector<std::string> accepted;
    for (const Case& c : cases) {
        json destination = {{"mode", "folder"}, {"folder", c.typed}};
        Answer a = call("convert",
                        json{{"paths", json::array({"a.jpg"})}, {"options", options(destination.dump())}});
        if (c.folder) {
            EXPECT_TRUE(a) << c.typed;
            accepted.push_back(*c.folder);
        } else {
            ASSERT_FALSE(a) << c.typed;
            EXPECT_EQ(a.error(), "保存先のフォルダは絶対パスで指定してください。") << c.typed;
        }
    }
    // A typed start folder of "ask" means the same.
    fs::create_directories(home / "start");
    // A nullopt choice is a cancelled panel; the typed "~/start" reaches the panel expanded.
    host.choices.push_back(std::nullopt);
    Answer asked = call("convert", json{{"paths", json::array()},
                                        {"options", options(R"({"mode":"ask","folder":"~/start"})")}});
    EXPECT_EQ(*asked, "null");
    ASSERT_EQ(host.dialogs.size(), 1u);
    EXPECT_EQ(host.dialogs[0].start_folder, (home / "start").string());
    if (kept)
        ::setenv("HOME", kept->c_str(), 1);
    else
        ::unsetenv("HOME");

    // The queued folders equal the accepted ones in order, so each was trimmed and expanded before
    // queueing.
    std::vector<std::string> queued;
    host.state->job_sender->close();
    while (auto r = host.state->job_sender->receive())
        queued.push_back(r->options.settings.destination.folder);
    EXPECT_EQ(queued, accepted);
}

// The first file of job 1 blocks until release. The loop polls up to 2000 × 10 ms, 20 seconds, for
// the runner to enter it. Jobs 2 and 3 are then queued behind it and cancelled twice.
TEST_F(Commands, CancelRunningAndQueuedJobsGivesThreeFinishedInOrder) {
    // The first job's files wait until the test lets them go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> begun{0};
    start_runner([&](JobContext&, const JobItem&, std::uint64_t) -> ConvertOutcome {
        ++begun;
        released.wait();
        return Skipped{"held"};
    });
    json files = json::array();
    for (int i = 0; i < 4; ++i) files.push_back(touch("in/" + std::to_string(i) + ".jpg").string());
    EXPECT_EQ(*call("convert", json{{"paths", files}, {"options", options()}}), R"({"ahead":0,"jobId":1})");
    for (int i = 0; i < 2000 && begun == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(begun.load(), 1);
    EXPECT_EQ(*call("convert", json{{"paths", files}, {"options", options()}}), R"({"ahead":1,"jobId":2})");
    EXPECT_EQ(*call("convert", json{{"paths", files}, {"options", options()}}), R"({"ahead":2,"jobId":3})");
    EXPECT_EQ(*call("cancel_jobs"), "null");
    EXPECT_EQ(*call("cancel_jobs"), "null");
    release.set_value();

    auto finished = finished_events(3);
    ASSERT_EQ(finished.size(), 3u);
    EXPECT_EQ(finished[0]["jobId"], 1);
    // Job 1 saw all 4 files but handled only the held one before the cancel; 2 jobs were still
    // waiting behind it.
    EXPECT_EQ(finished[0]["summary"]["total"], 4);
    EXPECT_EQ(finished[0]["summary"]["skipped"], 1);
    EXPECT_EQ(finished[0]["summary"]["cancelled"], true);
    EXPECT_EQ(finished[0]["waiting"], 2);
    // Jobs 2 and 3 finish cancelled without starting: total 0, with 1 and then 0 jobs waiting
    // behind them.
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(finished[i]["jobId"], i + 1);
        EXPECT_EQ(
            finished[i]["summary"].dump(),
            R"({"cancelled":true,"converted":0,"failed":0,"firstOutput":null,"inputBytes":0,"outputBytes":0,"problems":[],"skipped":0,"total":0})");
        EXPECT_EQ(finished[i]["waiting"], 2 - i);
    }
    std::lock_guard g(events_lock);
    int started = 0;
    // Only job 1 ever emitted "started".
    for (auto& e : events) started += e["kind"] == "started";
    EXPECT_EQ(started, 1);

    // A job after the cancel runs normally.
    events.clear();
}

// A cancel with nothing queued does not affect a later job. A hidden file still counts, giving a
// total of 2, and ids continue at 2.
TEST_F(Commands, JobAfterCancelRunsAndIdsGoOn) {
    start_runner([](JobContext&, const JobItem&, std::uint64_t) -> ConvertOutcome { return Skipped{"ok"}; });
    EXPECT_EQ(*call("cancel_jobs"), "null");
    json files = json::array({touch("a.jpg").string(), (dir / ".hidden.jpg").string()});
    touch(".hidden.jpg");
    EXPECT_EQ(json::parse(*call("convert", json{{"paths", files}, {"options", options()}}))["jobId"], 1);
    auto finished = finished_events(1);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["summary"]["total"], 2);
    EXPECT_EQ(finished[0]["summary"]["cancelled"], false);
    EXPECT_EQ(finished[0]["waiting"], 0);
    EXPECT_EQ(json::parse(*call("convert", json{{"paths", json::array()}, {"options", options()}}))["jobId"],
              2);
    EXPECT_EQ(finished_events(2).size(), 2u);
    // Each job is announced once, before its first event, for every page to follow.
    std::lock_guard g(events_lock);
    // For each job, "queued" comes first, then "started", and "queued" appears only once.
    for (int id : {1, 2}) {
        std::vector<std::string> kinds;
        for (auto& e : events)
            if (e["jobId"] == id) kinds.push_back(e["kind"]);
        ASSERT_GE(kinds.size(), 3u) << id;
        EXPECT_EQ(kinds[0], "queued") << id;
        EXPECT_EQ(kinds[1], "started") << id;
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "queued"), 1) << id;
    }
}

// A cancelled image panel answers "[]". The byte 0xFF in a chosen path is replaced by U+FFFD
// before it reaches the page.
TEST_F(Commands, Pickers) {
    // Cancelled: an empty list, never null.
    EXPECT_EQ(*call("pick_images"), "[]");
    ASSERT_EQ(host.dialogs.size(), 1u);
    const shell::FileDialog& d = host.dialogs[0];
    EXPECT_EQ(d.title, "変換する画像を選択");
    EXPECT_EQ(d.kind, shell::FileDialogKind::OpenFiles);
    ASSERT_EQ(d.filters.size(), 1u);
    EXPECT_EQ(d.filters[0].name, "画像");
    EXPECT_EQ(d.filters[0].extensions, (std::vector<std::string>{"jpg", "jpeg", "png", "webp", "avif", "heic",
                                                                 "heif", "gif", "bmp", "tif", "tiff"}));
    host.choices.push_back(std::vector<std::string>{"/p/c.png", "/p/a.jpg", std::string("/p/\xff.gif")});
    EXPECT_EQ(*call("pick_images"), "[\"/p/c.png\",\"/p/a.jpg\",\"/p/\xEF\xBF\xBD.gif\"]");

    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "real", dir / "link");
    // A start folder is passed only when the argument names an existing directory. A file, a
    // missing path, an empty string or null give none. A link to a directory is passed as given,
    // not resolved.
    struct Case {
        json folder;
        std::optional<std::string> start;
    } cases[] = {
        {touch("file.txt").string(), std::nullopt},
        {(dir / "missing").string(), std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {(dir / "link").string(), (dir / "link").string()},
        {(dir / "real").string(), (dir / "real").string()},
    };
    for (const auto& c : cases) {
        host.dialogs.clear();
        EXPECT_EQ(*call("pick_folder", json{{"title", "元のフォルダ"}, {"folder", c.folder}}), "null");
        ASSERT_EQ(host.dialogs.size(), 1u);
        EXPECT_EQ(host.dialogs[0].title, "元のフォルダ");
        EXPECT_EQ(host.dialogs[0].start_folder, c.start) << c.folder;
    }
    // A chosen folder is answered as a JSON string.
    host.choices.push_back(std::vector<std::string>{"/chosen/folder"});
    EXPECT_EQ(*call("pick_folder", json{{"title", "t"}}), "\"/chosen/folder\"");
}

TEST_F(Commands, RevealCanonicalPath) {
    fs::path file = touch("out/a.webp");
    fs::create_symlink(file, dir / "link.webp");
    // The ".." and the symlink are resolved, so the host receives the canonical path of the real
    // file.
    EXPECT_EQ(*call("reveal_path", json{{"path", (dir / "out" / ".." / "link.webp").string()}}), "null");
    ASSERT_EQ(host.revealed.size(), 1u);
    EXPECT_EQ(host.revealed[0], fs::canonical(file).string());

    // When nothing could show it, the command fails with the reason.
    host.reveal_failure = "no application handles folders";
    Answer failed = call("reveal_path", json{{"path", file.string()}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no application handles folders");
}

// Export opens a Save panel named "pixmill-presets.json" with a JSON filter. It writes
// pretty-printed text starting with the app and version header and no final newline. Import
// answers the compact list, with the spaced name kept.
TEST_F(Commands, PresetExportImportRoundTrip) {
    std::vector<Preset> presets = builtin_presets();
    presets.resize(2);
    presets[1].name = " 名前 ";
    const fs::path file = dir / "pixmill-presets.json";

    host.choices.push_back(std::vector<std::string>{file.string()});
    json list = json::array();
    for (auto& p : presets) list.push_back(preset_to_value(p));
    EXPECT_EQ(*call("export_presets", json{{"presets", list}}), "true");
    const shell::FileDialog& save = host.dialogs.back();
    EXPECT_EQ(save.title, "プリセットを書き出す");
    EXPECT_EQ(save.kind, shell::FileDialogKind::Save);
    EXPECT_EQ(save.default_name, "pixmill-presets.json");
    ASSERT_EQ(save.filters.size(), 1u);
    EXPECT_EQ(save.filters[0].name, "JSON");
    const std::string text = read(file);
    EXPECT_EQ(text.rfind("{\n  \"app\": \"pixmill\",\n  \"version\": 1,", 0), 0u);
    EXPECT_NE(text.back(), '\n');

    host.choices.push_back(std::vector<std::string>{file.string()});
    Answer imported = call("import_presets");
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(*imported, write_preset_list_compact(presets));
    EXPECT_EQ(*read_preset_list(*imported), presets);
    EXPECT_EQ(host.dialogs.back().title, "プリセットを読み込む");
    EXPECT_EQ(host.dialogs.back().kind, shell::FileDialogKind::OpenFile);

    // Cancelled panels.
    EXPECT_EQ(*call("export_presets", json{{"presets", json::array()}}), "false");
    EXPECT_EQ(*call("import_presets"), "null");

    // An empty list is written as an empty array.
    host.choices.push_back(std::vector<std::string>{file.string()});
    EXPECT_EQ(*call("export_presets", json{{"presets", json::array()}}), "true");
    EXPECT_NE(read(file).find("\"presets\": []"), std::string::npos) << read(file);
}

// Bad structure gives the unreadable message. Two BOMs are skipped, and another app or version is
// accepted. Invalid UTF-8 gives the reader's message. Blank names, full-width spaces included, are
// dropped, while other names keep their spaces. An empty answer field means the text is not
// compared.
TEST_F(Commands, PresetImportTable) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string unreadable = "プリセットのファイルとして読めませんでした。";
    struct Case {
        const char* name;
        std::string text;
        std::string error;   // empty: read
        std::string answer;  // when read
    } cases[] = {
        {"empty file", "", unreadable, ""},
        {"empty object", "{}", unreadable, ""},
        {"text after the value", R"({"presets":[]} x)", unreadable, ""},
        {"presets of the wrong type", R"({"presets":{}})", unreadable, ""},
        {"two byte-order marks", bom + bom + R"({"presets":[]})", "", "[]"},
        {"another app and version", R"({"app":"other","version":7,"presets":[]})", "", "[]"},
        {"Shift_JIS", "{\"presets\":[{\"name\":\"\x83\x76\x83\x8A\"}]}", "stream did not contain valid UTF-8",
         ""},
        {"blank names dropped",
         R"({"presets":[{"name":""},{"name":"   "},{"name":"\u3000\u3000"},{"id":"k","name":" x "}]})", "",
         ""},
        {"name only", R"({"presets":[{"name":"n"}]})", "", ""},
    };
    const fs::path file = dir / "in.json";
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        host.choices.push_back(std::vector<std::string>{file.string()});
        Answer a = call("import_presets");
        if (!c.error.empty()) {
            ASSERT_FALSE(a) << c.name;
            EXPECT_EQ(a.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(a) << c.name << ": " << a.error();
        if (!c.answer.empty()) {
            EXPECT_EQ(*a, c.answer) << c.name;
        }
        auto presets = *read_preset_list(*a);
        if (std::string(c.name) == "blank names dropped") {
            ASSERT_EQ(presets.size(), 1u);
            EXPECT_EQ(presets[0].name, " x ");
            EXPECT_EQ(presets[0].id, "k");
        }
        if (std::string(c.name) == "name only") {
            ASSERT_EQ(presets.size(), 1u);
            // A preset without id or settings reads as an empty id and the default convert
            // settings.
            EXPECT_EQ(presets[0].id, "");
            EXPECT_EQ(presets[0].settings, default_convert_settings());
        }
    }
    // A file that does not exist fails with the os error text.
    host.choices.push_back(std::vector<std::string>{(dir / "missing.json").string()});
    EXPECT_EQ(call("import_presets").error(), "No such file or directory (os error 2)");
}

// Exporting through a link writes the link's target, keeps its 0600 mode and leaves the link in
// place. A new file gets 0666 masked by the umask: with umask 022 that is 0644.
TEST_F(Commands, ExportReplacesAnExistingFileKeepingItsModeAndLink) {
    fs::create_directories(dir / "shared");
    const fs::path target = touch("shared/presets.json", "old");
    ::chmod(target.c_str(), 0600);
    fs::create_symlink("shared/presets.json", dir / "mine.json");
    const fs::path fresh = dir / "new.json";
    struct Case {
        const char* name;
        fs::path chosen;
        fs::path written;
        mode_t mode;
    };
    const Case cases[] = {
        {"a link to a private file", dir / "mine.json", target, 0600},
        {"the private file itself", target, target, 0600},
        {"a new file", fresh, fresh, 0666 & ~process_umask()},
    };
    for (const Case& c : cases) {
        host.choices.push_back(std::vector<std::string>{c.chosen.string()});
        EXPECT_EQ(*call("export_presets", json{{"presets", json::array()}}), "true") << c.name;
        EXPECT_EQ(read(c.written).rfind("{\n  \"app\": \"pixmill\"", 0), 0u) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(c.written.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(dir / "mine.json"));
    EXPECT_EQ(fs::read_symlink(dir / "mine.json"), "shared/presets.json");
}

// A fault inside any command ends that call with a failure; the program and
// the other calls go on.
TEST_F(Commands, FaultsInCommandBodiesBecomeTheirFailures) {
    // fault is a member pointer that picks which FakeHost hook throws. Task commands are caught by
    // run_body on the task thread; reveal_path is caught by dispatch_call's replying path.
    struct Case {
        const char* name;
        const char* command;
        json args;
        std::function<void()> FakeHost::*fault;
        std::function<void()> thrown;
        std::string error;
    };
    const Case cases[] = {
        {"task, library error", "pick_images", json::object(), &FakeHost::dialog_fault,
         [] { throw std::runtime_error("panel broke"); }, "the command `pick_images` failed: panel broke"},
        {"task, out of memory", "import_presets", json::object(), &FakeHost::dialog_fault,
         [] { throw std::bad_alloc(); }, "the command `import_presets` failed: std::bad_alloc"},
        {"task, not an exception", "pick_folder", json{{"title", "t"}, {"folder", nullptr}},
         &FakeHost::dialog_fault, [] { throw 7; }, "the command `pick_folder` failed"},
        {"immediate", "reveal_path", json{{"path", "/"}}, &FakeHost::reveal_fault,
         [] { throw std::runtime_error("no file manager"); },
         "the command `reveal_path` failed: no file manager"},
    };
    for (const Case& c : cases) {
        host.*c.fault = c.thrown;
        Answer a = call(c.command, c.args);
        // The hook is cleared so the next case, and the calls below, run without it.
        host.*c.fault = nullptr;
        ASSERT_FALSE(a) << c.name;
        EXPECT_EQ(a.error(), c.error) << c.name;
    }
    // The same commands answer normally afterwards.
    EXPECT_EQ(*call("pick_images"), "[]");
    EXPECT_EQ(*call("reveal_path", json{{"path", "/"}}), "null");
}

// No arguments are passed: the body never runs, so the spawn refusal is the answer, not an
// argument error.
TEST_F(Commands, ATaskThatCannotStartIsAnswered) {
    host.spawn_failure = "no thread could be started: Resource temporarily unavailable (os error 11)";
    for (const char* command : {"pick_images", "convert", "check_update", "install_update"}) {
        Answer a = call(command);
        ASSERT_FALSE(a) << command;
        EXPECT_EQ(a.error(), "the command `" + std::string(command) +
                                 "` could not be started: no thread could be started: Resource temporarily "
                                 "unavailable (os error 11)")
            << command;
    }
    // Immediate commands need no task.
    EXPECT_EQ(*call("cancel_jobs"), "null");
}

// The permission table of the window "main" and the dispatchers agree: every
// key it allows is answered, and nothing is answered that it does not allow.
TEST_F(Commands, PermissionTableAndDispatchersAgree) {
    // Permission keys with the "plugin:" prefix are the shell's; the rest must equal both the
    // sorted dispatched names and manifest::kAppCommands.
    shell::EmbeddedAssets none{};
    auto context = manifest::build_app_context(none);
    ASSERT_TRUE(context) << context.error();
    std::vector<std::string> allowed_own, allowed_core;
    for (const auto& [key, rule] : context->permissions)
        (key.rfind("plugin:", 0) == 0 ? allowed_core : allowed_own).push_back(key);

    const auto names = dispatched_commands();
    std::vector<std::string> dispatched(names.begin(), names.end());
    std::sort(dispatched.begin(), dispatched.end());
    EXPECT_EQ(allowed_own, dispatched);
    std::vector<std::string> manifest_names(std::begin(manifest::kAppCommands),
                                            std::end(manifest::kAppCommands));
    EXPECT_EQ(allowed_own, manifest_names);

    std::vector<std::string> core;
    for (const shell::CoreCommand& c : shell::core_commands()) core.emplace_back(c.key);
    std::sort(core.begin(), core.end());
    EXPECT_EQ(allowed_core, core);

    // Each allowed name of the program's own reaches a body that answers.
    host.spawn_failure = "refused here";  // task commands then answer at once, without running
    for (const std::string& name : allowed_own) {
        auto answered = std::make_shared<std::atomic<int>>(0);
        CommandCall c{name, json::object(), "main", [answered](Answer) { ++*answered; }};
        EXPECT_TRUE(dispatch_call(host, c)) << name;
        EXPECT_EQ(answered->load(), 1) << name;
    }
    // Shell keys are refused here yet known to the shell's own table.
    for (const std::string& key : allowed_core) {
        CommandCall c{key, json::object(), "main", [](Answer) { ADD_FAILURE() << "answered"; }};
        EXPECT_FALSE(dispatch_call(host, c)) << key << " is the shell's to answer";
        EXPECT_NE(shell::find_core_command(key), nullptr) << key;
    }
}

// The job is only queued, since no runner exists; that alone is enough for install_update to
// refuse.
TEST_F(Commands, InstallUpdateRefusedWhileAJobExists) {
    EXPECT_EQ(*call("convert", json{{"paths", json::array()}, {"options", options()}}),
              R"({"ahead":0,"jobId":1})");
    Answer a = call("install_update");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "変換が終わってから、もう一度更新してください。");
}

TEST_F(Commands, MissingStateFailsTheCall) {
    host.state.reset();
    Answer a = call("get_bootstrap");
    ASSERT_FALSE(a);
    // The failure names both the missing "state" key and the command.
    EXPECT_NE(a.error().find("`state`"), std::string::npos);
    EXPECT_NE(a.error().find("`get_bootstrap`"), std::string::npos);
}

}  // namespace
}  // namespace pixmill
