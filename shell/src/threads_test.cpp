#include "shell/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace pixmill::shell {
namespace {

TEST(TaskRuntime, BlockingFailuresComeBackToTheWaitingTask) {
    TaskRuntime runtime;
    struct Case {
        const char* name;
        std::function<int()> work;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {"value", [] { return 7; }, true, ""},
        {"runtime_error", []() -> int { throw std::runtime_error("disk on fire"); }, false, "disk on fire"},
        {"bad_alloc", []() -> int { throw std::bad_alloc(); }, false, "std::bad_alloc"},
        {"not an exception", []() -> int { throw 42; }, false, "blocking task failed"},
    };
    for (const Case& c : cases) {
        auto r = runtime.spawn_blocking(c.work).join();
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        if (c.ok) EXPECT_EQ(*r, 7) << c.name;
        else EXPECT_EQ(r.error(), c.error) << c.name;
    }
    auto v = runtime.spawn_blocking([] {}).join();
    EXPECT_TRUE(v.has_value());
}

TEST(TaskRuntime, WaitingTasksDoNotStarveEachOther) {
    // Each task waits for the next one to start: a fixed-size pool would hang.
    TaskRuntime runtime;
    constexpr int kTasks = 32;
    std::atomic<int> started{0};
    std::promise<void> all_done;
    std::atomic<int> finished{0};
    for (int i = 0; i < kTasks; ++i) {
        runtime.spawn([&] {
            ++started;
            while (started.load() < kTasks) std::this_thread::yield();
            if (++finished == kTasks) all_done.set_value();
        });
    }
    EXPECT_EQ(all_done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(TaskRuntime, ATaskBesideAWaitingOneRunsAtOnce) {
    // One idle thread, then a task that waits and a quick one right after it:
    // the quick one must not queue behind the waiting one.
    using namespace std::chrono_literals;
    TaskRuntime runtime;
    for (int trial = 0; trial < 20; ++trial) {
        auto warm = std::make_shared<std::promise<void>>();
        runtime.spawn([warm] { warm->set_value(); });
        warm->get_future().wait();
        std::this_thread::sleep_for(5ms);  // its thread is idle again
        auto release = std::make_shared<std::promise<void>>();
        auto quick = std::make_shared<std::promise<void>>();
        runtime.spawn([released = release->get_future().share()] { released.wait(); });
        runtime.spawn([quick] { quick->set_value(); });
        auto status = quick->get_future().wait_for(5s);
        release->set_value();
        ASSERT_EQ(status, std::future_status::ready) << "trial " << trial;
    }
}

TEST(StateStore, HoldsOneValuePerType) {
    struct Counter {
        int n;
    };
    StateStore store;
    EXPECT_EQ(store.get<Counter>(), nullptr);
    EXPECT_TRUE(store.manage(std::make_shared<Counter>(Counter{1})));
    EXPECT_FALSE(store.manage(std::make_shared<Counter>(Counter{2})));
    EXPECT_TRUE(store.manage(std::make_shared<std::string>("x")));
    ASSERT_NE(store.get<Counter>(), nullptr);
    EXPECT_EQ(store.get<Counter>()->n, 1);
    EXPECT_EQ(*store.get<std::string>(), "x");
}

}  // namespace
}  // namespace pixmill::shell
