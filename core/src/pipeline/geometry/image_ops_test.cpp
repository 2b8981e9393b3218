/*
 * Tests for the pixel operations of image_ops: resample in its three forms, fill and copy_at.
 * Sources come from three helpers: Padded images whose row gaps hold a marker byte, seeded noise
 * images, and linear ramps. Each test runs one operation and checks the output pixels. Where the
 * destination is a Padded image, it also checks that the marker in the gaps survived. The
 * resampling checks cover constant colour, exact output size, same-size copies, premultiplied
 * filtering next to transparent pixels, alignment of sample centres, reduced-extent sources,
 * windows matching crops of the whole result, and agreement with a double-precision reference
 * filter.
 */
#include "core/src/pipeline/geometry/image_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace pixmill {
namespace {

// Both filters, so that every resampling test loop runs each of them.
constexpr ResampleFilter kFilters[] = {ResampleFilter::Lanczos3, ResampleFilter::CatmullRom};

// Used only to label failure messages.
const char* name_of(ResampleFilter f) { return f == ResampleFilter::Lanczos3 ? "lanczos3" : "catmull-rom"; }

// Pixels with a stride wider than the row, the gap filled with a marker, so
// that reading or writing past a row shows.
struct Padded {
    // Width and height in pixels; stride is in bytes.
    std::uint32_t width, height;
    // Each row gets 12 spare bytes past its pixels. For example, width 5 gives a stride of 20 + 12
    // = 32.
    std::size_t stride;
    // The buffer is stride × height plus 12 more bytes, so writing past the last row also lands on
    // the marker.
    std::vector<std::uint8_t> bytes;
    Padded(std::uint32_t w, std::uint32_t h, std::uint8_t marker = 0xA5)
        : width(w), height(h), stride(std::size_t(w) * 4 + 12), bytes(stride * h + 12, marker) {}
    MutableImageView view() { return {bytes.data(), width, height, stride}; }
    // No bounds check; the caller keeps x and y inside width × height.
    std::uint8_t* px(std::uint32_t x, std::uint32_t y) { return bytes.data() + y * stride + x * 4; }
    // Checks both kinds of gap: the bytes from width × 4 up to the stride in every row, and the
    // tail after the last row.
    bool gaps_are(std::uint8_t marker) const {
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::size_t i = std::size_t(width) * 4; i < stride; ++i)
                if (bytes[y * stride + i] != marker) return false;
        for (std::size_t i = stride * height; i < bytes.size(); ++i)
            if (bytes[i] != marker) return false;
        return true;
    }
};

// Every pixel holds c. The gaps keep Padded's default marker 0xA5.
Padded constant(std::uint32_t w, std::uint32_t h, Rgba c) {
    Padded p(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* q = p.px(x, y);
            q[0] = c.r, q[1] = c.g, q[2] = c.b, q[3] = c.a;
        }
    return p;
}

// A linear congruential generator fills the bytes with the top byte of its state. A given seed
// always yields the same image, so failures repeat. With opaque set, every fourth byte (the alpha)
// is forced to 255.
Image noise(std::uint32_t w, std::uint32_t h, bool opaque, std::uint32_t seed = 7) {
    Image img(w, h);
    for (std::size_t i = 0; i < img.byte_size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        img.data()[i] = (opaque && i % 4 == 3) ? 255 : std::uint8_t(seed >> 24);
    }
    return img;
}

// The weights of each output sample are normalised to sum to one, so a flat input must come back
// exactly flat. This must hold even with one-pixel axes and extreme ratios such as 3 → 1000 or 600
// → 2.
TEST(Resample, ConstantImageStaysConstantAtAnySize) {
    struct Case {
        std::uint32_t sw, sh, tw, th;
    } sizes[] = {
        {47, 33, 13, 7}, {47, 33, 100, 71}, {47, 33, 47, 1}, {1, 1, 1, 1},   {1, 1, 5, 3},
        {5, 3, 1, 1},    {1, 40, 1, 9},     {40, 1, 9, 1},   {1, 9, 4, 40},  {9, 1, 40, 4},
        {3, 3, 1000, 2}, {600, 2, 7, 2},    {2, 600, 2, 7},  {1, 1, 1, 250}, {64, 64, 63, 65},
    };
    // The colours are opaque, half transparent, alpha 1 (the colour must still survive the
    // unpremultiply exactly), and fully transparent.
    const Rgba colours[] = {{10, 200, 30, 255}, {200, 100, 50, 128}, {255, 255, 255, 1}, {0, 0, 0, 0}};
    ResampleScratch scratch;
    for (ResampleFilter f : kFilters)
        for (const auto& s : sizes)
            for (Rgba c : colours) {
                Padded src = constant(s.sw, s.sh, c);
                // The destination marker 0x5A differs from the source's 0xA5, so gap bytes carried
                // over from the source would show.
                Padded dst(s.tw, s.th, 0x5A);
                resample(src.view(), dst.view(), f, scratch);
                const std::string where = std::string(name_of(f)) + " " + std::to_string(s.sw) + "x" +
                                          std::to_string(s.sh) + "->" + std::to_string(s.tw) + "x" +
                                          std::to_string(s.th) + " alpha " + std::to_string(c.a);
                ASSERT_TRUE(dst.gaps_are(0x5A)) << where;
                for (std::uint32_t y = 0; y < s.th; ++y)
                    for (std::uint32_t x = 0; x < s.tw; ++x) {
                        const std::uint8_t* q = dst.px(x, y);
                        ASSERT_EQ((Rgba{q[0], q[1], q[2], q[3]}), c) << where << " at " << x << "," << y;
                    }
            }
}

TEST(Resample, NewImageHasExactSize) {
    struct Case {
        std::uint32_t sw, sh, tw, th;
    } sizes[] = {{47, 33, 31, 22}, {47, 33, 70, 49}, {100, 3, 33, 1}, {1, 1, 3, 7}, {6, 4, 1, 1}};
    for (ResampleFilter f : kFilters)
        for (const auto& s : sizes) {
            Image src = noise(s.sw, s.sh, false);
            Image out = resample(src.view(), s.tw, s.th, f);
            EXPECT_EQ(out.width(), s.tw) << name_of(f);
            EXPECT_EQ(out.height(), s.th) << name_of(f);
        }
}

// Resampling to the same size must give back the source byte for byte, with and without alpha.
TEST(Resample, SameSizeIsAnExactCopy) {
    for (ResampleFilter f : kFilters)
        for (bool opaque : {true, false}) {
            Image src = noise(47, 33, opaque);
            Image out = resample(src.view(), 47, 33, f);
            EXPECT_EQ(std::vector<std::uint8_t>(out.data(), out.data() + out.byte_size()),
                      std::vector<std::uint8_t>(src.data(), src.data() + src.byte_size()))
                << name_of(f) << (opaque ? " opaque" : " with alpha");
        }
}

// A red square on a transparent background whose hidden colour is green:
// filtered without premultiplying, the edges would turn brown or dark.
TEST(Resample, TransparentPixelsLendNoColour) {
    struct Case {
        std::uint32_t tw, th;
    } sizes[] = {{17, 17}, {90, 90}, {23, 61}, {40, 13}};
    for (const Rgba hidden : {Rgba{0, 255, 0, 0}, Rgba{0, 0, 0, 0}})
        for (ResampleFilter f : kFilters)
            for (const auto& s : sizes) {
                Image src(40, 40);
                for (std::uint32_t y = 0; y < 40; ++y)
                    for (std::uint32_t x = 0; x < 40; ++x) {
                        // The opaque red square covers x and y from 10 through 29 of the 40 × 40
                        // source.
                        const bool inside = x >= 10 && x < 30 && y >= 10 && y < 30;
                        const Rgba c = inside ? Rgba{255, 0, 0, 255} : hidden;
                        std::uint8_t* q = src.row(y) + 4 * x;
                        q[0] = c.r, q[1] = c.g, q[2] = c.b, q[3] = c.a;
                    }
                Image out = resample(src.view(), s.tw, s.th, f);
                int partial = 0;
                for (std::uint32_t y = 0; y < s.th; ++y)
                    for (std::uint32_t x = 0; x < s.tw; ++x) {
                        const std::uint8_t* q = out.row(y) + 4 * x;
                        // Fully transparent output pixels are skipped, since their colour carries
                        // nothing. The others must be pure red within one step of rounding.
                        if (q[3] == 0) continue;
                        // Counting semi-transparent pixels proves that the edge was actually
                        // blended, so the colour checks saw mixed pixels.
                        partial += q[3] < 255;
                        ASSERT_GE(q[0], 254) << name_of(f) << " at " << x << "," << y;
                        ASSERT_LE(q[1], 1) << name_of(f) << " at " << x << "," << y;
                        ASSERT_LE(q[2], 1) << name_of(f) << " at " << x << "," << y;
                    }
                EXPECT_GT(partial, 0) << name_of(f) << ": the edge should be soft";
            }
}

// One barely transparent column sends every row through the premultiplied
// path; away from that column the result must be the opaque path's.
TEST(Resample, PremultipliedPathAgreesWithOpaquePath) {
    struct Case {
        std::uint32_t sw, sh, tw, th;
    } cases[] = {{200, 150, 40, 30}, {200, 150, 40, 149}, {60, 45, 40, 97}, {200, 301, 40, 3}};
    for (ResampleFilter f : kFilters)
        for (const auto& c : cases) {
            Image opaque = noise(c.sw, c.sh, true);
            Image marked = opaque.clone();
            // Setting alpha to 254 in the last column of every row leaves the colour as it was.
            for (std::uint32_t y = 0; y < c.sh; ++y) marked.row(y)[4 * (c.sw - 1) + 3] = 254;
            Image a = resample(opaque.view(), c.tw, c.th, f);
            Image b = resample(marked.view(), c.tw, c.th, f);
            // Only output columns well clear of the marked column are compared. For 200 → 40 that
            // is 40 − 20 − 4 = 16 columns; for 60 → 40 it is 40 − 6 − 4 = 30.
            const std::uint32_t far = c.tw - std::uint32_t(4.0 * c.sw / c.tw) - 4;
            for (std::uint32_t y = 0; y < c.th; ++y)
                for (std::uint32_t i = 0; i < 4 * far; ++i)
                    ASSERT_NEAR(a.row(y)[i], b.row(y)[i], 1)
                        << name_of(f) << " " << c.sw << "x" << c.sh << "->" << c.tw << "x" << c.th << " row "
                        << y << " byte " << i;
        }
}

// Shrinking a tall image to one row puts every source row under the filter;
// that path premultiplies as it goes and must agree with the others.
TEST(Resample, TransparentPixelsLendNoColourUnderAVeryTallFilter) {
    // The top half is transparent green and the bottom half opaque red. Squeezing 1000 rows into
    // one averages them, so alpha must be about 255 / 2 ≈ 128 and the colour pure red. The width
    // stays at w, so only the vertical pass changes the image.
    const std::uint32_t w = 4200, h = 1000;
    Image src(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const Rgba c = y < h / 2 ? Rgba{0, 255, 0, 0} : Rgba{255, 0, 0, 255};
            std::uint8_t* q = src.row(y) + 4 * x;
            q[0] = c.r, q[1] = c.g, q[2] = c.b, q[3] = c.a;
        }
    for (ResampleFilter f : kFilters) {
        Image out = resample(src.view(), w, 1, f);
        // Every 37th column is sampled.
        for (std::uint32_t x = 0; x < w; x += 37) {
            const std::uint8_t* q = out.data() + 4 * x;
            ASSERT_NEAR(q[3], 128, 1) << name_of(f) << " at " << x;
            ASSERT_EQ(q[0], 255) << name_of(f) << " at " << x;
            ASSERT_LE(q[1], 1) << name_of(f) << " at " << x;
            ASSERT_LE(q[2], 1) << name_of(f) << " at " << x;
        }
    }
}

// An opaque square whose red rises along x and green along y, 10 + slope * i.
Image ramp(std::uint32_t side, double slope) {
    Image img(side, side);
    for (std::uint32_t y = 0; y < side; ++y)
        for (std::uint32_t x = 0; x < side; ++x) {
            std::uint8_t* q = img.row(y) + 4 * x;
            q[0] = std::uint8_t(10 + slope * x);
            q[1] = std::uint8_t(10 + slope * y);
            q[2] = 0;
            q[3] = 255;
        }
    return img;
}

// Symmetric filters whose weights sum to one reproduce a linear ramp away
// from the edges; a half-pixel misalignment or a wrong scale shows at once.
TEST(Resample, RampStaysARampWithCentresAligned) {
    struct Case {
        std::uint32_t sw, tw;
        double slope;  // source value = 10 + slope * x
    } cases[] = {{64, 32, 2.0}, {60, 25, 3.0}, {40, 100, 5.0}, {101, 33, 2.0}};
    for (ResampleFilter f : kFilters)
        for (const auto& c : cases) {
            Image src = ramp(c.sw, c.slope);
            Image out = resample(src.view(), c.tw, c.tw, f);
            // scale is source pixels per output pixel.
            const double scale = double(c.sw) / c.tw;
            // The margin keeps the checked pixels away from the edges, where folded taps bend the
            // ramp. For 40 → 100, scale is 0.4 and the margin is 4 × 2.5 + 4 = 14.
            const std::uint32_t margin = std::uint32_t(4 * std::max(1.0, 1.0 / scale) + 4);
            for (std::uint32_t i = margin; i + margin < c.tw; ++i) {
                // For 64 → 32, scale is 2: i = 10 maps to u = 20.5, so want = 10 + 2 × 20.5 = 51.
                const double u = (i + 0.5) * scale - 0.5;  // source pixel coordinate of output centre i
                const double want = 10 + c.slope * u;
                // The diagonal pixel (i, i) lets red test the x axis and green test the y axis at
                // once.
                const std::uint8_t* q = out.row(i) + 4 * i;
                EXPECT_NEAR(q[0], want, 0.51) << name_of(f) << " " << c.sw << "->" << c.tw << " x " << i;
                EXPECT_NEAR(q[1], want, 0.51) << name_of(f) << " " << c.sw << "->" << c.tw << " y " << i;
            }
        }
}

// A source decoded at a reduced scale spans less than its own size: its last
// pixel stands for part of one. The output samples then sit where they would
// on the full picture, which the ramp shows: scaled by the extent, not by the
// source's pixel count, and with the centres still aligned.
TEST(Resample, SourceSpanningLessThanItsSize) {
    struct Case {
        std::uint32_t sw;
        double extent;
        std::uint32_t tw;
    } cases[] = {{26, 25.125, 10}, {51, 50.5, 40}, {100, 99.25, 33}, {13, 12.5, 30}};
    for (ResampleFilter f : kFilters)
        for (const auto& c : cases) {
            Image src = ramp(c.sw, 2.0);
            Image out(c.tw, c.tw);
            ResampleScratch scratch;
            resample_window(src.view(), SourceExtent{c.extent, c.extent}, c.tw, c.tw, 0, 0,
                            out.mutable_view(), f, scratch);
            // The scale comes from the extent, not the pixel count. For 51 → 40 it is 50.5 / 40 =
            // 1.2625 and the margin is 8, so i = 8 wants 10 + 2 × (8.5 × 1.2625 − 0.5) ≈ 30.46.
            const double scale = c.extent / c.tw;
            const std::uint32_t margin = std::uint32_t(4 * std::max(1.0, 1.0 / scale) + 4);
            for (std::uint32_t i = margin; i + margin < c.tw; ++i) {
                const double want = 10 + 2 * ((i + 0.5) * scale - 0.5);
                const std::uint8_t* q = out.row(i) + 4 * i;
                EXPECT_NEAR(q[0], want, 0.51) << name_of(f) << " " << c.sw << "->" << c.tw << " x " << i;
                EXPECT_NEAR(q[1], want, 0.51) << name_of(f) << " " << c.sw << "->" << c.tw << " y " << i;
            }
        }
    // Spanning exactly its own size is the plain resample.
    Image src = noise(47, 33, false);
    Image whole = resample(src.view(), 20, 14, ResampleFilter::Lanczos3);
    Image same(20, 14);
    ResampleScratch scratch;
    resample_window(src.view(), SourceExtent{47, 33}, 20, 14, 0, 0, same.mutable_view(),
                    ResampleFilter::Lanczos3, scratch);
    // An extent equal to the image's own size must give the same bytes as resample.
    EXPECT_EQ(0, std::memcmp(whole.data(), same.data(), whole.byte_size()));
}

// The filter written out plainly in double precision: per axis the taps of
// every output sample, folded onto the edge and normalised, then the 2D sum
// over premultiplied colour. The vector paths (several output pixels at a
// time, their tails, the opaque and premultiplied rows) must agree with it.
double reference_kernel(ResampleFilter f, double x) {
    x = std::fabs(x);
    auto sinc = [](double v) {
        return v == 0.0 ? 1.0 : std::sin(v * std::numbers::pi) / (v * std::numbers::pi);
    };
    if (f == ResampleFilter::Lanczos3) return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
    if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
    if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    return 0.0;
}

// Returns an out × in matrix of weights; row i holds the weights of output sample i.
std::vector<std::vector<double>> reference_taps(std::uint32_t in, std::uint32_t out, ResampleFilter f) {
    // When shrinking (scale > 1), stretch widens the kernel so that it covers every source pixel
    // under the output pixel. When enlarging, stretch stays at 1.
    const double scale = double(in) / out, stretch = std::max(scale, 1.0);
    const double support = (f == ResampleFilter::Lanczos3 ? 3.0 : 2.0) * stretch;
    std::vector<std::vector<double>> taps(out, std::vector<double>(in, 0.0));
    for (std::uint32_t i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale;
        double sum = 0.0;
        // j runs over the source pixels whose centre j + 0.5 lies within support of the output
        // centre.
        for (long j = long(std::ceil(centre - support - 0.5)); j <= long(std::floor(centre + support - 0.5));
             ++j) {
            const double w = reference_kernel(f, (j + 0.5 - centre) / stretch);
            // Taps beyond either end are clamped onto the edge pixel, which repeats it. They are
            // still counted in sum.
            taps[i][std::clamp<long>(j, 0, long(in) - 1)] += w;
            sum += w;
        }
        for (double& w : taps[i]) w /= sum;
    }
    return taps;
}

TEST(Resample, AgreesWithThePlainFilter) {
    struct Case {
        std::uint32_t sw, sh, tw, th;
    } sizes[] = {
        {61, 37, 1, 1}, {61, 37, 2, 3},   {61, 37, 3, 5},   {61, 37, 4, 4},  {61, 37, 5, 2}, {61, 37, 7, 9},
        {61, 37, 9, 7}, {61, 37, 13, 11}, {61, 37, 29, 17}, {20, 9, 53, 31}, {7, 40, 6, 39}, {3, 2, 11, 6},
    };
    for (ResampleFilter f : kFilters)
        for (const auto& s : sizes)
            for (bool opaque : {true, false}) {
                // The seed depends on the target size, so each case gets different noise.
                Image src = noise(s.sw, s.sh, opaque, s.tw * 31 + s.th);
                Image out = resample(src.view(), s.tw, s.th, f);
                const auto tx = reference_taps(s.sw, s.tw, f), ty = reference_taps(s.sh, s.th, f);
                const std::string where = std::string(name_of(f)) + " " + std::to_string(s.sw) + "x" +
                                          std::to_string(s.sh) + "->" + std::to_string(s.tw) + "x" +
                                          std::to_string(s.th) + (opaque ? " opaque" : " with alpha");
                for (std::uint32_t y = 0; y < s.th; ++y)
                    for (std::uint32_t x = 0; x < s.tw; ++x) {
                        double acc[4] = {0, 0, 0, 0};
                        for (std::uint32_t v = 0; v < s.sh; ++v)
                            for (std::uint32_t u = 0; u < s.sw; ++u) {
                                // The filter is separable, so the 2D weight is the product of the
                                // two axis weights.
                                const double w = ty[y][v] * tx[x][u];
                                if (w == 0.0) continue;
                                const std::uint8_t* p = src.row(v) + 4 * u;
                                // Colour is summed premultiplied by alpha and divided by the
                                // summed alpha afterwards, matching the resampler's handling of
                                // transparency.
                                for (int c = 0; c < 3; ++c) acc[c] += w * p[c] * p[3];
                                acc[3] += w * p[3];
                            }
                        // Negative kernel lobes can push sums outside 0…255, so they are clamped
                        // like the output bytes.
                        const double a = std::clamp(acc[3], 0.0, 255.0);
                        const std::uint8_t* q = out.row(y) + 4 * x;
                        ASSERT_NEAR(q[3], a, 0.51) << where << " alpha at " << x << "," << y;
                        if (a < 8) continue;  // colour under almost no alpha is not well defined
                        for (int c = 0; c < 3; ++c)
                            ASSERT_NEAR(q[c], std::clamp(acc[c] / acc[3], 0.0, 255.0), 0.51)
                                << where << " channel " << c << " at " << x << "," << y;
                    }
            }
}

// The windows are an inner part, the whole image, the bottom-right corner of an enlargement, and
// the single last pixel of a shrink.
TEST(Resample, WindowMatchesCropOfWholeResult) {
    struct Case {
        std::uint32_t sw, sh, fw, fh, x0, y0, w, h;
        bool opaque;
    } cases[] = {
        {47, 33, 30, 20, 5, 3, 20, 10, true},
        {47, 33, 30, 20, 0, 0, 30, 20, false},
        {47, 33, 90, 70, 60, 50, 30, 20, false},
        {33, 47, 20, 30, 19, 29, 1, 1, true},
    };
    ResampleScratch scratch;
    for (ResampleFilter f : kFilters)
        for (const auto& c : cases) {
            Image src = noise(c.sw, c.sh, c.opaque, c.x0 + 3);
            Image whole = resample(src.view(), c.fw, c.fh, f);
            Padded win(c.w, c.h);
            resample_window(src.view(), c.fw, c.fh, c.x0, c.y0, win.view(), f, scratch);
            // Writing the window must not touch the destination's row gaps or tail.
            ASSERT_TRUE(win.gaps_are(0xA5));
            for (std::uint32_t y = 0; y < c.h; ++y)
                ASSERT_EQ(0, std::memcmp(win.px(0, y), whole.row(c.y0 + y) + 4 * c.x0, 4 * c.w))
                    << name_of(f) << " window at " << c.x0 << "," << c.y0 << " row " << y;
        }
}

TEST(Resample, WindowOutsideTheFullSizeReadsNothing) {
    struct Case {
        std::uint32_t fw, fh, x0, y0;
    } cases[] = {{47, 33, 40, 0}, {47, 33, 0, 30}, {47, 33, 4294967290u, 0}, {0, 0, 0, 0}};
    ResampleScratch scratch;
    Image src = noise(47, 33, false);
    for (const auto& c : cases) {
        Padded dst(10, 5, 0x33);
        resample_window(src.view(), c.fw, c.fh, c.x0, c.y0, dst.view(), ResampleFilter::Lanczos3, scratch);
        EXPECT_TRUE(dst.gaps_are(0x33));
        // Writing nothing outside the buffer is not enough: the corner pixel, which starts as
        // 0x33, must come out with alpha 0.
        EXPECT_EQ(dst.px(9, 4)[3], 0) << c.fw << "x" << c.fh << " at " << c.x0 << "," << c.y0;
    }
}

TEST(CopyAt, ClipsAtEverySide) {
    // Source 3x2 with distinct pixels; destination 4x3 of zeros.
    struct Case {
        std::int64_t x, y;
        // For example, {-1, 0} pushes source column 0 off the left side; source columns 1 and 2
        // land at x = 0 and 1, giving "12..45......".
        const char* want;  // destination rows, '.' = untouched, digit = source pixel index
    } cases[] = {
        {0, 0, "012.345....."},  {1, 1, ".....012.345"},
        {-1, 0, "12..45......"}, {2, -1, "..34........"},
        {-3, 0, "............"}, {4, 0, "............"},
        {0, 3, "............"},  {-5000000000LL, 5000000000LL, "............"},
    };
    Image src(3, 2);
    for (std::uint32_t i = 0; i < 6; ++i)
        for (int c = 0; c < 4; ++c) src.data()[4 * i + c] = std::uint8_t(i + 1);
    for (const auto& c : cases) {
        Padded dst(4, 3, 0);
        copy_at(src.view(), dst.view(), c.x, c.y);
        std::string got;
        for (std::uint32_t y = 0; y < 3; ++y)
            for (std::uint32_t x = 0; x < 4; ++x) {
                const std::uint8_t v = dst.px(x, y)[0];
                got += v == 0 ? '.' : char('0' + v - 1);
            }
        EXPECT_EQ(got, c.want) << c.x << "," << c.y;
        EXPECT_TRUE(dst.gaps_are(0));
    }
}

TEST(Fill, EveryPixelAndNothingElse) {
    // The colours include all-zero and all-255 bytes, which must neither be skipped nor spill into
    // the 0x77 gaps.
    for (Rgba c : {Rgba{1, 2, 3, 4}, Rgba{0, 0, 0, 0}, Rgba{255, 255, 255, 255}}) {
        Padded dst(5, 3, 0x77);
        fill(dst.view(), c);
        EXPECT_TRUE(dst.gaps_are(0x77));
        for (std::uint32_t y = 0; y < 3; ++y)
            for (std::uint32_t x = 0; x < 5; ++x) {
                const std::uint8_t* q = dst.px(x, y);
                EXPECT_EQ((Rgba{q[0], q[1], q[2], q[3]}), c);
            }
    }
}

}  // namespace
}  // namespace pixmill
