/*
 * Turns the settings records into nlohmann::json values and reads them back. Writing goes through
 * to_value, which picks a form for each field type at compile time and recurses into nested
 * records through record_to_value, using RecordTraits to visit every field with its key. Reading
 * and key matching are left to record_io. Because the objects keep their keys in byte order, the
 * order in which fields are visited does not change the written order.
 */
#include "core/src/settings/settings_value.h"

#include "core/src/base/json.h"
#include "core/src/base/text.h"
#include "core/src/settings/record_io.h"

namespace pixmill {

namespace {

using record_io::Record;
using record_io::RecordTraits;

// Declared ahead because record_to_value and to_value call each other for nested records.
template <class T>
nlohmann::json to_value(const T& value);

template <Record R>
nlohmann::json record_to_value(const R& record) {
    nlohmann::json object = nlohmann::json::object();
    // Every field the traits visit is written, so the object holds the whole record, with nested
    // records as nested objects.
    RecordTraits<R>::fields(
        record, [&](std::string_view key, const auto& field) { object[std::string(key)] = to_value(field); });
    return object;
}

template <class T>
nlohmann::json to_value(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return nlohmann::json(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        // The library refuses to write text that is no UTF-8.
        return nlohmann::json(is_valid_utf8(value) ? value : to_valid_utf8(value));
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        // An empty optional is written as null, and a present one as its text.
        return value ? to_value(*value) : nlohmann::json(nullptr);
    } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t> ||
                         std::is_same_v<T, std::uint64_t>) {
        // Widening every unsigned width to uint64 stores each as an unsigned number, e.g. a u8 of
        // 200 is_number_unsigned afterwards.
        return nlohmann::json(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_same_v<T, double>) {
        // JSON text cannot hold infinity or NaN, so those become null; the readers reject null for
        // a double, so such a value does not read back.
        return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
    } else if constexpr (std::is_enum_v<T>) {
        // Enums are written by their name text, e.g. the default output format as "keep".
        return nlohmann::json(std::string(enum_name(value)));
    } else if constexpr (std::is_same_v<T, std::vector<Preset>>) {
        nlohmann::json array = nlohmann::json::array();
        for (const Preset& preset : value) array.push_back(record_to_value(preset));
        return array;
    } else if constexpr (std::is_same_v<T, DestinationSettings>) {
        // Routed through the public writers, which give the same object as the nested record form.
        return destination_settings_to_value(value);
    } else if constexpr (std::is_same_v<T, MetadataSettings>) {
        return metadata_settings_to_value(value);
    } else {
        return record_to_value(value);
    }
}

}  // namespace

JobOptionsKey match_job_options_key(std::string_view key) {
    const int index = record_io::match_key<JobOptions>(key);
    // The cast relies on JobOptionsKey listing its members in the index order match_key returns; a
    // negative index, for an unknown or differently cased key, maps to Skip.
    return index < 0 ? JobOptionsKey::Skip : static_cast<JobOptionsKey>(index);
}

std::string_view describe_job_options() { return RecordTraits<JobOptions>::name; }

Result<ConvertSettings, std::string> convert_settings_from_value(const nlohmann::json& value) {
    return record_io::read_record<ConvertSettings>(value);
}

Result<std::vector<Preset>, std::string> preset_list_from_value(const nlohmann::json& value) {
    std::vector<Preset> list;
    // On failure the reader's message is moved out as the error, and the partly filled list is
    // dropped.
    if (auto s = record_io::read_value(value, list); !s) return unexpected(std::move(s).error());
    return list;
}

Result<AppSettings, std::string> app_settings_from_value(const nlohmann::json& value) {
    return record_io::read_record<AppSettings>(value);
}

Result<JobOptions, std::string> job_options_from_value(const nlohmann::json& value) {
    return record_io::read_record<JobOptions>(value);
}

Result<JobOptions, std::string> job_options_from_text(std::string_view text) {
    return record_io::read_document<record_io::Order::Keys, JobOptions>(text);
}

nlohmann::json convert_settings_to_value(const ConvertSettings& settings) {
    return record_to_value(settings);
}

nlohmann::json destination_settings_to_value(const DestinationSettings& settings) {
    return record_to_value(settings);
}

nlohmann::json metadata_settings_to_value(const MetadataSettings& settings) {
    return record_to_value(settings);
}

void put_convert_settings_field(nlohmann::json& object, std::string_view key,
                                const ConvertSettings& settings) {
    object[std::string(key)] = convert_settings_to_value(settings);
}

nlohmann::json preset_to_value(const Preset& preset) { return record_to_value(preset); }

nlohmann::json app_settings_to_value(const AppSettings& settings) { return record_to_value(settings); }

}  // namespace pixmill
