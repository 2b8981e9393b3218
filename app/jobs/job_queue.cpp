/*
 * Runs conversion jobs one at a time off a locked queue and keeps the shared job list current.
 * Senders push requests and wake the runner. run_job_queue takes requests until the queue is
 * closed and empty, runs each body, then removes that job's entry and emits finished with the
 * count still waiting. cancel_all_jobs only sets the flags of the listed entries, and each job
 * ends through its own body.
 */
#include "app/jobs/job_queue.h"

#include "core/src/base/memory_budget.h"

#include <algorithm>

namespace pixmill {

bool JobQueue::send(JobRequest request) {
    {
        std::lock_guard lock(m_lock);
        if (m_closed) return false;
        m_requests.push_back(std::move(request));
    }
    // Notifies after the lock is released, so the woken receiver does not block on it at once.
    m_ready.notify_one();
    return true;
}

std::optional<JobRequest> JobQueue::receive() {
    std::unique_lock lock(m_lock);
    // The predicate guards against spurious wake-ups; after close, requests still queued are
    // handed out before none is returned.
    m_ready.wait(lock, [this] { return m_closed || !m_requests.empty(); });
    if (m_requests.empty()) return std::nullopt;
    JobRequest request = std::move(m_requests.front());
    m_requests.pop_front();
    return request;
}

void JobQueue::close() {
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
    }
    m_ready.notify_all();
}

bool cancel_all_jobs(JobList& jobs) {
    bool any = false;
    {
        std::lock_guard lock(jobs.lock);
        // Queued entries get the flag too, so a job that has not started yet sees it set when its
        // body runs.
        for (JobEntry& entry : jobs.entries) entry.cancel->store(true, std::memory_order_relaxed);
        any = !jobs.entries.empty();
    }
    // After the flags: a waiter woken now sees its flag set.
    process_memory_budget()->wake_waiters();
    // Called outside the list's lock, so on_cancel may take that lock itself.
    if (jobs.on_cancel) jobs.on_cancel();
    return any;
}

void run_job_queue(JobQueue& queue, JobList& jobs, const JobHost& host, const JobBodyRunner& run_body) {
    while (auto request = queue.receive()) {
        const std::uint64_t id = request->id;
        std::optional<JobSummary> summary;
        try {
            // The id is copied first because the request is moved into the body.
            summary = run_body(std::move(*request));
        } catch (...) {
            // A fault of the body still ends the job with its one event.
        }
        std::uint64_t waiting = 0;
        {
            std::lock_guard lock(jobs.lock);
            std::erase_if(jobs.entries, [id](const JobEntry& e) { return e.id == id; });
            waiting = jobs.entries.size();
        }
        // A body that threw or gave no summary is reported with empty_summary(false), so the
        // window still sees the job end.
        emit_job_event(host, id, finished_payload(summary ? *summary : empty_summary(false), waiting));
    }
}

}  // namespace pixmill
