/*
 * Each settings record's fields are described once, through RecordTraits::fields, as (key, member)
 * pairs in a fixed order, and two readers are built on that list. read_value/read_record read an
 * already parsed value through the json:: accessors. read_stream/read_document pull the text from
 * a json::Reader piece by piece and skip foreign values without building them. Fields are
 * addressed by their position in that list: match_key maps a key to an index, fields() walks to
 * it, and a 32-bit mask records which indexes appeared. Both readers start from make_default and
 * share the message builders, so a text should fail with the same message either way.
 */
#pragma once

// Module-internal: the fields of every settings record in declaration order
// with their keys, and the readers: over a value (nlohmann::json, or a
// json::Node that keeps repeated keys), and over JSON text as it streams,
// which builds only what a record keeps. All share keys, defaults and
// messages.

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/src/base/json.h"
#include "core/src/settings/settings.h"
#include "core/src/settings/settings_value.h"

namespace pixmill::record_io {

using Status = Result<void, std::string>;

// Wraps a message as the error side. It converts into a Status or into any Result<R, std::string>,
// so every reader can write return fail(...).
inline Unexpected<std::string> fail(std::string message) { return {std::move(message)}; }

// Value access and descriptions come from the JSON layer, for both kinds of value.
using json::bool_of;
using json::describe;
using json::double_of;
using json::element_of;
using json::for_each_member;
using json::invalid_type;
using json::kind_of;
using json::negative_of;
using json::size_of;
using json::string_of;
using json::unsigned_of;
using json::ValueKind;

// ---- Message texts ----

inline std::string invalid_value(std::string_view found, std::string_view expected) {
    // For example, invalid_value("integer `300`", "u8") gives "invalid value: integer `300`,
    // expected u8".
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
// For example, four elements for a three-field record give "invalid length 4, expected fewer
// elements in array".
inline std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t count);

// ---- The records' fields ----

template <class R>
struct RecordTraits;

// Any type with a RecordTraits specialization that has a name. It selects the record overloads of
// read_value and read_stream over the scalar ones.
template <class R>
concept Record = requires {
    RecordTraits<R>::name;
};

// No field of the record is required unless |required| names its index.
inline constexpr int kNoRequiredField = -1;

// Defines the traits of R: the name used in type errors, make_default with the values that missing
// keys keep, and fields(r, f), which calls f(key, member) once per field. The requires clause lets
// the same list walk a const probe or a mutable record. The order of the f calls is the field
// index used by match_key, key_at, the array form and the seen masks, so indexes must stay below
// 16 for the streaming failures array.
#define PIXMILL_FIELDS(R, NAME, DEFAULT, ...)               \
    template <>                                             \
    struct RecordTraits<R> {                                \
        static constexpr std::string_view name = NAME;      \
        static constexpr int required = kNoRequiredField;   \
        static R make_default() { return DEFAULT; }         \
        template <class Self, class F>                      \
        requires std::same_as<std::remove_const_t<Self>, R> \
        static void fields(Self& r, F&& f) { __VA_ARGS__ }  \
    };

// The order of each list here is also the order that the array form reads. Moving a field changes
// how array input is read.
PIXMILL_FIELDS(ResizeSettings, "struct ResizeSettings", default_resize_settings(), f("mode", r.mode);
               f("width", r.width); f("height", r.height); f("edge", r.edge); f("percent", r.percent);
               f("noEnlarge", r.noEnlarge); f("quality", r.quality);)
PIXMILL_FIELDS(OutputSettings, "struct OutputSettings", default_output_settings(), f("format", r.format);
               f("jpegQuality", r.jpegQuality); f("jpegProgressive", r.jpegProgressive);
               f("pngCompression", r.pngCompression); f("webpQuality", r.webpQuality);
               f("webpLossless", r.webpLossless); f("avifQuality", r.avifQuality);
               f("avifSpeed", r.avifSpeed); f("background", r.background); f("reencode", r.reencode);)
PIXMILL_FIELDS(CanvasSettings, "struct CanvasSettings", default_canvas_settings(), f("mode", r.mode);
               f("padding", r.padding); f("top", r.top); f("right", r.right); f("bottom", r.bottom);
               f("left", r.left); f("width", r.width); f("height", r.height); f("aspectWidth", r.aspectWidth);
               f("aspectHeight", r.aspectHeight); f("color", r.color); f("anchor", r.anchor);
               f("overflow", r.overflow);)
PIXMILL_FIELDS(NamingSettings, "struct NamingSettings", default_naming_settings(),
               f("template", r.template_);)
PIXMILL_FIELDS(DestinationSettings, "struct DestinationSettings", default_destination_settings(),
               f("mode", r.mode);
               f("folder", r.folder); f("keepStructure", r.keepStructure); f("conflict", r.conflict);)
PIXMILL_FIELDS(MetadataSettings, "struct MetadataSettings", default_metadata_settings(), f("mode", r.mode);
               f("keepIcc", r.keepIcc);)
PIXMILL_FIELDS(ConvertSettings, "struct ConvertSettings", default_convert_settings(), f("resize", r.resize);
               f("output", r.output); f("canvas", r.canvas); f("naming", r.naming);
               f("destination", r.destination); f("metadata", r.metadata);)
PIXMILL_FIELDS(Preset, "struct Preset", default_preset(), f("id", r.id); f("name", r.name);
               f("settings", r.settings);)
PIXMILL_FIELDS(AppSettings, "struct AppSettings", default_app_settings(), f("presets", r.presets);
               f("defaultPresetId", r.defaultPresetId); f("selectedPresetId", r.selectedPresetId);
               f("current", r.current); f("recursive", r.recursive);
               f("allowOverwriteSource", r.allowOverwriteSource); f("parallel", r.parallel);
               f("checkForUpdates", r.checkForUpdates);)
PIXMILL_FIELDS(JobOptions, "struct JobOptions", JobOptions{}, f("settings", r.settings);
               f("recursive", r.recursive); f("allowOverwriteSource", r.allowOverwriteSource);
               f("parallel", r.parallel);)
#undef PIXMILL_FIELDS

// The preset file is the one record with a required field: its presets.
template <>
struct RecordTraits<PresetFile> {
    static constexpr std::string_view name = "struct PresetFile";
    // Index of "presets" in fields() below; moving that field means changing this number.
    static constexpr int required = 2;
    // The message used when the array form ends before the required element, that is, at length 2
    // or less.
    static constexpr std::string_view short_array = "struct PresetFile with 3 elements";
    static PresetFile make_default() { return {}; }
    template <class Self, class F>
    requires std::same_as<std::remove_const_t<Self>, PresetFile>
    static void fields(Self& r, F&& f) {
        f("app", r.app);
        f("version", r.version);
        f("presets", r.presets);
    }
};

// Counts fields by walking a static, default-constructed probe built once per R, so every record
// must be default-constructible.
template <Record R>
std::size_t field_count() {
    static const R probe{};
    std::size_t n = 0;
    RecordTraits<R>::fields(probe, [&](std::string_view, const auto&) { ++n; });
    return n;
}

// Index of the field whose key is exactly |key|, or -1.
template <Record R>
int match_key(std::string_view key) {
    // Walks every field and keeps only the first exact match. A key no field has gives -1, which
    // callers treat as foreign and skip.
    static const R probe{};
    int index = 0, found = -1;
    RecordTraits<R>::fields(probe, [&](std::string_view k, const auto&) {
        if (found < 0 && k == key) found = index;
        ++index;
    });
    return found;
}

template <Record R>
std::string_view key_at(int wanted) {
    // Gives the key at position |wanted|. An index out of range leaves the view
    // default-constructed.
    static const R probe{};
    int index = 0;
    std::string_view found;
    RecordTraits<R>::fields(probe, [&](std::string_view k, const auto&) {
        if (index++ == wanted) found = k;
    });
    return found;
}

// ---- Reading ----

template <class U>
constexpr std::string_view number_type_name() {
    // These names appear in messages; any type other than u8 or u32 is reported as "u64".
    if constexpr (std::is_same_v<U, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<U, std::uint32_t>)
        return "u32";
    else
        return "u64";
}

// Limits the unsigned overload to the three widths that number_type_name can name.
template <class U>
concept UnsignedField =
    std::is_same_v<U, std::uint8_t> || std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>;

// Accepts only a JSON boolean; numbers and strings are not coerced.
template <class V>
Status read_value(const V& v, bool& out) {
    if (kind_of(v) != ValueKind::Bool) return fail(invalid_type(v, "a boolean"));
    out = bool_of(v);
    return {};
}

template <class V>
Status read_value(const V& v, std::string& out) {
    if (kind_of(v) != ValueKind::String) return fail(invalid_type(v, "a string"));
    out = string_of(v);
    return {};
}

// A null clears the optional, so it can override a default that holds a string. Any other kind
// must be a string.
template <class V>
Status read_value(const V& v, std::optional<std::string>& out) {
    if (kind_of(v) == ValueKind::Null) {
        out.reset();
        return {};
    }
    if (kind_of(v) != ValueKind::String) return fail(invalid_type(v, "a string"));
    out = string_of(v);
    return {};
}

// Sign and range are checked before narrowing. For u8, 300 gives "invalid value: integer `300`,
// expected u8", and -1 gives the same shape with `-1`. A number written with a fraction, such as
// 3.0, is of Double kind and fails as a wrong type.
template <class V, UnsignedField U>
Status read_value(const V& v, U& out) {
    constexpr std::string_view type = number_type_name<U>();
    switch (kind_of(v)) {
        case ValueKind::Unsigned: {
            std::uint64_t u = unsigned_of(v);
            if (u > std::numeric_limits<U>::max())
                return fail(invalid_value("integer `" + std::to_string(u) + "`", type));
            out = static_cast<U>(u);
            return {};
        }
        case ValueKind::Negative:
            return fail(invalid_value("integer `" + std::to_string(negative_of(v)) + "`", type));
        default: return fail(invalid_type(v, type));
    }
}

// Integers of either sign are accepted and converted; those above 2^53 may round.
template <class V>
Status read_value(const V& v, double& out) {
    switch (kind_of(v)) {
        case ValueKind::Unsigned: out = static_cast<double>(unsigned_of(v)); return {};
        case ValueKind::Negative: out = static_cast<double>(negative_of(v)); return {};
        case ValueKind::Double:
            // A value built in code may hold what no JSON text can; written
            // back it would become null and spoil the next reading.
            if (!std::isfinite(double_of(v))) return fail(invalid_value(describe(v), "f64"));
            out = double_of(v);
            return {};
        default: return fail(invalid_type(v, "f64"));
    }
}

// Accepts a name either as a string or as a map with one key whose value is null. {"x": null}
// reads like "x", {} and two-key maps fail before any name is checked, and for an unknown key the
// name error comes before the check on the value.
template <class V, class E>
requires std::is_enum_v<E> Status read_value(const V& v, E& out) {
    auto from_text = [&](std::string_view text) -> Status {
        if (auto e = enum_from_name<E>(text)) {
            out = *e;
            return {};
        }
        const auto& names = EnumNames<E>::names;
        return fail(unknown_variant(text, names, std::size(names)));
    };
    switch (kind_of(v)) {
        case ValueKind::String: return from_text(string_of(v));
        case ValueKind::Object: {
            if (size_of(v) != 1) return fail(invalid_value("map", "map with a single key"));
            Status status;
            for_each_member(v, [&](std::string_view key, const V& inner) {
                status = from_text(key);
                if (status && kind_of(inner) != ValueKind::Null) status = fail(invalid_type(inner, "unit"));
                // Returning false stops after the first member; the size check above has already
                // made sure it is the only one.
                return false;
            });
            return status;
        }
        default: return fail(invalid_type(v, "string or map"));
    }
}

// Declared ahead so that the preset list below can read each Preset through the record overload.
template <class V, Record R>
Status read_value(const V& v, R& out);

// Builds into a local list and assigns it only on success, so on failure |out| keeps its earlier
// contents. The first failing element's message is returned as it is, without its index.
template <class V>
Status read_value(const V& v, std::vector<Preset>& out) {
    if (kind_of(v) != ValueKind::Array) return fail(invalid_type(v, "a sequence"));
    std::vector<Preset> list;
    list.reserve(size_of(v));
    for (std::size_t i = 0; i < size_of(v); ++i) {
        Preset preset;
        if (auto s = read_value(element_of(v, i), preset); !s) return s;
        list.push_back(std::move(preset));
    }
    out = std::move(list);
    return {};
}

// Object form: own keys in any order, foreign keys skipped, an own key twice
// fails, missing keys keep the record's defaults. Array form: values in
// declaration order, missing ones at the end take the defaults.
template <class V, Record R>
Status read_value(const V& v, R& out) {
    using T = RecordTraits<R>;
    // Starts from the record's defaults and assigns |out| only at the end, so any failure leaves
    // the caller's value untouched.
    R record = T::make_default();
    Status status;
    switch (kind_of(v)) {
        case ValueKind::Object: {
            // One bit per field index, so a record may have at most 32 fields here.
            std::uint32_t seen = 0;
            for_each_member(v, [&](std::string_view key, const V& member) {
                const int index = match_key<R>(key);
                // Returning true continues; a foreign key is ignored whatever its value holds.
                if (index < 0) return true;
                if (seen & (1u << index)) {
                    status = fail("duplicate field `" + std::string(key) + "`");
                    return false;
                }
                seen |= 1u << index;
                // fields() offers no random access, so it walks all fields and reads only the one
                // at |index|. The generic lambda picks the read_value overload for that member's
                // type.
                int i = 0;
                T::fields(record, [&](std::string_view, auto& field) {
                    if (i++ == index) status = read_value(member, field);
                });
                // Stops at the first failing member, so the order in which the value yields
                // members decides which error is reported.
                return status.has_value();
            });
            if (!status) return status;
            // Checked only after all members. A PresetFile object without "presets" gives "missing
            // field `presets`".
            if constexpr (T::required != kNoRequiredField) {
                if (!(seen & (1u << T::required)))
                    return fail("missing field `" + std::string(key_at<R>(T::required)) + "`");
            }
            break;
        }
        // Elements fill fields in order. For ResizeSettings (7 fields), [a, b] sets mode and width
        // and keeps the rest at default, while 8 elements give "invalid length 8, expected fewer
        // elements in array". A bad element is reported before the length.
        case ValueKind::Array: {
            const std::size_t length = size_of(v);
            std::size_t index = 0;
            T::fields(record, [&](std::string_view, auto& field) {
                if (status && index < length) status = read_value(element_of(v, index), field);
                ++index;
            });
            if (!status) return status;
            if (length > index) return fail(invalid_length(length, "fewer elements in array"));
            // For PresetFile, an array of 2 elements or fewer lacks presets and gives "invalid
            // length 2, expected struct PresetFile with 3 elements".
            if constexpr (T::required != kNoRequiredField) {
                if (length <= static_cast<std::size_t>(T::required))
                    return fail(invalid_length(length, T::short_array));
            }
            break;
        }
        default: return fail(invalid_type(v, T::name));
    }
    out = std::move(record);
    return {};
}

template <Record R, class V>
Result<R, std::string> read_record(const V& v) {
    // Default-constructed only as a target; read_value replaces it with the defaults-based record
    // on success.
    R record;
    if (auto s = read_value(v, record); !s) return unexpected(std::move(s).error());
    return record;
}

// ---- Reading JSON text as it streams ----

// Text: the rules of the settings files (members in text order, an own key
// twice fails). Keys: the rules of a value read from the text (a repeated key
// keeps its last value, the first failure in byte order of the keys wins).
enum class Order { Text, Keys };

// More would cost far more memory than the file's text: a preset of two
// bytes of text is a whole record. Files the program writes hold at most a
// few ten thousand within the size limit of a file.
inline constexpr std::size_t kMaxPresets = 100000;

// Passes the reader's own message through unchanged.
inline Status syntax_error(const json::Reader& r) { return fail(r.error()); }

// Field indexes sorted by the bytes of their keys, built once per R. Keys order reports failures
// in this order. For JobOptions (settings, recursive, allowOverwriteSource, parallel) it is 2, 3,
// 1, 0.
template <Record R>
const std::vector<int>& fields_in_key_order() {
    static const std::vector<int> order = [] {
        std::vector<int> v(field_count<R>());
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>(i);
        std::sort(v.begin(), v.end(), [](int a, int b) { return key_at<R>(a) < key_at<R>(b); });
        return v;
    }();
    return order;
}

template <Order O, class T>
requires(!Record<T> && !std::is_enum_v<T> && !std::is_same_v<T, std::vector<Preset>>) Status
    read_stream(json::Reader& r, T& out) {
    // For an object or array, value() only opens it, as the record and enum readers below show.
    // Those kinds fail here as wrong types, and the rest of the value is left for read_document to
    // skip.
    json::Node v;
    if (!r.value(v)) return syntax_error(r);
    // Moves a string out of the node instead of copying it again, so a long kept text costs about
    // its own size once.
    if constexpr (std::is_same_v<T, std::string>) {
        if (v.kind == json::Node::Kind::String) {
            out = std::move(v.text);
            return {};
        }
    }
    return read_value(v, out);
}

// An object is read member by member, and only the value of the first key is built; other keys are
// skipped unread. In Keys order, a repeat of the first key replaces that value. With
// {"x":null,"x":1}, Text order fails with "map with a single key", while Keys order reads 1 and
// fails with "expected unit", assuming x is a name.
template <Order O, class E>
requires std::is_enum_v<E> Status read_stream(json::Reader& r, E& out) {
    json::Node v;
    if (!r.value(v)) return syntax_error(r);
    if (v.kind != json::Node::Kind::Object) return read_value(v, out);
    // Only the first key, the value it holds and whether it is alone matter.
    std::string first, key;
    json::Node inner;
    bool single = false, several = false;
    while (r.member(&key)) {
        if (!single || (O == Order::Keys && key == first)) {
            if (!single) first = key;
            single = true;
            // Reading the inner value may only open it; skip_to(depth) then discards its contents
            // so that the next member() call sees this map's next key.
            const std::size_t depth = r.depth();
            if (!r.value(inner) || !r.skip_to(depth)) return syntax_error(r);
        } else {
            several = true;
            if (!r.skip_value()) return syntax_error(r);
        }
    }
    // A syntax error in the map wins over any of the value errors below.
    if (r.failed()) return syntax_error(r);
    if (!single || several) return fail(invalid_value("map", "map with a single key"));
    if (auto e = enum_from_name<E>(first)) {
        out = *e;
    } else {
        const auto& names = EnumNames<E>::names;
        return fail(unknown_variant(first, names, std::size(names)));
    }
    // As in read_value, an unknown name is reported before a non-null value.
    if (inner.kind != json::Node::Kind::Null) return fail(invalid_type(inner, "unit"));
    return {};
}

template <Order O, Record R>
Status read_stream(json::Reader& r, R& out);

// Elements are read one at a time. The cap is checked before each next element is parsed, so
// memory stays near kMaxPresets records whatever follows: exactly 100000 presets read, and the
// 100001st fails. The read_value list has no such cap.
template <Order O>
Status read_stream(json::Reader& r, std::vector<Preset>& out) {
    json::Node v;
    if (!r.value(v)) return syntax_error(r);
    if (v.kind != json::Node::Kind::Array) return fail(invalid_type(v, "a sequence"));
    std::vector<Preset> list;
    while (r.element()) {
        if (list.size() == kMaxPresets) return fail("more than " + std::to_string(kMaxPresets) + " presets");
        Preset preset;
        if (auto s = read_stream<O>(r, preset); !s) return s;
        list.push_back(std::move(preset));
    }
    if (r.failed()) return syntax_error(r);
    out = std::move(list);
    return {};
}

// Same defaults and assign-at-end rule as read_value, but members come from the stream and foreign
// values are skipped without being built.
template <Order O, Record R>
Status read_stream(json::Reader& r, R& out) {
    using T = RecordTraits<R>;
    R record = T::make_default();
    json::Node v;
    if (!r.value(v)) return syntax_error(r);
    // Walks to the field at |index| as read_value does, then reads that field's value straight
    // from the stream with the overload for its type.
    auto read_field = [&](int index) {
        Status status;
        int i = 0;
        T::fields(record, [&](std::string_view, auto& field) {
            if (i++ == index) status = read_stream<O>(r, field);
        });
        return status;
    };
    switch (v.kind) {
        case json::Node::Kind::Object: {
            std::uint32_t seen = 0;
            // Keys: what the last occurrence of each own key gave.
            std::array<std::optional<std::string>, 16> failures;
            std::string key;
            // In Text order a second own key fails before its value is read. In Keys order the key
            // is read again, and a success clears an earlier failure. So
            // {"parallel":"x","parallel":3} succeeds in Keys order and fails as a duplicate in
            // Text order.
            while (r.member(&key)) {
                const int index = match_key<R>(key);
                if (index < 0) {
                    if (!r.skip_value()) return syntax_error(r);
                    continue;
                }
                if (O == Order::Text && (seen & (1u << index)))
                    return fail("duplicate field `" + std::string(key) + "`");
                seen |= 1u << index;
                // Depth is taken before the value so that, after a failed field in Keys order,
                // skip_to(depth) discards whatever that field's reader left unread and the next
                // member() resumes in this object.
                const std::size_t depth = r.depth();
                Status status = read_field(index);
                // A syntax error inside the field wins over the field's value error.
                if (r.failed()) return syntax_error(r);
                if constexpr (O == Order::Text) {
                    if (!status) return status;
                } else if (status) {
                    failures[static_cast<std::size_t>(index)].reset();
                } else {
                    failures[static_cast<std::size_t>(index)] = std::move(status).error();
                    if (!r.skip_to(depth)) return syntax_error(r);
                }
            }
            if (r.failed()) return syntax_error(r);
            // Failures are reported in key byte order, not in text order. For JobOptions with both
            // "recursive" and "parallel" bad, the "parallel" error is reported. A failure also
            // wins over a missing required field.
            if constexpr (O == Order::Keys) {
                for (int index : fields_in_key_order<R>())
                    if (auto& f = failures[static_cast<std::size_t>(index)]) return fail(std::move(*f));
            }
            if constexpr (T::required != kNoRequiredField) {
                if (!(seen & (1u << T::required)))
                    return fail("missing field `" + std::string(key_at<R>(T::required)) + "`");
            }
            break;
        }
        // Fills fields from elements until the fields run out or one fails. Any extra elements are
        // then skipped only to count them. For JobOptions (4 fields), 5 elements give "invalid
        // length 5, expected fewer elements in array".
        case json::Node::Kind::Array: {
            const std::size_t fields = field_count<R>();
            std::size_t length = 0;
            bool ended = false;
            Status status;
            for (std::size_t index = 0; index < fields && status && !ended; ++index) {
                if (!r.element()) {
                    ended = true;
                    break;
                }
                ++length;
                status = read_field(static_cast<int>(index));
            }
            if (r.failed()) return syntax_error(r);
            if (!status) return status;
            // After a failing element the method has already returned without counting the rest,
            // so the length error never hides a value error.
            if (!ended) {
                while (r.element()) {
                    ++length;
                    if (!r.skip_value()) return syntax_error(r);
                }
                if (r.failed()) return syntax_error(r);
            }
            if (length > fields) return fail(invalid_length(length, "fewer elements in array"));
            if constexpr (T::required != kNoRequiredField) {
                if (length <= static_cast<std::size_t>(T::required))
                    return fail(invalid_length(length, T::short_array));
            }
            break;
        }
        default: return fail(invalid_type(v, T::name));
    }
    out = std::move(record);
    return {};
}

// One whole JSON text; a syntax error anywhere in it wins over a wrong
// value, as when the text is read whole first.
template <Order O, class T>
Result<T, std::string> read_document(std::string_view text) {
    // Reads the whole text; the record overloads replace the default-constructed |out| from
    // make_default.
    json::Reader r(text);
    T out{};
    Status status = read_stream<O>(r, out);
    if (status) {
        // Even after a successful read, finish() must accept what follows the value; otherwise the
        // reader's error is returned.
        if (r.finish()) return out;
        return unexpected(r.error());
    }
    // On a value error, the rest of the text is skipped back to the top level and finished, so a
    // later syntax error replaces it. For example, {"parallel":"x", cut off there, reports the
    // syntax error, not the wrong type.
    if (!r.failed() && r.skip_to(0)) r.finish();
    return unexpected(r.failed() ? r.error() : std::move(status).error());
}

}  // namespace pixmill::record_io
