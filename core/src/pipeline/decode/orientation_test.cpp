/*
 * Checks orientation results by giving every pixel a known id and comparing where the ids end up.
 * One test covers all eight EXIF values and three out-of-range ones on a 3 x 2 image. One checks
 * that the turns compose correctly on a 47 x 33 image, and one covers single-row and single-pixel
 * images.
 */
#include "core/src/pipeline/decode/orientation.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/src/pipeline/decode/test_images.h"

namespace pixmill {
namespace {

// A |w| x |h| image whose pixel (x, y) carries the id y * w + x in its red byte and 7 in alpha.
Image numbered(std::uint32_t w, std::uint32_t h) {
    Image image(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.row(y) + x * 4;
            // The red id wraps past 255, which happens in the 47 x 33 image. Green and blue still
            // hold x and y, so every pixel there stays distinct.
            p[0] = std::uint8_t(y * w + x), p[1] = std::uint8_t(x), p[2] = std::uint8_t(y), p[3] = 7;
        }
    return image;
}

std::vector<int> ids(const Image& image) {
    std::vector<int> out;
    for (std::uint32_t y = 0; y < image.height(); ++y)
        for (std::uint32_t x = 0; x < image.width(); ++x) out.push_back(image.row(y)[x * 4]);
    return out;
}

// Source, 3 x 2:  0 1 2
//                 3 4 5
TEST(ApplyOrientation, EveryValue) {
    // Each case lists the expected size and the ids row by row. For 5, the transpose, the first
    // result row is 0 and 3, the first column of the source. Values 0, 9 and -1 fall to the
    // default and expect the source unchanged.
    struct Case {
        int orientation;
        std::uint32_t width, height;
        std::vector<int> rows;
    } cases[] = {
        {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}},  {3, 3, 2, {5, 4, 3, 2, 1, 0}},
        {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}},  {6, 2, 3, {3, 0, 4, 1, 5, 2}},
        {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}},  {0, 3, 2, {0, 1, 2, 3, 4, 5}},
        {9, 3, 2, {0, 1, 2, 3, 4, 5}}, {-1, 3, 2, {0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        // A fresh source is built for each case, since apply_orientation takes the image by value
        // and flips it in place.
        Image out = apply_orientation(numbered(3, 2), c.orientation);
        EXPECT_EQ(out.width(), c.width) << c.orientation;
        EXPECT_EQ(out.height(), c.height) << c.orientation;
        EXPECT_EQ(ids(out), c.rows) << c.orientation;
    }
}

// Odd sizes larger than one tile: the turns compose as they should and keep every byte.
TEST(ApplyOrientation, ComposesOnOddSizes) {
    // Both sides exceed one 32-pixel tile, so remap runs full and partial tiles. Both sides are
    // odd, so a middle row and column stay put in the flips.
    const Image src = numbered(47, 33);
    struct Case {
        const char* name;
        Image got, want;
    };
    Image flipped90 = rotate_90(src);
    flip_horizontal(flipped90);
    // src is const and rotate_180 works in place, so it turns a clone.
    Image turned180 = src.clone();
    rotate_180(turned180);
    Image rot90twice = rotate_90(rotate_90(src));
    Case cases[] = {
        {"90 then 270 is identity", rotate_270(rotate_90(src)), src.clone()},
        {"90 twice is 180", std::move(rot90twice), std::move(turned180)},
        {"5 is 90 then flip", apply_orientation(src.clone(), 5), std::move(flipped90)},
        {"7 then 7 is identity", apply_orientation(apply_orientation(src.clone(), 7), 7), src.clone()},
        {"5 then 5 is identity", apply_orientation(apply_orientation(src.clone(), 5), 5), src.clone()},
        {"6 then 8 is identity", apply_orientation(apply_orientation(src.clone(), 6), 8), src.clone()},
    };
    for (const auto& c : cases) EXPECT_EQ(testing::max_difference(c.got, c.want), 0) << c.name;
}

TEST(ApplyOrientation, OnePixelWideAndHigh) {
    for (int o = 1; o <= 8; ++o) {
        Image column = apply_orientation(numbered(1, 5), o);
        // Values 5 to 8 swap the size to 5 x 1, so only the pixel count is checked.
        EXPECT_EQ(column.width() * column.height(), 5u) << o;
        // A 1 x 1 image takes the width-1 and height-1 paths of the flips and every remap
        // placement.
        Image one = apply_orientation(numbered(1, 1), o);
        EXPECT_EQ(ids(one), std::vector<int>{0}) << o;
    }
}

}  // namespace
}  // namespace pixmill
