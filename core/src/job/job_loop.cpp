#include "core/src/job/job_loop.h"

#include "core/src/base/text.h"

#include <algorithm>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pixmill {

std::string_view file_status_name(FileStatus status) {
    switch (status) {
        case FileStatus::Converted: return "converted";
        case FileStatus::Skipped: return "skipped";
        case FileStatus::Failed: return "failed";
    }
    return "failed";
}

FileOutcome outcome_from(const std::string& path, ConvertOutcome answer) {
    FileOutcome out;
    out.path = path;
    if (auto* c = std::get_if<Converted>(&answer)) {
        out.status = FileStatus::Converted;
        if (!c->warnings.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < c->warnings.size(); ++i) {
                if (i) joined += "、";
                joined += c->warnings[i];
            }
            out.message = std::move(joined);
        }
        out.output = to_valid_utf8(c->output.string());
        out.inputBytes = c->inputBytes;
        out.outputBytes = c->outputBytes;
    } else if (auto* s = std::get_if<Skipped>(&answer)) {
        out.status = FileStatus::Skipped;
        out.message = std::move(s->message);
    } else if (auto* f = std::get_if<Failed>(&answer)) {
        out.status = FileStatus::Failed;
        out.message = format_convert_error(f->error);
    } else {
        out = fault_outcome(path);  // a Cancelled answer is passed over before it gets here
    }
    return out;
}

FileOutcome fault_outcome(const std::string& path) {
    FileOutcome out;
    out.path = path;
    out.status = FileStatus::Failed;
    out.message = "変換中に予期しないエラーが起きました";
    return out;
}

void run_file_job(JobLoop& loop, std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i) {
        if (loop.cancel.load(std::memory_order_relaxed)) continue;
        const JobItem& item = loop.items[i];
        std::string path = to_valid_utf8(item.path.string());

        std::optional<FileOutcome> outcome;
        try {
            ConvertOutcome answer = loop.convert(loop.context, item, i + 1);
            if (std::holds_alternative<Cancelled>(answer)) continue;
            outcome = outcome_from(path, std::move(answer));
        } catch (...) {
            // A fault in one file must not stop the others; whatever the
            // conversion held was released while unwinding.
            outcome.reset();
        }
        if (!outcome) outcome = fault_outcome(path);

        switch (outcome->status) {
            case FileStatus::Converted:
                loop.counters.converted.fetch_add(1, std::memory_order_relaxed);
                break;
            case FileStatus::Skipped: loop.counters.skipped.fetch_add(1, std::memory_order_relaxed); break;
            case FileStatus::Failed: loop.counters.failed.fetch_add(1, std::memory_order_relaxed); break;
        }
        loop.counters.done.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard lock(loop.results.lock);
            loop.results.entries.push_back(IndexedOutcome{i, std::move(*outcome)});
        }
        if (loop.progress) {
            ProgressEvent event;
            event.kind = ProgressEvent::Kind::Progress;
            event.done = loop.counters.done.load(std::memory_order_relaxed);
            event.total = loop.total;
            event.converted = loop.counters.converted.load(std::memory_order_relaxed);
            event.skipped = loop.counters.skipped.load(std::memory_order_relaxed);
            event.failed = loop.counters.failed.load(std::memory_order_relaxed);
            loop.progress(event);
        }
    }
}

std::vector<std::size_t> start_order(const std::vector<JobItem>& items, unsigned threads) {
    if (threads <= 1 || items.size() <= threads) return {};
    // Largest files first: the last ones to start are then short, and the job
    // does not end with one big file converting while the other cores idle.
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return items[a].size > items[b].size; });
    return order;
}

unsigned encoder_threads_for(std::size_t files, unsigned threads) {
    if (files == 0 || files >= threads) return 1;
    return threads / unsigned(files);
}

void run_job_loop(JobLoop& loop, unsigned threads) {
    const std::size_t n = loop.items.size();
    if (threads == 0) threads = 1;
    loop.context.encoderThreads = encoder_threads_for(n, threads);
    threads = unsigned(std::min<std::size_t>(threads, std::max<std::size_t>(n, 1)));
    const std::vector<std::size_t> order = start_order(loop.items, threads);
    // Pieces of one item: the slowest file never holds back a queue of files
    // behind it on one thread.
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (;;) {
            std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= n) return;
            run_file_job(loop, order.empty() ? k : order[k], 1);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // fewer threads than asked; the ones we have do the work
        }
    }
    if (pool.empty()) worker();
    for (auto& t : pool) t.join();
#if defined(__GLIBC__)
    // The workers' malloc arenas keep the pages of freed pictures and encoder
    // state; an idle application should not hold them until the next job.
    malloc_trim(0);
#endif
}

}  // namespace pixmill
