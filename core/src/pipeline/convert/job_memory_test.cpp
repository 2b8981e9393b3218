// The memory budget as the files of a job meet it: how many convert at once, and what that
// leaves of the outcomes and of the machine's memory.

#include "core/src/encode/encode.h"
#include "core/src/job/job_loop.h"
#include "core/src/pipeline/convert/convert_file.h"
#include "core/src/pipeline/convert/destination.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/src/testing/peak_memory_test_support.h"
#include "core/src/testing/temp_folder_test_support.h"

namespace pixmill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class JobMemoryTest : public TempFolderTest {
protected:
    // |count| copies of one PNG of |side| × |side| pixels.
    void write_inputs(std::size_t count, std::uint32_t side) {
        Image image(side, side);
        for (std::uint32_t y = 0; y < side; ++y)
            for (std::uint32_t x = 0; x < side; ++x) {
                std::uint8_t* p = image.row(y) + 4 * x;
                p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = std::uint8_t(x ^ y), p[3] = 255;
            }
        auto bytes = encode_image(image.view(), TargetFormat::Png, OutputSettings{}, CarriedMetadata{});
        ASSERT_TRUE(bytes);
        fs::create_directories(dir / "in");
        for (std::size_t i = 0; i < count; ++i) {
            items.push_back(JobItem{dir / "in" / ("p" + std::to_string(i) + ".png"), std::nullopt});
            std::ofstream(items.back().path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
        }
    }

    struct Run {
        std::vector<FileOutcome> outcomes;  // in job order, outputs by file name only
        std::size_t events = 0;
    };

    Run run(const std::string& out, unsigned parallel, std::shared_ptr<MemoryBudget> budget,
            std::atomic<bool>* cancel = nullptr) {
        ConvertSettings settings;
        settings.output.format = OutputFormat::Jpeg;
        settings.destination.mode = DestinationMode::Folder;
        settings.destination.folder = (dir / out).string();
        JobContext context(settings);
        context.date = "20261216";
        context.time = "010000";
        for (const auto& item : items) add_job_source(context, item.path);
        std::atomic<bool> own_cancel{false};
        if (!cancel) cancel = &own_cancel;
        context.budget = std::move(budget);
        context.cancel = cancel;
        JobCounters counters;
        JobResults results;
        std::atomic<std::size_t> events{0};
        JobLoop loop{items,
                     *cancel,
                     context,
                     counters,
                     results,
                     items.size(),
                     [&](const ProgressEvent&) { ++events; },
                     convert_file};
        run_job_loop(loop, parallel);
        std::sort(results.entries.begin(), results.entries.end(),
                  [](const IndexedOutcome& a, const IndexedOutcome& b) { return a.index < b.index; });
        Run r;
        for (auto& e : results.entries) {
            if (e.outcome.output) e.outcome.output = fs::path(*e.outcome.output).filename().string();
            r.outcomes.push_back(std::move(e.outcome));
        }
        r.events = events;
        return r;
    }

    // What one of the files reserves, when it runs alone.
    std::uint64_t one_file_plan() {
        auto alone = std::make_shared<MemoryBudget>(~std::uint64_t(0));
        std::vector<JobItem> all = std::move(items);
        items = {all.front()};
        run("alone", 1, alone);
        items = std::move(all);
        return alone->peak();
    }

    std::vector<JobItem> items;
};

TEST_F(JobMemoryTest, FilesConvertSideBySideOnlyAsFarAsTheBudgetReaches) {
    write_inputs(8, 300);
    const std::uint64_t plan = one_file_plan();
    ASSERT_GT(plan, 300u * 300 * 4);
    const Run unlimited = run("unlimited", 4, nullptr);
    ASSERT_EQ(unlimited.outcomes.size(), items.size());
    for (const auto& o : unlimited.outcomes) EXPECT_EQ(o.status, FileStatus::Converted) << o.path;

    struct Case {
        const char* name;
        unsigned parallel;
        std::uint64_t capacity;
        std::uint64_t most;  // the peak reservation may not pass this
    } cases[] = {
        {"two files fit", 4, plan * 5 / 2, plan * 5 / 2},
        {"one file fits", 4, plan * 3 / 2, plan},
        {"every file is larger than the budget and runs alone", 4, plan / 2, plan},
        {"one worker", 1, plan / 2, plan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = std::make_shared<MemoryBudget>(c.capacity);
        const Run limited = run(c.name, c.parallel, budget);
        EXPECT_EQ(limited.outcomes, unlimited.outcomes);
        EXPECT_EQ(limited.events, items.size());
        EXPECT_GE(budget->peak(), plan);
        EXPECT_LE(budget->peak(), c.most);
        EXPECT_EQ(budget->reserved(), 0u);  // the workers left nothing behind
    }
}

TEST_F(JobMemoryTest, CancelWhileWaitingForMemoryEndsTheJobPromptly) {
    write_inputs(4, 64);
    auto budget = std::make_shared<MemoryBudget>(1);
    ASSERT_TRUE(budget->reserve(1, nullptr));  // held by someone else: every file must wait
    std::atomic<bool> cancel{false};
    auto job = std::async(std::launch::async, [&] { return run("out", 2, budget, &cancel); });
    while (!budget->has_waiters()) std::this_thread::sleep_for(1ms);
    cancel = true;
    budget->wake_waiters();
    // The waits have no timeout of their own: only the wake ends them, so the deadline merely
    // keeps a failing run from hanging.
    ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
    const Run r = job.get();
    // The files that waited are passed over like the ones after them: no outcome, no event.
    EXPECT_TRUE(r.outcomes.empty());
    EXPECT_EQ(r.events, 0u);
    EXPECT_FALSE(fs::exists(dir / "out"));
    budget->release(1);
}

TEST_F(JobMemoryTest, PeakMemoryFollowsTheBudgetNotTheWorkers) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine: resident memory shows no budget";
#endif
    write_inputs(6, 1500);
    const std::uint64_t plan = one_file_plan();
    const auto peak = [&](std::shared_ptr<MemoryBudget> budget, const std::string& out) {
        return testing::child_peak_mib([&] {
            const Run r = run(out, 6, budget);
            return r.outcomes.size() == items.size();
        });
    };
    const long unlimited = peak(nullptr, "unlimited");
    const long limited = peak(std::make_shared<MemoryBudget>(plan), "limited");
    ASSERT_GT(unlimited, 0);
    ASSERT_GT(limited, 0);
    const long plan_mib = long(plan >> 20);
    EXPECT_GT(unlimited, 4 * plan_mib / 2) << "six decoded pictures at once";
    EXPECT_LT(limited, 2 * plan_mib) << "about one at a time";
}

// A grey picture whose one strip holds |samples| samples a pixel: the decoder holds the whole
// strip, |samples| times the grey bytes, besides the picture. Six of 1024 x 1024 with 64
// samples (64 MiB a strip) at parallel 6 once took 6 strips at a time under a budget that
// counted only their pixels; counted, they follow the budget as plain pictures do.
TEST_F(JobMemoryTest, TiffStripsAreCountedInTheBudget) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine: resident memory shows no budget";
#endif
    const std::uint32_t side = 1024;
    const auto write_tiffs = [&](const std::string& name, int samples) {
        items.clear();
        fs::create_directories(dir / name);
        const std::vector<std::uint8_t> strip(std::size_t(side) * side * unsigned(samples), 0x80);
        for (int i = 0; i < 6; ++i) {
            items.push_back(JobItem{dir / name / ("t" + std::to_string(i) + ".tif"), std::nullopt});
            TIFF* tif = TIFFOpen(items.back().path.c_str(), "w");
            ASSERT_TRUE(tif);
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, side);
            ASSERT_GE(TIFFWriteEncodedStrip(tif, 0, const_cast<std::uint8_t*>(strip.data()),
                                            tmsize_t(strip.size())),
                      0);
            TIFFClose(tif);
        }
    };
    const std::uint64_t capacity = 96ull << 20;
    const auto peak = [&](const std::string& out) {
        return testing::child_peak_mib([&] {
            const Run r = run(out, 6, std::make_shared<MemoryBudget>(capacity));
            return std::all_of(r.outcomes.begin(), r.outcomes.end(),
                               [](const FileOutcome& o) { return o.status == FileStatus::Converted; }) &&
                   r.outcomes.size() == 6;
        });
    };
    write_tiffs("plain", 1);
    const long plain = peak("plain-out");
    write_tiffs("wide", 64);
    const std::uint64_t wide_plan = one_file_plan();
    const long wide = peak("wide-out");
    ASSERT_GT(plain, 0);
    ASSERT_GT(wide, 0) << "the wide files did not convert";
    EXPECT_GE(wide_plan, (64ull << 20) + std::uint64_t(side) * side * 4) << "the strip is not in the plan";
    EXPECT_LT(wide, long(capacity >> 20) + plain) << "MiB, against " << plain << " for the plain files";
}

}  // namespace
}  // namespace pixmill
