/*
 * Tests reading and writing the settings records as JSON text. Table tests feed texts to each
 * reader and compare the result with a default record changed by an edit lambda, or expect failure
 * when the edit is nullptr. Write tests pin the exact layout, string escapes and number forms, and
 * check that writing, reading and writing again gives the same bytes. A final test cuts and
 * damages a written text at every position and requires each reader to fail or give a record that
 * round-trips.
 */
#include "core/src/settings/settings_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/src/base/json.h"
#include "core/src/settings/settings_value.h"

namespace pixmill {
namespace {

using SettingsEdit = std::function<void(ConvertSettings&)>;

// nullptr edit: the text must fail.
struct ConvertCase {
    const char* name;
    std::string text;
    // Applied to a default-constructed ConvertSettings to form the expected result; kDefault
    // expects the defaults unchanged.
    SettingsEdit edit;
};

const SettingsEdit kDefault = [](ConvertSettings&) {};

// depth opening brackets then depth closing ones, so nested(2) is "[[]]"; used to probe the
// reader's depth limit inside a skipped value.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadConvertSettings, Table) {
    // The cases show the rules: foreign keys may repeat and are skipped, own keys and parts may
    // not repeat, key case matters, an enum is its text or a one-key object with a null value,
    // unsigned fields take only plain integers in range (no fraction, exponent, minus sign or
    // leading zero), percent refuses numbers too large for a double while underflow reads as 0,
    // and the top value must be one object or array followed only by space, tab, CR or LF.
    const ConvertCase cases[] = {
        {"empty object", "{}", kDefault},
        {"empty array", "[]", kDefault},
        {"white space before values", " \t\r\n{ \n\"output\" :\t{\"format\"\r: \"png\" } }",
         [](ConvertSettings& s) { s.output.format = OutputFormat::Png; }},
        {"foreign key twice", R"({"output":{"format":"webp","x":[{"a":1},{"b":[2]}],"x":3}})",
         [](ConvertSettings& s) { s.output.format = OutputFormat::Webp; }},
        {"foreign key with its own repeats inside", R"({"x":{"a":1,"a":2},"resize":{}})", kDefault},
        {"own key twice", R"({"output":{"format":"webp","format":"png"}})", nullptr},
        {"part twice", R"({"output":{},"output":{}})", nullptr},
        {"key case counts", R"({"output":{"Format":"webp"}})", kDefault},
        {"enum wrong case", R"({"output":{"format":"WebP"}})", nullptr},
        {"enum as single-key object", R"({"output":{"format":{"png":null}}})",
         [](ConvertSettings& s) { s.output.format = OutputFormat::Png; }},
        {"enum object with a value", R"({"output":{"format":{"png":1}}})", nullptr},
        {"enum object with two keys", R"({"output":{"format":{"png":null,"webp":null}}})", nullptr},
        {"enum object repeating its key", R"({"output":{"format":{"png":null,"png":null}}})", nullptr},
        {"enum empty object", R"({"output":{"format":{}}})", nullptr},
        {"enum object with unknown key", R"({"output":{"format":{"gif":null}}})", nullptr},
        {"enum null", R"({"output":{"format":null}})", nullptr},
        {"enum number", R"({"output":{"format":3}})", nullptr},
        {"anchor last value", R"({"canvas":{"anchor":"bottomRight"}})",
         [](ConvertSettings& s) { s.canvas.anchor = CanvasAnchor::BottomRight; }},
        {"u8 150 kept", R"({"output":{"jpegQuality":150}})",
         [](ConvertSettings& s) { s.output.jpegQuality = 150; }},
        {"u8 0 kept", R"({"output":{"jpegQuality":0}})",
         [](ConvertSettings& s) { s.output.jpegQuality = 0; }},
        {"u8 255", R"({"output":{"avifSpeed":255}})", [](ConvertSettings& s) { s.output.avifSpeed = 255; }},
        {"u8 256", R"({"output":{"jpegQuality":256}})", nullptr},
        {"u8 negative", R"({"output":{"jpegQuality":-1}})", nullptr},
        {"u8 with fraction", R"({"output":{"jpegQuality":85.0}})", nullptr},
        {"u8 with exponent", R"({"output":{"jpegQuality":1e2}})", nullptr},
        {"u8 minus zero", R"({"output":{"jpegQuality":-0}})", nullptr},
        {"u8 string", R"({"output":{"jpegQuality":"85"}})", nullptr},
        {"u8 null", R"({"output":{"jpegQuality":null}})", nullptr},
        {"u32 max", R"({"canvas":{"width":4294967295}})",
         [](ConvertSettings& s) { s.canvas.width = 4294967295u; }},
        {"u32 zero kept", R"({"canvas":{"aspectWidth":0}})",
         [](ConvertSettings& s) { s.canvas.aspectWidth = 0; }},
        {"u32 above max", R"({"canvas":{"width":4294967296}})", nullptr},
        {"u32 beyond u64", R"({"canvas":{"width":99999999999999999999999}})", nullptr},
        {"leading zero", R"({"canvas":{"width":01}})", nullptr},
        {"percent integer", R"({"resize":{"percent":33}})",
         [](ConvertSettings& s) { s.resize.percent = 33.0; }},
        {"percent fraction", R"({"resize":{"percent":12.5}})",
         [](ConvertSettings& s) { s.resize.percent = 12.5; }},
        {"percent negative exponent", R"({"resize":{"percent":-2.5E-1}})",
         [](ConvertSettings& s) { s.resize.percent = -0.25; }},
        {"percent underflow reads as zero", R"({"resize":{"percent":1e-400}})",
         [](ConvertSettings& s) { s.resize.percent = 0.0; }},
        {"percent too large", R"({"resize":{"percent":1e400}})", nullptr},
        {"percent huge integer", R"({"resize":{"percent":1)" + std::string(400, '0') + "}}", nullptr},
        {"percent null", R"({"resize":{"percent":null}})", nullptr},
        {"percent string", R"({"resize":{"percent":"50"}})", nullptr},
        {"percent bool", R"({"resize":{"percent":true}})", nullptr},
        {"resize array", R"({"resize":["fit",800,600]})",
         [](ConvertSettings& s) {
             // The array form fills fields by position in member order (mode, width, height) and
             // leaves the rest at their defaults.
             s.resize.mode = ResizeMode::Fit;
             s.resize.width = 800;
             s.resize.height = 600;
         }},
        {"resize array of seven", R"({"resize":["fit",1,2,3,4.5,false,"standard"]})",
         [](ConvertSettings& s) {
             // All seven positions are set, and an eighth element fails the read; a top-level
             // array likewise gives the parts by position, so its second object is output.
             s.resize = {ResizeMode::Fit, 1, 2, 3, 4.5, false, ResizeQuality::Standard};
         }},
        {"resize array of eight", R"({"resize":["fit",1,2,3,4.5,false,"standard",1]})", nullptr},
        {"settings as array of parts", R"([{}, {"format":"avif"}])",
         [](ConvertSettings& s) { s.output.format = OutputFormat::Avif; }},
        {"folder null", R"({"destination":{"folder":null}})", nullptr},
        {"folder empty", R"({"destination":{"folder":""}})", kDefault},
        {"folder escapes", R"({"destination":{"folder":"a\"b\\c\/d\n\u00e9\ud83d\ude00"}})",
         [](ConvertSettings& s) { s.destination.folder = "a\"b\\c/d\né😀"; }},
        {"lone leading surrogate", R"({"destination":{"folder":"\ud83d"}})", nullptr},
        {"lone trailing surrogate", R"({"destination":{"folder":"\ude00x"}})", nullptr},
        {"raw control character in string", "{\"destination\":{\"folder\":\"a\tb\"}}", nullptr},
        {"unknown escape", R"({"destination":{"folder":"\q"}})", nullptr},
        {"invalid UTF-8 in a skipped value", "{\"x\":\"\xC3\x28\"}", nullptr},
        {"overlong UTF-8", "{\"x\":\"\xC0\xAF\"}", nullptr},
        {"bool as number", R"({"resize":{"noEnlarge":1}})", nullptr},
        {"bool as string", R"({"resize":{"noEnlarge":"true"}})", nullptr},
        {"bool false", R"({"resize":{"noEnlarge":false}})",
         [](ConvertSettings& s) { s.resize.noEnlarge = false; }},
        {"part as string", R"({"resize":"fit"})", nullptr},
        {"part as null", R"({"resize":null})", nullptr},
        {"number at top", "5", nullptr},
        {"null at top", "null", nullptr},
        {"string at top", "\"{}\"", nullptr},
        {"empty text", "", nullptr},
        {"white space only", "  \n", nullptr},
        {"trailing white space", "{}\n\t \r\n", kDefault},
        {"second value after", "{} {}", nullptr},
        {"text after", "{}x", nullptr},
        {"form feed is no JSON white space", "\f{}", nullptr},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", kDefault},
        {"byte-order mark after white space", " \xEF\xBB\xBF{}", nullptr},
        {"trailing comma", R"({"resize":{},})", nullptr},
        {"single quotes", "{'resize':{}}", nullptr},
        {"deep skipped value within limit", "{\"x\":" + nested(120) + "}", kDefault},
        {"deep skipped value beyond limit", "{\"x\":" + nested(5000) + "}", nullptr},
    };
    // A case without an edit must fail; otherwise the read must succeed and equal the edited
    // defaults, and ASSERT stops at the first unexpected failure, showing the reader's error text.
    for (const auto& c : cases) {
        auto got = read_convert_settings(c.text);
        if (!c.edit) {
            EXPECT_FALSE(got.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        ConvertSettings want;
        c.edit(want);
        EXPECT_EQ(*got, want) << c.name;
    }
}

using AppEdit = std::function<void(AppSettings&)>;

// Expected records start from default_app_settings(), so an absent key keeps the five built-in
// presets and the processor-based parallel, while a given presets list replaces them wholly;
// parallel takes any u64, 0 and 64 included, without clamping.
TEST(ReadAppSettings, Table) {
    struct Case {
        const char* name;
        std::string text;
        AppEdit edit;  // applied to default_app_settings(); nullptr: must fail
    } cases[] = {
        {"empty object", "{}", [](AppSettings&) {}},
        {"empty preset list stays empty", R"({"presets":[]})", [](AppSettings& s) { s.presets.clear(); }},
        {"preset as empty object", R"({"presets":[{}]})", [](AppSettings& s) { s.presets = {Preset{}}; }},
        {"preset as array", R"({"presets":[["p1","名前",{"output":{"format":"png"}}]]})",
         [](AppSettings& s) {
             // The array form of a preset is [id, name, settings], and a fourth element fails the
             // read.
             Preset p{"p1", "名前", {}};
             p.settings.output.format = OutputFormat::Png;
             s.presets = {p};
         }},
        {"preset array too long", R"({"presets":[["a","b",{},1]]})", nullptr},
        {"preset with foreign key", R"({"presets":[{"id":"a","ID":"b","x":null}]})",
         [](AppSettings& s) {
             // Only the exact key "id" is read; "ID" and "x" are skipped, and name keeps its empty
             // default.
             s.presets = {Preset{"a", "", {}}};
         }},
        {"presets null", R"({"presets":null})", nullptr},
        {"presets object", R"({"presets":{}})", nullptr},
        {"default id null", R"({"defaultPresetId":null})", [](AppSettings&) {}},
        {"default id text", R"({"defaultPresetId":"x","selectedPresetId":""})",
         [](AppSettings& s) {
             // null gives nullopt, but an empty text is kept as a present empty string.
             s.defaultPresetId = "x";
             s.selectedPresetId = "";
         }},
        {"default id number", R"({"defaultPresetId":5})", nullptr},
        {"parallel 0", R"({"parallel":0})", [](AppSettings& s) { s.parallel = 0; }},
        {"parallel 64", R"({"parallel":64})", [](AppSettings& s) { s.parallel = 64; }},
        {"parallel u64 max", R"({"parallel":18446744073709551615})",
         [](AppSettings& s) { s.parallel = std::numeric_limits<std::uint64_t>::max(); }},
        {"parallel beyond u64", R"({"parallel":18446744073709551616})", nullptr},
        {"parallel -1", R"({"parallel":-1})", nullptr},
        {"parallel 4.0", R"({"parallel":4.0})", nullptr},
        {"options", R"({"recursive":true,"allowOverwriteSource":true,"checkForUpdates":false})",
         [](AppSettings& s) {
             s.recursive = true;
             s.allowOverwriteSource = true;
             s.checkForUpdates = false;
         }},
        {"current", R"({"current":{"metadata":{"mode":"stripGps"}}})",
         [](AppSettings& s) { s.current.metadata.mode = MetadataMode::StripGps; }},
        {"bad value deep inside fails the whole text",
         R"({"presets":[{"settings":{"canvas":{"overflow":"Crop"}}}],"parallel":3})", nullptr},
        {"array form stopping early", R"([[],"d"])",
         [](AppSettings& s) {
             // The array form of AppSettings stops at the values given; positions follow member
             // order, so the second sets defaultPresetId and the rest keep their defaults.
             s.presets.clear();
             s.defaultPresetId = "d";
         }},
        {"array form too long", R"([[],null,null,{},false,false,1,true,0])", nullptr},
        {"own key twice", R"({"parallel":1,"parallel":2})", nullptr},
        {"foreign key twice", R"({"window":1,"window":{}})", [](AppSettings&) {}},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"parallel\":3}",
         [](AppSettings& s) { s.parallel = 3; }},
        {"value after the object", "{} []", nullptr},
        {"text after the object", "{}\n// note", nullptr},
        {"invalid UTF-8 after the object", "{}\xFF", nullptr},
        {"Shift_JIS name", "{\"presets\":[{\"name\":\"\x83\x75\x83\x8D\x83\x4F\"}]}", nullptr},
    };
    for (const auto& c : cases) {
        auto got = read_app_settings(c.text);
        if (!c.edit) {
            EXPECT_FALSE(got.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        AppSettings want = default_app_settings();
        c.edit(want);
        EXPECT_EQ(*got, want) << c.name;
    }
}

// Checks each default by name so that a change in any of them shows plainly; parallel must equal
// default_parallel() on the same machine.
TEST(ReadAppSettings, EmptyObjectGivesTheDefaults) {
    auto got = read_app_settings("{}");
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->presets.size(), 5u);
    EXPECT_EQ(got->presets[1].id, "builtin-thumbnail");
    EXPECT_FALSE(got->defaultPresetId.has_value());
    EXPECT_FALSE(got->selectedPresetId.has_value());
    EXPECT_EQ(got->current, ConvertSettings{});
    EXPECT_FALSE(got->recursive);
    EXPECT_FALSE(got->allowOverwriteSource);
    EXPECT_EQ(got->parallel, default_parallel());
    EXPECT_TRUE(got->checkForUpdates);
}

// A preset file must hold the presets key, while app and version may be absent and keep "" and 0;
// in array form all three values [app, version, presets] are needed.
TEST(ReadPresetFile, Table) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(PresetFile&)> edit;  // applied to an empty file record; nullptr: must fail
    } cases[] = {
        {"no presets", R"({"app":"pixmill","version":1})", nullptr},
        {"empty object", "{}", nullptr},
        {"empty text", "", nullptr},
        {"empty presets", R"({"presets":[]})", [](PresetFile&) {}},
        {"other app and version", R"({"app":"other","version":7,"presets":[]})",
         [](PresetFile& f) {
             f.app = "other";
             f.version = 7;
         }},
        {"version 2", R"({"version":2,"presets":[{"name":"n"}]})",
         [](PresetFile& f) {
             // A version other than 1 is read as given.
             f.version = 2;
             f.presets = {Preset{"", "n", {}}};
         }},
        {"version -1", R"({"version":-1,"presets":[]})", nullptr},
        {"version 1.0", R"({"version":1.0,"presets":[]})", nullptr},
        {"app null", R"({"app":null,"presets":[]})", nullptr},
        {"presets null", R"({"presets":null})", nullptr},
        {"array with two values", R"(["pixmill",1])", nullptr},
        {"array with one value", R"(["pixmill"])", nullptr},
        {"empty array", "[]", nullptr},
        {"array with three values", R"(["pixmill",1,[]])",
         [](PresetFile& f) {
             f.app = "pixmill";
             f.version = 1;
         }},
        {"array with four values", R"(["pixmill",1,[],0])", nullptr},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"presets\":[]}", [](PresetFile&) {}},
        {"text after the object", R"({"presets":[]} x)", nullptr},
    };
    for (const auto& c : cases) {
        auto got = read_preset_file(c.text);
        if (!c.edit) {
            EXPECT_FALSE(got.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        PresetFile want;
        c.edit(want);
        EXPECT_EQ(*got, want) << c.name;
    }
}

// Text order is result order, with no sorting by id; objects and arrays may mix, and the short
// array ["c"] sets only the id. An object at the top is no preset list.
TEST(ReadPresetList, KeepsTextOrder) {
    auto got = read_preset_list(R"([{"id":"b"},{"id":"a"},["c"]])");
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].id, "b");
    EXPECT_EQ((*got)[1].id, "a");
    EXPECT_EQ((*got)[2].id, "c");
    EXPECT_FALSE(read_preset_list("{}").has_value());
}

TEST(MatchAppSettingsKey, Table) {
    struct Case {
        const char* key;
        AppSettingsKey want;
    } cases[] = {
        {"presets", AppSettingsKey::Presets},
        {"defaultPresetId", AppSettingsKey::DefaultPresetId},
        {"selectedPresetId", AppSettingsKey::SelectedPresetId},
        {"current", AppSettingsKey::Current},
        {"recursive", AppSettingsKey::Recursive},
        {"allowOverwriteSource", AppSettingsKey::AllowOverwriteSource},
        {"parallel", AppSettingsKey::Parallel},
        {"checkForUpdates", AppSettingsKey::CheckForUpdates},
        {"Presets", AppSettingsKey::Skip},
        {"settings", AppSettingsKey::Skip},
        {"", AppSettingsKey::Skip},
    };
    for (const auto& c : cases) EXPECT_EQ(match_app_settings_key(c.key), c.want) << c.key;
}

// The full pretty text of a default ConvertSettings: two spaces per level, ": " after each key,
// every member in declaration order, percent as 50.0, and no line feed after the last brace.
constexpr std::string_view kDefaultConvertSettingsText = R"({
  "resize": {
    "mode": "none",
    "width": 1200,
    "height": 1200,
    "edge": 1200,
    "percent": 50.0,
    "noEnlarge": true,
    "quality": "high"
  },
  "output": {
    "format": "keep",
    "jpegQuality": 85,
    "jpegProgressive": false,
    "pngCompression": "standard",
    "webpQuality": 80,
    "webpLossless": false,
    "avifQuality": 60,
    "avifSpeed": 6,
    "background": "#ffffff",
    "reencode": false
  },
  "canvas": {
    "mode": "none",
    "padding": 40,
    "top": 0,
    "right": 0,
    "bottom": 0,
    "left": 0,
    "width": 1080,
    "height": 1080,
    "aspectWidth": 1,
    "aspectHeight": 1,
    "color": "#ffffff",
    "anchor": "center",
    "overflow": "shrink"
  },
  "naming": {
    "template": "{name}_converted.{ext}"
  },
  "destination": {
    "mode": "sameFolder",
    "folder": "",
    "keepStructure": false,
    "conflict": "rename"
  },
  "metadata": {
    "mode": "keep",
    "keepIcc": true
  }
})";

// Byte for byte, so any change of member order, spacing or number form fails here.
TEST(WriteConvertSettings, DefaultLayoutByteForByte) {
    EXPECT_EQ(write_convert_settings(ConvertSettings{}), kDefaultConvertSettingsText);
}

// Each folder must be written with exactly the shown escaping and read back unchanged: only the
// quotation mark, the backslash and controls below U+0020 are escaped, with the short named forms
// where JSON has them.
TEST(WriteConvertSettings, TextEscapes) {
    struct Case {
        const char* name;
        std::string folder;
        std::string written;
    } cases[] = {
        {"quotation mark and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"solidus unescaped", "/Users/me", R"("/Users/me")"},
        {"Japanese unescaped", "写真/出力", "\"写真/出力\""},
        {"DEL and U+2028 unescaped", "\x7f\u2028", "\"\x7f\u2028\""},
    };
    for (const auto& c : cases) {
        ConvertSettings s;
        s.destination.folder = c.folder;
        const std::string text = write_convert_settings(s);
        // The search includes the comma and line feed after the value, so it also pins that folder
        // is not the last member of destination.
        EXPECT_NE(text.find("\"folder\": " + c.written + ",\n"), std::string::npos) << c.name << "\n" << text;
        auto back = read_convert_settings(text);
        ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error();
        EXPECT_EQ(back->destination.folder, c.folder) << c.name;
    }
}

// Bytes that are not UTF-8 are written as U+FFFD, one per bad byte here, so the written text
// passes the reader's UTF-8 check; the value tree from settings_value.h does the same.
TEST(WriteAppSettings, BytesThatAreNoUtf8StayReadable) {
    AppSettings s = default_app_settings();
    s.presets[0].name =
        "a\xFF\xC3"
        "b";
    s.current.destination.folder = "/tmp/\x80";
    auto back = read_app_settings(write_app_settings(s));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->presets[0].name, "a\uFFFD\uFFFDb");
    EXPECT_EQ(back->current.destination.folder, "/tmp/\uFFFD");
    EXPECT_NE(app_settings_to_value(s).dump().find("\"a\uFFFD\uFFFDb\""), std::string::npos);
}

// format_double writes the shortest text that reads back as the same double; as the cases show,
// whole numbers below 1e16 keep ".0", while 1e16 and up, and small numbers such as 1e-7, take the
// exponent form.
TEST(FormatDouble, ShortestRoundTrip) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {50.0, "50.0"},
        {12.5, "12.5"},
        {33.0, "33.0"},
        {0.1, "0.1"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-7.25, "-7.25"},
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {123456.789, "123456.789"},
        {0.0001, "0.0001"},
        {1e-7, "1e-7"},
        {1.5e300, "1.5e300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::format_double(c.value), c.text);
        // The text must read back as the same double.
        ConvertSettings s;
        s.resize.percent = c.value;
        auto back = read_convert_settings(write_convert_settings(s));
        ASSERT_TRUE(back.has_value()) << c.text;
        // The sign is checked apart from the value because -0.0 == 0.0 is true, so equality alone
        // would not catch a lost sign.
        EXPECT_EQ(std::signbit(back->resize.percent), std::signbit(c.value)) << c.text;
        EXPECT_EQ(back->resize.percent, c.value) << c.text;
    }
}

// NaN and the infinities have no JSON number form, so percent is written as null.
TEST(WriteConvertSettings, NonFinitePercentIsNull) {
    ConvertSettings s;
    s.resize.percent = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(write_convert_settings(s).find("\"percent\": null,"), std::string::npos);
    s.resize.percent = -std::numeric_limits<double>::infinity();
    EXPECT_NE(write_convert_settings(s).find("\"percent\": null,"), std::string::npos);
}

// Moves every part away from its defaults, using edge values (0, 255, u32 and u64 maxima), quotes,
// backslashes, tabs, line feeds, a control byte and non-ASCII text, plus a second preset with
// empty id and name; shared by the round-trip and damage tests.
AppSettings non_default_app_settings() {
    AppSettings s;
    Preset a{"9f0c-uuid", "写真（長辺）\"引用\"\\", {}};
    a.settings.resize = {ResizeMode::Percent, 1, 2, 3, 12.5, false, ResizeQuality::Standard};
    a.settings.output.format = OutputFormat::Avif;
    a.settings.output.jpegQuality = 0;
    a.settings.output.avifSpeed = 255;
    a.settings.output.background = " Transparent ";
    a.settings.canvas.mode = CanvasMode::Aspect;
    a.settings.canvas.aspectWidth = 16;
    a.settings.canvas.aspectHeight = 9;
    a.settings.canvas.anchor = CanvasAnchor::TopRight;
    a.settings.canvas.overflow = CanvasOverflow::Crop;
    a.settings.naming.template_ = "{date}_{seq}\t{name}.{ext}";
    a.settings.destination = {DestinationMode::Folder, "/tmp/出力\n\x01", true, ConflictPolicy::Ask};
    a.settings.metadata = {MetadataMode::StripAll, false};
    Preset b{"", "", {}};
    b.settings.resize.percent = 33.0;
    s.presets = {a, b};
    s.defaultPresetId = "9f0c-uuid";
    s.selectedPresetId = "";
    s.current = a.settings;
    // Only current gets the u32 maximum width, so current and the first preset's settings differ.
    s.current.canvas.width = 4294967295u;
    s.recursive = true;
    s.allowOverwriteSource = true;
    // The u64 maximum must survive writing and reading as an exact integer.
    s.parallel = std::numeric_limits<std::uint64_t>::max();
    s.checkForUpdates = false;
    return s;
}

// Writing must be a fixed point: the record read back equals the original, and writing it again
// gives the same bytes, so no field is lost or reformatted.
TEST(WriteAppSettings, WriteReadWriteIsIdentical) {
    struct Case {
        const char* name;
        AppSettings settings;
    } cases[] = {
        {"defaults", default_app_settings()},
        {"non-default", non_default_app_settings()},
        {"no presets",
         [] {
             // An empty preset list must read back empty, not as the built-in presets.
             AppSettings s = default_app_settings();
             s.presets.clear();
             return s;
         }()},
    };
    for (const auto& c : cases) {
        const std::string text = write_app_settings(c.settings);
        auto back = read_app_settings(text);
        ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error();
        EXPECT_EQ(*back, c.settings) << c.name;
        EXPECT_EQ(write_app_settings(*back), text) << c.name;
    }
}

// Pins the pretty layout around the preset list: array elements indented four spaces, "}," between
// elements, null for absent ids, and the run options last with no trailing comma.
TEST(WriteAppSettings, Layout) {
    const std::string text = write_app_settings(default_app_settings());
    EXPECT_TRUE(text.starts_with("{\n  \"presets\": [\n    {\n      \"id\": \"builti")) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\n}");
    for (const Preset& p : builtin_presets())
        EXPECT_NE(text.find("\"name\": \"" + p.name + "\","), std::string::npos) << p.name;
    EXPECT_NE(text.find("\n    },\n    {\n      \"id\": \"builtin-thumbnail\",\n"), std::string::npos);
    EXPECT_NE(
        text.find("\n  ],\n  \"defaultPresetId\": null,\n  \"selectedPresetId\": null,\n  \"current\": {\n"),
        std::string::npos);
    EXPECT_NE(
        text.find("\n  },\n  \"recursive\": false,\n  \"allowOverwriteSource\": false,\n  \"parallel\": " +
                  std::to_string(default_parallel()) + ",\n  \"checkForUpdates\": true\n}"),
        std::string::npos);

    // An empty list is written inline as [] on its key's line.
    AppSettings empty;
    empty.presets.clear();
    empty.defaultPresetId = "x";
    const std::string short_text = write_app_settings(empty);
    EXPECT_TRUE(short_text.starts_with("{\n  \"presets\": [],\n  \"defaultPresetId\": \"x")) << short_text;
}

// The empty file is pinned byte for byte; the two-preset file must read back as an equal record
// and write back as identical text.
TEST(WritePresetFile, LayoutAndRoundTrip) {
    PresetFile empty{"pixmill", 1, {}};
    EXPECT_EQ(write_preset_file(empty),
              "{\n  \"app\": \"pixmill\",\n  \"version\": 1,\n  \"presets\": []\n}");

    PresetFile two{"pixmill", 1, non_default_app_settings().presets};
    const std::string text = write_preset_file(two);
    EXPECT_TRUE(text.starts_with("{\n  \"app\": \"pixmill\",\n")) << text;
    EXPECT_EQ(text.back(), '}');
    auto back = read_preset_file(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, two);
    EXPECT_EQ(write_preset_file(*back), text);
}

// The compact form has no spaces after colons or commas and no line breaks, while spaces inside
// strings stay; it reads back with read_preset_list.
TEST(WritePresetListCompact, OneLineInDeclarationOrder) {
    EXPECT_EQ(write_preset_list_compact({}), "[]");
    Preset p{"i", "名 前", {}};
    const std::string text = write_preset_list_compact({p});
    EXPECT_TRUE(text.starts_with(
        "[{\"id\":\"i\",\"name\":\"名 前\",\"settings\":{\"resize\":{\"mode\":\"none\",\"width\":1200,"))
        << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("\"metadata\":{\"mode\":\"keep\",\"keepIcc\":true}}}]"), std::string::npos);
    auto back = read_preset_list(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, std::vector<Preset>{p});
}

// Cut and damaged texts must fail cleanly or read as something that writes
// and reads back stably; never crash (the sanitizer build runs this too).
TEST(ReadAppSettings, SurvivesTruncationAndDamage) {
    // A single preset keeps the text short, since the loops below read it once per prefix and four
    // times per byte.
    AppSettings s = non_default_app_settings();
    s.presets.clear();
    s.presets.push_back(Preset{"id", "名前", {}});
    const std::string text = write_app_settings(s);
    // Every proper prefix must fail for both readers: the writer puts the closing brace last, so
    // no proper prefix ends the top-level object.
    for (std::size_t n = 0; n < text.size(); ++n) {
        EXPECT_FALSE(read_app_settings(text.substr(0, n)).has_value()) << "prefix " << n;
        EXPECT_FALSE(read_preset_file(text.substr(0, n)).has_value()) << "prefix " << n;
    }
    // Each byte in turn becomes a quotation mark, a closing bracket, a minus sign or a byte that
    // never occurs in UTF-8; where the damaged text still reads, the result must write and read
    // back equal.
    const char replacements[] = {'"', ']', '-', '\xff'};
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (char r : replacements) {
            std::string damaged = text;
            damaged[i] = r;
            auto got = read_app_settings(damaged);
            if (got) {
                auto again = read_app_settings(write_app_settings(*got));
                ASSERT_TRUE(again.has_value()) << "at " << i;
                EXPECT_EQ(*again, *got) << "at " << i;
            }
            // The value-tree path from settings_value.h gets the same damaged texts; its result is
            // not checked, only that it returns.
            auto value = parse_json_value(damaged);
            if (value) (void)app_settings_from_value(*value);
        }
    }
}

}  // namespace
}  // namespace pixmill
