/*
 * Tests the colour parser against a table of accepted and refused texts, and checks the built-in
 * presets and the application defaults.
 */
#include "core/src/settings/settings.h"

#include <gtest/gtest.h>

namespace pixmill {
namespace {

// Trimming covers Unicode white space, so the U+3000 spaces are removed; full-width letters are
// several bytes each, so "#ｆｆｆ" is refused by its digit count.
TEST(ParseColor, Table) {
    struct Case {
        const char* text;
        std::optional<Rgba> want;
    } cases[] = {
        {"#FFF", Rgba{255, 255, 255, 255}},
        {"  #fff  ", Rgba{255, 255, 255, 255}},
        {"#ffffff", Rgba{255, 255, 255, 255}},
        {"#000", Rgba{0, 0, 0, 255}},
        {"#8af", Rgba{136, 170, 255, 255}},
        {"#12aB9f", Rgba{0x12, 0xab, 0x9f, 255}},
        {"TRANSPARENT", Rgba{0, 0, 0, 0}},
        {" Transparent ", Rgba{0, 0, 0, 0}},
        {"\u3000#000000\u3000", Rgba{0, 0, 0, 255}},
        {"fff", std::nullopt},
        {"#ffff", std::nullopt},
        {"#fffffff", std::nullopt},
        {"#ff ff ff", std::nullopt},
        {"#ggg", std::nullopt},
        {"#ffffff80", std::nullopt},
        {"#+ff", std::nullopt},
        {"#ｆｆｆ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_color(c.text), c.want) << "'" << c.text << "'";
}

// Pins the order and the fields that set presets apart; the last preset must equal a default
// ConvertSettings with only the format changed.
TEST(BuiltinPresets, NamesAndChanges) {
    auto presets = builtin_presets();
    ASSERT_EQ(presets.size(), 5u);
    EXPECT_EQ(presets[0].id, "builtin-blog");
    EXPECT_EQ(presets[0].name, "ブログ掲載用（長辺1200px・WebP）");
    EXPECT_EQ(presets[1].name, "サムネイル（400×400px・中央で切り抜き）");
    EXPECT_EQ(presets[1].settings.canvas.overflow, CanvasOverflow::Crop);
    EXPECT_EQ(presets[1].settings.canvas.anchor, CanvasAnchor::Center);
    EXPECT_EQ(presets[2].id, "builtin-sns");
    EXPECT_EQ(presets[2].settings.canvas.overflow, CanvasOverflow::Shrink);
    EXPECT_EQ(presets[3].settings.resize.edge, 1920u);
    EXPECT_EQ(presets[4].id, "builtin-webp");
    EXPECT_EQ(presets[4].settings.resize.mode, ResizeMode::None);
    ConvertSettings webp_only;
    webp_only.output.format = OutputFormat::Webp;
    EXPECT_EQ(presets[4].settings, webp_only);
}

// Only the range 1..4 is checked, since the exact value depends on the machine's processor count.
TEST(AppSettingsDefaults, ParallelFromProcessorCount) {
    auto s = default_app_settings();
    EXPECT_GE(s.parallel, 1u);
    EXPECT_LE(s.parallel, 4u);
    EXPECT_TRUE(s.checkForUpdates);
    EXPECT_FALSE(s.defaultPresetId.has_value());
    EXPECT_EQ(s.presets.size(), 5u);
}

}  // namespace
}  // namespace pixmill
