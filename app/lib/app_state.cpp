#include "lib/app_state.h"

#include "lib/files.h"
#include "settings/settings_text.h"

#include <algorithm>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace pixmill {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> user_db_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

void move_aside(const fs::path& path) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status) || fs::is_directory(status)) return;
    fs::path target = path.string() + ".invalid";
    for (int n = 2; fs::exists(fs::symlink_status(target, ec)) && n < 1000; ++n)
        target = path.string() + ".invalid-" + std::to_string(n);
    if (fs::exists(fs::symlink_status(target, ec))) return;
    fs::rename(path, target, ec);
}

}  // namespace

DataDirSources current_data_dir_sources() {
    DataDirSources s;
    s.pixmill_data_dir = env("PIXMILL_DATA_DIR");
    s.xdg_config_home = env("XDG_CONFIG_HOME");
    s.home = env("HOME");
    if (!s.home || s.home->empty()) s.user_db_home = user_db_home();
    std::error_code ec;
    s.temp = fs::temp_directory_path(ec);
    if (ec) s.temp = "/tmp";
    return s;
}

fs::path resolve_data_dir(const DataDirSources& s) {
    if (s.pixmill_data_dir && !s.pixmill_data_dir->empty()) return fs::path(*s.pixmill_data_dir);
    // The base-directory convention ignores a relative value.
    if (s.xdg_config_home && !s.xdg_config_home->empty() && s.xdg_config_home->front() == '/')
        return fs::path(*s.xdg_config_home) / "pixmill";
    std::optional<std::string> home;
    if (s.home && !s.home->empty()) home = s.home;
    else if (s.user_db_home && !s.user_db_home->empty()) home = s.user_db_home;
    if (home) return fs::path(*home) / ".config" / "pixmill";
    return s.temp / "Pixmill";
}

AppSettings load_settings(const fs::path& settings_path) {
    auto text = read_text_file(settings_path);
    if (!text) {
        // A missing file and a folder of that name stay as they are.
        move_aside(settings_path);
        return default_app_settings();
    }
    auto read = read_app_settings(*text);
    if (!read) {
        move_aside(settings_path);
        return default_app_settings();
    }
    AppSettings settings = std::move(*read);
    settings.parallel = std::clamp<std::uint64_t>(settings.parallel, 1, 16);
    if (settings.defaultPresetId && !settings.presets.empty()) {
        for (const Preset& preset : settings.presets) {
            if (preset.id != *settings.defaultPresetId) continue;
            settings.current = copy_convert_settings(preset.settings);
            settings.selectedPresetId = preset.id;
            break;
        }
    }
    return settings;
}

Result<void, std::string> persist_settings(AppState& state, AppSettings settings) {
    if (auto made = create_folders(state.settings_path.parent_path()); !made) return made;
    std::string text = write_app_settings(settings);
    if (auto written = replace_file(state.settings_path, text); !written) return written;
    {
        std::lock_guard lock(state.settings_lock);
        std::swap(state.settings, settings);
    }
    // The previous record is released here, outside the lock.
    return {};
}

}  // namespace pixmill
