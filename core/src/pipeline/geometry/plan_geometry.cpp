/*
 * Plans the output geometry of one image. First the resize settings scale the source size; then
 * the canvas settings decide whether the result sits on a larger or smaller canvas, and at what
 * offset. Sides are rounded half away from zero and clamped to 1..4294967295, and sums are made in
 * 64 bits. A canvas that would exactly equal the resized image is left out, so the plan then
 * carries only the resize.
 */
#include "core/src/pipeline/geometry/geometry.h"

#include <algorithm>
#include <cmath>

namespace pixmill {
namespace {

constexpr double kMaxSide = 4294967295.0;

// Halves away from zero; below 1 (and NaN) gives 1, above the largest side the largest.
std::uint32_t round_clamp(double v) {
    double r = std::round(v);
    if (!(r >= 1.0)) return 1;
    if (r >= kMaxSide) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

// Brings a 64-bit canvas side, such as 1 + 2 × 4294967295 of padding, into the 32-bit range.
std::uint32_t clamp_side(std::uint64_t v) {
    if (v < 1) return 1;
    if (v > 4294967295u) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

// Signed: when the placed image is larger than the canvas, as with Crop, the offset is negative.
// For example, Center with 401 on 400 gives round(0.5 × −1) = −1.
std::int64_t anchor_offset(double fraction, std::uint32_t canvas, std::uint32_t placed) {
    return static_cast<std::int64_t>(
        std::round(fraction * static_cast<double>(std::int64_t(canvas) - std::int64_t(placed))));
}

struct Fractions {
    double fx, fy;
};

Fractions anchor_fractions(CanvasAnchor a) {
    switch (a) {
        case CanvasAnchor::TopLeft: return {0, 0};
        case CanvasAnchor::Top: return {0.5, 0};
        case CanvasAnchor::TopRight: return {1, 0};
        case CanvasAnchor::Left: return {0, 0.5};
        case CanvasAnchor::Center: return {0.5, 0.5};
        case CanvasAnchor::Right: return {1, 0.5};
        case CanvasAnchor::BottomLeft: return {0, 1};
        case CanvasAnchor::Bottom: return {0.5, 1};
        case CanvasAnchor::BottomRight: return {1, 1};
    }
    // Reached only for values outside the named anchors, which are centred.
    return {0.5, 0.5};
}

struct Size {
    std::uint32_t w, h;
};

// The factor comes from the mode, with source sides counted as at least 1 so a zero side cannot
// divide by zero. A zero, negative, NaN or infinite factor keeps the source size; this covers
// width 0 and Fit with a 0 side. noEnlarge caps the factor at 1, and a factor of exactly 1 returns
// the source unchanged. For example, 4000x3000 with width 1200 gives f = 0.3 and 1200x900.
Size resized_size(std::uint32_t sw, std::uint32_t sh, const ResizeSettings& r) {
    const double dw = std::max<double>(sw, 1), dh = std::max<double>(sh, 1);
    double f;
    switch (r.mode) {
        case ResizeMode::None: return {sw, sh};
        case ResizeMode::Width: f = r.width / dw; break;
        case ResizeMode::Height: f = r.height / dh; break;
        case ResizeMode::LongEdge: f = r.edge / std::max(dw, dh); break;
        case ResizeMode::ShortEdge: f = r.edge / std::min(dw, dh); break;
        case ResizeMode::Fit: f = std::min(r.width / dw, r.height / dh); break;
        case ResizeMode::Percent: f = r.percent / 100.0; break;
        default: return {sw, sh};
    }
    if (!std::isfinite(f) || !(f > 0)) return {sw, sh};
    if (r.noEnlarge) f = std::min(f, 1.0);
    if (f == 1.0) return {sw, sh};
    return {round_clamp(f * dw), round_clamp(f * dh)};
}

}  // namespace

GeometryPlan plan_geometry(std::uint32_t sw, std::uint32_t sh, const ConvertSettings& settings) {
    const Size r = resized_size(sw, sh, settings.resize);
    const CanvasSettings& c = settings.canvas;

    GeometryPlan plan;
    plan.sourceWidth = sw;
    plan.sourceHeight = sh;
    plan.targetWidth = r.w;
    plan.targetHeight = r.h;

    std::uint64_t cw = 0, ch = 0;
    Size placed = r;
    std::int64_t x = 0, y = 0;
    bool anchored = false;
    // The padding modes set the offset from the padding; Size and Aspect set only the canvas size
    // and are placed by anchor afterwards.
    switch (c.mode) {
        case CanvasMode::None: return plan;
        case CanvasMode::Uniform:
            cw = std::uint64_t(r.w) + 2 * std::uint64_t(c.padding);
            ch = std::uint64_t(r.h) + 2 * std::uint64_t(c.padding);
            x = y = c.padding;
            break;
        case CanvasMode::Individual:
            cw = std::uint64_t(c.left) + r.w + c.right;
            ch = std::uint64_t(c.top) + r.h + c.bottom;
            x = c.left;
            y = c.top;
            break;
        case CanvasMode::Size:
            if (c.width == 0 || c.height == 0) return plan;
            cw = c.width;
            ch = c.height;
            if (c.overflow == CanvasOverflow::Shrink && (r.w > c.width || r.h > c.height)) {
                // r.w and r.h are at least 2 on the side that overflows, so k is finite.
                double k = std::min(double(c.width) / r.w, double(c.height) / r.h);
                placed = {std::min(c.width, round_clamp(k * r.w)), std::min(c.height, round_clamp(k * r.h))};
            }
            anchored = true;
            break;
        case CanvasMode::Aspect: {
            const std::uint64_t aw = c.aspectWidth, ah = c.aspectHeight;
            if (aw == 0 || ah == 0) return plan;
            // Compares w/h with aw/ah by cross-multiplying 32-bit values in 64 bits. A wider image
            // keeps its width and grows its height; otherwise the width grows. For example,
            // 1000x1000 at 16:9 grows the width to round(16000 / 9) = 1778.
            if (ah * r.w >= aw * r.h) {
                cw = r.w;
                ch = round_clamp(double(ah * r.w) / double(aw));
            } else {
                cw = round_clamp(double(aw * r.h) / double(ah));
                ch = r.h;
            }
            anchored = true;
            break;
        }
        default: return plan;
    }

    CanvasPlan canvas;
    canvas.width = clamp_side(cw);
    canvas.height = clamp_side(ch);
    // A canvas that matches the image exactly, such as padding 0 or an aspect already met, leaves
    // the plan without one.
    if (canvas.width == r.w && canvas.height == r.h && placed.w == r.w && placed.h == r.h) return plan;
    if (anchored) {
        Fractions f = anchor_fractions(c.anchor);
        x = anchor_offset(f.fx, canvas.width, placed.w);
        y = anchor_offset(f.fy, canvas.height, placed.h);
    }
    canvas.x = x;
    canvas.y = y;
    // After Shrink, the image is drawn at the placed size rather than the resized one.
    plan.targetWidth = placed.w;
    plan.targetHeight = placed.h;
    plan.canvas = canvas;
    return plan;
}

Rgba canvas_fill_color(const CanvasSettings& canvas) {
    // A color parse_color cannot read falls back to opaque white.
    return parse_color(canvas.color).value_or(Rgba{255, 255, 255, 255});
}

}  // namespace pixmill
