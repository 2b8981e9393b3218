/*
 * Tests the JSON settings layer: how parse_json_value types numbers and handles duplicate keys,
 * bad text and depth, each reader's result or exact error message, JobOptions key matching, and
 * the writers' key order, value types and round trip. Reader cases share one table whose rows wrap
 * each typed reader into a void result, so a single loop checks them all. Round-trip tests write
 * with the *_to_value functions, dump to text, parse again and compare with the starting record.
 */
#include "core/src/settings/settings_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace pixmill {
namespace {

// A parse failure is reported against the text and yields a null value, so the calling case still
// runs and fails on its own check.
nlohmann::json value_of(std::string_view text) {
    auto v = parse_json_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : nlohmann::json();
}

// Non-negative integers come back unsigned and negative ones signed; any fraction, exponent or -0
// makes a float, as does an integer outside the range, e.g. 2^64 or one below the int64 minimum.
TEST(ParseJsonValue, NumbersAndKeys) {
    using T = nlohmann::json::value_t;
    struct Case {
        const char* text;
        T type;
    } cases[] = {
        {"0", T::number_unsigned},
        {"-0", T::number_float},
        {"85.0", T::number_float},
        {"1e2", T::number_float},
        {"-5", T::number_integer},
        {"18446744073709551615", T::number_unsigned},
        {"18446744073709551616", T::number_float},
        {"-9223372036854775808", T::number_integer},
        {"-9223372036854775809", T::number_float},
    };
    for (const auto& c : cases) EXPECT_EQ(value_of(c.text).type(), c.type) << c.text;
    // -0 keeps its sign, so the readers can show it as -0.0.
    EXPECT_TRUE(std::signbit(value_of("-0").get<double>()));
    EXPECT_EQ(value_of("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    // The library's own parser reads -0 as an integer, which would let it
    // into integer fields; hence parse_json_value.
    EXPECT_FALSE(nlohmann::json::parse("-0").is_number_float());

    // A repeated key keeps the last value.
    EXPECT_EQ(value_of(R"({"p":2,"p":8})")["p"], 8);
    // Empty or unfinished text, a trailing comma, text that is no UTF-8, two values in a row, an
    // exponent that overflows a double and a lone surrogate escape are all rejected.
    for (const char* bad : {"", "{", "[1,]", "\"\xFF\"", "{} {}", "1e400", "\"\\ud800\""})
        EXPECT_FALSE(parse_json_value(bad).has_value()) << bad;
    // Nesting is allowed up to 128 levels; one more fails.
    EXPECT_TRUE(parse_json_value(std::string(128, '[') + std::string(128, ']')).has_value());
    EXPECT_FALSE(parse_json_value(std::string(129, '[') + std::string(129, ']')).has_value());
}

// One row per reader outcome: a JSON text, the reader, and either the
// expected message or a check of the record read.
struct ValueCase {
    const char* name;
    const char* text;
    // Returns no value on success, so readers of different record types fit in one table.
    std::function<Result<void, std::string>(const nlohmann::json&)> read;
    const char* message;  // nullptr: must succeed
};

// A failed read passes its message through unchanged; a failed check gives a fixed text that
// matches no expected message and is what a success row prints.
template <class T>
std::function<Result<void, std::string>(const nlohmann::json&)> reader(
    Result<T, std::string> (*read)(const nlohmann::json&), std::function<bool(const T&)> check = nullptr) {
    return [read, check](const nlohmann::json& v) -> Result<void, std::string> {
        auto got = read(v);
        if (!got) return unexpected(got.error());
        if (check && !check(*got)) return unexpected(std::string("read, but not the expected record"));
        return {};
    };
}

// These bind the reader to each record's from_value function; with no check, a row only needs the
// read to succeed.
auto job = [](std::function<bool(const JobOptions&)> check = nullptr) {
    return reader<JobOptions>(job_options_from_value, std::move(check));
};
auto app = [](std::function<bool(const AppSettings&)> check = nullptr) {
    return reader<AppSettings>(app_settings_from_value, std::move(check));
};
auto convert = [](std::function<bool(const ConvertSettings&)> check = nullptr) {
    return reader<ConvertSettings>(convert_settings_from_value, std::move(check));
};
auto presets = [](std::function<bool(const std::vector<Preset>&)> check = nullptr) {
    return reader<std::vector<Preset>>(preset_list_from_value, std::move(check));
};

TEST(ReadFromValue, Table) {
    // Missing members keep their defaults, a repeated key keeps the last, and an array reads
    // fields by position but may not be longer than the record. Integer fields refuse any float
    // text, including 12.0 and -0, and a number past u64 is reported as a float. Members are
    // visited in byte order, so "mode" is reported before a bad "width" and "canvas" before
    // "output". Values are not range-checked beyond their type, e.g. parallel 0 or jpegQuality 0.
    const ValueCase cases[] = {
        {"empty options", "{}", job([](const JobOptions& o) { return o == JobOptions{}; }), nullptr},
        {"options as array", R"([{"output":{"format":"png"}},true])", job([](const JobOptions& o) {
             // The first element fills settings and the second recursive; everything else stays at
             // its default.
             JobOptions want;
             want.settings.output.format = OutputFormat::Png;
             want.recursive = true;
             return o == want;
         }),
         nullptr},
        {"options array of five", R"([{},true,false,1,2])", job(),
         "invalid length 5, expected fewer elements in array"},
        {"width 12.5", R"({"settings":{"resize":{"width":12.5}}})", job(),
         "invalid type: floating point `12.5`, expected u32"},
        {"width 12.0", R"({"settings":{"resize":{"width":12.0}}})", job(),
         "invalid type: floating point `12.0`, expected u32"},
        {"width -0", R"({"settings":{"resize":{"width":-0}}})", job(),
         "invalid type: floating point `-0.0`, expected u32"},
        {"parallel -1", R"({"parallel":-1})", job(), "invalid value: integer `-1`, expected u64"},
        {"parallel beyond u64", R"({"parallel":18446744073709551616})", job(),
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"parallel u64 max", R"({"parallel":18446744073709551615})",
         job([](const JobOptions& o) { return o.parallel == std::numeric_limits<std::uint64_t>::max(); }),
         nullptr},
        {"parallel repeated keeps the last", R"({"parallel":2,"parallel":8})",
         job([](const JobOptions& o) { return o.parallel == 8; }), nullptr},
        {"mode sorts before width", R"({"settings":{"resize":{"width":12.5,"mode":"crop"}}})", job(),
         "unknown variant `crop`, expected one of `none`, `width`, `height`, `longEdge`, `shortEdge`, `fit`, "
         "`percent`"},
        {"canvas sorts before output", R"({"current":{"output":{"format":"gif"},"canvas":{"mode":"grid"}}})",
         app(), "unknown variant `grid`, expected one of `none`, `uniform`, `individual`, `size`, `aspect`"},
        {"settings null", "null", app(), "invalid type: null, expected struct AppSettings"},
        {"settings as text", R"("x")", app(), "invalid type: string \"x\", expected struct AppSettings"},
        {"no presets gives the built-ins", "{}",
         app([](const AppSettings& s) { return s == default_app_settings(); }), nullptr},
        {"empty presets stay empty", R"({"presets":[]})",
         app([](const AppSettings& s) { return s.presets.empty(); }), nullptr},
        {"values kept as they are", R"({"parallel":100,"defaultPresetId":"none-such",
            "current":{"output":{"jpegQuality":0},"resize":{"width":0}}})",
         app([](const AppSettings& s) {
             // An unknown preset id and zero widths or qualities are accepted as they are.
             return s.parallel == 100 && s.defaultPresetId == "none-such" &&
                    s.current.output.jpegQuality == 0 && s.current.resize.width == 0;
         }),
         nullptr},
        {"parallel 0", R"({"parallel":0})", app([](const AppSettings& s) { return s.parallel == 0; }),
         nullptr},
        {"default id number", R"({"defaultPresetId":5})", app(),
         "invalid type: integer `5`, expected a string"},
        {"app array form", R"([[],null,"s"])", app([](const AppSettings& s) {
             // By position the three elements fill presets, defaultPresetId and selectedPresetId,
             // so null leaves the default id empty.
             return s.presets.empty() && !s.defaultPresetId && s.selectedPresetId == "s";
         }),
         nullptr},
        {"format object", R"({"output":{"format":{"webp":null}}})",
         convert([](const ConvertSettings& s) { return s.output.format == OutputFormat::Webp; }), nullptr},
        {"format object with value", R"({"output":{"format":{"webp":1}}})", convert(),
         "invalid type: integer `1`, expected unit"},
        {"format object with two keys", R"({"output":{"format":{"webp":null,"png":null}}})", convert(),
         "invalid value: map, expected map with a single key"},
        {"format empty object", R"({"output":{"format":{}}})", convert(),
         "invalid value: map, expected map with a single key"},
        {"format object with unknown key", R"({"output":{"format":{"gif":null}}})", convert(),
         "unknown variant `gif`, expected one of `keep`, `jpeg`, `png`, `webp`, `avif`"},
        {"format number", R"({"output":{"format":3}})", convert(),
         "invalid type: integer `3`, expected string or map"},
        {"format array", R"({"output":{"format":["webp"]}})", convert(),
         "invalid type: sequence, expected string or map"},
        {"format capitals", R"({"output":{"format":"WEBP"}})", convert(),
         "unknown variant `WEBP`, expected one of `keep`, `jpeg`, `png`, `webp`, `avif`"},
        {"quality max", R"({"resize":{"quality":"max"}})", convert(),
         "unknown variant `max`, expected `standard` or `high`"},
        {"u8 256", R"({"output":{"jpegQuality":256}})", convert(),
         "invalid value: integer `256`, expected u8"},
        {"u8 string", R"({"output":{"jpegQuality":"85"}})", convert(),
         "invalid type: string \"85\", expected u8"},
        {"u32 above max", R"({"canvas":{"top":4294967296}})", convert(),
         "invalid value: integer `4294967296`, expected u32"},
        {"percent integer", R"({"resize":{"percent":33}})",
         convert([](const ConvertSettings& s) { return s.resize.percent == 33.0; }), nullptr},
        {"percent text", R"({"resize":{"percent":"50"}})", convert(),
         "invalid type: string \"50\", expected f64"},
        {"percent null", R"({"resize":{"percent":null}})", convert(), "invalid type: null, expected f64"},
        {"bool as integer", R"({"resize":{"noEnlarge":1}})", convert(),
         "invalid type: integer `1`, expected a boolean"},
        {"text as boolean", R"({"destination":{"folder":true}})", convert(),
         "invalid type: boolean `true`, expected a string"},
        {"folder null", R"({"destination":{"folder":null}})", convert(),
         "invalid type: null, expected a string"},
        {"resize array of eight", R"({"resize":["fit",1,2,3,4,true,"high",0]})", convert(),
         "invalid length 8, expected fewer elements in array"},
        {"first bad element of an array", R"({"resize":["fit",-1,2.5,3,4,true,"high",0]})", convert(),
         "invalid value: integer `-1`, expected u32"},
        {"settings as number", "7", convert(), "invalid type: integer `7`, expected struct ConvertSettings"},
        {"resize as boolean", R"({"resize":false})", convert(),
         "invalid type: boolean `false`, expected struct ResizeSettings"},
        {"output as text", R"({"output":"webp"})", convert(),
         "invalid type: string \"webp\", expected struct OutputSettings"},
        {"canvas as null", R"({"canvas":null})", convert(),
         "invalid type: null, expected struct CanvasSettings"},
        {"naming as text", R"({"naming":"{name}"})", convert(),
         "invalid type: string \"{name}\", expected struct NamingSettings"},
        {"destination as number", R"({"destination":1.5})", convert(),
         "invalid type: floating point `1.5`, expected struct DestinationSettings"},
        {"metadata as boolean", R"({"metadata":true})", convert(),
         "invalid type: boolean `true`, expected struct MetadataSettings"},
        {"job settings as text", R"({"settings":"x"})", job(),
         "invalid type: string \"x\", expected struct ConvertSettings"},
        {"options as null", "null", job(), "invalid type: null, expected struct JobOptions"},
        {"preset list as object", "{}", presets(), "invalid type: map, expected a sequence"},
        {"preset as number", "[5]", presets(), "invalid type: integer `5`, expected struct Preset"},
        {"preset list order", R"([{"name":"b"},["x","a"]])", presets([](const std::vector<Preset>& p) {
             // The list may mix the object and array forms, the array taking id then name, and it
             // keeps its order.
             return p.size() == 2 && p[0].name == "b" && p[1].id == "x" && p[1].name == "a";
         }),
         nullptr},
        {"preset array too long", R"([["x","a",{},1]])", presets(),
         "invalid length 4, expected fewer elements in array"},
        {"quoted text in message", R"({"resize":{"mode":"a\"b"}})", convert(),
         "unknown variant `a\"b`, expected one of `none`, `width`, `height`, `longEdge`, `shortEdge`, `fit`, "
         "`percent`"},
    };
    // ASSERT stops at a failure row that read successfully, because error() cannot be asked of a
    // successful result.
    for (const auto& c : cases) {
        auto got = c.read(value_of(c.text));
        if (!c.message) {
            EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error();
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.message) << c.name;
        }
    }
}

// A value built from int64 is stored as a signed integer and is still accepted by an unsigned
// field when it is not negative. Infinity and NaN can reach the reader only this way, and the
// reader refuses them with an "invalid value" message.
TEST(ReadFromValue, ValuesBuiltInCode) {
    // Values made in code rather than parsed: a non-negative signed integer is
    // an integer like any other.
    nlohmann::json v = {{"parallel", std::int64_t{3}}, {"recursive", true}};
    auto got = job_options_from_value(v);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->parallel, 3u);
    EXPECT_TRUE(got->recursive);

    // No JSON text holds these; written back they would become null.
    struct Case {
        double percent;
        const char* message;
    } cases[] = {
        {std::numeric_limits<double>::infinity(), "invalid value: floating point `inf`, expected f64"},
        {-std::numeric_limits<double>::infinity(), "invalid value: floating point `-inf`, expected f64"},
        {std::numeric_limits<double>::quiet_NaN(), "invalid value: floating point `NaN`, expected f64"},
    };
    for (const auto& c : cases) {
        nlohmann::json settings = {{"resize", {{"percent", c.percent}}}};
        auto read = convert_settings_from_value(settings);
        ASSERT_FALSE(read.has_value()) << c.message;
        EXPECT_EQ(read.error(), c.message);
    }
}

// Matching is exact and case-sensitive; keys of other records, such as "current", give Skip.
TEST(JobOptionsKeys, Match) {
    struct Case {
        const char* key;
        JobOptionsKey want;
    } cases[] = {
        {"settings", JobOptionsKey::Settings},
        {"recursive", JobOptionsKey::Recursive},
        {"allowOverwriteSource", JobOptionsKey::AllowOverwriteSource},
        {"parallel", JobOptionsKey::Parallel},
        {"Parallel", JobOptionsKey::Skip},
        {"current", JobOptionsKey::Skip},
    };
    for (const auto& c : cases) EXPECT_EQ(match_job_options_key(c.key), c.want) << c.key;
    EXPECT_EQ(describe_job_options(), "struct JobOptions");
}

// Iterating a nlohmann object yields its keys in byte order, so this list shows the order a dump
// writes them in.
std::vector<std::string> keys_of(const nlohmann::json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Every level of a written AppSettings, the presets included, must come out in byte order.
TEST(WriteToValue, KeysSortedAtEveryLevel) {
    const nlohmann::json v = app_settings_to_value(default_app_settings());
    const nlohmann::json& current = v["current"];
    using Keys = std::vector<std::string>;
    struct Case {
        const char* name;
        const nlohmann::json& object;
        Keys want;
    } cases[] = {
        {"AppSettings",
         v,
         {"allowOverwriteSource", "checkForUpdates", "current", "defaultPresetId", "parallel", "presets",
          "recursive", "selectedPresetId"}},
        {"Preset", v["presets"][0], {"id", "name", "settings"}},
        {"ConvertSettings", current, {"canvas", "destination", "metadata", "naming", "output", "resize"}},
        {"preset's ConvertSettings",
         v["presets"][0]["settings"],
         {"canvas", "destination", "metadata", "naming", "output", "resize"}},
        {"ResizeSettings",
         current["resize"],
         {"edge", "height", "mode", "noEnlarge", "percent", "quality", "width"}},
        {"OutputSettings",
         current["output"],
         {"avifQuality", "avifSpeed", "background", "format", "jpegProgressive", "jpegQuality",
          "pngCompression", "reencode", "webpLossless", "webpQuality"}},
        {"CanvasSettings",
         current["canvas"],
         {"anchor", "aspectHeight", "aspectWidth", "bottom", "color", "height", "left", "mode", "overflow",
          "padding", "right", "top", "width"}},
        {"NamingSettings", current["naming"], {"template"}},
        {"DestinationSettings", current["destination"], {"conflict", "folder", "keepStructure", "mode"}},
        {"MetadataSettings", current["metadata"], {"keepIcc", "mode"}},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_of(c.object), c.want) << c.name;

    // dump() writes without spaces; the percent, a double, keeps its ".0" even when whole, and an
    // empty defaultPresetId appears as null and is not left out.
    const std::string text = v.dump();
    EXPECT_TRUE(text.starts_with("{\"allowOverwriteSource\":false,")) << text;
    EXPECT_NE(text.find("\"jpegProgressive\":false,\"jpegQuality\":85,"), std::string::npos);
    EXPECT_NE(text.find("\"percent\":50.0,"), std::string::npos);
    EXPECT_NE(text.find("\"defaultPresetId\":null,"), std::string::npos);
}

// A NaN percent is written as null, and a u8 quality of 200 stays an unsigned number.
TEST(WriteToValue, Types) {
    ConvertSettings s;
    s.resize.percent = std::numeric_limits<double>::quiet_NaN();
    s.output.jpegQuality = 200;
    const nlohmann::json v = convert_settings_to_value(s);
    EXPECT_TRUE(v["resize"]["percent"].is_null());
    EXPECT_TRUE(v["output"]["jpegQuality"].is_number_unsigned());
    EXPECT_EQ(v["output"]["format"], "keep");
    // The standalone writers give the same objects as the members nested in ConvertSettings.
    EXPECT_EQ(destination_settings_to_value(s.destination), v["destination"]);
    EXPECT_EQ(metadata_settings_to_value(s.metadata), v["metadata"]);

    nlohmann::json bootstrap = nlohmann::json::object();
    // Writes into an existing object under the given key, with the same value
    // convert_settings_to_value gives.
    put_convert_settings_field(bootstrap, "settings", ConvertSettings{});
    EXPECT_EQ(bootstrap["settings"], convert_settings_to_value(ConvertSettings{}));
}

TEST(WriteToValue, ReadsBack) {
    ConvertSettings s;
    // Positional fields, a quote, a backslash and non-ASCII text in folder and preset name, an
    // extra preset and parallel 0 all have to survive the round trip.
    s.resize = {ResizeMode::ShortEdge, 7, 8, 9, 12.5, false, ResizeQuality::Standard};
    s.output.background = "transparent";
    s.canvas.anchor = CanvasAnchor::BottomLeft;
    s.destination = {DestinationMode::Ask, "出力\"\\", true, ConflictPolicy::Skip};

    AppSettings a = default_app_settings();
    a.presets.push_back(Preset{"u", "名前", s});
    a.defaultPresetId = "u";
    a.current = s;
    a.parallel = 0;

    // Defaults written out and read back must compare equal to the defaults.
    auto default_back = convert_settings_from_value(convert_settings_to_value(ConvertSettings{}));
    ASSERT_TRUE(default_back.has_value()) << default_back.error();
    EXPECT_EQ(*default_back, ConvertSettings{});

    // Through the text the shell writes and reads again.
    auto parsed = parse_json_value(app_settings_to_value(a).dump());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    auto back = app_settings_from_value(*parsed);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, a);
}

}  // namespace
}  // namespace pixmill
