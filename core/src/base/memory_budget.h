#pragma once

// Pixel memory shared by the files that convert at the same time. A worker reserves what a
// file will need before it decodes it and waits while the reservations of others leave too
// little; so memory follows the budget, not the number of workers times the largest file.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace pixmill {

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t capacity) : m_capacity(capacity) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Takes |bytes| when they fit now and nobody waits before us; never waits.
    bool try_reserve(std::uint64_t bytes);
    // Takes |bytes|, waiting in turn until they fit. A reservation larger than the whole budget
    // is granted when nothing else is reserved, so one file always runs. False, with nothing
    // taken, when |cancel| is set while waiting (see wake_waiters).
    bool reserve(std::uint64_t bytes, const std::atomic<bool>* cancel);
    void release(std::uint64_t bytes);
    // Takes |bytes| at once, past the capacity if need be: for a holder whose need turned out
    // larger than it reserved, which must not wait while it holds memory.
    void reserve_now(std::uint64_t bytes);
    // Lets waiters see a cancel flag that was set after they began to wait.
    void wake_waiters();

    bool has_waiters() const;
    std::uint64_t capacity() const;
    // Sets the capacity when nothing is reserved; what is reserved was sized by the old one.
    void resize_if_idle(std::uint64_t capacity);
    // The most that was reserved at one time, for tests and measurements.
    std::uint64_t peak() const;
    std::uint64_t reserved() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::uint64_t m_capacity;
    std::uint64_t m_reserved = 0;
    std::uint64_t m_peak = 0;
    std::uint64_t m_next_ticket = 0;
    std::set<std::uint64_t> m_waiting;  // tickets, served lowest first

    void take(std::uint64_t bytes);
};

// What one process may give to pixels: a fraction of the memory the system reports available
// (MemAvailable), never less than a floor that lets the largest decodable picture through.
std::uint64_t pixel_budget_for_available_memory();

// The budget that every job of this process shares, sized anew at the start of a job when no
// other job holds any of it. Never destroyed.
std::shared_ptr<MemoryBudget> process_memory_budget();

}  // namespace pixmill
