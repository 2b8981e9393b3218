/*
 * Turns job records into the payloads of the event "job" and sends them. Every payload goes
 * through emit_job_event, which adds jobId, so the builders set only kind and their data. Missing
 * optional fields become JSON null, so each record always has the same keys. forward_progress
 * binds a host and a job id into the callback that the conversion reports progress through, so
 * each progress event reaches the window tagged with its job.
 */
#include "app/jobs/job_events.h"

namespace pixmill {

using nlohmann::json;

void emit_job_event(const JobHost& host, std::uint64_t job_id, json payload) {
    // Makes sure the event always carries an object that holds jobId, even when the caller passed
    // nothing.
    if (payload.is_null()) payload = json::object();
    payload["jobId"] = job_id;
    if (!host.emit) return;
    // Whatever emit throws is swallowed here, so neither the queue runner nor the progress
    // callback is interrupted by a failed send.
    try {
        host.emit("job", payload);
    } catch (...) {
        // Events are best effort: a lost one never touches the job.
    }
}

std::optional<json> serialize_progress_event(const ProgressEvent& event) {
    json v = json::object();
    // A scanning event carries only its kind, and the counts are sent only with progress events.
    if (event.kind == ProgressEvent::Kind::Scanning) {
        v["kind"] = "scanning";
        return v;
    }
    v["kind"] = "progress";
    v["done"] = event.done;
    v["total"] = event.total;
    v["converted"] = event.converted;
    v["skipped"] = event.skipped;
    v["failed"] = event.failed;
    return v;
}

json file_outcome_to_value(const FileOutcome& o) {
    json v = json::object();
    v["path"] = o.path;
    v["status"] = std::string(file_status_name(o.status));
    // A missing message or output becomes null instead of a missing key, so every outcome has the
    // same six keys.
    v["message"] = o.message ? json(*o.message) : json(nullptr);
    v["output"] = o.output ? json(*o.output) : json(nullptr);
    v["inputBytes"] = o.inputBytes;
    v["outputBytes"] = o.outputBytes;
    return v;
}

void serialize_problems(json& summary, const std::vector<FileOutcome>& problems) {
    json list = json::array();
    for (const auto& p : problems) list.push_back(file_outcome_to_value(p));
    summary["problems"] = std::move(list);
}

json summary_to_value(const JobSummary& s) {
    json v = json::object();
    v["total"] = s.total;
    v["converted"] = s.converted;
    v["skipped"] = s.skipped;
    v["failed"] = s.failed;
    v["cancelled"] = s.cancelled;
    v["inputBytes"] = s.inputBytes;
    v["outputBytes"] = s.outputBytes;
    serialize_problems(v, s.problems);
    v["firstOutput"] = s.firstOutput ? json(*s.firstOutput) : json(nullptr);
    return v;
}

json queued_payload() { return json{{"kind", "queued"}}; }

json started_payload() { return json{{"kind", "started"}}; }

// waiting is the number of jobs still listed once this job's entry has been removed.
json finished_payload(const JobSummary& summary, std::uint64_t waiting) {
    return json{{"kind", "finished"}, {"summary", summary_to_value(summary)}, {"waiting", waiting}};
}

ProgressCallback forward_progress(const JobHost& host, std::uint64_t job_id) {
    // Holds the host by reference, so the callback must not be called after the host is gone.
    return [&host, job_id](const ProgressEvent& event) {
        auto payload = serialize_progress_event(event);
        if (!payload) return;
        emit_job_event(host, job_id, std::move(*payload));
    };
}

}  // namespace pixmill
