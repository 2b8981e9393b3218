#pragma once

// The JSON text form of the settings records: "settings.json" and the preset
// file. Reading is strict about types and lenient about missing or foreign
// keys; any failure gives an error text and no record. Writing is the
// pretty layout (two spaces per level, declaration order, every member).

#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/result.h"
#include "core/src/settings/settings.h"

namespace pixmill {

// Whole texts: valid UTF-8, any number of leading U+FEFF, one value, then
// only white space.
Result<AppSettings, std::string> read_app_settings(std::string_view text);
Result<PresetFile, std::string> read_preset_file(std::string_view text);
Result<ConvertSettings, std::string> read_convert_settings(std::string_view text);
Result<std::vector<Preset>, std::string> read_preset_list(std::string_view text);

enum class AppSettingsKey {
    Presets,
    DefaultPresetId,
    SelectedPresetId,
    Current,
    Recursive,
    AllowOverwriteSource,
    Parallel,
    CheckForUpdates,
    Skip,
};
// Exact (case-sensitive) match of the eight keys; anything else is Skip.
AppSettingsKey match_app_settings_key(std::string_view key);

// No byte-order mark, no line feed after the final brace.
std::string write_app_settings(const AppSettings& settings);
std::string write_preset_file(const PresetFile& file);
std::string write_convert_settings(const ConvertSettings& settings);

// The presets as one line of JSON (no spaces or line breaks), keys in
// declaration order; the answer of a preset import.
std::string write_preset_list_compact(const std::vector<Preset>& presets);

}  // namespace pixmill
