#pragma once

// Threads of the shell: the main-thread dispatcher, the task runtime with its
// pool for blocking work, and the state store.

#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/src/base/result.h"

namespace pixmill::shell {

// True on the thread that runs the shell's event loop.
bool on_main_thread();

// Runs `work` on the main thread from the event loop, after work posted
// earlier from the same thread. Safe from any thread.
void post_to_main(std::function<void()> work);

// Runs `work` on the main thread and waits for its result; runs it at once
// when called on the main thread. Must not be called while the main thread
// itself waits for the caller.
template <class F>
auto run_on_main(F work) -> decltype(work()) {
    using R = decltype(work());
    if (on_main_thread()) return work();
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    post_to_main([promise, work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<R>) {
            work();
            promise->set_value();
        } else {
            promise->set_value(work());
        }
    });
    return future.get();
}

// Starts `body` on a new detached thread; 0, or the system's error number
// when no thread could be started. Replaceable so tests can make it fail.
using ThreadStarter = std::function<int(std::function<void()> body)>;
int start_detached_thread(std::function<void()> body);

// A pool that starts a thread whenever no idle one is free for the job, so tasks that
// block never starve each other. Idle threads end after a while.
class ThreadPool {
public:
    explicit ThreadPool(ThreadStarter start = start_detached_thread) : m_start(std::move(start)) {}
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Waits for the running jobs to end.
    ~ThreadPool();
    // Fails with the system's text when the job needs a new thread and none
    // can be started; the job is then dropped without running.
    Result<void, std::string> submit(std::function<void()> job);

private:
    void worker();
    ThreadStarter m_start;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::vector<std::function<void()>> m_queue;
    std::size_t m_idle = 0;
    std::size_t m_threads = 0;
    bool m_stop = false;
};

// The outcome of blocking work: its value, or the text of the exception that
// ended it.
template <class T>
class BlockingTask {
public:
    explicit BlockingTask(std::future<Result<T, std::string>> f) : m_future(std::move(f)) {}
    Result<T, std::string> join() { return m_future.get(); }

private:
    std::future<Result<T, std::string>> m_future;
};

class TaskRuntime {
public:
    explicit TaskRuntime(const ThreadStarter& start = start_detached_thread)
        : m_tasks(start), m_blocking(start) {}

    // Starts a task that may wait (for dialogs, the network, a queue); tasks run
    // concurrently and never on the main thread. Fails with the system's text
    // when no thread can be started for it; the task is then dropped.
    [[nodiscard]] Result<void, std::string> spawn(std::function<void()> task) {
        return m_tasks.submit(std::move(task));
    }

    // Runs `work` on the pool for blocking work; a thrown exception, or a
    // thread that cannot be started, becomes the error of the result instead
    // of ending the program.
    template <class F>
    auto spawn_blocking(F work) -> BlockingTask<decltype(work())> {
        using T = decltype(work());
        auto promise = std::make_shared<std::promise<Result<T, std::string>>>();
        BlockingTask<T> task(promise->get_future());
        auto submitted = m_blocking.submit([promise, work = std::move(work)]() mutable {
            try {
                if constexpr (std::is_void_v<T>) {
                    work();
                    promise->set_value(Result<void, std::string>());
                } else {
                    promise->set_value(Result<T, std::string>(work()));
                }
            } catch (const std::exception& e) {
                promise->set_value(unexpected(std::string(e.what())));
            } catch (...) {
                promise->set_value(unexpected(std::string("blocking task failed")));
            }
        });
        if (!submitted) promise->set_value(unexpected(std::move(submitted).error()));
        return task;
    }

private:
    ThreadPool m_tasks;
    ThreadPool m_blocking;
};

// One value per type, shared by everything that holds the application.
class StateStore {
public:
    // false (and nothing changes) when a value of this type is already held.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(m_mutex);
        return m_values.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }
    // nullptr when none is held.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(std::type_index(typeid(T)));
        return it == m_values.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

}  // namespace pixmill::shell
