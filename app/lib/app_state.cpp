/*
 * Finds the data folder from the environment and the user database, names a data folder by its
 * resolved path, and loads and saves "settings.json". load_settings reads the file, moves an
 * unusable one aside so no later save overwrites it, keeps parallel in range and applies the
 * start-up preset. A read error it returns, once kept in AppState, makes persist_settings refuse
 * to write. persist_settings writes the file first and only then swaps the new record into the
 * state under settings_lock.
 */
#include "app/lib/app_state.h"

#include "app/lib/files.h"
#include "core/src/pipeline/write/write.h"
#include "core/src/settings/settings_text.h"

#include <pwd.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
    // sysconf gives -1 when the system sets no bound, and then 16384 bytes are used.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r can return 0 and still leave |found| null when the user has no entry; both give
    // no home.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

// Renames the file |path| leads to (a link stays where it is, and its target
// is renamed in the target's own folder). Where it went, or the system's text
// when that fails.
Result<fs::path, std::string> move_aside(const fs::path& path) {
    // A link is followed to the file it names, so the rename moves that file and the link is left
    // dangling.
    auto resolved = link_target(path);
    if (!resolved) return unexpected(format_convert_error(resolved.error()));
    const fs::path& file = *resolved;
    std::error_code ec;
    fs::path target = file.string() + ".invalid";
    // Tries "X.invalid", then "X.invalid-2" up to "X.invalid-999"; symlink_status counts a
    // dangling link as taken too. With ".invalid" and ".invalid-2" present, the file becomes
    // "X.invalid-3".
    for (int n = 2; fs::exists(fs::symlink_status(target, ec)) && n < 1000; ++n)
        target = file.string() + ".invalid-" + std::to_string(n);
    // All 999 names are taken: the move is refused with the text for EEXIST and the file stays.
    if (fs::exists(fs::symlink_status(target, ec))) return unexpected(os_error_text(EEXIST));
    // errno is read right after the failed call, before anything else can change it.
    if (::rename(file.c_str(), target.c_str()) != 0) return unexpected(os_error_text(errno));
    return target;
}

}  // namespace

std::optional<std::string> home_folder() {
    if (auto home = env("HOME"); home && !home->empty()) return home;
    auto entry = user_db_home();
    if (entry && !entry->empty()) return entry;
    return std::nullopt;
}

DataDirSources current_data_dir_sources() {
    DataDirSources s;
    s.pixmill_data_dir = env("PIXMILL_DATA_DIR");
    s.xdg_config_home = env("XDG_CONFIG_HOME");
    s.home = env("HOME");
    // The user database is asked only when HOME gives nothing, the same order resolve_data_dir
    // keeps.
    if (!s.home || s.home->empty()) s.user_db_home = user_db_home();
    std::error_code ec;
    s.temp = fs::temp_directory_path(ec);
    // Without a temporary folder from the system, /tmp is used.
    if (ec) s.temp = "/tmp";
    return s;
}

fs::path resolve_data_dir(const DataDirSources& s) {
    // Any value that is not empty wins as given, even blanks or a relative path.
    if (s.pixmill_data_dir && !s.pixmill_data_dir->empty()) return fs::path(*s.pixmill_data_dir);
    // The base-directory convention ignores a relative value.
    if (s.xdg_config_home && !s.xdg_config_home->empty() && s.xdg_config_home->front() == '/')
        return fs::path(*s.xdg_config_home) / "pixmill";
    std::optional<std::string> home;
    if (s.home && !s.home->empty())
        home = s.home;
    else if (s.user_db_home && !s.user_db_home->empty())
        home = s.user_db_home;
    if (home) return fs::path(*home) / ".config" / "pixmill";
    return s.temp / "Pixmill";
}

std::string instance_key(const fs::path& data_dir) {
    std::error_code ec;
    // weakly_canonical resolves links and ".." in the part that exists and appends the rest
    // lexically, so a folder not yet made still gets a stable key; on error the absolute,
    // normalized spelling is used without resolving links.
    fs::path real = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
    if (ec) real = fs::absolute(data_dir, ec).lexically_normal();
    return real.string();
}

LoadedSettings load_settings(const fs::path& settings_path) {
    auto bytes = read_file_bytes(settings_path);
    if (!bytes) {
        // A missing file is no error: the first save makes it.
        if (bytes.error() == ENOENT) return {default_app_settings(), std::nullopt, std::nullopt};
        return {default_app_settings(), os_error_text(bytes.error()), std::nullopt};
    }
    auto read = read_app_settings(*bytes);
    if (!read) {
        // Should the file stay where it is, no save may replace it either.
        auto moved = move_aside(settings_path);
        if (!moved) return {default_app_settings(), std::move(moved.error()), std::nullopt};
        return {default_app_settings(), std::nullopt, std::move(*moved)};
    }
    AppSettings settings = std::move(*read);
    // Holds parallel in 1..16: a stored 0 becomes 1 and 40 becomes 16.
    settings.parallel = std::clamp<std::uint64_t>(settings.parallel, 1, 16);
    // Ids compare exactly, letter case included; a start-up id that names no preset leaves current
    // and the selected preset as stored.
    if (settings.defaultPresetId && !settings.presets.empty()) {
        for (const Preset& preset : settings.presets) {
            if (preset.id != *settings.defaultPresetId) continue;
            settings.current = copy_convert_settings(preset.settings);
            settings.selectedPresetId = preset.id;
            break;
        }
    }
    return {std::move(settings), std::nullopt, std::nullopt};
}

Result<void, std::string> persist_settings(AppState& state, AppSettings settings) {
    // Returns before anything, even the folder, is touched, so a file this run never read is never
    // replaced.
    if (state.settings_read_error) return unexpected(*state.settings_read_error);
    // The folder is made again on each save, so a data folder removed while the program runs comes
    // back.
    if (auto made = create_folders(state.settings_path.parent_path()); !made) return made;
    std::string text = write_app_settings(settings);
    if (auto written = replace_file(state.settings_path, text); !written) return written;
    {
        // Only the swap runs under the lock, so settings_copy never waits for a disk write.
        std::lock_guard lock(state.settings_lock);
        std::swap(state.settings, settings);
    }
    // The previous record is released here, outside the lock.
    return {};
}

}  // namespace pixmill
