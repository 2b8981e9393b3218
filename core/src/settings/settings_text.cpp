/*
 * Reads the settings records from JSON text and writes them back in a fixed layout. Reading checks
 * that the whole text is valid UTF-8, drops leading byte-order marks and passes the rest to
 * record_io::read_document with Order::Text. Writing walks each record's fields through
 * RecordTraits, with write_field choosing a writer call by field type and recursing into nested
 * records through write_record. match_app_settings_key maps a top-level key of the settings text
 * to AppSettingsKey.
 */
#include "core/src/settings/settings_text.h"

#include "core/src/base/json.h"
#include "core/src/base/text.h"
#include "core/src/settings/record_io.h"

namespace pixmill {

namespace {

using record_io::Record;
using record_io::RecordTraits;

template <class R>
Result<R, std::string> read_text(std::string_view text) {
    // The check runs over the whole text before any parsing, so bad bytes fail the read even
    // inside values that would be skipped or after the closing brace.
    if (!is_valid_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
    return record_io::read_document<record_io::Order::Text, R>(skip_byte_order_marks(text));
}

using TextWriter = json::Writer;

void write_string_field(TextWriter& w, std::string_view key, std::string_view value) {
    w.begin_member(key);
    w.string(value);
}

void write_optional_string_field(TextWriter& w, std::string_view key,
                                 const std::optional<std::string>& value) {
    w.begin_member(key);
    // An absent optional becomes null, which reads back as nullopt, so an absent id and an empty
    // one stay apart.
    if (value)
        w.string(*value);
    else
        w.null();
}

void write_bool_field(TextWriter& w, std::string_view key, bool value) {
    w.begin_member(key);
    w.boolean(value);
}

void write_uint8_field(TextWriter& w, std::string_view key, std::uint8_t value) {
    w.begin_member(key);
    w.number(std::uint64_t{value});
}

void write_uint32_field(TextWriter& w, std::string_view key, std::uint32_t value) {
    w.begin_member(key);
    w.number(std::uint64_t{value});
}

void write_uint64_field(TextWriter& w, std::string_view key, std::uint64_t value) {
    w.begin_member(key);
    w.number(std::uint64_t{value});
}

void write_double_field(TextWriter& w, std::string_view key, double value) {
    w.begin_member(key);
    w.number(value);
}

// Declared ahead because the field writers below call it, while it in turn calls write_field for
// each member of a nested record.
template <Record R>
void write_record(TextWriter& w, const R& record);

void write_metadata_field(TextWriter& w, std::string_view key, const MetadataSettings& metadata) {
    w.begin_member(key);
    write_record(w, metadata);
}

void write_convert_settings_field(TextWriter& w, std::string_view key, const ConvertSettings& settings) {
    w.begin_member(key);
    write_record(w, settings);
}

// begin_element comes before every preset; an empty list gives [] with nothing inside, as the
// layout test expects.
void write_presets_field(TextWriter& w, std::string_view key, const std::vector<Preset>& presets) {
    w.begin_member(key);
    w.open('[');
    for (const Preset& preset : presets) {
        w.begin_element();
        write_record(w, preset);
    }
    w.close(']');
}

template <class T>
void write_field(TextWriter& w, std::string_view key, const T& value) {
    // The branches are tried in order and chosen at compile time: exact types first, then any enum
    // as its JSON text through enum_name, and any other type as a nested record, so a type without
    // RecordTraits fails to compile.
    if constexpr (std::is_same_v<T, bool>)
        write_bool_field(w, key, value);
    else if constexpr (std::is_same_v<T, std::string>)
        write_string_field(w, key, value);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>)
        write_optional_string_field(w, key, value);
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        write_uint8_field(w, key, value);
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        write_uint32_field(w, key, value);
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        write_uint64_field(w, key, value);
    else if constexpr (std::is_same_v<T, double>)
        write_double_field(w, key, value);
    else if constexpr (std::is_enum_v<T>)
        write_string_field(w, key, enum_name(value));
    else if constexpr (std::is_same_v<T, std::vector<Preset>>)
        write_presets_field(w, key, value);
    else if constexpr (std::is_same_v<T, MetadataSettings>)
        write_metadata_field(w, key, value);
    else if constexpr (std::is_same_v<T, ConvertSettings>)
        write_convert_settings_field(w, key, value);
    else {
        w.begin_member(key);
        write_record(w, value);
    }
}

template <Record R>
void write_record(TextWriter& w, const R& record) {
    w.open('{');
    // The traits visit members in the order the layout tests pin to declaration order, between the
    // opening and closing brace.
    RecordTraits<R>::fields(record,
                            [&](std::string_view key, const auto& field) { write_field(w, key, field); });
    w.close('}');
}

template <Record R>
std::string write_pretty(const R& record) {
    TextWriter w(true);
    write_record(w, record);
    return w.take();
}

}  // namespace

Result<AppSettings, std::string> read_app_settings(std::string_view text) {
    return read_text<AppSettings>(text);
}

Result<PresetFile, std::string> read_preset_file(std::string_view text) {
    return read_text<PresetFile>(text);
}

Result<ConvertSettings, std::string> read_convert_settings(std::string_view text) {
    return read_text<ConvertSettings>(text);
}

Result<std::vector<Preset>, std::string> read_preset_list(std::string_view text) {
    return read_text<std::vector<Preset>>(text);
}

AppSettingsKey match_app_settings_key(std::string_view key) {
    // A negative index means no key matched; the cast relies on AppSettingsKey listing its
    // enumerators in the order match_key numbers the AppSettings keys, Presets first.
    const int index = record_io::match_key<AppSettings>(key);
    return index < 0 ? AppSettingsKey::Skip : static_cast<AppSettingsKey>(index);
}

std::string write_app_settings(const AppSettings& settings) { return write_pretty(settings); }

std::string write_preset_file(const PresetFile& file) { return write_pretty(file); }

std::string write_convert_settings(const ConvertSettings& settings) { return write_pretty(settings); }

std::string write_preset_list_compact(const std::vector<Preset>& presets) {
    // false selects the compact layout; the loop matches write_presets_field but has no member
    // key, since the list is the whole text.
    TextWriter w(false);
    w.open('[');
    for (const Preset& preset : presets) {
        w.begin_element();
        write_record(w, preset);
    }
    w.close(']');
    return w.take();
}

}  // namespace pixmill
