#include "app/jobs/job_queue.h"

#include <gtest/gtest.h>
#include <stdexcept>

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

}  // namespace
}  // namespace pixmill
