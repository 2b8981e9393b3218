// The settings files and the options file are read as they stream, building
// only what a record keeps. Their outcome, error texts included, must be what
// reading the whole text into a value first gives: the reference below.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/base/json.h"
#include "core/src/settings/record_io.h"
#include "core/src/settings/settings_text.h"
#include "core/src/settings/settings_value.h"

namespace pixmill {
namespace {

template <class R>
std::string outcome(const Result<R, std::string>& r) {
    if (!r) return "error: " + r.error();
    if constexpr (std::is_same_v<R, AppSettings>)
        return write_app_settings(*r);
    else if constexpr (std::is_same_v<R, PresetFile>)
        return write_preset_file(*r);
    else
        return write_convert_settings(r->settings) + " " + std::to_string(r->recursive) +
               std::to_string(r->allowOverwriteSource) + " " + std::to_string(r->parallel);
}

// The whole text as a tree of members in text order, then the record.
template <class R>
Result<R, std::string> from_tree(std::string_view text) {
    auto node = json::parse(text);
    if (!node) return unexpected(node.error());
    return record_io::read_record<R>(*node);
}

Result<JobOptions, std::string> job_options_from_whole_value(std::string_view text) {
    auto value = parse_json_value(text);
    if (!value) return unexpected(value.error());
    return job_options_from_value(*value);
}

void expect_same_outcomes(const std::string& text, const std::string& label) {
    EXPECT_EQ(outcome(record_io::read_document<record_io::Order::Text, AppSettings>(text)),
              outcome(from_tree<AppSettings>(text)))
        << label << ": " << text;
    EXPECT_EQ(outcome(record_io::read_document<record_io::Order::Text, PresetFile>(text)),
              outcome(from_tree<PresetFile>(text)))
        << label << ": " << text;
    EXPECT_EQ(outcome(job_options_from_text(text)), outcome(job_options_from_whole_value(text)))
        << label << ": " << text;
}

const char* const kTricky[] = {
    // wrong values before, after and around syntax errors
    R"({"parallel":-1,"x":[1,2,}})",
    R"({"parallel":-1} x)",
    R"({"parallel":"a","recursive":tru})",
    R"({"parallel":1,"parallel":2})",
    R"({"parallel":"x","parallel":2})",
    R"({"parallel":2,"parallel":"x"})",
    R"({"parallel":1e999})",
    R"({"skip":1e999,"parallel":1})",
    R"({"skip":[{"a":[1,"\ud800"]}],"parallel":1})",
    R"({"skip":"\x","parallel":1})",
    R"({"skip":{"a":1,"a":2},"recursive":true})",
    // the first failure in text order against in byte order of the keys
    R"({"recursive":1,"parallel":"p","allowOverwriteSource":null})",
    R"({"settings":{"resize":{"width":12.5,"mode":"crop"},"canvas":{"mode":1}},"parallel":-1})",
    R"({"settings":{"output":{"format":"WEBP"},"canvas":{"anchor":"x"}}})",
    R"({"current":{"output":{"format":"WEBP"},"canvas":{"anchor":"x"}},"parallel":-1})",
    R"({"current":{"resize":{"mode":"crop","width":12.5}}})",
    R"({"presets":[{"name":5},{"id":[]}],"parallel":-0})",
    R"({"presets":[[1]],"current":[1,2,3,4,5,6,7]})",
    // enumeration objects
    R"({"settings":{"output":{"format":{"webp":null}}}})",
    R"({"settings":{"output":{"format":{"webp":null,"webp":null}}}})",
    R"({"settings":{"output":{"format":{"webp":1,"webp":null}}}})",
    R"({"settings":{"output":{"format":{"webp":null,"webp":[1]}}}})",
    R"({"settings":{"output":{"format":{"webp":null,"png":null}}}})",
    R"({"settings":{"output":{"format":{"WEBP":null}}}})",
    R"({"settings":{"output":{"format":{}}}})",
    R"({"settings":{"output":{"format":{"webp":{"a":[1,2]}}}}})",
    R"({"current":{"output":{"format":{"webp":null}}}})",
    R"({"current":{"output":{"format":{"webp":null,"webp":null}}}})",
    R"({"current":{"output":{"format":{"png":"x"}}},"presets":{}})",
    R"({"settings":{"output":{"format":3}},"recursive":true})",
    // array forms
    R"([{"resize":["fit",800,600]},true])",
    R"([{},true,false,1,5])",
    R"([{},true,false,1,5,[1,2,{"a":1e999}]])",
    R"([[],null,null,{},false,false,1,true,0])",
    R"({"presets":[["a","b",{},1]]})",
    R"(["pixmill",1])",
    R"(["pixmill",1,[]])",
    R"([null,1,[]])",
    R"({"app":"pixmill","version":1})",
    R"({"app":"pixmill","version":1.0,"presets":[]})",
    R"({"presets":[],"presets":[]})",
    // repeated records: the last one is read from its own defaults
    R"({"settings":{"resize":{"width":5}},"settings":{"resize":{"height":7}}})",
    R"({"settings":{"resize":{"width":"w"}},"settings":{"resize":{"height":7}}})",
    R"({"settings":{"resize":{"width":5}},"settings":{"resize":{"height":"h"}}})",
    // kinds and numbers
    "null",
    "[]",
    "{}",
    "\"x\"",
    "1",
    "[[]]",
    "{\"settings\":null}",
    R"({"parallel":18446744073709551615,"settings":{"resize":{"percent":-0}}})",
    R"({"parallel":18446744073709551616})",
    R"({"settings":{"resize":{"percent":1e-400,"width":4294967296}}})",
    R"({"settings":{"output":{"jpegQuality":256,"webpQuality":-1}}})",
    R"({"settings":{"naming":{"template":"\ud83d\ude00{name}"},"destination":{"folder":null}}})",
};

TEST(StreamingReader, SameOutcomeAsTheWholeValue) {
    for (const char* text : kTricky) expect_same_outcomes(text, "case");
}

// Every cut of written files, and each byte of them replaced by a few
// characters that change the syntax or the kinds.
TEST(StreamingReader, SameOutcomeOnCutAndDamagedFiles) {
    AppSettings s = default_app_settings();
    s.presets.resize(1);
    s.presets[0].settings.output.format = OutputFormat::Webp;
    s.defaultPresetId = "x";
    const std::string texts[] = {
        parse_json_value(write_app_settings(s))->dump(),
        R"({"app":"pixmill","version":1,"presets":)" + write_preset_list_compact(s.presets) + "}",
        R"({"settings":{"output":{"format":{"webp":null}},"resize":[ "fit", 1, 2 ]},"x":[1,{"y":"z"}],"parallel":3})",
    };
    const char replacements[] = {'"', '}', ',', '\xff'};
    for (const std::string& text : texts) {
        for (std::size_t n = 0; n <= text.size(); ++n) expect_same_outcomes(text.substr(0, n), "cut");
        for (std::size_t i = 0; i < text.size(); ++i) {
            for (char r : replacements) {
                std::string damaged = text;
                damaged[i] = r;
                expect_same_outcomes(damaged, "damaged");
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

}  // namespace
}  // namespace pixmill
