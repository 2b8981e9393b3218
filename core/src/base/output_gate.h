#pragma once

// The program's quitting point for outputs: once the user chose to quit,
// no output is written any more, although an encode may still be running.

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace pixmill {

class OutputGate {
public:
    // Held while one output is written; false once the gate is closed.
    class Pass {
    public:
        explicit operator bool() const { return m_lock.owns_lock(); }

    private:
        friend class OutputGate;
        std::shared_lock<std::shared_timed_mutex> m_lock;
    };

    Pass enter() {
        Pass pass;
        pass.m_lock = std::shared_lock(m_lock);
        // Read under the lock, so that close() waits for every pass given before it.
        if (m_closed.load()) pass.m_lock.unlock();
        return pass;
    }

    // No write starts after this. Waits up to |limit| for the writes under
    // way; true when none is left (their temporary files are gone then).
    bool close(std::chrono::milliseconds limit) {
        m_closed.store(true);
        std::unique_lock lock(m_lock, std::defer_lock);
        return lock.try_lock_for(limit);
    }

    bool closed() const { return m_closed.load(); }

private:
    std::shared_timed_mutex m_lock;
    std::atomic<bool> m_closed{false};
};

}  // namespace pixmill
