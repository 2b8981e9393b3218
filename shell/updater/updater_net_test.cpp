/*
 * Tests the Updater's feed check, download, option validation, configuration reading and restart,
 * driving the network cases against a local HTTPS server. The fixture builds one temporary
 * directory, one minisign key and one server for the whole suite, and every test shares them. Each
 * case writes its feed under its own directory below www, so cases never read each other's files.
 * make builds an Updater that points at that server and trusts its CA bundle unless asked not to.
 * Cases then read the server's request log to check the path and Accept header of each call.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

#include "shell/updater/testing/test_support.h"
#include "shell/updater/updater.h"

namespace pixmill {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Suite-wide state lives in static members, so it is created once in SetUpTestSuite and freed in
// TearDownTestSuite rather than per test.
class UpdaterNet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Only the local server is ever asked, whatever proxy CI sets.
        setenv("no_proxy", "127.0.0.1", 1);
        dir = new testing::TempDir;
        key = testing::make_minisign_key(dir->path(), "good");
        // The server serves files from www below the temporary directory; release hands ownership
        // to the raw pointer deleted in TearDownTestSuite.
        server = testing::HttpsServer::start(dir->path() / "www", dir->path()).release();
    }
    static void TearDownTestSuite() {
        // The server is deleted before the directory it serves from.
        delete server;
        delete dir;
    }

    // The placeholders are left for the Updater to fill; ChecksTheFeed asserts the request path
    // ends in linux-x86_64.json, so it must substitute them.
    static std::string feed_endpoint(const std::string& name) {
        return server->base_url() + "/" + name + "/pixmill/update/{{target}}-{{arch}}.json";
    }
    static void put(const std::string& path, std::string_view body) {
        testing::write_text(dir->path() / "www" / path, body);
    }
    // Writes at the path the filled-in feed_endpoint URL resolves to, so a feed put under a name
    // is what feed_endpoint(name) fetches.
    static void put_feed(const std::string& name, const json& feed) {
        put(name + "/pixmill/update/linux-x86_64.json", feed.dump());
    }
    // With trust false, ca_bundle keeps its default and the server's certificate is not accepted,
    // which the untrusted-certificate case relies on.
    static Updater make(std::vector<std::string> endpoints, bool trust = true) {
        UpdaterOptions o;
        o.endpoints = std::move(endpoints);
        o.pubkey = key.pubkey_base64;
        if (trust) o.ca_bundle = server->ca_bundle();
        o.install_dir = dir->path() / "app";
        o.executable = dir->path() / "app" / "pixmill";
        // A loaded machine (sanitizers, parallel tests) can take seconds for a
        // local TLS handshake; only the never-answering server test waits out a timeout.
        o.connect_timeout_ms = 20000;
        o.check_timeout_ms = 30000;
        o.download_timeout_ms = 30000;
        auto u = Updater::create(o);
        // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
        // void; a failed create still reaches value() below.
        EXPECT_TRUE(u) << u.error().text;
        return std::move(u).value();
    }

    static inline testing::TempDir* dir;
    static inline testing::MinisignKey key;
    static inline testing::HttpsServer* server;
};

// Builds a feed object; an empty platforms argument gets one linux-x86_64 entry whose url and
// signature the "newer" cases expect back verbatim.
json feed(const std::string& version, json platforms = json::object()) {
    if (platforms.empty())
        platforms = {{"linux-x86_64", {{"url", "https://127.0.0.1/x.tar.gz"}, {"signature", "c2ln"}}}};
    return {
        {"version", version}, {"notes", "n"}, {"pub_date", "2026-12-01T00:00:00Z"}, {"platforms", platforms}};
}

// The running version defaults to 0.1.0, so only a version strictly above it, pre-releases
// included, counts as newer; 0.1.0-rc.1 sorts below 0.1.0 and reports nothing.
TEST_F(UpdaterNet, ChecksTheFeed) {
    struct Case {
        const char* name;
        std::string body;   // empty: nothing served
        const char* newer;  // version expected, nullptr for nothing newer
        const char* error;  // prefix of the failure, nullptr for success
    } cases[] = {
        {"same", feed("0.1.0").dump(), nullptr, nullptr},
        {"older", feed("0.0.9").dump(), nullptr, nullptr},
        {"pre-release of the running version", feed("0.1.0-rc.1").dump(), nullptr, nullptr},
        {"newer", feed("0.2.0").dump(), "0.2.0", nullptr},
        {"newer pre-release", feed("0.1.1-beta.2").dump(), "0.1.1-beta.2", nullptr},
        {"newer, build metadata kept", feed("0.10.0+7").dump(), "0.10.0+7", nullptr},
        {"other platforms only",
         feed("0.2.0", {{"darwin-aarch64", {{"url", "u"}, {"signature", "s"}}}}).dump(), nullptr,
         "The update feed has no entry for linux-x86_64"},
        {"entry without signature", feed("0.2.0", {{"linux-x86_64", {{"url", "u"}}}}).dump(), nullptr,
         "The update feed's entry for linux-x86_64 lacks"},
        {"version not semantic", feed("v0.2").dump(), nullptr, "The update feed's version is not a semantic"},
        {"notes not a text", R"({"version":"0.2.0","notes":3,"platforms":{}})", nullptr,
         "The update feed's notes or pub_date is not a text"},
        {"not JSON", "<html>", nullptr, "The update feed is not a JSON object"},
        {"missing", "", nullptr, "Update request failed with status: 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name comes from the case's index in the array, e.g. check-0 for "same" and check-11
        // for "missing", giving every case a separate feed directory.
        std::string name = std::string("check-") + std::to_string(&c - cases);
        // An empty body writes no file, so the "missing" case gets the server's 404.
        if (!c.body.empty()) put(name + "/pixmill/update/linux-x86_64.json", c.body);
        server->clear_requests();
        auto r = make({feed_endpoint(name)}).check();
        if (c.error) {
            ASSERT_FALSE(r);
            // rfind with position 0 only matches at the start, so this tests that the error text
            // begins with the expected prefix.
            EXPECT_EQ(r.error().text.rfind(c.error, 0), 0u) << r.error().text;
        } else {
            ASSERT_TRUE(r) << r.error().text;
            // A successful check holds an optional update; it is empty when the feed's version is
            // not newer.
            ASSERT_EQ(r->has_value(), c.newer != nullptr);
            if (c.newer) {
                EXPECT_EQ((*r)->version, c.newer);
                EXPECT_EQ((*r)->notes, "n");
                EXPECT_EQ((*r)->pub_date, "2026-12-01T00:00:00Z");
                EXPECT_EQ((*r)->url, "https://127.0.0.1/x.tar.gz");
                EXPECT_EQ((*r)->signature, "c2ln");
            }
        }
        auto requests = server->requests();
        // Exactly one request per check, so a failing feed is not fetched again.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["path"], "/" + name + "/pixmill/update/linux-x86_64.json");
        EXPECT_EQ(requests[0]["accept"], "application/json");
    }
}

TEST_F(UpdaterNet, FailsWithoutAServerOrATrustedCertificateAndTriesTheNextEndpoint) {
    put_feed("reachable", feed("0.2.0"));
    // A port from unused_port, so the expected failure for "unreachable" is one that names
    // 127.0.0.1.
    std::string nobody = "https://127.0.0.1:" + std::to_string(testing::unused_port()) +
                         "/pixmill/update/{{target}}-{{arch}}.json";
    struct Case {
        const char* name;
        std::vector<std::string> endpoints;
        bool trust;
        const char* error_part;  // nullptr: the check succeeds
    } cases[] = {
        {"unreachable", {nobody}, true, "127.0.0.1"},
        {"untrusted certificate", {feed_endpoint("reachable")}, false, "certificate"},
        {"unreachable, then reachable", {nobody, feed_endpoint("reachable")}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = make(c.endpoints, c.trust).check();
        if (c.error_part) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text.find(c.error_part), std::string::npos) << r.error().text;
        } else {
            ASSERT_TRUE(r) << r.error().text;
            ASSERT_TRUE(r->has_value());
        }
    }
}

TEST_F(UpdaterNet, GivesUpOnAServerThatNeverAnswers) {
    // The kernel completes the connection; nobody ever speaks TLS on it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Port zero in the zeroed address lets the kernel pick a free port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    // Reads back the port the kernel chose so the URL can name it.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/feed.json";

    UpdaterOptions o;
    o.endpoints = {url};
    o.pubkey = key.pubkey_base64;
    o.ca_bundle = server->ca_bundle();
    // Each call gives up by its own timeout of a second; without it, only the connection's
    // timeout of ten minutes would end it. A generous deadline tells the two apart on any
    // machine, however loaded.
    o.connect_timeout_ms = 600'000;
    o.check_timeout_ms = 1000;
    o.download_timeout_ms = 1000;
    auto created = Updater::create(o);
    ASSERT_TRUE(created);
    // Shared ownership keeps the Updater alive inside the async task even if the test returns
    // early and leaves the task running.
    auto u = std::make_shared<Updater>(std::move(created).value());
    auto calls = std::async(std::launch::async, [u, url] {
        // check then download, both against the silent server, so each of the two timeouts is
        // exercised in turn.
        return std::make_pair(u->check(), u->download(Update{"0.2.0", std::nullopt, url, "", std::nullopt}));
    });
    // 120 seconds is far above the two one-second timeouts and far below the ten-minute connect
    // timeout.
    if (calls.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the calls did not give up";
        // A std::async future's destructor waits for its task; leaking it on the heap lets the
        // test return instead of blocking for minutes.
        new auto(std::move(calls));  // left running, the listening socket open: the process ends them
        return;
    }
    auto [checked, downloaded] = calls.get();
    // Closed only after both calls have finished, so the socket stays listening for the whole of
    // both calls.
    close(fd);
    ASSERT_FALSE(checked);
    ASSERT_FALSE(downloaded);
    EXPECT_NE(checked.error().text.find("timed out"), std::string::npos) << checked.error().text;
    EXPECT_NE(downloaded.error().text.find("timed out"), std::string::npos) << downloaded.error().text;
}

TEST_F(UpdaterNet, Downloads) {
    // 300000 bytes with byte i equal to i*7 truncated to a char, e.g. i = 37 gives 259, stored as
    // 3; the content is non-trivial and exact equality catches truncation or reordering.
    std::string body(300000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    put("files/update.tar.gz", body);
    struct Case {
        const char* name;
        std::string path;
        const char* error;
    } cases[] = {
        {"served", "/files/update.tar.gz", nullptr},
        {"missing", "/files/none.tar.gz", "Download request failed with status: 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->clear_requests();
        Update update{"0.2.0", std::nullopt, server->base_url() + c.path, "", std::nullopt};
        // The feed endpoint is never served; the single logged request shows download fetches only
        // the update's url.
        auto r = make({feed_endpoint("x")}).download(update);
        if (c.error) {
            ASSERT_FALSE(r);
            // A failed download's error is compared whole, not just by prefix.
            EXPECT_EQ(r.error().text, c.error);
        } else {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(std::string(r->begin(), r->end()), body);
        }
        auto requests = server->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["accept"], "application/octet-stream");
    }
}

// Each case breaks one option and expects create to fail with a message starting with the given
// prefix; no server is needed because creation fails first.
TEST(Updater, RefusesUnusableOptions) {
    testing::TempDir dir;
    std::string pubkey = testing::make_minisign_key(dir.path(), "k").pubkey_base64;
    struct Case {
        const char* name;
        std::vector<std::string> endpoints;
        std::string pubkey;
        std::string version;
        const char* error;
    } cases[] = {
        {"no endpoint", {}, pubkey, "0.1.0", "No update endpoint is configured"},
        {"blank key", {"https://127.0.0.1/"}, "   ", "0.1.0", "The update public key"},
        {"key of another kind",
         {"https://127.0.0.1/"},
         testing::base64("untrusted comment: x\nRWQ=\n"),
         "0.1.0",
         "The update public key"},
        {"bad running version", {"https://127.0.0.1/"}, pubkey, "0.1", "The running version"},
    };
    for (const Case& c : cases) {
        UpdaterOptions o;
        o.endpoints = c.endpoints;
        o.pubkey = c.pubkey;
        o.current_version = c.version;
        auto r = Updater::create(o);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text.rfind(c.error, 0), 0u) << c.name << ": " << r.error().text;
    }
}

// Each entry either parses or not; extra keys such as windows do not make it invalid, while a
// wrongly typed endpoints or pubkey, or a non-object, does.
TEST(Updater, ReadsThePluginConfiguration) {
    struct Case {
        const char* name;
        json entry;
        bool valid;
    } cases[] = {
        {"both",
         {{"endpoints", {"https://a/{{target}}"}},
          {"pubkey", "k"},
          {"windows", {{"installMode", "passive"}}}},
         true},
        {"nothing", json::object(), true},
        {"endpoint not a text", {{"endpoints", {1}}}, false},
        {"endpoints not a list", {{"endpoints", "https://a"}}, false},
        {"key not a text", {{"pubkey", 5}}, false},
        {"not an object", json::array(), false},
    };
    for (const Case& c : cases) {
        auto r = updater_options_from_config(c.entry);
        EXPECT_EQ(r.has_value(), c.valid) << c.name;
    }
    auto r = updater_options_from_config({{"endpoints", {"https://a", "https://b"}}, {"pubkey", "k"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->endpoints, (std::vector<std::string>{"https://a", "https://b"}));
    EXPECT_EQ(r->pubkey, "k");
    // Fields the entry does not set come back as linux, x86_64 and 0.1.0.
    EXPECT_EQ(r->target, "linux");
    EXPECT_EQ(r->arch, "x86_64");
    EXPECT_EQ(r->current_version, "0.1.0");
}

// restart with an executable path that does not exist fails with the OS error text appended to a
// fixed prefix.
TEST(Updater, RestartReportsAProgramThatCannotStart) {
    testing::TempDir dir;
    UpdaterOptions o;
    o.endpoints = {"https://127.0.0.1/"};
    o.pubkey = testing::make_minisign_key(dir.path(), "k").pubkey_base64;
    o.executable = dir.path() / "missing";
    auto u = Updater::create(o);
    ASSERT_TRUE(u);
    auto r = u->restart();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "The new version cannot be started: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pixmill
