#include "app/manifest/manifest.h"

#include <gtest/gtest.h>

#include "shell/tests/gui_harness.h"

namespace pixmill::manifest {
namespace {

// The page's only connection is the bridge; a request to a server, on this
// machine above all, is refused by the policy before it leaves the page.
TEST(PagePolicy, RequestsToServersAreRefusedByThePolicy) {
    shell::test::TestAppOptions options;
    options.csp = content_security_policy();
    auto t = shell::test::start_test_app(options);
    ASSERT_NE(t, nullptr);
    auto r = shell::test::run_js(*t->main, R"(
        const blocked = [];
        document.addEventListener("securitypolicyviolation", (e) => blocked.push(e.blockedURI));
        const urls = ["http://ipc.localhost/x", "http://localhost/x", "http://127.0.0.1:8080/x",
                      "https://example.com/"];
        const outcome = {};
        for (const url of urls) {
            try { await fetch(url); outcome[url] = "reached"; } catch (e) { outcome[url] = "refused"; }
        }
        // Each refusal is reported by an event of its own, a little later.
        for (const t0 = Date.now(); blocked.length < urls.length && Date.now() - t0 < 10000;)
            await new Promise((r) => setTimeout(r, 10));
        // The bridge still works under the same policy.
        const bridge = typeof (await __BRIDGE__.event.listen("x", () => {}));
        return { outcome, blocked, bridge };)");
    ASSERT_TRUE(r) << r.error();
    for (const char* url : {"http://ipc.localhost/x", "http://localhost/x", "http://127.0.0.1:8080/x",
                            "https://example.com/"}) {
        EXPECT_EQ((*r)["outcome"][url], "refused") << url;
        bool violation = false;
        // Reports may name the whole address or only its origin.
        const std::string address = url;
        for (const auto& b : (*r)["blocked"]) {
            const std::string reported = b.get<std::string>();
            violation |=
                !reported.empty() && (address.rfind(reported, 0) == 0 || reported.rfind(address, 0) == 0);
        }
        EXPECT_TRUE(violation) << url << " was not refused by the policy: " << (*r)["blocked"].dump();
    }
    EXPECT_EQ((*r)["bridge"], "function");
}

}  // namespace
}  // namespace pixmill::manifest
