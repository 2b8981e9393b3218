#pragma once

// Pixel operations on RGBA8 images (straight alpha): resampling, filling and
// copying at a signed position. All honour strides; none allocates per pixel.

#include "core/src/base/image.h"
#include "core/src/settings/settings.h"

#include <cstdint>
#include <memory>

namespace pixmill {

enum class ResampleFilter { Lanczos3, CatmullRom };

// "high" filters with Lanczos3, "standard" with Catmull-Rom.
ResampleFilter filter_for(ResizeQuality quality);

// Working memory of the resampler. Keeping one per worker thread and passing
// it to every call spares the allocations (and fresh-page faults) of each.
// Not shareable between threads.
class ResampleScratch {
public:
    ResampleScratch();
    ~ResampleScratch();
    ResampleScratch(const ResampleScratch&) = delete;
    ResampleScratch& operator=(const ResampleScratch&) = delete;
    struct Buffers;
    Buffers& buffers() { return *m_buffers; }
    // The memory it keeps.
    std::size_t bytes() const;

private:
    std::unique_ptr<Buffers> m_buffers;
};

// Resamples all of |src| to exactly dst.width × dst.height and writes it to
// |dst|, which must not overlap |src|. Colour is filtered premultiplied by
// alpha, so transparent pixels lend no colour to their neighbours.
void resample(ImageView src, MutableImageView dst, ResampleFilter filter, ResampleScratch& scratch);

// Writes the window of |src| resampled to full_width × full_height whose
// top-left corner is (x0, y0) to |dst|; the window (dst's size) must lie
// within the full size. Produces the same pixels as resampling the whole
// image and cutting the window out of it.
void resample_window(ImageView src, std::uint32_t full_width, std::uint32_t full_height, std::uint32_t x0,
                     std::uint32_t y0, MutableImageView dst, ResampleFilter filter, ResampleScratch& scratch);

// How many source pixels the whole output spans on each axis, from the
// source's top-left corner: the source's own size, or for a source decoded at
// a reduced scale s, s × the full size (its last row and column then stand for
// less than a whole pixel, and are only read as the edge).
struct SourceExtent {
    double width = 0;
    double height = 0;
};

// resample_window for a source that spans |extent| rather than its own size.
void resample_window(ImageView src, SourceExtent extent, std::uint32_t full_width, std::uint32_t full_height,
                     std::uint32_t x0, std::uint32_t y0, MutableImageView dst, ResampleFilter filter,
                     ResampleScratch& scratch);

// A new image of |width| × |height|. Throws std::bad_alloc when memory runs out.
Image resample(ImageView src, std::uint32_t width, std::uint32_t height, ResampleFilter filter);

void fill(MutableImageView dst, Rgba color);

// Copies |src| into |dst| with src's top-left corner at (x, y) of dst,
// replacing pixels (alpha included) and cutting off what falls outside.
void copy_at(ImageView src, MutableImageView dst, std::int64_t x, std::int64_t y);

}  // namespace pixmill
