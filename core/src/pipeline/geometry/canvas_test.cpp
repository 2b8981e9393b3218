/*
 * Tests render_geometry on plans from plan_geometry. Each source pixel encodes its own index, so
 * an output can be written as a string of fill and source pixels, read row by row. A seeded noise
 * image checks that resampling straight into a canvas window matches resizing the whole picture
 * and then copying it. Further cases pin fill colour parsing and the return of the caller's buffer
 * when there is nothing to do.
 */
#include "core/src/pipeline/geometry/geometry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace pixmill {
namespace {

// Pixel i of the source is (i+1, 2i+1, 3i+1, 255 - i): every pixel differs.
Image numbered(std::uint32_t w, std::uint32_t h) {
    Image img(w, h);
    // Values wrap mod 256, and layout prints them as single digits, so pictures here keep to at
    // most 10 pixels; the largest is 3 by 3.
    for (std::uint32_t i = 0; i < w * h; ++i) {
        std::uint8_t* q = img.data() + 4 * i;
        q[0] = std::uint8_t(i + 1), q[1] = std::uint8_t(2 * i + 1), q[2] = std::uint8_t(3 * i + 1);
        q[3] = std::uint8_t(255 - i);
    }
    return img;
}

// One character per pixel: 'F' for the fill colour, a digit for a source pixel.
std::string layout(const Image& out, Rgba fill) {
    std::string s;
    for (std::uint32_t y = 0; y < out.height(); ++y) {
        if (y) s += ' ';
        for (std::uint32_t x = 0; x < out.width(); ++x) {
            const std::uint8_t* q = out.row(y) + 4 * x;
            // A source pixel is recognised by checking all four channels against i = red - 1. For
            // example, (3, 5, 7, 253) is pixel 2 and prints '2'; a blended or altered pixel prints
            // '?'.
            if (Rgba{q[0], q[1], q[2], q[3]} == fill)
                s += 'F';
            else if (q[1] == 2 * (q[0] - 1) + 1 && q[2] == 3 * (q[0] - 1) + 1 && q[3] == 255 - (q[0] - 1))
                s += char('0' + q[0] - 1);
            else
                s += '?';
        }
    }
    return s;
}

// Only the canvas is set, and the resize settings keep their defaults.
ConvertSettings canvas(CanvasSettings c) {
    ConvertSettings s;
    s.canvas = c;
    return s;
}

// Expected strings list rows top to bottom. For example, "individual" adds two columns on the left
// and one row below a 2 by 1 source, giving the 4 by 2 canvas "FF01 FFFF".
TEST(RenderGeometry, CanvasLayout) {
    using A = CanvasAnchor;
    const Rgba red{255, 0, 0, 255};
    struct Case {
        const char* name;
        std::uint32_t w, h;
        CanvasSettings settings;
        const char* want;
    } cases[] = {
        {"uniform",
         2,
         2,
         {.mode = CanvasMode::Uniform, .padding = 1, .color = "#ff0000"},
         "FFFF F01F F23F FFFF"},
        {"individual",
         2,
         1,
         {.mode = CanvasMode::Individual, .bottom = 1, .left = 2, .color = "#f00"},
         "FF01 FFFF"},
        {"crop cuts both sides",
         4,
         2,
         {.mode = CanvasMode::Size,
          .width = 2,
          .height = 2,
          .color = "#f00",
          .anchor = A::Center,
          .overflow = CanvasOverflow::Crop},
         "12 56"},
        {"crop bottomRight keeps the far corner",
         3,
         3,
         {.mode = CanvasMode::Size,
          .width = 2,
          .height = 2,
          .color = "#f00",
          .anchor = A::BottomRight,
          .overflow = CanvasOverflow::Crop},
         "45 78"},
        {"fits at bottomRight",
         2,
         2,
         {.mode = CanvasMode::Size, .width = 3, .height = 3, .color = "#f00", .anchor = A::BottomRight},
         "FFF F01 F23"},
        {"aspect topLeft",
         3,
         1,
         {.mode = CanvasMode::Aspect,
          .aspectWidth = 1,
          .aspectHeight = 1,
          .color = "#f00",
          .anchor = A::TopLeft},
         "012 FFF FFF"},
    };
    // In "crop cuts both sides", the 4-wide source centred on a 2-wide canvas loses one column on
    // each side, leaving "12 56".
    for (const auto& c : cases) {
        const ConvertSettings s = canvas(c.settings);
        const GeometryPlan plan = plan_geometry(c.w, c.h, s);
        ASSERT_TRUE(plan.canvas) << c.name;
        Image out = render_geometry(numbered(c.w, c.h), plan, s);
        EXPECT_EQ(out.width(), plan.canvas->width) << c.name;
        EXPECT_EQ(out.height(), plan.canvas->height) << c.name;
        EXPECT_EQ(layout(out, red), c.want) << c.name;
    }
}

TEST(RenderGeometry, FillColourAndTransparentPixels) {
    struct Case {
        const char* color;
        Rgba fill;
    } cases[] = {
        {"#00f", {0, 0, 255, 255}},    {"transparent", {0, 0, 0, 0}}, {"TRANSPARENT", {0, 0, 0, 0}},
        {"red", {255, 255, 255, 255}}, {"", {255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        // Padding 1 around a 1 by 1 source gives a 3 by 3 canvas with the source at its centre.
        // The cases expect "#00f" to expand to blue, "transparent" in any case to give clear
        // black, and "red" or an empty string to give opaque white.
        const ConvertSettings s = canvas({.mode = CanvasMode::Uniform, .padding = 1, .color = c.color});
        Image img(1, 1);
        const std::uint8_t hidden[4] = {10, 20, 30, 0};  // transparent, with a colour underneath
        std::memcpy(img.data(), hidden, 4);
        Image out = render_geometry(std::move(img), plan_geometry(1, 1, s), s);
        ASSERT_EQ(out.width(), 3u);
        for (std::uint32_t y = 0; y < 3; ++y)
            for (std::uint32_t x = 0; x < 3; ++x) {
                const std::uint8_t* q = out.row(y) + 4 * x;
                const Rgba got{q[0], q[1], q[2], q[3]};
                // The centre must keep its colour bytes even though its alpha is 0.
                const Rgba want = (x == 1 && y == 1) ? Rgba{10, 20, 30, 0} : c.fill;
                EXPECT_EQ(got, want) << "'" << c.color << "' at " << x << "," << y;
            }
    }
}

Image noise(std::uint32_t w, std::uint32_t h) {
    Image img(w, h);
    std::uint32_t seed = 99;
    for (std::size_t i = 0; i < img.byte_size(); ++i) {
        // A fixed seed gives both renders of a case identical input pixels.
        seed = seed * 1664525u + 1013904223u;
        img.data()[i] = std::uint8_t(seed >> 24);
    }
    return img;
}

// Resampling straight into the canvas must give what resampling the whole
// image and copying it onto a filled canvas gives.
TEST(RenderGeometry, ResizeOntoCanvasMatchesTwoSteps) {
    struct Case {
        const char* name;
        ConvertSettings settings;
    } cases[] = {
        {"shrink", canvas({.mode = CanvasMode::Size, .width = 8, .height = 8, .color = "#123456"})},
        {"crop", canvas({.mode = CanvasMode::Size,
                         .width = 9,
                         .height = 9,
                         .anchor = CanvasAnchor::Right,
                         .overflow = CanvasOverflow::Crop})},
        {"padding", canvas({.mode = CanvasMode::Uniform, .padding = 3, .color = "transparent"})},
    };
    // In the crop case the short edge shrinks to 11 before cropping to 9 by 9, and in the padding
    // case the width shrinks to 13 before padding.
    cases[1].settings.resize = {
        .mode = ResizeMode::ShortEdge, .edge = 11, .quality = ResizeQuality::Standard};
    cases[2].settings.resize = {.mode = ResizeMode::Width, .width = 13};
    for (const auto& c : cases) {
        const GeometryPlan plan = plan_geometry(47, 33, c.settings);
        ASSERT_TRUE(plan.canvas) << c.name;
        Image direct = render_geometry(noise(47, 33), plan, c.settings);

        Image src = noise(47, 33);
        Image resized =
            resample(src.view(), plan.targetWidth, plan.targetHeight, filter_for(c.settings.resize.quality));
        Image expected(plan.canvas->width, plan.canvas->height);
        fill(expected.mutable_view(), canvas_fill_color(c.settings.canvas));
        // copy_at clips the fully resampled picture at the plan's offset. The memcmp below then
        // requires the windowed resample to produce exactly the same bytes.
        copy_at(resized.view(), expected.mutable_view(), plan.canvas->x, plan.canvas->y);

        ASSERT_EQ(direct.width(), expected.width()) << c.name;
        ASSERT_EQ(direct.height(), expected.height()) << c.name;
        EXPECT_EQ(0, std::memcmp(direct.data(), expected.data(), expected.byte_size())) << c.name;
    }
}

TEST(RenderGeometry, NothingToDoKeepsTheSameBuffer) {
    ConvertSettings s;
    Image img = noise(5, 4);
    const std::uint8_t* before = img.data();
    Image out = render_geometry(std::move(img), plan_geometry(5, 4, s), s);
    // Default settings plan neither a resize nor a canvas, so the buffer passed in comes back
    // unchanged.
    EXPECT_EQ(out.data(), before);

    s.resize = {.mode = ResizeMode::Width, .width = 3};
    Image small = render_geometry(noise(5, 4), plan_geometry(5, 4, s), s);
    EXPECT_EQ(small.width(), 3u);
    // Keeping the aspect gives 4 × 3 / 5 = 2.4, which the test expects as height 2.
    EXPECT_EQ(small.height(), 2u);
}

}  // namespace
}  // namespace pixmill
