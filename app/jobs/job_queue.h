#pragma once

// The queue of conversion jobs and the runner that takes them one at a time.

#include "app/jobs/job_events.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace pixmill {

// Unbounded first-in-first-out queue; many senders, one receiver.
class JobQueue {
public:
    // False when the receiving side has closed the queue; the request is dropped.
    bool send(JobRequest request);
    // Waits for the next request; none once the queue is closed and empty.
    std::optional<JobRequest> receive();
    void close();

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<JobRequest> m_requests;
    bool m_closed = false;
};

// The queued and running jobs, in insertion order.
struct JobList {
    std::mutex lock;
    std::vector<JobEntry> entries;
    // Runs after cancel_all_jobs has set the flags, so that the questions
    // the cancelled jobs have open end too; set once, before any job.
    std::function<void()> on_cancel;
};

// Sets the cancel flag of every queued and running job and wakes the files
// that wait for memory, which then end with their job instead of waiting on.
// True when the list still holds a job. Serves cancel_jobs and the cancel at
// quit alike.
bool cancel_all_jobs(JobList& jobs);

// Runs one job body to its end and gives its summary; none when the body
// failed, whatever the reason.
using JobBodyRunner = std::function<std::optional<JobSummary>(JobRequest)>;

// Takes the jobs strictly one after another until the queue is closed; every
// request taken ends with exactly one `finished` event.
void run_job_queue(JobQueue& queue, JobList& jobs, const JobHost& host, const JobBodyRunner& run_body);

}  // namespace pixmill
