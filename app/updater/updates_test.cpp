/*
 * Exercises the back end's update steps against a local HTTPS server that serves, from one folder
 * built once per suite, signed release feeds and archives, where each feed's folder name picks one
 * scenario. The fixture's factory wraps the application's updater_factory, counts its calls and
 * points each updater at a fresh application folder and the server's certificate. The refusal
 * cases check the failure text's beginning, whether the layout hook ran and how many requests had
 * reached the server by then, and that the installed folder is left as it was. The success case
 * runs the install in a forked child, whose process the new program replaces.
 */
#include "app/updater/updates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "shell/updater/archive_install.h"
#include "shell/updater/testing/test_support.h"

namespace pixmill {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::write_text;

// Both programs echo their version and their arguments, so the restarted child's output tells
// which one ran and with what.
constexpr const char* kOldProgram = "#!/bin/sh\necho \"pixmill 0.1.0 $*\"\n";
constexpr const char* kNewProgram = "#!/bin/sh\necho \"pixmill 0.2.0 $*\"\n";
// Put in the installed folder and in the good archive; a folder without it is refused as no
// application folder.
const std::string kMarker = app_folder_marker_text({"Pixmill", "linux-x86_64"});

// Sorted, so comparisons with the expected lists do not depend on directory order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Updates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Keeps any proxy named in the environment off the requests to the local server.
        setenv("no_proxy", "127.0.0.1", 1);
        dir = new testing::TempDir;
        fs::path www = dir->path() / "www";
        key = testing::make_minisign_key(dir->path(), "good");
        // Signs the good archive only to give a signature from a key the configuration does not
        // hold.
        auto other = testing::make_minisign_key(dir->path(), "other");
        server = testing::HttpsServer::start(www, dir->path()).release();

        fs::path good = www / "archives" / "good.tar.gz";
        fs::create_directories(good.parent_path());
        // All entries sit under one top folder; the success test finds them directly in the
        // application folder, without that level.
        testing::make_tar(good,
                          json::array({
                              {{"name", "pixmill-0.2.0/pixmill"}, {"data", kNewProgram}, {"mode", "755"}},
                              {{"name", "pixmill-0.2.0/share/readme.txt"}, {"data", "0.2.0"}},
                              {{"name", "pixmill-0.2.0/pixmill-app.json"}, {"data", kMarker}},
                          }));
        Bytes tampered = testing::read_bytes(good);
        // Flipping one bit in the middle leaves the archive served but breaks the good signature,
        // which was made over the original bytes.
        tampered[tampered.size() / 2] ^= 0x20;
        write_text(www / "archives" / "tampered.tar.gz", std::string(tampered.begin(), tampered.end()));
        fs::path dotdot = www / "archives" / "dotdot.tar.gz";
        // Signed with the configured key, so only the entry path check can refuse it; the refusal
        // test then checks that no escaped file appears in the suite folder.
        testing::make_tar(dotdot,
                          json::array({
                              {{"name", "pixmill-0.2.0/pixmill"}, {"data", kNewProgram}, {"mode", "755"}},
                              {{"name", "pixmill-0.2.0/../../escaped"}, {"data", "out"}},
                          }));
        std::string good_sig = testing::minisign_sign(key, good);
        std::string other_sig = testing::minisign_sign(other, good);
        std::string dotdot_sig = testing::minisign_sign(key, dotdot);

        auto put_feed = [&](const std::string& name, json feed) {
            // Placed where the endpoint template points once {{target}}-{{arch}} becomes
            // linux-x86_64.
            write_text(www / name / "pixmill/update/linux-x86_64.json", feed.dump());
        };
        auto release = [&](const char* archive, const std::string& sig) {
            return json{{"version", "0.2.0"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms",
                         {{"linux-x86_64",
                           {{"url", server->base_url() + "/archives/" + archive}, {"signature", sig}}}}}};
        };
        // Same version as the installed 0.1.0, so the check finds nothing newer.
        json same = release("good.tar.gz", good_sig);
        same["version"] = "0.1.0";
        put_feed("same", same);
        json notes = release("good.tar.gz", good_sig);
        notes["notes"] = "  新機能\nと修正 ";
        put_feed("notes", notes);
        json blank = release("good.tar.gz", good_sig);
        // Only whitespace, ideographic space included, which the check reports as no notes.
        blank["notes"] = " \n\t\u3000\r\n";
        put_feed("blank-notes", blank);
        json null_notes = release("good.tar.gz", good_sig);
        null_notes["notes"] = nullptr;
        put_feed("null-notes", null_notes);
        put_feed("good", release("good.tar.gz", good_sig));
        // Points at an archive the server does not have, giving the 404 download failure.
        put_feed("missing-download", release("none.tar.gz", good_sig));
        put_feed("other-key", release("good.tar.gz", other_sig));
        put_feed("tampered", release("tampered.tar.gz", good_sig));
        put_feed("dotdot", release("dotdot.tar.gz", dotdot_sig));
    }
    static void TearDownTestSuite() {
        delete server;
        delete dir;
    }

    static std::string endpoint(const std::string& feed) {
        return server->base_url() + "/" + feed + "/pixmill/update/{{target}}-{{arch}}.json";
    }
    // A port nothing listens on, so connecting fails and the test server sees no request.
    static std::string unreachable() {
        return "https://127.0.0.1:" + std::to_string(testing::unused_port()) + "/pixmill/update/x.json";
    }
    static json plugins(const std::string& ep, json pubkey) {
        return {{"updater",
                 {{"endpoints", {ep}}, {"pubkey", pubkey}, {"windows", {{"installMode", "passive"}}}}}};
    }

    // The application's own factory, pointed at a test folder and the test's
    // certificate.
    struct Factory {
        UpdaterFactory make;
        // Shared, so the count survives the copies of the lambda that UpdaterFactory makes; the
        // tests read it through the Factory.
        std::shared_ptr<int> calls = std::make_shared<int>(0);
    };
    static Factory factory(const json& config, const fs::path& app) {
        Factory f;
        f.make = [config, app, calls = f.calls,
                  base = updater_factory(config)]() -> Result<Updater, UpdaterError> {
            ++*calls;
            // The application's factory runs first, so configuration failures carry its texts;
            // only then are the options rebuilt and aimed at the test folder.
            if (auto made = base(); !made) return made;
            auto options = updater_options_from_config(config["updater"]);
            options->ca_bundle = server->ca_bundle();
            options->install_dir = app;
            options->executable = app / "pixmill";
            // Shows up in the restarted program's output, proving the arguments were passed.
            options->restart_args = {"--updated"};
            // Bounds each network step, so an unreachable server fails its case rather than
            // hanging it.
            options->connect_timeout_ms = 3000;
            options->check_timeout_ms = 10000;
            options->download_timeout_ms = 10000;
            return Updater::create(std::move(options).value());
        };
        return f;
    }

    // An application folder as the release archive lays it out, or (without
    // |marked|) a folder that merely holds the program.
    static fs::path make_installed_app(const std::string& name, bool marked = true) {
        // Nested one level down, so the parent folder can afterwards be checked to hold nothing
        // but the application folder.
        fs::path app = dir->path() / name / "pixmill";
        write_text(app / "pixmill", kOldProgram);
        fs::permissions(app / "pixmill", fs::perms::owner_all);
        if (marked) write_text(app / "pixmill-app.json", kMarker);
        return app;
    }

    // Shared by every test of the suite, made in SetUpTestSuite and deleted in TearDownTestSuite.
    static inline testing::TempDir* dir;
    static inline testing::MinisignKey key;
    static inline testing::HttpsServer* server;
};

// Surrounding spaces are allowed, but text made only of whitespace, ideographic space and line
// breaks included, counts as no key, as do a non-text key, a missing or non-object entry and null.
TEST(UpdateRules, CanUpdateNeedsANonBlankKeyText) {
    struct Case {
        const char* name;
        json plugins;
        bool expected;
    } cases[] = {
        {"key", {{"updater", {{"pubkey", "RWQ="}}}}, true},
        {"key with spaces around", {{"updater", {{"pubkey", " RWQ= "}}}}, true},
        {"empty key", {{"updater", {{"pubkey", ""}}}}, false},
        {"spaces", {{"updater", {{"pubkey", "   "}}}}, false},
        {"ideographic space and line break", {{"updater", {{"pubkey", "\u3000\n"}}}}, false},
        {"key not a text", {{"updater", {{"pubkey", 42}}}}, false},
        {"no key", {{"updater", {{"endpoints", json::array()}}}}, false},
        {"no updater entry", {{"dialog", json::object()}}, false},
        {"updater not an object", {{"updater", "RWQ="}}, false},
        {"no plugin configuration", nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(can_update(c.plugins), c.expected) << c.name;
}

// Absent fields print as null; notes keep quotes and line breaks escaped and other characters as
// they are.
TEST(UpdateRules, TextsAndJson) {
    EXPECT_EQ(update_error_message("Download request failed with status: 404"),
              "更新できませんでした: Download request failed with status: 404");
    struct Case {
        UpdateInfo info;
        const char* json;
    } cases[] = {
        {{std::nullopt, std::nullopt}, R"({"version":null,"notes":null})"},
        {{"0.2.0", std::nullopt}, R"({"version":"0.2.0","notes":null})"},
        {{"0.2.0", " 「新」\n\"q\" "}, R"({"version":"0.2.0","notes":" 「新」\n\"q\" "})"},
    };
    for (const Case& c : cases) EXPECT_EQ(update_info_json(c.info), c.json);
}

TEST_F(Updates, CheckUpdate) {
    fs::path app = make_installed_app("check");
    // The answer when can_update refuses: no updater is made and no request is sent.
    const char* unusable = "このアプリでは、更新の確認を使えません。";
    struct Case {
        const char* name;
        json plugins;
        const char* answer;  // the JSON answer, or nullptr
        const char* error;   // the failure's beginning, or nullptr
        bool network;        // whether the server is asked
    } cases[] = {
        {"empty key", plugins(endpoint("notes"), ""), nullptr, unusable, false},
        {"blank key", plugins(endpoint("notes"), "  \t "), nullptr, unusable, false},
        {"no key", {{"updater", {{"endpoints", {endpoint("notes")}}}}}, nullptr, unusable, false},
        {"no configuration", json::object(), nullptr, unusable, false},
        {"same version", plugins(endpoint("same"), key.pubkey_base64), R"({"version":null,"notes":null})",
         nullptr, true},
        {"notes kept with their spaces", plugins(endpoint("notes"), key.pubkey_base64),
         R"({"version":"0.2.0","notes":"  新機能\nと修正 "})", nullptr, true},
        {"blank notes", plugins(endpoint("blank-notes"), key.pubkey_base64),
         R"({"version":"0.2.0","notes":null})", nullptr, true},
        {"null notes", plugins(endpoint("null-notes"), key.pubkey_base64),
         R"({"version":"0.2.0","notes":null})", nullptr, true},
        {"no notes", plugins(endpoint("good"), key.pubkey_base64), R"({"version":"0.2.0","notes":null})",
         nullptr, true},
        {"unreadable key", plugins(endpoint("good"), "bm90IGEga2V5"), nullptr,
         "更新できませんでした: The update public key", false},
        {"unreachable server", plugins(unreachable(), key.pubkey_base64), nullptr,
         "更新できませんでした: Failed to connect to 127.0.0.1", false},
    };
    // The unreadable key fails before any request, and the unreachable server's request never
    // reaches the test server, so neither case counts one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so each case counts only its own requests.
        server->clear_requests();
        Factory f = factory(c.plugins, app);
        auto r = check_update(c.plugins, f.make);
        if (c.answer) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(update_info_json(*r), c.answer);
        } else {
            ASSERT_FALSE(r);
            // rfind at position 0 is a prefix test: only the failure's beginning is fixed.
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        }
        // Only the refusals from can_update are checked to leave the factory unused.
        if (std::string_view(c.error ? c.error : "") == unusable) {
            EXPECT_EQ(*f.calls, 0);
        }
        EXPECT_EQ(server->requests().size(), c.network ? 1u : 0u);
    }
}

// The folder the build lays out for the release archive is one that the
// shipped updater replaces.
TEST(UpdateRules, TheBuiltApplicationFolderIsOneUpdatesReplace) {
    UpdaterOptions options;
    options.endpoints = {"https://127.0.0.1/x.json"};
    // Only the key's public text is kept, so the temporary folder may go at the end of this
    // statement.
    options.pubkey = testing::make_minisign_key(testing::TempDir().path(), "k").pubkey_base64;
    options.install_dir = PIXMILL_APP_FOLDER;
    auto updater = Updater::create(options);
    ASSERT_TRUE(updater) << updater.error().text;
    auto accepted = updater->check_install_folder();
    EXPECT_TRUE(accepted) << accepted.error().text;
    // The folder of the test programs is none.
    options.install_dir = fs::path(PIXMILL_APP_FOLDER).parent_path() / "bin";
    EXPECT_FALSE(Updater::create(options)->check_install_folder());
}

TEST_F(Updates, InstallUpdateRefusalsAndFailuresReplaceNothing) {
    const char* prefix = "更新できませんでした: ";
    // requests counts all that the server saw: the feed check is one, the download a second;
    // layout_saved tells whether the layout hook ran.
    struct Case {
        const char* name;
        std::string endpoint;
        bool jobs_empty;
        json pubkey;
        std::string error;
        bool layout_saved;
        std::size_t requests;
        bool marked = true;
    } cases[] = {
        {"a job is queued", endpoint("good"), false, key.pubkey_base64,
         "変換が終わってから、もう一度更新してください。", false, 0},
        {"nothing newer", endpoint("same"), true, key.pubkey_base64, "新しいバージョンはありません。", false,
         1},
        {"empty key", endpoint("good"), true, "", std::string(prefix) + "The update public key", false, 0},
        {"unreachable server", unreachable(), true, key.pubkey_base64,
         std::string(prefix) + "Failed to connect to 127.0.0.1", false, 0},
        {"download answered 404", endpoint("missing-download"), true, key.pubkey_base64,
         std::string(prefix) + "Download request failed with status: 404", true, 2},
        {"signed by another key", endpoint("other-key"), true, key.pubkey_base64,
         std::string(prefix) + "The update was signed with another key", true, 2},
        {"tampered archive", endpoint("tampered"), true, key.pubkey_base64,
         std::string(prefix) + "The signature does not match the update", true, 2},
        {"archive with a dot-dot entry", endpoint("dotdot"), true, key.pubkey_base64,
         std::string(prefix) + "The update archive holds an unsafe entry \"pixmill-0.2.0/../../escaped\"",
         true, 2},
        {"a folder that is no application folder", endpoint("good"), true, key.pubkey_base64,
         std::string(prefix) + "The folder ", true, 1, false},
    };
    // A queued job is refused before the factory is asked; an empty key fails with the updater's
    // own text rather than check_update's refusal; the folder refusal comes after the check and
    // the layout save but before any download.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, so one case's leftovers cannot hide another's.
        std::string folder = "install-" + std::to_string(&c - cases);
        fs::path app = make_installed_app(folder, c.marked);
        server->clear_requests();
        json config = plugins(c.endpoint, c.pubkey);
        Factory f = factory(config, app);
        int saves = 0;
        std::size_t requests_at_save = 0;
        // The layout hook counts its calls and notes how many requests the server had seen by
        // then.
        InstallUpdateHooks hooks{f.make, [&] { return c.jobs_empty; },
                                 [&] {
                                     ++saves;
                                     requests_at_save = server->requests().size();
                                 }};
        std::string text = install_update(hooks);
        EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
        EXPECT_EQ(saves, c.layout_saved ? 1 : 0);
        if (c.layout_saved) {
            EXPECT_EQ(requests_at_save, 1u) << "the layout is saved before the download";
        }
        if (!c.jobs_empty) {
            EXPECT_EQ(*f.calls, 0);
        }
        EXPECT_EQ(server->requests().size(), c.requests);
        // Nothing replaced: the parent holds only the application folder, whose contents and old
        // program are unchanged, and no entry escaped.
        EXPECT_EQ(names_in(app.parent_path()), std::vector<std::string>{"pixmill"});
        EXPECT_EQ(names_in(app), (c.marked ? std::vector<std::string>{"pixmill", "pixmill-app.json"}
                                           : std::vector<std::string>{"pixmill"}));
        EXPECT_EQ(read_text(app / "pixmill"), kOldProgram);
        EXPECT_FALSE(fs::exists(dir->path() / "escaped"));
    }
}

// A successful install replaces the process, so it runs in a forked child whose output the parent
// reads through a pipe.
TEST_F(Updates, InstallUpdateInstallsAndRestartsIntoTheNewVersion) {
    fs::path app = make_installed_app("restart");
    fs::path layout = dir->path() / "restart-layout-saved";
    json config = plugins(endpoint("good"), key.pubkey_base64);
    Factory f = factory(config, app);
    InstallUpdateHooks hooks{f.make, [] { return true; }, [&] { write_text(layout, "saved"); }};

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child keeps only the write end, as its stdout and stderr.
        close(out[0]);
        dup2(out[1], 1);
        dup2(out[1], 2);
        std::string text = install_update(hooks);
        std::fprintf(stderr, "install_update returned: %s\n", text.c_str());
        std::fflush(stderr);
        // Reached only if install_update returned; _exit skips the test framework's exit handlers
        // in the forked copy, and status 3 fails the parent's wait check.
        _exit(3);
    }
    // The parent drops its write end so the read sees end of file once the child, and the program
    // replacing it, exit.
    close(out[1]);
    std::string output = testing::read_all(out[0], 60);
    close(out[0]);
    EXPECT_EQ(testing::wait_child(pid, 10), 0) << output;
    // Only the new program's line, carrying the restart argument: no failure text was printed.
    EXPECT_EQ(output, "pixmill 0.2.0 --updated\n");
    EXPECT_EQ(read_text(app / "pixmill"), kNewProgram);
    EXPECT_EQ(read_text(app / "share" / "readme.txt"), "0.2.0");
    // Nothing else is left beside the application folder.
    EXPECT_EQ(names_in(app.parent_path()), std::vector<std::string>{"pixmill"});
    // The hook ran in the child, so it leaves a file the parent can see instead of a counter.
    EXPECT_TRUE(fs::exists(layout));
}

}  // namespace
}  // namespace pixmill
