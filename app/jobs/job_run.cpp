/*
 * Runs one conversion job from request to summary on the calling thread. run_job checks the cancel
 * flag, emits started and scanning events, scans the inputs and turns each refused path into a
 * skipped outcome counted before any conversion. It then builds a JobContext holding one date and
 * time stamp, the sources, the overwrite question and the process memory budget, and hands the
 * scanned items to the job loop. Outcomes come back in any order; they are sorted by index and
 * then counted into the summary.
 */
#include "app/jobs/job_run.h"

#include "core/src/base/memory_budget.h"
#include "core/src/base/text.h"
#include "core/src/job/outcome.h"
#include "core/src/scan/scan.h"
#include "core/src/settings/settings_value.h"

#include <algorithm>
#include <ctime>

namespace pixmill {

Result<JobOptions, std::string> read_job_options_text(std::string_view text) {
    // UTF-8 is checked on the whole text before any marks are skipped, so invalid bytes anywhere
    // refuse the text with this fixed message.
    if (!is_valid_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
    return job_options_from_text(skip_byte_order_marks(text));
}

std::optional<std::pair<std::string, std::string>> local_date_time() {
    std::time_t now = std::time(nullptr);
    // A failed clock read, which std::time reports as -1, or a time before the epoch gives no
    // stamp.
    if (now < 0) return std::nullopt;
    std::tm tm{};
    if (!localtime_r(&now, &tm)) return std::nullopt;
    char date[16], time[16];
    // The lengths must be exactly eight and six characters, so a year that does not have four
    // digits also yields no stamp.
    if (std::strftime(date, sizeof date, "%Y%m%d", &tm) != 8) return std::nullopt;
    if (std::strftime(time, sizeof time, "%H%M%S", &tm) != 6) return std::nullopt;
    return std::pair{std::string(date), std::string(time)};
}

std::optional<JobSummary> run_job(const JobHost& host, JobRequest request, const ConvertFileFn& convert) {
    const std::atomic<bool>& cancel = *request.cancel;
    const std::uint64_t id = request.id;
    // A job cancelled while still queued emits no event and reports a cancelled summary with total
    // 0.
    if (cancel.load(std::memory_order_relaxed)) return empty_summary(true);

    emit_job_event(host, id, started_payload());
    if (auto scanning = serialize_progress_event({ProgressEvent::Kind::Scanning}))
        emit_job_event(host, id, std::move(*scanning));

    ScanResult scan = scan_inputs(request.paths, request.options.recursive, cancel);

    std::vector<FileOutcome> outcomes;
    outcomes.reserve(scan.refused.size() + scan.items.size());
    for (auto& refusal : scan.refused) {
        FileOutcome o;
        o.path = to_valid_utf8(refusal.path.string());
        o.status = FileStatus::Skipped;
        o.message = std::move(refusal.reason);
        outcomes.push_back(std::move(o));
    }
    // Refusals are already done and skipped before any conversion, so the first progress event
    // starts with done = skipped = refused.
    const std::uint64_t refused = outcomes.size();
    const std::uint64_t total = refused + scan.items.size();

    JobCounters counters;
    counters.done = refused;
    counters.skipped = refused;
    {
        ProgressEvent first{ProgressEvent::Kind::Progress, refused, total, 0, refused, 0};
        if (auto payload = serialize_progress_event(first)) emit_job_event(host, id, std::move(*payload));
    }

    auto date_time = local_date_time();
    // When the local time cannot be read, the job ends with no value after started, scanning and
    // the first progress event have already been emitted.
    if (!date_time) return std::nullopt;

    JobContext context(request.options.settings);
    context.date = date_time->first;
    context.time = date_time->second;
    for (const auto& item : scan.items) add_job_source(context, item.path);
    // Nothing is replaced after the job was cancelled: a question still to
    // come is answered "skip" without being asked.
    if (host.ask)
        context.ask = [&host, &cancel](const std::filesystem::path& existing) {
            return !cancel.load(std::memory_order_relaxed) && host.ask(existing, cancel);
        };
    context.allowOverwriteSource = request.options.allowOverwriteSource;
    // One budget for the process: two jobs at once share the machine's memory too.
    context.budget = process_memory_budget();
    context.budget->resize_if_idle(pixel_budget_for_available_memory());
    context.cancel = &cancel;
    context.outputs = host.outputs;

    JobResults results;
    results.entries.reserve(scan.items.size());

    // A parallel of 0 runs one worker and 100 runs sixteen.
    const std::uint64_t parallel = std::clamp<std::uint64_t>(request.options.parallel, 1, 16);
    JobLoop loop{scan.items, cancel, context, counters, results, total, forward_progress(host, id), convert};
    run_job_loop(loop, static_cast<unsigned>(parallel));

    // Workers finish in any order; sorting by index restores scan order, so the problems list and
    // firstOutput follow the order of the inputs.
    std::sort(results.entries.begin(), results.entries.end(),
              [](const IndexedOutcome& a, const IndexedOutcome& b) { return a.index < b.index; });
    for (auto& entry : results.entries) outcomes.push_back(std::move(entry.outcome));
    results.entries.clear();

    JobSummary summary;
    summary.total = total;
    // Cancelled is reported only when some files got no outcome; a cancel that comes after the
    // last file has finished gives false.
    summary.cancelled = cancel.load(std::memory_order_relaxed) && outcomes.size() < total;
    for (auto& o : outcomes) {
        bool problem = true;
        switch (o.status) {
            case FileStatus::Converted:
                ++summary.converted;
                summary.inputBytes += o.inputBytes;
                summary.outputBytes += o.outputBytes;
                if (!summary.firstOutput && o.output) summary.firstOutput = *o.output;
                // A converted file counts as a problem only when it carries a message, such as a
                // warning.
                problem = o.message.has_value();
                break;
            case FileStatus::Skipped: ++summary.skipped; break;
            case FileStatus::Failed: ++summary.failed; break;
        }
        // Counts keep growing past kMaxProblems and only the list stops, so 700 failures give
        // failed = 700 and 500 problems.
        if (problem && summary.problems.size() < kMaxProblems) summary.problems.push_back(std::move(o));
    }
    return summary;
}

}  // namespace pixmill
