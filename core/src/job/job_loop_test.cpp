/*
 * Tests run_job_loop through a Fixture that owns everything a JobLoop refers to. Each test scripts
 * the convert function by seq and then checks the outcomes, counters, progress events, cancelling,
 * encoder thread sharing, start order and the memory given back. Results arrive in completion
 * order from several threads, so tests sort by index, compare sets, or compare with any_of.
 */
#include "core/src/job/job_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <new>
#include <set>
#include <thread>

namespace pixmill {
namespace {

// JobLoop holds references to items, cancel, context, counters and results, so a loop must not
// outlive its Fixture. settings is declared before context, so it is built before context binds to
// it.
struct Fixture {
    explicit Fixture(std::size_t n) : context(settings) {
        for (std::size_t i = 0; i < n; ++i)
            items.push_back(JobItem{"/in/" + std::to_string(i + 1) + ".png", {}});
    }
    // total is the item count when loop is called, so the items must be set before this call.
    JobLoop loop(ConvertFileFn fn) {
        return JobLoop{items,
                       cancel,
                       context,
                       counters,
                       results,
                       items.size(),
                       [this](const ProgressEvent& e) {
                           // Progress is reported from several workers at once.
                           std::lock_guard lock(events_lock);
                           events.push_back(e);
                       },
                       std::move(fn)};
    }
    ConvertSettings settings;
    JobContext context;
    std::vector<JobItem> items;
    std::atomic<bool> cancel{false};
    JobCounters counters;
    JobResults results;
    std::mutex events_lock;
    std::vector<ProgressEvent> events;
};

// Seq 1 to 5 give each kind of answer, and seq 5 throws. The thrown file becomes fault_outcome's
// Failed entry, so the counters are 2 converted, 1 skipped and 2 failed.
TEST(JobLoop, OutcomesFromEveryKindOfAnswer) {
    Fixture f(5);
    auto loop = f.loop([](JobContext&, const JobItem&, std::uint64_t seq) -> ConvertOutcome {
        switch (seq) {
            case 1: return Converted{"/out/1.webp", {}, 10, 5};
            case 2: return Converted{"/out/2.webp", {"A", "B"}, 10, 5};
            case 3: return Skipped{"理由"};
            case 4: return Failed{ConvertError::decode("bad")};
            default: throw std::bad_alloc();
        }
    });
    run_job_loop(loop, 3);
    auto& entries = f.results.entries;
    ASSERT_EQ(entries.size(), 5u);
    // Workers push entries as they finish, so the order is sorted by list index before comparing.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.index < b.index; });
    EXPECT_EQ(entries[0].outcome,
              (FileOutcome{"/in/1.png", FileStatus::Converted, std::nullopt, "/out/1.webp", 10, 5}));
    // Warnings are joined with "、".
    EXPECT_EQ(entries[1].outcome.message, "A、B");
    EXPECT_EQ(entries[2].outcome,
              (FileOutcome{"/in/3.png", FileStatus::Skipped, "理由", std::nullopt, 0, 0}));
    // The message is the text format_convert_error gives for a decode error.
    EXPECT_EQ(entries[3].outcome.message, "画像を読み込めませんでした（bad）");
    EXPECT_EQ(entries[4].outcome, (FileOutcome{"/in/5.png", FileStatus::Failed,
                                               "変換中に予期しないエラーが起きました", std::nullopt, 0, 0}));
    EXPECT_EQ(f.counters.done, 5u);
    EXPECT_EQ(f.counters.converted, 2u);
    EXPECT_EQ(f.counters.skipped, 1u);
    EXPECT_EQ(f.counters.failed, 2u);
    ASSERT_EQ(f.events.size(), 5u);
    // Each event reads the counters apart from the others' increments, so the events need not come
    // in order of done. Only some event is expected to see all 5.
    EXPECT_TRUE(
        std::any_of(f.events.begin(), f.events.end(), [](auto& e) { return e.done == 5 && e.total == 5; }));
}

// On 16 threads, seq must still be list index + 1, so item "/in/7.png" always gets seq 7. A set of
// 40 distinct pairs shows that each item was converted once.
TEST(JobLoop, SeqIsPositionInWholeListOnEveryThread) {
    Fixture f(40);
    std::mutex lock;
    std::set<std::pair<std::string, std::uint64_t>> seen;
    auto loop = f.loop([&](JobContext&, const JobItem& item, std::uint64_t seq) -> ConvertOutcome {
        std::lock_guard g(lock);
        seen.insert({item.path.string(), seq});
        return Skipped{"x"};
    });
    run_job_loop(loop, 16);
    ASSERT_EQ(seen.size(), 40u);
    for (const auto& [path, seq] : seen) EXPECT_EQ(path, "/in/" + std::to_string(seq) + ".png");
    std::set<std::uint64_t> indexes;
    for (const auto& e : f.results.entries) indexes.insert(e.index);
    EXPECT_EQ(indexes.size(), 40u);
}

// run_file_job checks cancel before each item, so no item reaches convert and nothing is recorded.
TEST(JobLoop, CancelBeforeStartProcessesNothing) {
    Fixture f(3);
    f.cancel = true;
    int calls = 0;
    auto loop = f.loop([&](JobContext&, const JobItem&, std::uint64_t) -> ConvertOutcome {
        ++calls;
        return Skipped{"x"};
    });
    run_job_loop(loop, 2);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(f.results.entries.empty());
    EXPECT_TRUE(f.events.empty());
}

// One worker keeps list order. The Cancelled answer for index 1 adds no entry, counter or event.
TEST(JobLoop, AFileCancelledBeforeItsWorkBeganLeavesNoTrace) {
    Fixture f(3);
    auto loop = f.loop([](JobContext&, const JobItem&, std::uint64_t seq) -> ConvertOutcome {
        if (seq == 2) return Cancelled{};
        return Skipped{"x"};
    });
    run_job_loop(loop, 1);
    ASSERT_EQ(f.results.entries.size(), 2u);
    EXPECT_EQ(f.results.entries[0].index, 0u);
    EXPECT_EQ(f.results.entries[1].index, 2u);
    EXPECT_EQ(f.events.size(), 2u);
    EXPECT_EQ(f.counters.done, 2u);
    EXPECT_EQ(f.counters.skipped, 2u);
}

TEST(JobLoop, CancelDuringJobFinishesFilesUnderWay) {
    Fixture f(20);
    // A file begun after the third one ends only once the cancel has come: whatever the threads'
    // timing, no fifth file can begin.
    auto loop = f.loop([&](JobContext&, const JobItem&, std::uint64_t seq) -> ConvertOutcome {
        if (seq == 3) f.cancel = true;
        while (seq > 3 && !f.cancel) std::this_thread::yield();
        return Skipped{"x"};
    });
    run_job_loop(loop, 2);
    auto n = f.results.entries.size();
    EXPECT_GE(n, 3u);
    EXPECT_LE(n, 4u);  // the other worker may have begun one more file
    EXPECT_EQ(f.events.size(), n);
    EXPECT_EQ(f.counters.done, n);
}

// Spare threads are shared out by integer division: 3 files on 8 threads get 8 / 3 = 2 each. When
// there are at least as many files as threads, or no files, each file gets 1. Two files on 8
// threads then run on a pool capped at 2 workers, and each encoder gets 4.
TEST(JobLoop, FewFilesLendTheirEncodersTheIdleWorkers) {
    struct Case {
        std::size_t files;
        unsigned threads, each;
    } cases[] = {{1, 4, 4}, {3, 8, 2}, {5, 16, 3}, {8, 8, 1}, {20, 8, 1}, {0, 4, 1}, {1, 1, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(encoder_threads_for(c.files, c.threads), c.each)
            << c.files << " files, " << c.threads << " threads";

    Fixture f(2);
    std::atomic<unsigned> seen{0};
    auto loop = f.loop([&](JobContext& context, const JobItem&, std::uint64_t) -> ConvertOutcome {
        seen = context.encoderThreads;
        return Skipped{"x"};
    });
    run_job_loop(loop, 8);
    EXPECT_EQ(seen, 4u);
}

// A job that ends with its largest file converting alone keeps the other
// cores idle; started largest first, the last files to start are the short ones.
TEST(JobLoop, LargestFilesStartFirstOnSeveralWorkers) {
    // Sorted by size, largest first and stable: 5000 at index 5, the tied 300s at 1 then 3, then
    // 20, 10, and the two zero sizes at 2 then 6, keeping list order.
    const std::uint64_t sizes[] = {10, 300, 0, 300, 20, 5000};
    std::vector<JobItem> items;
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        items.push_back(JobItem{"/in/" + std::to_string(i) + ".png", "/in", sizes[i]});
    items.push_back(JobItem{"/in/gone.png", "/in"});  // no size found: counts as empty
    EXPECT_EQ(start_order(items, 2), (std::vector<std::size_t>{5, 1, 3, 4, 0, 2, 6}));
    EXPECT_TRUE(start_order(items, 1).empty()) << "one worker keeps list order";
    // Seven items on seven workers are not more than the workers, so list order is kept.
    EXPECT_TRUE(start_order(items, 7).empty()) << "every file starts at once";

    // The order changes when files start, never their numbers.
    Fixture f(0);
    // Items are replaced after construction, so loop() below sees total 7.
    f.items = items;
    std::mutex lock;
    std::vector<std::uint64_t> started;
    // The first two files wait for each other, so that no third can start before both are
    // recorded, however the two workers are scheduled.
    std::latch first_two(2);
    auto loop = f.loop([&](JobContext&, const JobItem& item, std::uint64_t seq) -> ConvertOutcome {
        bool among_first_two = false;
        {
            std::lock_guard g(lock);
            // Seq follows the list, not the start order: seq 6 is "5.png" and seq 7 is the
            // size-less "gone.png".
            EXPECT_EQ(item.path.filename(), seq <= 6 ? std::to_string(seq - 1) + ".png" : "gone.png");
            started.push_back(seq);
            among_first_two = started.size() <= 2;
        }
        if (among_first_two) first_two.arrive_and_wait();
        return Skipped{"x"};
    });
    run_job_loop(loop, 2);
    ASSERT_EQ(started.size(), items.size());
    // The first index in the start order is 5, which has seq 6. Either worker may record it first.
    EXPECT_TRUE(started[0] == 6 || started[1] == 6) << "the largest file is among the first two";
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// The second field of /proc/self/statm is resident pages, converted here to MiB with the page
// size. It returns -1 if the file cannot be read or parsed.
long resident_mib() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident < 0 ? -1 : resident * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// Freed blocks between small ones that outlive the file (its outcome's texts)
// cannot go back at the top of a worker's heap; the job gives them back.
TEST(JobLoop, MemoryFreedByTheWorkersIsGivenBackWhenTheJobEnds) {
    // Each of 8 files touches 100 blocks of 100 KiB, about 10 MB, and keeps a 64-byte block after
    // each one. That is about 80 MB freed in all, against a 20 MiB limit.
    Fixture f(8);
    std::mutex lock;
    std::vector<void*> kept;
    auto loop = f.loop([&](JobContext&, const JobItem&, std::uint64_t) -> ConvertOutcome {
        std::vector<void*> blocks, small;
        for (int i = 0; i < 100; ++i) {
            void* block = std::malloc(100 * 1024);
            // Writing the blocks makes their pages resident, so freeing them shows up in the
            // count.
            if (block) std::memset(block, 1, 100 * 1024);
            blocks.push_back(block);
            small.push_back(std::malloc(64));
        }
        for (void* block : blocks) std::free(block);
        std::lock_guard g(lock);
        kept.insert(kept.end(), small.begin(), small.end());
        return Skipped{"x"};
    });
    const long before = resident_mib();
    run_job_loop(loop, 4);
    const long after = resident_mib();
    // The small blocks are freed only after the second measurement, so they still pin the heaps
    // during the job.
    for (void* p : kept) std::free(p);
    // A before value of -1 means /proc could not be read, and the difference would be meaningless.
    ASSERT_GE(before, 0);
    EXPECT_LT(after - before, 20) << "pages the workers freed stay resident";
}
#endif

}  // namespace
}  // namespace pixmill
