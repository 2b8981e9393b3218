#include "app/commands/command_support.h"
#include "app/jobs/job_events.h"

#include "core/src/base/text.h"
#include "core/src/settings/settings_value.h"

namespace pixmill::commands {

namespace {

// A typed destination folder as the user means it, without the white space
// around it: a leading "~" is the home folder, as in a shell; any other
// folder must be absolute, since the program's working folder is nothing the
// window shows. None when refused.
std::optional<std::string> typed_folder(const std::string& folder) {
    std::string text(trim_white_space(folder));
    if (text == "~" || text.starts_with("~/")) {
        auto home = home_folder();
        if (!home) return std::nullopt;
        return *home + text.substr(1);
    }
    if (!text.starts_with("/")) return std::nullopt;
    return text;
}

}  // namespace

Answer convert(CommandHost& host, const CommandCall& call) {
    auto state = managed_app_state(host, call);
    if (!state) return unexpected(state.error());
    auto paths = string_list_arg(call, "paths");
    if (!paths) return unexpected(paths.error());
    auto options_arg = required_arg(call, "options");
    if (!options_arg) return unexpected(options_arg.error());
    auto options = job_options_from_value(**options_arg);
    if (!options) return unexpected(shell::argument_error("options", call.command, options.error()));

    DestinationSettings& destination = options->settings.destination;
    switch (destination.mode) {
        case DestinationMode::SameFolder: break;
        case DestinationMode::Folder: {
            if (trim_white_space(destination.folder).empty())
                return unexpected(std::string("保存先のフォルダを指定してください。"));
            auto folder = typed_folder(destination.folder);
            if (!folder) return unexpected(std::string("保存先のフォルダは絶対パスで指定してください。"));
            destination.folder = std::move(*folder);
            break;
        }
        case DestinationMode::Ask: {
            std::optional<std::string> start;
            if (!trim_white_space(destination.folder).empty()) start = typed_folder(destination.folder);
            auto chosen = choose_folder(host, call.window_label, "保存先のフォルダを選択", start);
            if (!chosen) return std::string("null");
            // Only this job's copy changes; the stored settings keep "ask".
            destination.mode = DestinationMode::Folder;
            destination.folder = std::move(*chosen);
            break;
        }
    }

    JobRequest request;
    request.paths.reserve(paths->size());
    for (std::string& p : *paths) request.paths.emplace_back(std::move(p));
    request.options = std::move(*options);
    AppState& app = **state;
    request.id = app.next_job_id.fetch_add(1);
    request.cancel = std::make_shared<std::atomic<bool>>(false);

    std::uint64_t ahead = 0;
    {
        std::lock_guard lock(app.jobs->lock);
        ahead = app.jobs->entries.size();
        app.jobs->entries.push_back(JobEntry{request.id, request.cancel});
    }
    const std::uint64_t id = request.id;
    // Before the request, so that it comes ahead of every event of the job.
    if (app.job_events) emit_job_event(*app.job_events, id, queued_payload());
    // A queue without its runner drops the request; the entry stays, as no
    // event will ever come for it.
    (void)app.job_sender->send(std::move(request));

    Json answer = Json::object();
    answer["jobId"] = id;
    answer["ahead"] = ahead;
    return value_answer(answer);
}

}  // namespace pixmill::commands
