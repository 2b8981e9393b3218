/*
 * Checks page arguments, builds answer text and routes each page call by exact name through a
 * fixed table to its body. Immediate bodies run on the calling thread and answer at once. Task
 * bodies run through host.spawn on a shared copy of the call. Replying bodies answer through
 * call.reply themselves, behind a guard that lets only the first answer through. An exception from
 * any body becomes that call's failure text, and the other calls go on.
 */
#include "app/commands/command_support.h"

#include "app/jobs/job_queue.h"
#include "app/lib/files.h"
#include "app/manifest/manifest.h"
#include "app/updater/updates.h"
#include "core/src/base/json.h"
#include "core/src/base/text.h"
#include "core/src/settings/settings_value.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace pixmill {

namespace commands {

using json::invalid_type;

// The result points into call.args, so it is valid only while call.args is unchanged. Args that
// are not an object, such as an array or null, count as lacking every key.
Result<const Json*, std::string> required_arg(const CommandCall& call, std::string_view key) {
    if (call.args.is_object()) {
        auto it = call.args.find(key);
        if (it != call.args.end()) return &*it;
    }
    return unexpected(shell::missing_argument_error(key, call.command));
}

// A present null is a type error here, not a missing key: for example {"title":3} gives "invalid
// type: integer `3`, expected a string".
Result<std::string, std::string> string_arg(const CommandCall& call, std::string_view key) {
    auto value = required_arg(call, key);
    if (!value) return unexpected(value.error());
    if (!(*value)->is_string())
        return unexpected(shell::argument_error(key, call.command, invalid_type(**value, "a string")));
    return (*value)->get<std::string>();
}

Result<std::optional<std::string>, std::string> optional_string_arg(const CommandCall& call,
                                                                    std::string_view key) {
    // Unlike required_arg, args that are not an object give none, not an error.
    if (!call.args.is_object()) return std::optional<std::string>();
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string())
        return unexpected(shell::argument_error(key, call.command, invalid_type(*it, "a string")));
    return std::optional<std::string>(it->get<std::string>());
}

// An empty array gives an empty vector. The first element that is not a string ends the read, and
// the strings gathered so far are dropped.
Result<std::vector<std::string>, std::string> string_list_arg(const CommandCall& call, std::string_view key) {
    auto value = required_arg(call, key);
    if (!value) return unexpected(value.error());
    const Json& list = **value;
    if (!list.is_array())
        return unexpected(shell::argument_error(key, call.command, invalid_type(list, "a sequence")));
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const Json& item : list) {
        if (!item.is_string())
            return unexpected(shell::argument_error(key, call.command, invalid_type(item, "a string")));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Objects come out with their keys in sorted order (nlohmann's default map), which is why the
// bootstrap text starts with "canUpdate" and ends with "version".
Answer value_answer(const Json& value) { return json::to_text(value); }

// Before setup the host holds no state. The failure is then an argument error on the key "state"
// for this command, so the page sees it like any other invalid-args answer.
Result<std::shared_ptr<AppState>, std::string> managed_app_state(CommandHost& host, const CommandCall& call) {
    if (auto state = host.app_state()) return state;
    return unexpected(shell::argument_error("state", call.command, "the application state is not held"));
}

std::string path_text(const std::string& path) { return to_valid_utf8(path); }

namespace {

// Null when the settings loaded (or there were none yet); else what the page
// tells the user: the file, where an unusable one was kept, or why the file
// could not be read (and so stays untouched by every save).
Json settings_problem(const AppState& state) {
    // With neither field set the answer is null. Otherwise all three keys are present: for
    // example, only a kept-aside file gives error null, keptAs set and path set.
    if (!state.settings_read_error && !state.settings_kept_as) return nullptr;
    Json problem = Json::object();
    problem["path"] = path_text(state.settings_path.string());
    problem["keptAs"] =
        state.settings_kept_as ? Json(path_text(state.settings_kept_as->string())) : Json(nullptr);
    problem["error"] =
        state.settings_read_error ? Json(to_valid_utf8(*state.settings_read_error)) : Json(nullptr);
    return problem;
}

// The jobs queued or running, in order, with whether each is being
// cancelled, and the latest progress: a page that loads again while they
// run follows them from there.
Json unfinished_jobs(AppState& state) {
    Json jobs = Json::array();
    {
        // The list lock is held only while ids and cancel flags are copied. An entry without a
        // cancel flag reports false, and the flag is read atomically.
        std::lock_guard lock(state.jobs->lock);
        for (const JobEntry& e : state.jobs->entries)
            jobs.push_back(Json{{"jobId", e.id}, {"cancelled", e.cancel && e.cancel->load()}});
    }
    Json progress = nullptr;
    // latest_progress may be absent; its own lock is taken after the list lock has been released.
    if (state.latest_progress) {
        std::lock_guard lock(state.latest_progress->lock);
        progress = state.latest_progress->event;
    }
    // With no job listed, any stored progress belongs to a job that has already left the list, so
    // it is not sent.
    if (jobs.empty()) progress = nullptr;
    return Json{{"jobs", std::move(jobs)}, {"progress", std::move(progress)}};
}

Answer get_bootstrap(CommandHost& host, const CommandCall& call) {
    auto state = managed_app_state(host, call);
    if (!state) return unexpected(state.error());
    // A copy, so a save that happens while this answer is built cannot change the settings it
    // reports.
    AppSettings settings = (*state)->settings_copy();
    Json defaults = Json::object();
    defaults["settings"] = convert_settings_to_value(default_convert_settings());
    defaults["template"] = std::string(kDefaultTemplate);
    defaults["maxParallel"] = 16;
    Json v = Json::object();
    v["settings"] = app_settings_to_value(settings);
    v["isMac"] = true;
    v["version"] = std::string(manifest::kVersion);
    v["canUpdate"] = can_update(host.plugin_config());
    v["defaults"] = std::move(defaults);
    v["settingsProblem"] = settings_problem(**state);
    v["unfinishedJobs"] = unfinished_jobs(**state);
    return value_answer(v);
}

// The whole value is parsed before anything is written. A parse failure becomes an argument error
// on "settings" and leaves both the file and the in-memory settings as they were. Success answers
// the JSON text null.
Answer save_settings(CommandHost& host, const CommandCall& call) {
    auto state = managed_app_state(host, call);
    if (!state) return unexpected(state.error());
    auto value = required_arg(call, "settings");
    if (!value) return unexpected(value.error());
    auto settings = app_settings_from_value(**value);
    if (!settings) return unexpected(shell::argument_error("settings", call.command, settings.error()));
    if (auto saved = persist_settings(**state, std::move(*settings)); !saved)
        return unexpected(saved.error());
    return std::string("null");
}

Answer cancel_jobs(CommandHost& host, const CommandCall& call) {
    auto state = managed_app_state(host, call);
    if (!state) return unexpected(state.error());
    (void)cancel_all_jobs(*(*state)->jobs);
    return std::string("null");
}

// Answers once the file manager or the folder's handler has taken the path,
// or with the reason neither could.
void reveal_path(CommandHost& host, const CommandCall& call) {
    auto path = string_arg(call, "path");
    if (!path) return call.reply(unexpected(path.error()));
    // c_str() would cut the path at the NUL, and realpath would then resolve a shorter, different
    // path, so such paths are refused first.
    if (path->find('\0') != std::string::npos)
        return call.reply(unexpected(std::string("file name contained an unexpected NUL byte")));
    // realpath resolves ".." and symlinks and needs the path to exist. It returns malloc'd memory,
    // freed once copied. A failure gives the os text, e.g. "No such file or directory (os error
    // 2)".
    char* real = ::realpath(path->c_str(), nullptr);
    if (!real) return call.reply(unexpected(os_error_text(errno)));
    std::string canonical(real);
    std::free(real);
    // reply is copied into the callback because the host may call it later on another thread,
    // after call is gone.
    host.reveal(canonical, [reply = call.reply](Result<void, std::string> shown) {
        if (shown)
            reply(std::string("null"));
        else
            reply(unexpected(std::move(shown.error())));
    });
}

using Body = Answer (*)(CommandHost&, const CommandCall&);
// Starts on the main thread and answers through |call.reply| itself.
using ReplyingBody = void (*)(CommandHost&, const CommandCall&);

// When replying is set, body is null and unused. Otherwise immediate chooses between answering on
// the calling thread and running in a spawned task.
struct Entry {
    std::string_view name;
    Body body;
    bool immediate;
    ReplyingBody replying = nullptr;
};

// dispatched_commands lists names in this order. Four entries are immediate (one of them replying)
// and seven run as tasks.
constexpr Entry kTable[] = {
    {"get_bootstrap", get_bootstrap, true},
    {"save_settings", save_settings, true},
    {"cancel_jobs", cancel_jobs, true},
    {"reveal_path", nullptr, true, reveal_path},
    {"convert", convert, false},
    {"pick_images", pick_images, false},
    {"pick_folder", pick_folder, false},
    {"export_presets", export_presets, false},
    {"import_presets", import_presets, false},
    {"check_update", check_update, false},
    {"install_update", install_update, false},
};

// An exception from a body ends only its own call, as that call's failure.
Answer run_body(Body body, CommandHost& host, const CommandCall& call) {
    // A std::exception adds its what() text to the message; any other thrown value gives the
    // message without a reason.
    try {
        return body(host, call);
    } catch (const std::exception& e) {
        return unexpected("the command `" + call.command + "` failed: " + e.what());
    } catch (...) {
        return unexpected("the command `" + call.command + "` failed");
    }
}

}  // namespace

}  // namespace commands

// The views point at the static table's literals, so they stay valid for the whole program.
std::vector<std::string_view> dispatched_commands() {
    std::vector<std::string_view> names;
    for (const commands::Entry& e : commands::kTable) names.push_back(e.name);
    return names;
}

bool dispatch_call(CommandHost& host, CommandCall& call) {
    using namespace commands;
    const Entry* entry = nullptr;
    // The loop does not stop at a match. Since the names are distinct this only costs a full scan.
    for (const Entry& e : kTable)
        if (e.name == call.command) entry = &e;
    // An unknown name leaves call.reply untouched, for the caller to answer.
    if (!entry) return false;
    if (entry->replying) {
        // Answered once: by the body, or with the fault that ended it.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        call.reply = [answered, reply = std::move(call.reply)](Answer a) {
            if (!answered->exchange(true)) reply(std::move(a));
        };
        try {
            entry->replying(host, call);
        } catch (const std::exception& e) {
            call.reply(unexpected("the command `" + call.command + "` failed: " + e.what()));
        } catch (...) {
            call.reply(unexpected("the command `" + call.command + "` failed"));
        }
        return true;
    }
    // Runs on the calling thread, so the reply has happened before dispatch_call returns.
    if (entry->immediate) {
        call.reply(run_body(entry->body, host, call));
        return true;
    }
    // Shared, so the call can still be answered when its task never starts.
    auto shared = std::make_shared<CommandCall>(std::move(call));
    // host is captured by reference, so it must outlive the task. The body pointer is captured by
    // value.
    auto started = host.spawn([&host, body = entry->body, shared] {
        Answer answer = run_body(body, host, *shared);
        // A successful install restarts the program before it gets here.
        shared->reply(std::move(answer));
    });
    // A refused task is dropped without running, so this is the call's only answer.
    if (!started)
        shared->reply(
            unexpected("the command `" + shared->command + "` could not be started: " + started.error()));
    return true;
}

}  // namespace pixmill
