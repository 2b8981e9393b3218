// Separable resampling: for every output row, the source rows under the
// vertical filter are combined into one float row (premultiplied by alpha),
// which the horizontal filter then turns into the output row. Only one
// intermediate row exists at a time, so memory stays at the source, the
// target and a few rows; each source row is read from memory once and then
// served from cache for the neighbouring output rows.
#include "core/src/pipeline/geometry/image_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

// The inner loops are built for several instruction sets and the widest one
// the processor has is picked at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define PIXMILL_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define PIXMILL_VECTOR_CLONES
#endif

namespace pixmill {

namespace {

using v4f = float __attribute__((vector_size(16)));
using v8f = float __attribute__((vector_size(32)));

constexpr float kInv255 = 1.0f / 255.0f;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double kernel(ResampleFilter f, double x) {
    x = std::fabs(x);
    if (f == ResampleFilter::Lanczos3) return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
    // Catmull-Rom: the cubic with B = 0, C = 1/2.
    if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
    if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    return 0.0;
}

double support_of(ResampleFilter f) { return f == ResampleFilter::Lanczos3 ? 3.0 : 2.0; }

// The filter of one axis: for each output sample of the window, |n| weights
// starting at source index start[i]. Every window has the same length, so
// the inner loops have no per-sample bounds.
struct Taps {
    std::uint32_t n = 0;
    std::vector<std::uint32_t> start;
    std::vector<float> weights;
    std::vector<double> raw;
    // For the horizontal pass: each weight four times over, so that one vector
    // of eight holds the weights of two neighbouring RGBA taps.
    std::vector<float> wide;

    const float* at(std::size_t i) const { return weights.data() + i * n; }
    const float* wide_at(std::size_t i) const { return wide.data() + i * n * 4; }
};

// Pixel centres sit at i + 0.5 on both axes. Taps that fall outside the source
// are folded onto the edge pixel, as if the edge were repeated outwards.
// |pad| rounds the window length up (with zero weights) for the paired loop.
// The |out| samples span |extent| source pixels from the source's left edge
// (|in| itself, unless the source was decoded at a reduced size and its last
// pixel stands for less than a whole one).
void make_taps(std::uint32_t in, double extent, std::uint32_t out, std::uint32_t first, std::uint32_t count,
               ResampleFilter f, std::uint32_t pad, Taps& t) {
    const double scale = extent / double(out);
    const double stretch = std::max(scale, 1.0);
    const double support = support_of(f) * stretch;
    const std::uint64_t span = std::uint64_t(std::floor(2.0 * support)) + 2;
    const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(span, in));
    t.n = (n + pad - 1) / pad * pad;
    t.start.resize(count);
    t.weights.assign(std::size_t(count) * t.n, 0.0f);
    t.raw.resize(span + 1);
    const std::int64_t last = std::int64_t(in) - 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const double center = (double(first + i) + 0.5) * scale;
        const std::int64_t lo = std::int64_t(std::ceil(center - support - 0.5));
        const std::int64_t hi = std::max(lo, std::int64_t(std::floor(center + support - 0.5)));
        double sum = 0.0;
        for (std::int64_t j = lo; j <= hi; ++j) {
            double w = kernel(f, (double(j) + 0.5 - center) / stretch);
            t.raw[std::size_t(j - lo)] = w;
            sum += w;
        }
        if (sum == 0.0) {  // cannot happen for these filters; keep the nearest pixel then
            std::fill(t.raw.begin(), t.raw.begin() + (hi - lo + 1), 0.0);
            t.raw[std::size_t(std::clamp<std::int64_t>(std::int64_t(center), lo, hi) - lo)] = sum = 1.0;
        }
        const std::int64_t s = std::min(std::clamp<std::int64_t>(lo, 0, last), std::int64_t(in) - n);
        t.start[i] = std::uint32_t(s);
        float* w = t.weights.data() + std::size_t(i) * t.n;
        for (std::int64_t j = lo; j <= hi; ++j)
            w[std::clamp<std::int64_t>(j, 0, last) - s] += float(t.raw[std::size_t(j - lo)] / sum);
    }
}

void widen(Taps& t) {
    t.wide.resize(t.weights.size() * 4);
    for (std::size_t i = 0; i < t.weights.size(); ++i) std::fill_n(t.wide.data() + 4 * i, 4, t.weights[i]);
}

// Whole pixels ANDed together: the alpha byte of the result is 255 only when
// every pixel's is. (A loop over the alpha bytes alone does not vectorise.)
PIXMILL_VECTOR_CLONES
bool row_opaque(const std::uint8_t* row, std::uint32_t pixels) {
    std::uint32_t all = 0xFFFFFFFFu;
    for (std::uint32_t p = 0; p < pixels; ++p) {
        std::uint32_t v;
        std::memcpy(&v, row + 4 * std::size_t(p), 4);
        all &= v;
    }
    std::uint8_t bytes[4];
    std::memcpy(bytes, &all, 4);
    return bytes[3] == 255;
}

// out[i] = sum of w[k] * rows[k][i], over opaque source rows or over rows
// already premultiplied.
template <class T>
[[gnu::always_inline]] inline void vertical_linear(const T* const* rows, const float* w, std::uint32_t n,
                                                   float* out, std::size_t count) {
    std::uint32_t k = 0;
    if (n >= 4) {
        const T *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
        const float w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
        for (std::size_t i = 0; i < count; ++i)
            out[i] = w0 * float(r0[i]) + w1 * float(r1[i]) + w2 * float(r2[i]) + w3 * float(r3[i]);
        k = 4;
    } else {
        const T* r0 = rows[0];
        const float w0 = w[0];
        for (std::size_t i = 0; i < count; ++i) out[i] = w0 * float(r0[i]);
        k = 1;
    }
    for (; k + 4 <= n; k += 4) {
        const T *r0 = rows[k], *r1 = rows[k + 1], *r2 = rows[k + 2], *r3 = rows[k + 3];
        const float w0 = w[k], w1 = w[k + 1], w2 = w[k + 2], w3 = w[k + 3];
        for (std::size_t i = 0; i < count; ++i)
            out[i] += w0 * float(r0[i]) + w1 * float(r1[i]) + w2 * float(r2[i]) + w3 * float(r3[i]);
    }
    for (; k < n; ++k) {
        const T* r0 = rows[k];
        const float w0 = w[k];
        for (std::size_t i = 0; i < count; ++i) out[i] += w0 * float(r0[i]);
    }
}

PIXMILL_VECTOR_CLONES
void vertical_opaque(const std::uint8_t* const* rows, const float* w, std::uint32_t n, float* out,
                     std::size_t count) {
    vertical_linear(rows, w, n, out, count);
}

PIXMILL_VECTOR_CLONES
void vertical_premultiplied(const std::uint16_t* const* rows, const float* w, std::uint32_t n, float* out,
                            std::size_t count) {
    vertical_linear(rows, w, n, out, count);
}

// Premultiplied, exactly and without rounding: colour c * a, alpha a * 255
// (both at most 65025).
PIXMILL_VECTOR_CLONES
void premultiply(const std::uint8_t* in, std::uint16_t* out, std::uint32_t pixels) {
    for (std::uint32_t p = 0; p < pixels; ++p) {
        const std::uint16_t a = in[4 * p + 3];
        out[4 * p + 0] = std::uint16_t(in[4 * p + 0] * a);
        out[4 * p + 1] = std::uint16_t(in[4 * p + 1] * a);
        out[4 * p + 2] = std::uint16_t(in[4 * p + 2] * a);
        out[4 * p + 3] = std::uint16_t(a * 255);
    }
}

// The same sums premultiplying on the way in, for when the rows under a very
// wide filter would not fit a cache of premultiplied rows.
PIXMILL_VECTOR_CLONES
void vertical_alpha(const std::uint8_t* const* rows, const float* w, std::uint32_t n, float* out,
                    std::uint32_t pixels) {
    std::fill(out, out + std::size_t(pixels) * 4, 0.0f);
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint8_t* r = rows[k];
        const float wk = w[k];
        if (wk == 0.0f) continue;
        for (std::uint32_t p = 0; p < pixels; ++p) {
            const float wa = wk * float(r[4 * p + 3]);
            out[4 * p + 0] += wa * float(r[4 * p + 0]);
            out[4 * p + 1] += wa * float(r[4 * p + 1]);
            out[4 * p + 2] += wa * float(r[4 * p + 2]);
            out[4 * p + 3] += wa * 255.0f;
        }
    }
}

// acc += w * p, eight floats each. (Vectors go by reference: the plain build
// has no registers for them.)
[[gnu::always_inline]] inline void multiply_add(v8f& acc, const float* w, const float* p) {
    v8f a, b;
    std::memcpy(&a, w, sizeof a);
    std::memcpy(&b, p, sizeof b);
    acc += a * b;
}

[[gnu::always_inline]] inline void store_sum(float* out, const v8f& a) {
    const v4f s = v4f{a[0], a[1], a[2], a[3]} + v4f{a[4], a[5], a[6], a[7]};
    std::memcpy(out, &s, sizeof s);
}

// |row| holds pixels from source column |c0| on, padded with zeros past its end.
// Two taps per vector and four output pixels at a time: the sums of one pixel
// form a chain of dependent additions, and four chains keep the adder busy.
PIXMILL_VECTOR_CLONES
void horizontal(const float* row, std::uint32_t c0, const Taps& t, float* out, std::uint32_t count) {
    const std::size_t n4 = std::size_t(t.n) * 4;  // t.n is even
    std::uint32_t x = 0;
    for (; x + 4 <= count; x += 4) {
        const float* p0 = row + std::size_t(t.start[x] - c0) * 4;
        const float* p1 = row + std::size_t(t.start[x + 1] - c0) * 4;
        const float* p2 = row + std::size_t(t.start[x + 2] - c0) * 4;
        const float* p3 = row + std::size_t(t.start[x + 3] - c0) * 4;
        const float* w = t.wide_at(x);
        v8f a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (std::size_t k = 0; k < n4; k += 8) {
            multiply_add(a0, w + k, p0 + k);
            multiply_add(a1, w + n4 + k, p1 + k);
            multiply_add(a2, w + 2 * n4 + k, p2 + k);
            multiply_add(a3, w + 3 * n4 + k, p3 + k);
        }
        store_sum(out + 4 * std::size_t(x), a0);
        store_sum(out + 4 * std::size_t(x + 1), a1);
        store_sum(out + 4 * std::size_t(x + 2), a2);
        store_sum(out + 4 * std::size_t(x + 3), a3);
    }
    for (; x < count; ++x) {
        const float* p = row + std::size_t(t.start[x] - c0) * 4;
        const float* w = t.wide_at(x);
        v8f a = {};
        for (std::size_t k = 0; k < n4; k += 8) multiply_add(a, w + k, p + k);
        store_sum(out + 4 * std::size_t(x), a);
    }
}

inline std::uint8_t to_byte(float v) {
    v = std::min(std::max(v, 0.0f), 255.0f);
    return std::uint8_t(int(v + 0.5f));
}

PIXMILL_VECTOR_CLONES
void store_opaque(const float* acc, std::uint8_t* out, std::uint32_t pixels) {
    const std::size_t count = std::size_t(pixels) * 4;
    for (std::size_t i = 0; i < count; ++i) out[i] = to_byte(acc[i]);
}

PIXMILL_VECTOR_CLONES
void store_alpha(const float* acc, std::uint8_t* out, std::uint32_t pixels) {
    for (std::uint32_t p = 0; p < pixels; ++p) {
        const float* a = acc + 4 * std::size_t(p);
        std::uint8_t* o = out + 4 * std::size_t(p);
        // Alpha arrives scaled by 255 (see premultiply).
        const float alpha = a[3] * kInv255;
        if (alpha < 0.5f) {
            o[0] = o[1] = o[2] = o[3] = 0;
            continue;
        }
        const float s = 255.0f / a[3];
        o[0] = to_byte(a[0] * s);
        o[1] = to_byte(a[1] * s);
        o[2] = to_byte(a[2] * s);
        o[3] = to_byte(alpha);
    }
}

}  // namespace

struct ResampleScratch::Buffers {
    Taps h, v;
    std::vector<float> vrow, hrow;
    std::vector<const std::uint8_t*> rows;
    std::vector<const std::uint16_t*> premultiplied_rows;
    std::vector<std::int8_t> opaque;  // per source row: -1 not yet known
    // Premultiplied source rows, row r in slot r % slots while it is in use.
    std::vector<std::uint16_t> ring;
    std::vector<std::int64_t> ring_row;
};

// A ring of premultiplied rows larger than this is not worth its memory; the
// rows are then premultiplied on the fly for each tap instead.
constexpr std::size_t kMaxRingBytes = std::size_t(32) << 20;

ResampleScratch::ResampleScratch() : m_buffers(std::make_unique<Buffers>()) {}
ResampleScratch::~ResampleScratch() = default;

std::size_t ResampleScratch::bytes() const {
    const Buffers& b = *m_buffers;
    const auto of = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    const auto taps = [&](const Taps& t) { return of(t.start) + of(t.weights) + of(t.raw); };
    return taps(b.h) + taps(b.v) + of(b.vrow) + of(b.hrow) + of(b.rows) + of(b.premultiplied_rows) +
           of(b.opaque) + of(b.ring) + of(b.ring_row);
}

ResampleFilter filter_for(ResizeQuality quality) {
    return quality == ResizeQuality::High ? ResampleFilter::Lanczos3 : ResampleFilter::CatmullRom;
}

void resample_window(ImageView src, std::uint32_t full_w, std::uint32_t full_h, std::uint32_t x0,
                     std::uint32_t y0, MutableImageView dst, ResampleFilter filter,
                     ResampleScratch& scratch) {
    resample_window(src, SourceExtent{double(src.width), double(src.height)}, full_w, full_h, x0, y0, dst,
                    filter, scratch);
}

void resample_window(ImageView src, SourceExtent extent, std::uint32_t full_w, std::uint32_t full_h,
                     std::uint32_t x0, std::uint32_t y0, MutableImageView dst, ResampleFilter filter,
                     ResampleScratch& scratch) {
    if (dst.width == 0 || dst.height == 0) return;
    const bool outside = std::uint64_t(x0) + dst.width > full_w || std::uint64_t(y0) + dst.height > full_h;
    if (src.width == 0 || src.height == 0 || outside) {  // nothing to sample; never read out of bounds
        fill(dst, Rgba{0, 0, 0, 0});
        return;
    }
    ResampleScratch::Buffers& b = scratch.buffers();
    const bool resize_h = src.width != full_w || extent.width != double(src.width);
    const bool resize_v = src.height != full_h || extent.height != double(src.height);
    if (!resize_h && !resize_v) {  // keeps even the colour under transparent pixels
        for (std::uint32_t y = 0; y < dst.height; ++y)
            std::memcpy(dst.row(y), src.row(y0 + y) + std::size_t(x0) * 4, std::size_t(dst.width) * 4);
        return;
    }

    // Source columns the output window needs.
    std::uint32_t c0 = x0, c1 = x0 + dst.width;
    if (resize_h) {
        make_taps(src.width, extent.width, full_w, x0, dst.width, filter, 2, b.h);
        widen(b.h);
        c0 = b.h.start.front();
        c1 = std::min(src.width, b.h.start.back() + b.h.n);
        for (std::uint32_t x = 0; x < dst.width; ++x) {
            c0 = std::min(c0, b.h.start[x]);
            c1 = std::max(c1, std::min(src.width, b.h.start[x] + b.h.n));
        }
    }
    const std::uint32_t cols = c1 - c0;
    if (resize_v) {
        make_taps(src.height, extent.height, full_h, y0, dst.height, filter, 1, b.v);
    } else {
        b.v.n = 1;
        b.v.start.resize(dst.height);
        b.v.weights.assign(dst.height, 1.0f);
        for (std::uint32_t y = 0; y < dst.height; ++y) b.v.start[y] = y0 + y;
    }

    const std::size_t pad = resize_h ? b.h.n : 0;
    b.vrow.resize((std::size_t(cols) + pad) * 4);
    std::fill(b.vrow.begin() + std::size_t(cols) * 4, b.vrow.end(), 0.0f);
    if (resize_h) b.hrow.resize(std::size_t(dst.width) * 4);
    b.rows.resize(b.v.n);
    b.premultiplied_rows.resize(b.v.n);
    b.opaque.assign(src.height, -1);
    const std::size_t slots = b.v.n;
    const std::size_t row_values = std::size_t(cols) * 4;
    const bool use_ring = slots * row_values * sizeof(std::uint16_t) <= kMaxRingBytes;
    bool ring_ready = false;

    for (std::uint32_t y = 0; y < dst.height; ++y) {
        const std::uint32_t s = b.v.start[y];
        const float* w = b.v.at(y);
        // Leading and trailing zero weights (edges, padding) cost nothing.
        std::uint32_t k0 = 0, k1 = b.v.n;
        while (k1 > 1 && w[k1 - 1] == 0.0f) --k1;
        while (k0 + 1 < k1 && w[k0] == 0.0f) ++k0;
        bool opaque = true;
        for (std::uint32_t k = k0; k < k1; ++k) {
            const std::uint8_t* r = src.row(s + k) + std::size_t(c0) * 4;
            b.rows[k - k0] = r;
            std::int8_t& known = b.opaque[s + k];
            if (known < 0) known = row_opaque(r, cols) ? 1 : 0;
            opaque = opaque && known == 1;
        }
        float* vrow = b.vrow.data();
        const std::uint32_t taps = k1 - k0;
        if (opaque) {
            vertical_opaque(b.rows.data(), w + k0, taps, vrow, row_values);
        } else if (use_ring) {
            if (!ring_ready) {
                b.ring.resize(slots * row_values);
                b.ring_row.assign(slots, -1);
                ring_ready = true;
            }
            for (std::uint32_t k = k0; k < k1; ++k) {
                const std::size_t slot = (s + k) % slots;
                std::uint16_t* dst_row = b.ring.data() + slot * row_values;
                if (b.ring_row[slot] != std::int64_t(s + k)) {
                    premultiply(b.rows[k - k0], dst_row, cols);
                    b.ring_row[slot] = s + k;
                }
                b.premultiplied_rows[k - k0] = dst_row;
            }
            vertical_premultiplied(b.premultiplied_rows.data(), w + k0, taps, vrow, row_values);
        } else {
            vertical_alpha(b.rows.data(), w + k0, taps, vrow, cols);
        }

        const float* acc = vrow;
        if (resize_h) {
            horizontal(vrow, c0, b.h, b.hrow.data(), dst.width);
            acc = b.hrow.data();
        }
        if (opaque)
            store_opaque(acc, dst.row(y), dst.width);
        else
            store_alpha(acc, dst.row(y), dst.width);
    }
}

void resample(ImageView src, MutableImageView dst, ResampleFilter filter, ResampleScratch& scratch) {
    resample_window(src, dst.width, dst.height, 0, 0, dst, filter, scratch);
}

Image resample(ImageView src, std::uint32_t width, std::uint32_t height, ResampleFilter filter) {
    Image out(width, height);
    ResampleScratch scratch;
    resample(src, out.mutable_view(), filter, scratch);
    return out;
}

}  // namespace pixmill
