/*
 * Drives run_job with converter functions written in each test and records every emitted event.
 * The cases follow how refusals, cancels at different moments, out-of-order finishes, the problems
 * cap, the overwrite question and the shared date stamp shape the events and the summary. Two more
 * tests check the text of the overwrite dialog and how job options text with byte order marks is
 * read.
 */
#include "app/jobs/job_run.h"

#include "app/jobs/overwrite_prompt.h"

#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>

#include <thread>
#include "core/src/testing/temp_folder_test_support.h"

namespace pixmill {
namespace {

namespace fs = std::filesystem;

class JobRunTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        host.emit = [this](const std::string& name, const nlohmann::json& payload) {
            // Events may be emitted from several worker threads, so each push is guarded by
            // events_lock.
            std::lock_guard lock(events_lock);
            EXPECT_EQ(name, "job");
            events.push_back(payload);
        };
    }
    JobRequest request(std::vector<fs::path> paths, std::uint64_t parallel = 1) {
        JobRequest r;
        r.id = 7;
        r.paths = std::move(paths);
        r.options.parallel = parallel;
        r.cancel = std::make_shared<std::atomic<bool>>(false);
        return r;
    }
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (auto& e : events) out.push_back(e["kind"]);
        return out;
    }

    JobHost host;
    std::mutex events_lock;
    std::vector<nlohmann::json> events;
};

// Skips every file with the message x, leaving the summary shaped only by the scan and the
// counters.
ConvertOutcome skip_all(JobContext&, const JobItem&, std::uint64_t) { return Skipped{"x"}; }

TEST_F(JobRunTest, CancelledWhileQueuedSendsNothing) {
    auto r = request({touch("a.jpg")});
    *r.cancel = true;
    auto summary = run_job(host, std::move(r), skip_all);
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->cancelled);
    EXPECT_EQ(summary->total, 0u);
    EXPECT_TRUE(events.empty());
}

TEST_F(JobRunTest, AllRefusedAndNoPaths) {
    // All three dot-named files are skipped by the scan before any conversion, so only three
    // events go out and each refusal becomes a problem.
    auto summary = run_job(host, request({touch(".a.jpg"), touch(".b.jpg"), touch(".c.jpg")}), skip_all);
    ASSERT_TRUE(summary);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"started", "scanning", "progress"}));
    EXPECT_EQ(events[2].dump(),
              R"({"converted":0,"done":3,"failed":0,"jobId":7,"kind":"progress","skipped":3,"total":3})");
    EXPECT_EQ(summary->skipped, 3u);
    EXPECT_EQ(summary->problems.size(), 3u);
    EXPECT_FALSE(summary->cancelled);

    events.clear();
    // Even with no paths, a progress event with total 0 is emitted.
    auto none = run_job(host, request({}), skip_all);
    EXPECT_EQ(events.back().dump(),
              R"({"converted":0,"done":0,"failed":0,"jobId":7,"kind":"progress","skipped":0,"total":0})");
    EXPECT_EQ(none->total, 0u);
}

TEST_F(JobRunTest, SummaryFollowsJobOrderWhateverTheFinishingOrder) {
    // missing.jpg does not exist; it is skipped with a message and comes first among the outcomes.
    std::vector<fs::path> paths = {dir / "missing.jpg"};
    for (int i = 1; i <= 3; ++i) paths.push_back(touch(std::to_string(i) + ".jpg"));
    // The first file finishes last: each waits for the one after it (bounded, should the pool
    // have fewer workers than files).
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::uint64_t> finished;
    auto convert = [&](JobContext&, const JobItem& item, std::uint64_t seq) -> ConvertOutcome {
        {
            std::unique_lock held(lock);
            // Here seq runs from 1 to 3, as the output bytes 10 + 20 + 30 = 60 show; 1 waits for 2
            // and 2 waits for 3, so the files finish in reverse order.
            if (seq < 3)
                changed.wait_for(held, std::chrono::seconds(20), [&] { return finished.count(seq + 1) > 0; });
            finished.insert(seq);
        }
        changed.notify_all();
        std::vector<std::string> warnings;
        // Only the file with seq 2 returns a warning, which makes it the one converted outcome
        // listed among the problems.
        if (seq == 2) warnings.push_back("ICCを外しました");
        return Converted{item.path.string() + ".out", warnings, 100, 10 * seq};
    };
    auto summary = run_job(host, request(paths, 3), convert);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->total, 4u);
    EXPECT_EQ(summary->converted, 3u);
    EXPECT_EQ(summary->skipped, 1u);
    // Each conversion reports 100 input bytes: 3 × 100 = 300.
    EXPECT_EQ(summary->inputBytes, 300u);
    EXPECT_EQ(summary->outputBytes, 60u);
    // firstOutput belongs to 1.jpg even though that file finished last, which shows the sort by
    // index.
    EXPECT_EQ(summary->firstOutput, (dir / "1.jpg").string() + ".out");
    ASSERT_EQ(summary->problems.size(), 2u);
    EXPECT_EQ(summary->problems[0].message, "ファイルが見つかりません");
    EXPECT_EQ(summary->problems[1].message, "ICCを外しました");
    EXPECT_EQ(summary->problems[1].status, FileStatus::Converted);
    int at_total = 0;
    for (auto& e : events)
        if (e["kind"] == "progress" && e["done"] == e["total"]) ++at_total;
    EXPECT_GE(at_total, 1);
}

TEST_F(JobRunTest, ProblemsCappedAt500CountsCoverAll) {
    std::vector<fs::path> paths;
    for (int i = 0; i < 700; ++i) paths.push_back(touch("f" + std::to_string(1000 + i) + ".png"));
    auto fail = [](JobContext&, const JobItem&, std::uint64_t) -> ConvertOutcome {
        return Failed{ConvertError::unsupported("対応していない形式です")};
    };
    auto summary = run_job(host, request(paths, 8), fail);
    EXPECT_EQ(summary->failed, 700u);
    // The list keeps the first 500 outcomes in job order, while failed counts all 700.
    ASSERT_EQ(summary->problems.size(), 500u);
    EXPECT_EQ(summary->problems[0].path, paths[0].string());
    EXPECT_EQ(summary->problems[499].path, paths[499].string());
}

TEST_F(JobRunTest, CancelDuringConversionsCountsOnlyProcessedFiles) {
    std::vector<fs::path> paths;
    for (int i = 0; i < 10; ++i) paths.push_back(touch("c" + std::to_string(i) + ".png"));
    auto r = request(paths, 1);
    auto flag = r.cancel;
    auto convert = [flag](JobContext&, const JobItem&, std::uint64_t seq) -> ConvertOutcome {
        // With one worker, the file with seq 2 sets the flag; only files 1 and 2 get outcomes, so
        // skipped is 2 out of a total of 10 and cancelled is true.
        if (seq == 2) *flag = true;
        return Skipped{"x"};
    };
    auto summary = run_job(host, std::move(r), convert);
    EXPECT_TRUE(summary->cancelled);
    EXPECT_EQ(summary->total, 10u);
    EXPECT_EQ(summary->skipped, 2u);
}

// 中断 while a question is open: the files already under way that meet a
// taken name later are not asked about, and replace nothing.
TEST_F(JobRunTest, NoQuestionAfterTheJobIsCancelled) {
    std::vector<fs::path> paths = {touch("a.png"), touch("b.png")};
    auto r = request(paths, 2);
    auto flag = r.cancel;
    int asked = 0;
    host.ask = [&](const fs::path&, const std::atomic<bool>& cancel) {
        ++asked;
        EXPECT_EQ(&cancel, flag.get());
        *flag = true;  // the user cancels the job while this question is open
        return false;
    };
    std::mutex lock;
    std::condition_variable both_in;
    int in = 0;
    std::vector<bool> answers;
    auto convert = [&](JobContext& ctx, const JobItem& item, std::uint64_t) -> ConvertOutcome {
        std::unique_lock g(lock);
        ++in;
        both_in.notify_all();
        // Both workers wait here so the two questions come after the cancel: the first reaches the
        // host, which sets the flag, and the second gets false without the host being called.
        both_in.wait(g, [&] { return in == 2; });
        answers.push_back((*ctx.ask)(item.path));
        return Skipped{"x"};
    };
    auto summary = run_job(host, std::move(r), convert);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));
    EXPECT_EQ(summary->skipped, 2u);
}

TEST_F(JobRunTest, SameDateAndTimeForEveryFileAndClampedPool) {
    std::vector<fs::path> paths = {touch("a.png"), touch("b.png")};
    std::mutex lock;
    std::set<std::string> stamps;
    auto convert = [&](JobContext& ctx, const JobItem&, std::uint64_t) -> ConvertOutcome {
        std::lock_guard g(lock);
        stamps.insert(ctx.date + ctx.time);
        EXPECT_EQ(ctx.date.size(), 8u);
        EXPECT_EQ(ctx.time.size(), 6u);
        EXPECT_EQ(ctx.sourceKeys.size(), 2u);
        // ctx.ask is set because host.ask was given before run_job.
        EXPECT_TRUE(ctx.ask.has_value());
        // Each file lasts into the next second of the clock: the two share a stamp only when it
        // is the job's.
        const std::time_t began = std::time(nullptr);
        while (std::time(nullptr) == began) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Skipped{"x"};
    };
    host.ask = [](const fs::path&, const std::atomic<bool>&) { return false; };
    // A parallel of 0 is clamped up to one worker, so the two files run one after the other across
    // a clock second yet share a single stamp.
    auto summary = run_job(host, request(paths, 0), convert);
    EXPECT_EQ(stamps.size(), 1u);
    EXPECT_EQ(summary->skipped, 2u);
}

// The question names the existing file as the user can read it.
TEST(OverwritePrompt, AsksAboutTheFileByItsDisplayText) {
    // The byte 0xFF is not valid UTF-8 and appears as U+FFFD in the message.
    const shell::MessageDialog d = overwrite_dialog("/p/\xff.png");
    EXPECT_EQ(d.title, "Pixmill");
    EXPECT_EQ(d.message, "同じ名前のファイルがあります。上書きしますか？\n\n/p/\uFFFD.png");
    EXPECT_EQ(d.kind, shell::MessageKind::Warning);
    EXPECT_EQ(d.ok_label, "上書き");
    EXPECT_EQ(d.cancel_label, "スキップ");
    EXPECT_EQ(d.parent_label, "");
}

TEST(JobOptionsText, ByteOrderMarksAreSkippedLikeInTheOtherJsonFiles) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::uint64_t> parallel;  // none: the text is refused
    };
    // The UTF-8 encoding of U+FEFF.
    const std::string bom = "\xEF\xBB\xBF";
    const Case cases[] = {
        {"plain", R"({"parallel":3})", 3},
        {"one mark", bom + R"({"parallel":3})", 3},
        {"two marks", bom + bom + R"({"parallel":5})", 5},
        {"mark after white space", " " + bom + R"({"parallel":3})", std::nullopt},
        {"mark after the value", R"({"parallel":3})" + bom, std::nullopt},
        {"no UTF-8", "{\"parallel\":3,\"x\":\"\xff\"}", std::nullopt},
        {"only a mark", bom, std::nullopt},
    };
    for (const Case& c : cases) {
        auto read = read_job_options_text(c.text);
        ASSERT_EQ(read.has_value(), c.parallel.has_value()) << c.name;
        if (read) {
            EXPECT_EQ(read->parallel, *c.parallel) << c.name;
        }
    }
    // Invalid UTF-8 is refused with its own message before any parsing.
    EXPECT_EQ(read_job_options_text("\xff{}").error(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace pixmill
