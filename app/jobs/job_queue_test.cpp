#include "app/jobs/job_queue.h"

#include "core/src/base/memory_budget.h"

#include <gtest/gtest.h>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace pixmill {
namespace {

using nlohmann::json;

JobRequest request(std::uint64_t id) {
    JobRequest r;
    r.id = id;
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    return r;
}

TEST(JobQueue, EveryTakenJobEndsWithOneFinishedEvent) {
    // Job 1 answers a summary, job 2's body fails, job 3's body throws; job 4
    // is queued while job 1 runs.
    JobQueue queue;
    JobList jobs;
    std::vector<json> events;
    JobHost host;
    host.emit = [&](const std::string& name, const json& payload) {
        EXPECT_EQ(name, "job");
        events.push_back(payload);
    };
    for (std::uint64_t id : {1, 2, 3}) {
        jobs.entries.push_back({id, std::make_shared<std::atomic<bool>>(false)});
        ASSERT_TRUE(queue.send(request(id)));
    }
    auto body = [&](JobRequest r) -> std::optional<JobSummary> {
        switch (r.id) {
            case 1: {
                jobs.entries.push_back({4, std::make_shared<std::atomic<bool>>(false)});
                EXPECT_TRUE(queue.send(request(4)));
                JobSummary s;
                s.total = 2;
                s.converted = 2;
                s.firstOutput = "/out/a.webp";
                return s;
            }
            case 2: return std::nullopt;
            case 3: throw std::runtime_error("fault");
            default: queue.close(); return empty_summary(false);
        }
    };
    run_job_queue(queue, jobs, host, body);

    const std::string empty =
        R"({"cancelled":false,"converted":0,"failed":0,"firstOutput":null,"inputBytes":0,"outputBytes":0,"problems":[],"skipped":0,"total":0})";
    struct Row {
        std::uint64_t id, waiting;
        std::string summary;
    } rows[] = {
        {1, 3,
         R"({"cancelled":false,"converted":2,"failed":0,"firstOutput":"/out/a.webp","inputBytes":0,"outputBytes":0,"problems":[],"skipped":0,"total":2})"},
        {2, 2, empty},
        {3, 1, empty},
        {4, 0, empty},
    };
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].dump(), R"({"jobId":)" + std::to_string(rows[i].id) +
                                        R"(,"kind":"finished","summary":)" + rows[i].summary +
                                        R"(,"waiting":)" + std::to_string(rows[i].waiting) + "}")
            << "job " << rows[i].id;
    }
    EXPECT_TRUE(jobs.entries.empty());
    // A closed queue refuses new requests.
    EXPECT_FALSE(queue.send(request(5)));
}

// The one cancel of the command and of the quit: every flag is set, and a
// file that waits for memory gives up its wait instead of holding the job.
TEST(JobQueue, CancelAllJobsSetsEveryFlagAndWakesTheFilesWaitingForMemory) {
    using namespace std::chrono_literals;
    JobList jobs;
    EXPECT_FALSE(cancel_all_jobs(jobs));

    const CancelFlag running = std::make_shared<std::atomic<bool>>(false);
    const CancelFlag queued = std::make_shared<std::atomic<bool>>(false);
    jobs.entries = {{1, running}, {2, queued}};
    const auto budget = process_memory_budget();
    const std::uint64_t all = budget->capacity();
    budget->reserve_now(all);  // another file holds every byte
    auto waiter = std::async(std::launch::async, [&] { return budget->reserve(1, running.get()); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!budget->has_waiters() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(budget->has_waiters());

    EXPECT_TRUE(cancel_all_jobs(jobs));
    const bool woken = waiter.wait_for(30s) == std::future_status::ready;
    budget->release(all);  // lets a waiter that was not woken end all the same
    EXPECT_TRUE(woken) << "the waiting file was not woken";
    const bool granted = waiter.get();
    if (granted) budget->release(1);
    EXPECT_FALSE(granted);
    EXPECT_TRUE(running->load());
    EXPECT_TRUE(queued->load());
    EXPECT_EQ(jobs.entries.size(), 2u);  // the runner removes them as they end
}

}  // namespace
}  // namespace pixmill
