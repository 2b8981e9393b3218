#include "shell/instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>

namespace pixmill::shell {

// A later start on a key hands over to the first (which hears its startup
// id on its loop) and is no program of its own; another key is, and so is
// a start after the first has ended.
TEST(Instance, ALaterStartHandsOverToTheFirst) {
    const std::string key = "/data/of/test-" + std::to_string(::getpid());
    auto first = claim_instance(key, "");
    ASSERT_TRUE(first->primary());
    std::string raised;
    int raises = 0;
    first->serve([&](const std::string& id) {
        raised = id;
        ++raises;
    });

    auto later =
        std::async(std::launch::async, [&] { return claim_instance(key, "start-id_TIME42")->primary(); });
    while (later.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(later.get());
    EXPECT_EQ(raises, 1);
    EXPECT_EQ(raised, "start-id_TIME42");

    EXPECT_TRUE(claim_instance(key + "/other", "")->primary());
    EXPECT_NE(instance_socket_name(key), instance_socket_name(key + "/other"));
    first.reset();
    EXPECT_TRUE(claim_instance(key, "")->primary());
}

}  // namespace pixmill::shell
