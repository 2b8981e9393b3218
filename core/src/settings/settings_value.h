#pragma once

// The settings records as JSON values (nlohmann::json, whose objects keep
// their keys in byte order): read from command arguments, written into
// answers. Readers visit object members in that byte order, so the first
// wrong key in byte order is the one reported.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/json.h"
#include "core/src/base/result.h"
#include "core/src/settings/settings.h"

namespace pixmill {

// JobOptions itself is in settings.h.
enum class JobOptionsKey { Settings, Recursive, AllowOverwriteSource, Parallel, Skip };
JobOptionsKey match_job_options_key(std::string_view key);
// The expected-type text of the record: "struct JobOptions".
std::string_view describe_job_options();

// Each returns the record, or the first problem as a message without
// position; never a partial record.
Result<ConvertSettings, std::string> convert_settings_from_value(const nlohmann::json& value);
Result<std::vector<Preset>, std::string> preset_list_from_value(const nlohmann::json& value);
Result<AppSettings, std::string> app_settings_from_value(const nlohmann::json& value);
Result<JobOptions, std::string> job_options_from_value(const nlohmann::json& value);
// The same from the JSON text of that value, with the same outcome, error
// texts included, but nothing built that the record does not keep.
Result<JobOptions, std::string> job_options_from_text(std::string_view text);

// Objects holding every field; a non-finite percent becomes null.
nlohmann::json convert_settings_to_value(const ConvertSettings& settings);
nlohmann::json destination_settings_to_value(const DestinationSettings& settings);
nlohmann::json metadata_settings_to_value(const MetadataSettings& settings);
void put_convert_settings_field(nlohmann::json& object, std::string_view key,
                                const ConvertSettings& settings);
nlohmann::json preset_to_value(const Preset& preset);
nlohmann::json app_settings_to_value(const AppSettings& settings);

}  // namespace pixmill
