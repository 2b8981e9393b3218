#pragma once

// The body of one conversion job: scan, convert in parallel, summarise.

#include "app/jobs/job_events.h"

namespace pixmill {

// Runs on the calling thread until the job ends. No value when the job body
// failed (the local time could not be had); the caller then reports the
// empty summary.
std::optional<JobSummary> run_job(const JobHost& host, JobRequest request, const ConvertFileFn& convert);

// A `JobOptions` JSON text as the runner's options file holds it: UTF-8, any
// number of leading U+FEFF skipped like the program's other JSON files.
Result<JobOptions, std::string> read_job_options_text(std::string_view text);

// "%Y%m%d" and "%H%M%S" of the local time now; none when it cannot be had.
std::optional<std::pair<std::string, std::string>> local_date_time();

}  // namespace pixmill
