#pragma once

// The back end's update steps: whether updates are possible, check_update
// and install_update. The command layer supplies the updater, the jobs test
// and the saving of the window layout.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/result.h"
#include "shell/updater/updater.h"

namespace pixmill {

struct UpdateInfo {
    std::optional<std::string> version;
    std::optional<std::string> notes;
};

// Compact JSON, keys in the order version, notes.
std::string update_info_json(const UpdateInfo& info);

// |plugins| maps plugin names to their configurations; updates are possible
// when "updater" holds a `pubkey` text that is not blank.
bool can_update(const nlohmann::json& plugins);

std::string update_error_message(std::string_view failure);

using UpdaterFactory = std::function<Result<Updater, UpdaterError>()>;

// Makes updaters from the "updater" entry of |plugins|, with the updater's
// defaults for everything the entry does not hold.
UpdaterFactory updater_factory(nlohmann::json plugins);

Result<UpdateInfo, std::string> check_update(const nlohmann::json& plugins,
                                             const UpdaterFactory& make_updater);

struct InstallUpdateHooks {
    UpdaterFactory make_updater;
    // Reads, under the jobs lock, whether no job is queued or running.
    std::function<bool()> jobs_empty;
    // Saves the calling window's layout; its failures are its own.
    std::function<void()> save_window_layout;
};

// On success the installed program replaces this process and the call does
// not return; otherwise gives the failure text.
std::string install_update(const InstallUpdateHooks& hooks);

}  // namespace pixmill
