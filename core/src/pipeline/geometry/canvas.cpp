/*
 * Renders a geometry plan: the picture is resized to the target size and, when the plan has a
 * canvas, placed on a canvas of fill colour at an offset that may run past any edge. fill and
 * copy_at work on RGBA views that carry their own row stride, and sub_view cuts windows out of
 * them.
 */
#include "core/src/pipeline/geometry/geometry.h"
#include "core/src/pipeline/geometry/image_ops.h"

#include <algorithm>
#include <cstring>

namespace pixmill {
namespace {

// The window shares the parent's stride, so each of its rows steps over a whole canvas row. x, y,
// w and h must lie inside v, since nothing here checks them.
MutableImageView sub_view(MutableImageView v, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                          std::uint32_t h) {
    return {v.data + std::size_t(y) * v.stride + std::size_t(x) * 4, w, h, v.stride};
}

}  // namespace

void fill(MutableImageView dst, Rgba color) {
    if (dst.width == 0 || dst.height == 0) return;
    const std::uint8_t px[4] = {color.r, color.g, color.b, color.a};
    std::uint8_t* first = dst.row(0);
    // Only the first row is written pixel by pixel; every later row is a single memcpy of it.
    for (std::uint32_t x = 0; x < dst.width; ++x) std::memcpy(first + 4 * std::size_t(x), px, 4);
    for (std::uint32_t y = 1; y < dst.height; ++y) std::memcpy(dst.row(y), first, std::size_t(dst.width) * 4);
}

// (x, y) is where src's top-left lands and may be negative, and the copy is clipped to dst. For
// example, a 4-wide src at x = -1 in a 2-wide dst gives x0 = 0 and x1 = 2, so src columns 1 and 2
// are copied.
void copy_at(ImageView src, MutableImageView dst, std::int64_t x, std::int64_t y) {
    const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(x + src.width, dst.width);
    const std::int64_t y1 = std::min<std::int64_t>(y + src.height, dst.height);
    if (x0 >= x1 || y0 >= y1) return;
    const std::size_t bytes = std::size_t(x1 - x0) * 4;
    for (std::int64_t row = y0; row < y1; ++row)
        std::memcpy(dst.row(std::uint32_t(row)) + std::size_t(x0) * 4,
                    src.row(std::uint32_t(row - y)) + std::size_t(x0 - x) * 4, bytes);
}

Image render_geometry(Image image, const GeometryPlan& plan, const ConvertSettings& settings,
                      ResampleScratch* scratch, double scale, PixelPool* pool) {
    const std::uint32_t tw = plan.targetWidth, th = plan.targetHeight;
    const SourceExtent extent = scale == 1.0
                                    ? SourceExtent{double(image.width()), double(image.height())}
                                    : SourceExtent{plan.sourceWidth * scale, plan.sourceHeight * scale};
    // A resize is needed when either the pixel size or the source extent differs from the target,
    // even if the pixels already match.
    const bool resize = image.width() != tw || image.height() != th || extent.width != double(tw) ||
                        extent.height != double(th);
    const ResampleFilter filter = filter_for(settings.resize.quality);
    ResampleScratch own;
    ResampleScratch& work = scratch ? *scratch : own;
    auto new_image = [pool](std::uint32_t w, std::uint32_t h) {
        return pool ? pool->take(w, h) : Image(w, h);
    };
    // The source's buffer serves the next picture once this one no longer needs it.
    auto done_with = [pool](Image& used) {
        if (pool)
            pool->give(std::move(used));
        else
            used = Image();
    };

    if (!plan.canvas) {
        // Neither size changes, so the very same buffer is returned with no copy.
        if (!resize) return image;
        Image out = new_image(tw, th);
        resample_window(image.view(), extent, tw, th, 0, 0, out.mutable_view(), filter, work);
        done_with(image);
        return out;
    }

    const CanvasPlan& c = *plan.canvas;
    const Rgba color = canvas_fill_color(settings.canvas);
    Image canvas = new_image(c.width, c.height);
    MutableImageView all = canvas.mutable_view();
    // The part of the canvas the placed image covers; only the rest is filled.
    const std::int64_t vx0 = std::clamp<std::int64_t>(c.x, 0, c.width);
    // Clamping keeps the window inside the canvas. With c.x = -1, tw = 4 and a 2-wide canvas, vx0
    // = 0 and vx1 = 2.
    const std::int64_t vy0 = std::clamp<std::int64_t>(c.y, 0, c.height);
    const std::int64_t vx1 = std::clamp<std::int64_t>(c.x + std::int64_t(tw), vx0, c.width);
    const std::int64_t vy1 = std::clamp<std::int64_t>(c.y + std::int64_t(th), vy0, c.height);
    const auto ux0 = std::uint32_t(vx0), uy0 = std::uint32_t(vy0);
    const auto vw = std::uint32_t(vx1 - vx0), vh = std::uint32_t(vy1 - vy0);
    if (vw == 0 || vh == 0) {
        fill(all, color);
        done_with(image);
        return canvas;
    }
    // Top and bottom bands span the full width, while left and right cover only the window's rows,
    // so no pixel is filled twice.
    fill(sub_view(all, 0, 0, c.width, uy0), color);
    fill(sub_view(all, 0, uy0 + vh, c.width, c.height - uy0 - vh), color);
    fill(sub_view(all, 0, uy0, ux0, vh), color);
    fill(sub_view(all, ux0 + vw, uy0, c.width - ux0 - vw, vh), color);

    MutableImageView window = sub_view(all, ux0, uy0, vw, vh);
    if (resize) {
        // The offsets say where the window starts inside the target-sized picture. In the example
        // above it starts at column 1, so the column that falls off the canvas is never computed.
        resample_window(image.view(), extent, tw, th, std::uint32_t(vx0 - c.x), std::uint32_t(vy0 - c.y),
                        window, filter, work);
    } else {
        copy_at(image.view(), all, c.x, c.y);
    }
    done_with(image);
    return canvas;
}

}  // namespace pixmill
