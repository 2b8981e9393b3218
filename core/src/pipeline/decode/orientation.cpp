/*
 * Turns RGBA8 images by moving each 4-byte pixel as one 32-bit value. Quarter turns, the transpose
 * and the transverse go through remap, which allocates an image with width and height swapped and
 * writes each source pixel where a placement lambda puts it. Flips and the half turn work in place
 * on rows. apply_orientation picks one of these for each EXIF value.
 */
#include "core/src/pipeline/decode/orientation.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pixmill {
namespace {

using Pixel = std::uint32_t;

// memcpy copies the 4 bytes whatever the alignment of the row pointer, and store writes them back
// in the same byte order, so the channel order is kept.
Pixel load(const std::uint8_t* p) {
    Pixel v;
    std::memcpy(&v, p, 4);
    return v;
}

void store(std::uint8_t* p, Pixel v) { std::memcpy(p, &v, 4); }

// Moves every source pixel (x, y) to place(x, y) in a new image of size |w| x |h|. Walks the
// source in square tiles so that the scattered writes stay within a few cache lines.
template <class Place>
Image remap(const Image& src, std::uint32_t w, std::uint32_t h, Place place) {
    Image dst(w, h);
    constexpr std::uint32_t kTile = 32;
    for (std::uint32_t ty = 0; ty < src.height(); ty += kTile) {
        // The last tile is cut short when a side is not a multiple of 32: a width of 47 gives
        // tiles 0 to 31 and 32 to 46.
        const std::uint32_t y_end = std::min(src.height(), ty + kTile);
        for (std::uint32_t tx = 0; tx < src.width(); tx += kTile) {
            const std::uint32_t x_end = std::min(src.width(), tx + kTile);
            for (std::uint32_t y = ty; y < y_end; ++y) {
                const std::uint8_t* row = src.row(y);
                for (std::uint32_t x = tx; x < x_end; ++x) {
                    const auto [dx, dy] = place(x, y);
                    // The size_t casts keep x * 4 from overflowing 32 bits on very wide images.
                    store(dst.row(dy) + std::size_t(dx) * 4, load(row + std::size_t(x) * 4));
                }
            }
        }
    }
    return dst;
}

void reverse_row(std::uint8_t* row, std::uint32_t width) {
    // For width 0, b starts at 0 instead of wrapping below zero, so the loop does not run; for
    // width 1 nothing moves either.
    for (std::uint32_t a = 0, b = width ? width - 1 : 0; a < b; ++a, --b) {
        const Pixel pa = load(row + std::size_t(a) * 4);
        store(row + std::size_t(a) * 4, load(row + std::size_t(b) * 4));
        store(row + std::size_t(b) * 4, pa);
    }
}

}  // namespace

Image rotate_90(const Image& src) {
    const std::uint32_t h = src.height();
    // Source pixel (x, y) lands at column h - 1 - y, row x of an h x w image. In a 3 x 2 source,
    // pixel (0, 0) goes to (1, 0), the top right, which makes this a clockwise turn.
    return remap(src, h, src.width(),
                 [h](std::uint32_t x, std::uint32_t y) { return std::pair(h - 1 - y, x); });
}

Image rotate_270(const Image& src) {
    const std::uint32_t w = src.width();
    // Pixel (x, y) goes to (y, w - 1 - x), so the top left ends at the bottom left: a
    // counterclockwise quarter turn.
    return remap(src, src.height(), w,
                 [w](std::uint32_t x, std::uint32_t y) { return std::pair(y, w - 1 - x); });
}

void flip_horizontal(Image& image) {
    for (std::uint32_t y = 0; y < image.height(); ++y) reverse_row(image.row(y), image.width());
}

void flip_vertical(Image& image) {
    const std::size_t stride = image.stride();
    // Whole rows of stride bytes are swapped from both ends toward the middle; with an odd height
    // the middle row stays where it is.
    for (std::uint32_t a = 0, b = image.height() ? image.height() - 1 : 0; a < b; ++a, --b)
        std::swap_ranges(image.row(a), image.row(a) + stride, image.row(b));
}

void rotate_180(Image& image) {
    // Flipping rows top to bottom and then each row end to end moves (x, y) to (w - 1 - x, h - 1 -
    // y).
    flip_vertical(image);
    flip_horizontal(image);
}

Image apply_orientation(Image image, int orientation) {
    // An empty image comes back unchanged for every value, without the size swap of 5 to 8.
    if (image.empty()) return image;
    const std::uint32_t w = image.width(), h = image.height();
    switch (orientation) {
        case 2: flip_horizontal(image); return image;
        case 3: rotate_180(image); return image;
        case 4: flip_vertical(image); return image;
        // Rotate 90 then flip horizontally: the transpose.
        case 5: return remap(image, h, w, [](std::uint32_t x, std::uint32_t y) { return std::pair(y, x); });
        case 6: return rotate_90(image);
        // Rotate 270 then flip horizontally: the transverse.
        case 7:
            // Pixel (x, y) goes to (h - 1 - y, w - 1 - x). In a 3 x 2 source, pixel (0, 0) lands
            // at (1, 2), the last pixel of the 2 x 3 result.
            return remap(image, h, w, [w, h](std::uint32_t x, std::uint32_t y) {
                return std::pair(h - 1 - y, w - 1 - x);
            });
        case 8: return rotate_270(image);
        default: return image;
    }
}

}  // namespace pixmill
