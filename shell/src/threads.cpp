#include "shell/threads.h"

#include <chrono>

namespace pixmill::shell {

ThreadPool::~ThreadPool() {
    std::unique_lock lock(m_mutex);
    m_stop = true;
    m_wake.notify_all();
    m_done.wait(lock, [&] { return m_threads == 0; });
}

void ThreadPool::submit(std::function<void()> job) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(job));
    // An idle thread counts only while no earlier job is queued for it: a
    // waiting job must not hold back the one submitted right after it.
    if (m_idle >= m_queue.size()) {
        m_wake.notify_one();
        return;
    }
    ++m_threads;
    std::thread([this] { worker(); }).detach();
}

void ThreadPool::worker() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_queue.empty()) {
            std::function<void()> job = std::move(m_queue.front());
            m_queue.erase(m_queue.begin());
            lock.unlock();
            job();
            job = nullptr;  // released before the lock is taken again
            lock.lock();
            continue;
        }
        if (m_stop) break;
        ++m_idle;
        bool woke = m_wake.wait_for(lock, std::chrono::seconds(30), [&] { return m_stop || !m_queue.empty(); });
        --m_idle;
        if (!woke) break;
    }
    --m_threads;
    m_done.notify_all();
}

}  // namespace pixmill::shell
