/*
 * Table tests for plan_geometry, output_width, output_height and canvas_fill_color. Each Case
 * gives a source size and settings, and expects a target size and an optional canvas. check
 * compares every field, and stops a case when canvas presence differs, so an absent canvas is
 * never read. Small builders fill ResizeSettings and CanvasSettings with designated initializers
 * and leave every other field at its default.
 */
#include "core/src/pipeline/geometry/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pixmill {
namespace {

// The largest 32-bit side, where planning clamps.
constexpr std::uint32_t kMax = 4294967295u;

// Only resize and canvas are set; every other ConvertSettings field keeps its default.
ConvertSettings with(ResizeSettings resize, CanvasSettings canvas = {}) {
    ConvertSettings s;
    s.resize = resize;
    s.canvas = canvas;
    return s;
}

// Keeps the source size, so canvas cases start from the source dimensions.
ResizeSettings none() { return {.mode = ResizeMode::None}; }
// noEnlarge defaults to true here, so cases that enlarge must pass false.
ResizeSettings width(std::uint32_t w, bool no_enlarge = true) {
    return {.mode = ResizeMode::Width, .width = w, .noEnlarge = no_enlarge};
}
ResizeSettings percent(double p, bool no_enlarge = true) {
    return {.mode = ResizeMode::Percent, .percent = p, .noEnlarge = no_enlarge};
}

CanvasSettings sized(std::uint32_t w, std::uint32_t h, CanvasOverflow overflow, CanvasAnchor anchor) {
    return {.mode = CanvasMode::Size, .width = w, .height = h, .anchor = anchor, .overflow = overflow};
}
CanvasSettings aspect(std::uint32_t aw, std::uint32_t ah, CanvasAnchor anchor = CanvasAnchor::Center) {
    return {.mode = CanvasMode::Aspect, .aspectWidth = aw, .aspectHeight = ah, .anchor = anchor};
}

// tw and th are the size the image is drawn at, which Shrink makes smaller than the resize result.
struct Case {
    const char* name;
    std::uint32_t sw, sh;
    ConvertSettings settings;
    std::uint32_t tw, th;
    std::optional<CanvasPlan> canvas;
};

void check(const Case& c) {
    GeometryPlan p = plan_geometry(c.sw, c.sh, c.settings);
    EXPECT_EQ(p.sourceWidth, c.sw) << c.name;
    EXPECT_EQ(p.sourceHeight, c.sh) << c.name;
    EXPECT_EQ(p.targetWidth, c.tw) << c.name;
    EXPECT_EQ(p.targetHeight, c.th) << c.name;
    ASSERT_EQ(p.canvas.has_value(), c.canvas.has_value()) << c.name;
    if (c.canvas) {
        EXPECT_EQ(p.canvas->width, c.canvas->width) << c.name;
        EXPECT_EQ(p.canvas->height, c.canvas->height) << c.name;
        EXPECT_EQ(p.canvas->x, c.canvas->x) << c.name;
        EXPECT_EQ(p.canvas->y, c.canvas->y) << c.name;
    }
}

// Traced cases: percent 0.01 on 100 gives 0.01, which rounds to 0 and is lifted to 1. 5x3 at 50%
// gives 2.5 and 1.5, rounded to 3x2. 100000x1 at 4294968% gives 4294968000, clamped, and 42949.68,
// rounded to 42950. A 0x10 source counts width 1 for the factor, so width 5 gives factor 5 and
// 5x50. A 1e304 factor on 2x1 stays finite and clamps.
TEST(PlanGeometry, ResizeModes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"width 1200 on 4000x3000", 4000, 3000, with(width(1200)), 1200, 900, {}},
        {"width noEnlarge keeps 800x600", 800, 600, with(width(1200, true)), 800, 600, {}},
        {"width enlarges without noEnlarge", 800, 600, with(width(1200, false)), 1200, 900, {}},
        {"width 0 is no resize", 4000, 3000, with(width(0, false)), 4000, 3000, {}},
        {"width equal to source", 4000, 3000, with(width(4000, false)), 4000, 3000, {}},
        {"height 300", 4000, 3000, with({.mode = ResizeMode::Height, .height = 300}), 400, 300, {}},
        {"height 0 is no resize", 40, 30, with({.mode = ResizeMode::Height, .height = 0}), 40, 30, {}},
        {"longEdge landscape", 3000, 1000, with({.mode = ResizeMode::LongEdge, .edge = 1200}), 1200, 400, {}},
        {"longEdge portrait", 1000, 3000, with({.mode = ResizeMode::LongEdge, .edge = 1200}), 400, 1200, {}},
        {"shortEdge", 3000, 1000, with({.mode = ResizeMode::ShortEdge, .edge = 400}), 1200, 400, {}},
        {"fit 1080x1080",
         4000,
         3000,
         with({.mode = ResizeMode::Fit, .width = 1080, .height = 1080}),
         1080,
         810,
         {}},
        {"fit takes the smaller factor",
         1000,
         4000,
         with({.mode = ResizeMode::Fit, .width = 800, .height = 1000}),
         250,
         1000,
         {}},
        {"fit with a 0 side is no resize",
         4000,
         3000,
         with({.mode = ResizeMode::Fit, .width = 1080, .height = 0}),
         4000,
         3000,
         {}},
        {"none ignores width", 4000, 3000, with({.mode = ResizeMode::None, .width = 10}), 4000, 3000, {}},
        {"percent 0", 100, 100, with(percent(0, false)), 100, 100, {}},
        {"percent negative", 100, 100, with(percent(-50, false)), 100, 100, {}},
        {"percent NaN", 100, 100, with(percent(nan, false)), 100, 100, {}},
        {"percent infinite", 100, 100, with(percent(inf, false)), 100, 100, {}},
        {"percent 100", 77, 33, with(percent(100, false)), 77, 33, {}},
        {"percent 0.01 rounds up to 1x1", 100, 100, with(percent(0.01)), 1, 1, {}},
        {"half rounds away from zero", 3, 3, with(percent(50)), 2, 2, {}},
        {"halves on both sides", 5, 3, with(percent(50)), 3, 2, {}},
        {"percent 250 enlarges", 10, 3, with(percent(250, false)), 25, 8, {}},
        {"percent 250 with noEnlarge", 10, 3, with(percent(250, true)), 10, 3, {}},
        {"huge factor clamps", 100, 100, with(percent(1e12, false)), kMax, kMax, {}},
        {"near-overflow factor clamps", 2, 1, with(percent(1e306, false)), kMax, kMax, {}},
        {"one side clamps, the other not", 100000, 1, with(percent(4294968.0, false)), kMax, 42950, {}},
        {"zero-width source uses 1 for the factor", 0, 10, with(width(5, false)), 5, 50, {}},
    };
    for (const auto& c : cases) check(c);
}

// Traced cases: 600x400 shrunk into 400x400 scales by 2/3 to 400x266.67, rounded to 267, centred
// at y = round(66.5) = 67. Crop keeps 600x400, centred at x = −100. 10000x2 shrunk into 100x100
// gives 100x0.02, lifted to 100x1. Aspect kMax:kMax compares 3000·kMax with 1000·kMax, which needs
// 64 bits. Aspect 1:kMax on 2x2 grows the height to 8589934590, clamped to kMax, centred at y =
// round(2147483646.5) = 2147483647. Individual left and right of kMax sum past 32 bits, clamp to
// kMax, and keep x = kMax.
TEST(PlanGeometry, Canvas) {
    using A = CanvasAnchor;
    using O = CanvasOverflow;
    const Case cases[] = {
        {"uniform 40", 1200, 900, with(none(), {.mode = CanvasMode::Uniform, .padding = 40}), 1200, 900,
         CanvasPlan{1280, 980, 40, 40}},
        {"uniform 0 is no canvas",
         1200,
         900,
         with(none(), {.mode = CanvasMode::Uniform, .padding = 0}),
         1200,
         900,
         {}},
        {"uniform after resize", 4000, 3000, with(width(1200), {.mode = CanvasMode::Uniform, .padding = 40}),
         1200, 900, CanvasPlan{1280, 980, 40, 40}},
        {"uniform sums in 64 bits then clamps", 1, 1,
         with(none(), {.mode = CanvasMode::Uniform, .padding = kMax}), 1, 1,
         CanvasPlan{kMax, kMax, kMax, kMax}},
        {"individual", 100, 50,
         with(none(), {.mode = CanvasMode::Individual, .top = 10, .right = 20, .bottom = 30, .left = 40}),
         100, 50, CanvasPlan{160, 90, 40, 10}},
        {"individual only top", 100, 50, with(none(), {.mode = CanvasMode::Individual, .top = 7}), 100, 50,
         CanvasPlan{100, 57, 0, 7}},
        {"individual all 0 is no canvas",
         100,
         50,
         with(none(), {.mode = CanvasMode::Individual}),
         100,
         50,
         {}},
        {"individual clamps", 10, 10,
         with(none(), {.mode = CanvasMode::Individual, .right = kMax, .left = kMax}), 10, 10,
         CanvasPlan{kMax, 10, kMax, 0}},
        {"size crop center", 600, 400, with(none(), sized(400, 400, O::Crop, A::Center)), 600, 400,
         CanvasPlan{400, 400, -100, 0}},
        {"size crop topLeft", 600, 400, with(none(), sized(400, 400, O::Crop, A::TopLeft)), 600, 400,
         CanvasPlan{400, 400, 0, 0}},
        {"size crop bottomRight", 600, 500, with(none(), sized(400, 400, O::Crop, A::BottomRight)), 600, 500,
         CanvasPlan{400, 400, -200, -100}},
        {"negative half rounds away from zero", 401, 401, with(none(), sized(400, 400, O::Crop, A::Center)),
         401, 401, CanvasPlan{400, 400, -1, -1}},
        {"size shrink center", 600, 400, with(none(), sized(400, 400, O::Shrink, A::Center)), 400, 267,
         CanvasPlan{400, 400, 0, 67}},
        {"size shrink by height", 300, 600, with(none(), sized(400, 400, O::Shrink, A::Center)), 200, 400,
         CanvasPlan{400, 400, 100, 0}},
        {"size shrink fits: no scaling", 300, 200, with(none(), sized(400, 400, O::Shrink, A::BottomRight)),
         300, 200, CanvasPlan{400, 400, 100, 200}},
        {"size equal to image is no canvas",
         1080,
         1080,
         with(none(), sized(1080, 1080, O::Shrink, A::Center)),
         1080,
         1080,
         {}},
        {"size after resize", 4000, 3000,
         with({.mode = ResizeMode::LongEdge, .edge = 1080}, sized(1080, 1080, O::Shrink, A::Center)), 1080,
         810, CanvasPlan{1080, 1080, 0, 135}},
        {"size width 0 is no canvas",
         600,
         400,
         with(none(), sized(0, 400, O::Crop, A::Center)),
         600,
         400,
         {}},
        {"size height 0 is no canvas",
         600,
         400,
         with(none(), sized(400, 0, O::Crop, A::Center)),
         600,
         400,
         {}},
        {"shrink to a sliver stays at least 1", 10000, 2,
         with(none(), sized(100, 100, O::Shrink, A::TopLeft)), 100, 1, CanvasPlan{100, 100, 0, 0}},
        {"aspect 1:1", 1200, 800, with(none(), aspect(1, 1)), 1200, 800, CanvasPlan{1200, 1200, 0, 200}},
        {"aspect 16:9", 1000, 1000, with(none(), aspect(16, 9)), 1000, 1000, CanvasPlan{1778, 1000, 389, 0}},
        {"aspect 1:2 grows height", 1000, 1000, with(none(), aspect(1, 2, A::TopLeft)), 1000, 1000,
         CanvasPlan{1000, 2000, 0, 0}},
        {"aspect 2:1 bottomRight", 1000, 1000, with(none(), aspect(2, 1, A::BottomRight)), 1000, 1000,
         CanvasPlan{2000, 1000, 1000, 0}},
        {"aspect already matching", 1200, 800, with(none(), aspect(3, 2)), 1200, 800, {}},
        {"aspect width 0", 1200, 800, with(none(), aspect(0, 1)), 1200, 800, {}},
        {"aspect height 0", 1200, 800, with(none(), aspect(1, 0)), 1200, 800, {}},
        {"aspect products beyond 32 bits", 3000, 1000, with(none(), aspect(kMax, kMax)), 3000, 1000,
         CanvasPlan{3000, 3000, 0, 1000}},
        {"aspect clamps the grown side", 2, 2, with(none(), aspect(1, kMax)), 2, 2,
         CanvasPlan{2, kMax, 0, 2147483647}},
    };
    for (const auto& c : cases) check(c);
}

// A 200x100 image on a 400x300 Crop canvas leaves 200 spare columns and 200 spare rows, so
// fractions 0, 0.5 and 1 give offsets 0, 100 and 200 on each axis.
TEST(PlanGeometry, Anchors) {
    struct Row {
        CanvasAnchor anchor;
        std::int64_t x, y;
    } rows[] = {
        {CanvasAnchor::TopLeft, 0, 0},         {CanvasAnchor::Top, 100, 0},
        {CanvasAnchor::TopRight, 200, 0},      {CanvasAnchor::Left, 0, 100},
        {CanvasAnchor::Center, 100, 100},      {CanvasAnchor::Right, 200, 100},
        {CanvasAnchor::BottomLeft, 0, 200},    {CanvasAnchor::Bottom, 100, 200},
        {CanvasAnchor::BottomRight, 200, 200},
    };
    for (const auto& r : rows) {
        auto p = plan_geometry(200, 100, with(none(), sized(400, 300, CanvasOverflow::Crop, r.anchor)));
        ASSERT_TRUE(p.canvas) << enum_name(r.anchor);
        EXPECT_EQ(p.canvas->x, r.x) << enum_name(r.anchor);
        EXPECT_EQ(p.canvas->y, r.y) << enum_name(r.anchor);
    }
}

// With a canvas the output size is the canvas's 1080x1080; without one it is the resized 1200x900.
TEST(PlanGeometry, OutputSizeAndFill) {
    auto canvas = plan_geometry(
        1080, 810, with(none(), sized(1080, 1080, CanvasOverflow::Shrink, CanvasAnchor::Center)));
    EXPECT_EQ(output_width(canvas), 1080u);
    EXPECT_EQ(output_height(canvas), 1080u);
    auto plain = plan_geometry(4000, 3000, with(width(1200)));
    EXPECT_EQ(output_width(plain), 1200u);
    EXPECT_EQ(output_height(plain), 900u);

    // A hex color and "transparent" parse; "red" and the empty string do not, so they fall back to
    // opaque white.
    struct Row {
        const char* color;
        Rgba want;
    } rows[] = {
        {"#ff0000", {255, 0, 0, 255}},
        {"transparent", {0, 0, 0, 0}},
        {"red", {255, 255, 255, 255}},
        {"", {255, 255, 255, 255}},
    };
    for (const auto& r : rows) {
        CanvasSettings c;
        c.color = r.color;
        EXPECT_EQ(canvas_fill_color(c), r.want) << r.color;
    }
}

}  // namespace
}  // namespace pixmill
