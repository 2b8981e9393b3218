#include "core/src/base/memory_budget.h"

#include <gtest/gtest.h>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace pixmill {
namespace {

using namespace std::chrono_literals;

TEST(MemoryBudget, ConcurrentReservationsStayWithinTheCapacity) {
    constexpr std::uint64_t kCapacity = 1000;
    MemoryBudget budget(kCapacity);
    std::atomic<std::uint64_t> live{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            for (int i = 0; i < 300; ++i) {
                const std::uint64_t bytes = 1 + random() % 400;
                ASSERT_TRUE(budget.reserve(bytes, nullptr));
                const std::uint64_t now = live += bytes;
                for (std::uint64_t m = most; now > m && !most.compare_exchange_weak(m, now);) {
                }
                std::this_thread::yield();
                live -= bytes;
                budget.release(bytes);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), kCapacity);
    EXPECT_LE(budget.peak(), kCapacity);
    EXPECT_GT(budget.peak(), 400u);  // they did run side by side
    EXPECT_EQ(budget.reserved(), 0u);
}

TEST(MemoryBudget, OversizeIsGrantedOnceNothingElseIsHeld) {
    MemoryBudget budget(100);
    ASSERT_TRUE(budget.reserve(30, nullptr));
    EXPECT_FALSE(budget.try_reserve(500));
    auto big = std::async(std::launch::async, [&] { return budget.reserve(500, nullptr); });
    EXPECT_EQ(big.wait_for(100ms), std::future_status::timeout);
    // In turn: a small one that would fit still waits behind the large one.
    EXPECT_FALSE(budget.try_reserve(10));
    budget.release(30);
    ASSERT_EQ(big.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(big.get());
    EXPECT_EQ(budget.reserved(), 500u);
    budget.release(500);
    EXPECT_TRUE(budget.try_reserve(100));
}

TEST(MemoryBudget, CancelEndsTheWaitPromptly) {
    MemoryBudget budget(100);
    ASSERT_TRUE(budget.reserve(100, nullptr));
    std::atomic<bool> cancel{false};
    auto waiter = std::async(std::launch::async, [&] { return budget.reserve(50, &cancel); });
    while (!budget.has_waiters()) std::this_thread::sleep_for(1ms);
    cancel = true;
    // The wait has no timeout of its own: only the wake ends it, so the deadline merely keeps a
    // failing run from hanging.
    budget.wake_waiters();
    const bool woken = waiter.wait_for(60s) == std::future_status::ready;
    if (!woken) budget.release(100);  // lets the waiter end
    ASSERT_TRUE(woken);
    EXPECT_FALSE(waiter.get());
    EXPECT_EQ(budget.reserved(), 100u);  // the cancelled wait took nothing
    EXPECT_FALSE(budget.has_waiters());
}

}  // namespace
}  // namespace pixmill
