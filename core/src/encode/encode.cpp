/*
 * Checks a picture against its target format's largest side, then dispatches to that format's
 * encoder. It also holds helpers the encoders share: an opacity test over RGBA rows, quality
 * clamping and RGBA-to-RGB packing. Pixels are four bytes with alpha in the fourth, and rows are
 * reached through ImageView::row, so the input stride is honoured. encoder_bytes_per_pixel gives a
 * fixed bytes-per-pixel figure for each target and setting.
 */
#include "core/src/encode/encode.h"

#include "core/src/encode/encoders.h"
#include "core/src/formats/formats.h"

#include <algorithm>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pixmill {

namespace detail {

bool row_is_opaque(const std::uint8_t* row, std::uint32_t width) {
    // AND of whole pixels, eight at a time, with no branch inside: the alpha bytes of the result are 255 only
    // when every pixel's is.
    std::uint32_t x = 0;
#if defined(__SSE2__)
    // The accumulator starts as all ones so the first AND keeps the data. Each step ANDs 32 bytes,
    // eight pixels, into one 16-byte register.
    __m128i acc = _mm_set1_epi32(-1);
    for (; x + 8 <= width; x += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + std::size_t(x) * 4));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + std::size_t(x) * 4 + 16));
        acc = _mm_and_si128(acc, _mm_and_si128(a, b));
    }
    std::uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), acc);
    // Folding to 64 bits leaves two pixels' worth of bytes, so alpha sits at bytes 3 and 7.
    std::uint64_t all = halves[0] & halves[1];
#else
    std::uint64_t lanes[4] = {~0ull, ~0ull, ~0ull, ~0ull};
    for (; x + 8 <= width; x += 8) {
        std::uint64_t block[4];
        std::memcpy(block, row + std::size_t(x) * 4, sizeof block);
        for (int i = 0; i < 4; ++i) lanes[i] &= block[i];
    }
    std::uint64_t all = lanes[0] & lanes[1] & lanes[2] & lanes[3];
#endif
    // Each leftover pixel is copied into both halves so it reaches both alpha bytes. A width of 0
    // leaves all ones and counts as opaque, and so does a picture of height 0.
    for (; x < width; ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, row + std::size_t(x) * 4, 4);
        all &= pixel | (std::uint64_t(pixel) << 32);
    }
    std::uint8_t bytes[8];
    std::memcpy(bytes, &all, 8);
    return bytes[3] == 0xFF && bytes[7] == 0xFF;
}

bool is_opaque(ImageView picture) {
    for (std::uint32_t y = 0; y < picture.height; ++y)
        if (!row_is_opaque(picture.row(y), picture.width)) return false;
    return true;
}

// 0 becomes 1, and anything above 100 becomes 100.
std::uint8_t clamp_quality(std::uint8_t quality) { return std::clamp<std::uint8_t>(quality, 1, 100); }

}  // namespace detail

std::uint64_t encoder_bytes_per_pixel(TargetFormat target, const OutputSettings& settings) {
    switch (target) {
        case TargetFormat::Jpeg: return settings.jpegProgressive ? 5 : 2;
        case TargetFormat::Png: return 4;
        case TargetFormat::Webp: return settings.webpLossless ? 34 : 21;
        // With alpha and four threads libaom takes 28 bytes a pixel of noise.
        case TargetFormat::Avif: return 30;
    }
    // This is reached only for a value outside the enumerators, and it matches the largest figure
    // above.
    return 34;
}

Bytes rgba_to_rgb(ImageView picture) {
    // The output is packed with no row padding, three bytes a pixel, and each input pixel's fourth
    // byte is dropped.
    Bytes rgb(std::size_t(picture.width) * picture.height * 3);
    std::uint8_t* out = rgb.data();
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        const std::uint8_t* in = picture.row(y);
        for (std::uint32_t x = 0; x < picture.width; ++x, in += 4, out += 3) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
    }
    return rgb;
}

ConvertResult<Bytes> encode_image(ImageView picture, TargetFormat target, const OutputSettings& settings,
                                  const CarriedMetadata& metadata, unsigned threads) {
    // Checking here means no encoder is entered with a picture its format cannot store. The
    // message names the picture's size and the limit.
    const std::uint32_t limit = format_facts(kind_of(target)).largest_side;
    if (picture.width > limit || picture.height > limit)
        return unexpected(ConvertError::encode(std::to_string(picture.width) + "×" +
                                               std::to_string(picture.height) + "pxは、この形式の上限（" +
                                               std::to_string(limit) + "px）を超えています"));
    // Only JPEG and AVIF are given the carried metadata, and only AVIF the thread count.
    switch (target) {
        case TargetFormat::Jpeg: return detail::encode_jpeg(picture, settings, metadata);
        case TargetFormat::Png: return detail::encode_png(picture, settings);
        case TargetFormat::Webp: return detail::encode_webp(picture, settings);
        case TargetFormat::Avif: return detail::encode_avif(picture, settings, metadata, threads);
    }
    return unexpected(ConvertError::encode("unknown target format"));
}

}  // namespace pixmill
