#include "shell/threads.h"

#include "core/src/base/os_error.h"

#include <chrono>
#include <cstdio>
#include <system_error>

namespace pixmill::shell {

int start_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return 0;
    } catch (const std::system_error& e) {
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

ThreadPool::~ThreadPool() {
    std::unique_lock lock(m_mutex);
    m_stop = true;
    m_wake.notify_all();
    m_done.wait(lock, [&] { return m_threads == 0; });
}

Result<void, std::string> ThreadPool::submit(std::function<void()> job) {
    std::lock_guard lock(m_mutex);
    // An idle thread counts only while no earlier job is queued for it: a
    // waiting job must not hold back the one submitted right after it.
    if (m_idle > m_queue.size()) {
        m_queue.push_back(std::move(job));
        m_wake.notify_one();
        return {};
    }
    // The thread is counted only once it exists, so a failed start leaves
    // nothing behind for the destructor to wait for. It takes the job from
    // the queue once this lock is released.
    if (int error = m_start([this] { worker(); }); error != 0)
        return unexpected("no thread could be started: " + os_error_text(error));
    ++m_threads;
    m_queue.push_back(std::move(job));
    return {};
}

void ThreadPool::worker() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_queue.empty()) {
            std::function<void()> job = std::move(m_queue.front());
            m_queue.erase(m_queue.begin());
            lock.unlock();
            // Callers turn their own failures into answers; what still
            // escapes must not end the program or leave the count wrong.
            try {
                job();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "pixmill: a task ended with an exception: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "pixmill: a task ended with an exception\n");
            }
            job = nullptr;  // released before the lock is taken again
            lock.lock();
            continue;
        }
        if (m_stop) break;
        ++m_idle;
        bool woke =
            m_wake.wait_for(lock, std::chrono::seconds(30), [&] { return m_stop || !m_queue.empty(); });
        --m_idle;
        if (!woke) break;
    }
    --m_threads;
    m_done.notify_all();
}

}  // namespace pixmill::shell
