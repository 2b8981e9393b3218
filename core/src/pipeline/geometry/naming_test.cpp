/*
 * Checks the output-name functions declared in naming.h: source_stem and source_extension split a
 * source path, output_extension picks the extension, and expand_name_template builds the name from
 * a template and NameFields. name_for chains them the way a conversion does. described turns a
 * name or a failure into one string, so each case needs a single EXPECT_EQ. whole_text_name is a
 * plain model of the template rules, and a seeded random test holds the real expansion to it. The
 * timing and memory tests require the work to grow linearly and to stop once the name passes the
 * byte limit.
 */
#include "core/src/pipeline/geometry/naming.h"

#include "core/src/base/text.h"
#include "core/src/settings/settings.h"
#include "core/src/testing/cost_test_support.h"
#include "core/src/testing/peak_memory_test_support.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

namespace pixmill {
namespace {

// The exact text described gives for a failure carrying ENAMETOOLONG.
std::string failed_too_long() { return "failed: " + format_convert_error(ConvertError::io(ENAMETOOLONG)); }

// A name compares as itself and a failure as "failed: " plus the formatted error, so an unexpected
// failure shows its reason in the message.
std::string described(const ConvertResult<std::string>& name) {
    return name ? *name : "failed: " + format_convert_error(name.error());
}

// The whole naming path of one file, as the conversion runs it.
std::string name_for(std::string_view tmpl, const std::filesystem::path& source, bool keep,
                     TargetFormat format, std::uint32_t width = 1200, std::uint32_t height = 800,
                     std::uint64_t seq = 1, std::string date = "20250101", std::string time = "093015") {
    NameFields f;
    f.name = source_stem(source);
    f.width = width;
    f.height = height;
    f.date = std::move(date);
    f.time = std::move(time);
    f.seq = seq;
    // The source's own extension is used only when |keep| is set and the source has one; otherwise
    // the target format's. For example, "/in/IMG_0001.JPG" kept gives "jpg", and not kept with
    // Webp gives "webp".
    f.ext = output_extension(keep ? source_extension(source) : std::nullopt, format);
    return described(expand_name_template(tmpl, f));
}

// Traced cases: a blank or empty template falls back to the default; {seq} is padded to three
// digits but never cut, so 1000 stays "1000"; blanks are trimmed before leading full stops go, so
// ".  {ext}" keeps "  jpg"; controls and forbidden characters become "_", while U+00A0 stays; in
// the stem "{date}{name}", the {date} is filled in by the later field.
TEST(ExpandNameTemplate, Examples) {
    constexpr auto J = TargetFormat::Jpeg;
    const std::string def(kDefaultTemplate);
    struct Case {
        const char* tmpl;
        const char* source;
        bool keep;
        TargetFormat format;
        std::uint64_t seq;
        const char* want;
    } cases[] = {
        {def.c_str(), "/in/IMG_0001.JPG", true, J, 1, "IMG_0001_converted.jpg"},
        {def.c_str(), "/in/IMG_0001.JPG", false, TargetFormat::Webp, 1, "IMG_0001_converted.webp"},
        {def.c_str(), "/in/IMG_0001.JPG", false, J, 1, "IMG_0001_converted.jpg"},
        {def.c_str(), "scan.jpg", true, TargetFormat::Png, 1, "scan_converted.jpg"},
        {def.c_str(), "noext", true, TargetFormat::Avif, 1, "noext_converted.avif"},
        {"{name}", "photo.jpg", true, J, 1, "photo.jpg"},
        {"   ", "photo.jpg", true, J, 1, "photo_converted.jpg"},
        {"", "photo.jpg", true, J, 1, "photo_converted.jpg"},
        {"\u3000{name}\u2003", "photo.jpg", true, J, 1, "photo.jpg"},
        {"{name}_{width}x{height}", "photo.jpg", true, J, 1, "photo_1200x800.jpg"},
        {"{name}/{date}", "photo.jpg", true, J, 1, "photo_20250101.jpg"},
        {"{seq}", "photo.jpg", true, J, 1, "001.jpg"},
        {"{seq}", "photo.jpg", true, J, 42, "042.jpg"},
        {"{seq}", "photo.jpg", true, J, 1000, "1000.jpg"},
        {".{ext}", "photo.jpg", true, J, 1, "jpg"},
        {"..{name}", "photo.jpg", true, J, 1, "photo.jpg"},
        {"{name}: {time}?", "photo.jpg", true, J, 1, "photo_ 093015_.jpg"},
        {def.c_str(), "a:b.jpg", true, J, 1, "a_b_converted.jpg"},
        {def.c_str(), "a{seq}.png", true, TargetFormat::Png, 1, "a001_converted.png"},
        {def.c_str(), "{ext}.png", true, TargetFormat::Png, 1, "png_converted.png"},
        {def.c_str(), "{date}{name}.png", true, TargetFormat::Png, 1, "20250101{name}_converted.png"},
        {"{name}{ext}x", "a.png", true, TargetFormat::Png, 1, "apngx"},
        {"{nam}{{name}}", "a.png", true, TargetFormat::Png, 1, "{nam}{a}.png"},
        {"{name}\\/:*?\"<>|", "a.png", true, TargetFormat::Png, 1, "a_________.png"},
        {"a\tb\x7f"
         "c\u0085d\u009fe\u00a0f\u0080",
         "x.png", true, TargetFormat::Png, 1, "a_b_c_d_e\u00a0f_.png"},
        {"{name}", " photo .jpg", true, J, 1, "photo .jpg"},
        {".  {ext}", "a.jpg", true, J, 1, "  jpg"},
        {".{ext}", "photo.", true, J, 1, "photo."},
        {"{name}", "....png", true, TargetFormat::Png, 1, "png"},
        {def.c_str(), "/", false, J, 1, "image_converted.jpg"},
        {def.c_str(), "PHOTO.JPÉG", true, J, 1, "PHOTO_converted.jpég"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(name_for(c.tmpl, c.source, c.keep, c.format, 1200, 800, c.seq), c.want)
            << "'" << c.tmpl << "' on '" << c.source << "'";
}

// When trimming and dropping leading full stops leave nothing, the name is the raw name + "." +
// ext, with no character replacement: "a:b" keeps its colon and "x\t" its tab. For example, ".."
// in "{name}.{ext}" gives "...", which is emptied, so the fallback gives ".." + "." = "...".
TEST(ExpandNameTemplate, FallbackTakesValuesUnchanged) {
    struct Case {
        const char* tmpl;
        const char* name;
        const char* ext;
        const char* want;
    } cases[] = {
        {"{name}", "..", "", "..."},
        {". {ext}", "a:b", "", "a:b."},
        {"{ext}", "x\t", "..", "x\t..."},
    };
    for (const auto& c : cases) {
        NameFields f;
        f.name = c.name;
        f.ext = c.ext;
        EXPECT_EQ(described(expand_name_template(c.tmpl, f)), c.want) << c.tmpl << " / " << c.name;
    }
}

// This thread's CPU time for the fastest of a few rounds of |times|
// expansions: load on the machine changes neither the ratio nor the minimum much.
double expansion_seconds(const std::string& tmpl, const NameFields& f, std::string& name, int times = 1) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const double start = testing::thread_cpu_seconds();
        for (int i = 0; i < times; ++i) name = described(expand_name_template(tmpl, f));
        best = std::min(best, testing::thread_cpu_seconds() - start);
    }
    return best;
}

// A template from an options or preset file may be megabytes long: its cost
// grows with its length, in the field replacement, the character
// replacement and the trimming alike.
TEST(ExpandNameTemplate, CostGrowsWithTheTemplateLength) {
    NameFields f;  // an empty stem: the fields fill nothing in
    f.width = 1200;
    f.seq = 7;
    f.ext = "jpg";
    auto make = [](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t += "\u3000";
        for (std::size_t i = 0; i < n; ++i) t += ".";
        for (std::size_t i = 0; i < n; ++i) t += "{name}";
        t += "x:{width}{{seq}}.{ext}";
        for (std::size_t i = 0; i < n; ++i) t += " {name}\u2003";
        return t;
    };
    constexpr std::size_t kFields = 10000;
    std::string small_name, large_name;
    const double small = expansion_seconds(make(kFields), f, small_name);
    const double large = expansion_seconds(make(4 * kFields), f, large_name);
    // The colon becomes "_" and seq 7 becomes "007" inside the kept braces. Because the template
    // has its own {ext}, nothing is appended.
    EXPECT_EQ(small_name, "x_1200{007}.jpg");
    EXPECT_EQ(large_name, "x_1200{007}.jpg");
    // Linear: four times the fields cost about four times as much; in place
    // replacement costs sixteen times as much.
    EXPECT_LT(large, 8 * small) << small << " s for " << kFields << " fields, " << large
                                << " s for four times";
}

// No file system takes a name of more than 255 bytes: the expansion stops as
// soon as the name passes them, whatever the template still holds.
TEST(ExpandNameTemplate, StopsOnceTheNameIsTooLong) {
    // A 250-byte stem: two {name} fields already make 500 bytes, past the 255-byte limit.
    NameFields f;
    f.name = std::string(250, 'n');
    f.ext = "jpg";
    auto fields = [](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t += "{name}";
        return t;
    };
    std::string small_name, huge_name;
    // Both timings cover 200 expansions, so the 550,000-field template must fail in under four
    // times what two fields cost.
    const double small = expansion_seconds(fields(2), f, small_name, 200);
    const std::string huge = fields(550'000);
    const double spent = expansion_seconds(huge, f, huge_name, 200);
    EXPECT_EQ(small_name, failed_too_long());
    EXPECT_EQ(huge_name, failed_too_long());
    EXPECT_LT(spent, 4 * small) << spent << " s for 550,000 fields, " << small << " s for two";
    // Fully expanded, the huge template would be 250 × 550,000 bytes, about 137 MB, so a peak of
    // at most 1 MiB means the name is never built out in full.
    const long peak = testing::child_peak_mib([&] { return !expand_name_template(huge, f); });
    EXPECT_GE(peak, 0);
    EXPECT_LE(peak, 1) << "MiB";

    struct Case {
        std::size_t stem;
        std::string tmpl;
        bool fits;
    } cases[] = {
        {251, "{name}", true},   // 251 + ".jpg"
        {252, "{name}", false},  // one byte too many
        {240, "{name}{seq}{seq}", true},
        {254, "\u3000 {name}.{ext}    ", false},
        {245, "..  {name}  .{ext}  \u3000", true},  // the blanks between count, those at the ends do not
        {251, "{name}.{ext}" + std::string(1000, ' '), true},
    };
    for (const Case& c : cases) {
        f.name = std::string(c.stem, 'n');
        auto name = expand_name_template(c.tmpl, f);
        EXPECT_EQ(bool(name), c.fits) << c.stem << " " << c.tmpl << ": " << described(name);
        if (name) {
            EXPECT_LE(name->size(), 255u);
        }
    }
    // When the template leaves nothing, the name and the extension alone must fit as well.
    f.ext = "";
    // With an empty ext, "{name}" becomes 256 full stops, all dropped, so the fallback gives 255 +
    // "." = 256 bytes, one too many. 254 stops give exactly 255.
    f.name = std::string(255, '.');
    EXPECT_EQ(described(expand_name_template("{name}", f)), failed_too_long());
    f.name = std::string(254, '.');
    EXPECT_EQ(described(expand_name_template("{name}", f)), f.name + ".");
}

// A source named after a field, "x{name}y.png": each field of the template
// takes the stem once, and what it put in is never expanded again by itself.
TEST(ExpandNameTemplate, AValueHoldingItsOwnFieldIsNotExpandedAgain) {
    struct Case {
        const char* stem;
        const char* tmpl;
        const char* want;
    } cases[] = {
        {"x{name}y", "{name}+{name}", "x{name}y+x{name}y.png"},
        {"{name}", "{name}{name}{name}", "{name}{name}{name}.png"},
        {"{na", "{name}me}-{name}", "{name}-{na.png"},
        {"{seq}{name}", "{name}_{name}", "001{name}_001{name}.png"},
        {"{ext}", "{name}.{ext}", "png.png"},
    };
    // A later field expands text an earlier one inserted: "{seq}{name}" gives "001{name}". No
    // field rescans its own values, and "{na" + "me}", joined across a replacement, is not a
    // field.
    for (const Case& c : cases) {
        NameFields f;
        f.name = c.stem;
        f.ext = "png";
        EXPECT_EQ(described(expand_name_template(c.tmpl, f)), c.want) << c.stem << " / " << c.tmpl;
    }
}

// The rules applied to the whole text at once, one step after the other.
std::string whole_text_name(std::string_view tmpl, const NameFields& f) {
    // A blank template uses kDefaultTemplate; the {ext} check that follows looks at the template
    // alone, before any value is inserted.
    std::string text(trim_white_space(tmpl).empty() ? kDefaultTemplate : trim_white_space(tmpl));
    if (text.find("{ext}") == std::string::npos) text += ".{ext}";
    char seq[24];
    // %03llu pads to three digits and never truncates: 7 gives "007", 1000 gives "1000".
    std::snprintf(seq, sizeof seq, "%03llu", static_cast<unsigned long long>(f.seq));
    const std::pair<std::string, std::string> fields[] = {{"{name}", f.name},
                                                          {"{width}", std::to_string(f.width)},
                                                          {"{height}", std::to_string(f.height)},
                                                          {"{date}", f.date},
                                                          {"{time}", f.time},
                                                          {"{seq}", seq},
                                                          {"{ext}", f.ext}};
    // Fields are replaced in this order, each across the whole current text. |done| moves past
    // each inserted value, so a field never sees its own values, while fields later in the list
    // do.
    for (const auto& [field, value] : fields) {
        std::string out;
        std::size_t done = 0;
        for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, done)) {
            out += text.substr(done, at - done) + value;
            done = at + field.size();
        }
        text = out + text.substr(done);
    }
    std::string cleaned;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = decode_utf8(text, pos);
        const bool replaced = c <= 0x1F || (c >= 0x7F && c <= 0x9F) ||
                              std::string_view("\\/:*?\"<>|").find(char(c)) != std::string_view::npos;
        append_utf8(cleaned, replaced && c < 0x100 ? U'_' : c);
    }
    // Trimming comes before the leading full stops are removed. An empty result falls back to the
    // raw name and extension.
    std::string_view name = trim_white_space(cleaned);
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    return name.empty() ? f.name + "." + f.ext : std::string(name);
}

// Templates and stems made of fields, pieces of fields, blanks, full stops,
// replaced characters and cut UTF-8: the name is the one the whole text gives,
// or the failure when that is longer than allowed.
TEST(ExpandNameTemplate, SameNameAsTheWholeText) {
    // Whole and split field names, ASCII and ideographic blanks, forbidden characters and stray or
    // truncated UTF-8 bytes, so joins between pieces make and break fields and code points.
    const char* const pieces[] = {"{name}", "{width}",  "{height}", "{date}", "{time}", "{seq}", "{ext}",
                                  "{",      "}",        "na",       "me}",    "{na",    "xt}",   "{e",
                                  " ",      "\u3000",   ".",        "..",     ":",      "\t",    "\x85",
                                  "\xe3",   "\x81\x82", "\xc2",     "写",     "a",      "bc",    "\xff"};
    // A fixed seed makes the 20,000 rounds the same on every run.
    std::mt19937 random(7);
    auto text = [&](int most) {
        std::string t;
        for (int n = int(random() % most); n > 0; --n) t += pieces[random() % std::size(pieces)];
        return t;
    };
    for (int round = 0; round < 20000; ++round) {
        NameFields f;
        f.name = text(6);
        f.width = random() % 3000;
        f.height = 800;
        f.date = "20250101";
        f.time = "093015";
        f.seq = random() % 2000;
        f.ext = text(3);
        const std::string tmpl = text(12);
        // Half the rounds use 255 bytes, the rest a limit of 0 to 19, so the too-long failure is
        // reached often.
        const std::size_t limit = random() % 2 ? 255 : random() % 20;
        const std::string want = whole_text_name(tmpl, f);
        auto got = expand_name_template(tmpl, f, limit);
        EXPECT_EQ(described(got), want.size() <= limit ? want : failed_too_long())
            << "'" << tmpl << "' with '" << f.name << "', '" << f.ext << "', limit " << limit;
        // Stops at the first failing round, so one fault does not print thousands of messages.
        if (::testing::Test::HasFailure()) return;
    }
}

// Only the last extension is split off: "archive.tar.GZ" gives "archive.tar". A lone leading full
// stop is no extension, while "x." has an empty one. Trailing "/" and "/." are skipped, paths
// without a usable name give "image", invalid bytes become U+FFFD, and lower-casing reaches beyond
// ASCII.
TEST(SourceNames, StemAndExtension) {
    struct Case {
        const char* path;
        const char* stem;
        std::optional<std::string> ext;
    } cases[] = {
        {"/a/b/IMG_0001.JPG", "IMG_0001", "jpg"},
        {"photo", "photo", std::nullopt},
        {".hidden", ".hidden", std::nullopt},
        {"archive.tar.GZ", "archive.tar", "gz"},
        {"dir.d/file", "file", std::nullopt},
        {"..x", ".", "x"},
        {"x.", "x", ""},
        {"a/b/", "b", std::nullopt},
        {"a/b.PNG/.", "b", "png"},
        {"/", "image", std::nullopt},
        {"", "image", std::nullopt},
        {".", "image", std::nullopt},
        {"a/..", "image", std::nullopt},
        {"\xff\xfe.P\xffNG", "\uFFFD\uFFFD", "p\uFFFDng"},
        {"写真.ÄÖÉ", "写真", "äöé"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(source_stem(c.path), c.stem) << c.path;
        EXPECT_EQ(source_extension(c.path), c.ext) << c.path;
    }
}

// A kept extension wins even when it belongs to another format, such as "png" with Webp.
TEST(SourceNames, OutputExtension) {
    struct Case {
        std::optional<std::string> kept;
        TargetFormat format;
        const char* want;
    } cases[] = {
        {std::nullopt, TargetFormat::Jpeg, "jpg"},  {std::nullopt, TargetFormat::Png, "png"},
        {std::nullopt, TargetFormat::Webp, "webp"}, {std::nullopt, TargetFormat::Avif, "avif"},
        {"jpeg", TargetFormat::Jpeg, "jpeg"},       {"png", TargetFormat::Webp, "png"},
    };
    for (const auto& c : cases) EXPECT_EQ(output_extension(c.kept, c.format), c.want) << c.want;
}

}  // namespace
}  // namespace pixmill
