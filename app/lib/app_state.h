#pragma once

// Where the program keeps its files, the settings it loads at start and the
// state every command works on.

#include "app/jobs/job_queue.h"
#include "core/src/base/output_gate.h"
#include "core/src/settings/settings.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace pixmill {

// What decides the data folder, gathered so the rules can be tested.
struct DataDirSources {
    std::optional<std::string> pixmill_data_dir;  // the environment variable, unset: none
    std::optional<std::string> xdg_config_home;   // XDG_CONFIG_HOME
    std::optional<std::string> home;              // HOME
    std::optional<std::string> user_db_home;      // the user's entry in the user database
    std::filesystem::path temp;                   // the system's temporary folder
};
DataDirSources current_data_dir_sources();
// The user's home folder: HOME when set and not empty, else the user
// database's entry; none when neither gives one.
std::optional<std::string> home_folder();
// PIXMILL_DATA_DIR as given; else "pixmill" in the user's configuration
// folder ($XDG_CONFIG_HOME when it is absolute, else ~/.config); else
// "Pixmill" in the temporary folder.
std::filesystem::path resolve_data_dir(const DataDirSources& sources);
// What makes one data folder one program: the folder however it is spelled
// (through links, relative, with "..").
std::string instance_key(const std::filesystem::path& data_dir);

// The stored settings, or the defaults when the file is missing, cannot be
// read or holds no usable settings. A file whose content is not usable
// settings is first moved aside (to "settings.json.invalid", or a numbered
// name when that is taken) so the next save cannot destroy what the user
// made. A file that could not be read at all (a device error, a refused
// permission) stays where it is, and |read_error| holds the system's text; so
// does a file that could not be moved aside. |kept_as| names where a file
// that was moved aside now lies.
struct LoadedSettings {
    AppSettings settings;
    std::optional<std::string> read_error;
    std::optional<std::filesystem::path> kept_as;
};
LoadedSettings load_settings(const std::filesystem::path& settings_path);

// The latest "scanning" or "progress" event of the running job, for a page
// that loads again while jobs run; null when none has come since the last
// job ended.
struct LatestProgress {
    std::mutex lock;
    nlohmann::json event;
};

struct AppState {
    std::filesystem::path data_dir;
    std::filesystem::path settings_path;
    std::shared_ptr<JobQueue> job_sender;
    // Sends the event "job"; none: no events.
    std::shared_ptr<const JobHost> job_events;
    std::shared_ptr<JobList> jobs;
    std::atomic<std::uint64_t> next_job_id{1};
    std::shared_ptr<LatestProgress> latest_progress = std::make_shared<LatestProgress>();
    // Closed at the choice to quit: no output is written after it.
    std::shared_ptr<OutputGate> outputs = std::make_shared<OutputGate>();
    std::mutex settings_lock;
    AppSettings settings;
    // Set when "settings.json" existed but could not be read at start: its
    // content is unknown, so no save of this run may replace it.
    std::optional<std::string> settings_read_error;
    // Where an unusable "settings.json" was kept at start, so the page can
    // tell the user that the defaults are in use and where their file went.
    std::optional<std::filesystem::path> settings_kept_as;

    AppSettings settings_copy() {
        std::lock_guard lock(settings_lock);
        return settings;
    }
};

// Writes "settings.json" whole (through a temporary file and a rename), and
// only then replaces the settings held in memory. Fails with the start-up
// read error, touching nothing, when the file could not be read at start.
Result<void, std::string> persist_settings(AppState& state, AppSettings settings);

}  // namespace pixmill
