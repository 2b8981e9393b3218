#pragma once

// The payloads of the event "job" and the one function that sends them.

#include "app/jobs/job_records.h"
#include "core/src/base/output_gate.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

namespace pixmill {

// The overwrite prompt of a job: true to replace |existing|. |cancel| is the
// asking job's flag; once it is set the question is moot and ends unanswered.
using JobAsk = std::function<bool(const std::filesystem::path& existing, const std::atomic<bool>& cancel)>;

// What the job body needs of the application: a best-effort event sink for
// the window "main" and the overwrite prompt.
struct JobHost {
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
    JobAsk ask;
    // The jobs' outputs pass it; closed when the program is quitting.
    std::shared_ptr<OutputGate> outputs;
};

void emit_job_event(const JobHost& host, std::uint64_t job_id, nlohmann::json payload);

// Never fails for these records; an optional keeps the call shape of a
// serialiser that could.
std::optional<nlohmann::json> serialize_progress_event(const ProgressEvent& event);

nlohmann::json file_outcome_to_value(const FileOutcome& outcome);
void serialize_problems(nlohmann::json& summary, const std::vector<FileOutcome>& problems);
nlohmann::json summary_to_value(const JobSummary& summary);

// A job has joined the queue: every page follows it from here, whichever
// page (or none) asked for it.
nlohmann::json queued_payload();
nlohmann::json started_payload();
nlohmann::json finished_payload(const JobSummary& summary, std::uint64_t waiting);

// The back end's ProgressCallback, bound to the host and the job id.
ProgressCallback forward_progress(const JobHost& host, std::uint64_t job_id);

}  // namespace pixmill
