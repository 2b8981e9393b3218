/*
 * Tests the task runtime, its thread starter hook and StateStore. Several tests only pass if the
 * runtime starts a new thread whenever no idle thread is free for a job: tasks that wait on one
 * another, and a quick task sent right after a waiting one. A starter that fails on purpose shows
 * that a failed start comes back as an error result and that destroying the runtime still ends.
 * Other tests check that failures in blocking work become error results and that a throwing task
 * leaves the pool usable.
 */
#include "shell/threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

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
    // A std::exception's what() becomes the error text; anything else thrown gets a fixed message.
    const Case cases[] = {
        {"value", [] { return 7; }, true, ""},
        {"runtime_error", []() -> int { throw std::runtime_error("disk on fire"); }, false, "disk on fire"},
        {"bad_alloc", []() -> int { throw std::bad_alloc(); }, false, "std::bad_alloc"},
        {"not an exception", []() -> int { throw 42; }, false, "blocking task failed"},
    };
    for (const Case& c : cases) {
        auto r = runtime.spawn_blocking(c.work).join();
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        if (c.ok)
            EXPECT_EQ(*r, 7) << c.name;
        else
            EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // Work that returns nothing still joins as a success.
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
    // Every task spins until all 32 have started, so each needs its own thread at once. The
    // 20-second wait turns a hang into a failure.
    for (int i = 0; i < kTasks; ++i) {
        (void)runtime.spawn([&] {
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
    // The pool's threads, to see when they all wait for work: a thread that blocks is asleep, and
    // after the warm task nothing but waiting for the next one blocks it.
    std::mutex lock;
    std::vector<pid_t> threads;
    // The starter wraps start_detached_thread and records each new thread's id before running its
    // body, so all_asleep knows which threads to inspect.
    TaskRuntime runtime([&](std::function<void()> body) {
        return start_detached_thread([&, body = std::move(body)] {
            {
                std::lock_guard held(lock);
                threads.push_back(::gettid());
            }
            body();
        });
    });
    // Reads each thread's state letter, which follows ") " after the command name; rfind is used
    // because that name may itself contain ')'. A thread whose stat cannot be read, such as one
    // that has ended, counts as asleep.
    auto all_asleep = [&] {
        std::lock_guard held(lock);
        for (pid_t tid : threads) {
            std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(in)), {});
            const auto close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'S') return false;
        }
        return true;
    };
    for (int trial = 0; trial < 20; ++trial) {
        // The warm task makes sure at least one thread exists; once every recorded thread sleeps,
        // that thread is idle, waiting for work.
        auto warm = std::make_shared<std::promise<void>>();
        ASSERT_TRUE(runtime.spawn([warm] { warm->set_value(); }));
        warm->get_future().wait();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!all_asleep() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_TRUE(all_asleep()) << "trial " << trial << ": the pool's thread is still busy";
        auto release = std::make_shared<std::promise<void>>();
        auto quick = std::make_shared<std::promise<void>>();
        // This task takes the idle thread and holds it, so the quick task right after it must run
        // on a thread started for it.
        ASSERT_TRUE(runtime.spawn([released = release->get_future().share()] { released.wait(); }));
        ASSERT_TRUE(runtime.spawn([quick] { quick->set_value(); }));
        auto status = quick->get_future().wait_for(5s);
        // Released before the assert, so the held thread is freed even when the trial fails.
        release->set_value();
        ASSERT_EQ(status, std::future_status::ready) << "trial " << trial;
    }
}

// A starter that fails from its |fail_from|-th call on, as the system does
// when it runs out of threads.
ThreadStarter failing_from(int fail_from, std::shared_ptr<std::atomic<int>> calls) {
    // The count is shared by every copy of the starter and starts at 1. With fail_from 2 the first
    // call starts a thread and every later one returns EAGAIN.
    return [fail_from, calls](std::function<void()> body) {
        if (++*calls >= fail_from) return EAGAIN;
        return start_detached_thread(std::move(body));
    };
}

TEST(TaskRuntime, AThreadThatCannotStartIsReportedAndNothingHangs) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        int fail_from;  // the first start that fails
    };
    const Case cases[] = {{"no thread at all", 1}, {"the second thread", 2}};
    for (const Case& c : cases) {
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto runtime = std::make_unique<TaskRuntime>(failing_from(c.fail_from, calls));
        auto release = std::make_shared<std::promise<void>>();
        auto released = release->get_future().share();
        std::atomic<int> ran{0};
        std::vector<Result<void, std::string>> spawned;
        // Each task holds its thread, so every spawn needs a new one.
        for (int i = 0; i < 3; ++i)
            spawned.push_back(runtime->spawn([&ran, released] {
                ++ran;
                released.wait();
            }));
        for (int i = 0; i < 3; ++i) {
            // Task i uses start number i+1, so it succeeds only below fail_from. With fail_from 1
            // no task starts; with 2 only task 0 does.
            const bool expect_ok = i + 1 < c.fail_from;
            ASSERT_EQ(spawned[i].has_value(), expect_ok) << c.name << ", task " << i;
            if (!expect_ok) {
                EXPECT_EQ(spawned[i].error(),
                          "no thread could be started: Resource temporarily unavailable (os error 11)")
                    << c.name;
            }
        }
        // Every started thread is held, so blocking work needs a new thread too and fails with the
        // same text.
        auto blocking = runtime->spawn_blocking([] { return 1; }).join();
        ASSERT_FALSE(blocking) << c.name;
        EXPECT_EQ(blocking.error(),
                  "no thread could be started: Resource temporarily unavailable (os error 11)");
        // Without this release the tasks that did start would never end, and the runtime's
        // destruction would wait for them.
        release->set_value();
        // The runtime ends once the tasks that did start are done.
        auto ended = std::async(std::launch::async, [&] { runtime.reset(); });
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << c.name << ": the runtime never ended";
        EXPECT_EQ(ran.load(), c.fail_from - 1) << c.name;
    }
}

TEST(TaskRuntime, AnExceptionEscapingATaskKeepsThePoolWorking) {
    TaskRuntime runtime;
    ASSERT_TRUE(runtime.spawn([] { throw std::runtime_error("escaped"); }));
    auto done = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(runtime.spawn([done] { done->set_value(); }));
    EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// manage keeps the first value of a type and returns false for a second one; get returns null for
// a type never managed.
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
