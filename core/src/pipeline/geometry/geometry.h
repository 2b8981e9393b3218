#pragma once

// Size and canvas planning, and the two pixel steps it drives: the resize and
// the canvas composition.

#include "core/src/base/image.h"
#include "core/src/pipeline/geometry/image_ops.h"
#include "core/src/settings/settings.h"

#include <cstdint>
#include <optional>

namespace pixmill {

struct CanvasPlan {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    // Top-left corner of the placed image; may lie outside the canvas.
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const CanvasPlan&) const = default;
};

struct GeometryPlan {
    std::uint32_t sourceWidth = 0;
    std::uint32_t sourceHeight = 0;
    // The resized size; with a canvas, the size of the image placed on it.
    std::uint32_t targetWidth = 0;
    std::uint32_t targetHeight = 0;
    std::optional<CanvasPlan> canvas;
    bool operator==(const GeometryPlan&) const = default;
};

// Pure: reads only settings.resize and settings.canvas, touches no pixels.
GeometryPlan plan_geometry(std::uint32_t source_width, std::uint32_t source_height,
                           const ConvertSettings& settings);

// The written image's size: the canvas when there is one, else the target.
inline std::uint32_t output_width(const GeometryPlan& p) {
    return p.canvas ? p.canvas->width : p.targetWidth;
}
inline std::uint32_t output_height(const GeometryPlan& p) {
    return p.canvas ? p.canvas->height : p.targetHeight;
}

// The canvas fill: the parsed colour as it is, opaque white when there is none.
Rgba canvas_fill_color(const CanvasSettings& canvas);

// The resize and canvas steps together: resamples |image| to the plan's target
// size when it differs (Lanczos3 for "high", Catmull-Rom for "standard") and
// lays it on the planned canvas, resampling straight into the visible part.
// Returns |image| itself when nothing changes. |scratch| may be null; a worker
// that keeps one saves its allocations. The caller has checked the output size
// against its pixel cap; running out of memory throws std::bad_alloc.
// |scale| < 1 says that |image| shows the plan's source reduced by that factor
// (decode_image's scale); the output is then still the plan's, resampled from it.
// With |pool|, new pictures take its buffers and |image|'s buffer goes back to it.
Image render_geometry(Image image, const GeometryPlan& plan, const ConvertSettings& settings,
                      ResampleScratch* scratch = nullptr, double scale = 1.0, PixelPool* pool = nullptr);

}  // namespace pixmill
