#include "encode/encode.h"

#include "encode/encoders.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace pixmill {

namespace detail {

bool is_opaque(ImageView picture) {
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        const std::uint8_t* row = picture.row(y);
        // AND of every alpha byte: no branch per pixel, so the loop vectorises.
        std::uint8_t all = 0xFF;
        for (std::uint32_t x = 0; x < picture.width; ++x) all &= row[std::size_t(x) * 4 + 3];
        if (all != 0xFF) return false;
    }
    return true;
}

std::uint8_t clamp_quality(std::uint8_t quality) { return std::clamp<std::uint8_t>(quality, 1, 100); }

}  // namespace detail

namespace {

std::uint32_t largest_side(TargetFormat target) {
    switch (target) {
    case TargetFormat::Jpeg: return 65535;
    case TargetFormat::Png: return 65535;
    case TargetFormat::Webp: return 16383;
    case TargetFormat::Avif: return 65535;
    }
    return 0;
}

}  // namespace

Bytes rgba_to_rgb(ImageView picture) {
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
                                  const CarriedMetadata& metadata) {
    const std::uint32_t limit = largest_side(target);
    if (picture.width > limit || picture.height > limit)
        return unexpected(ConvertError::encode(std::to_string(picture.width) + "×" +
                                               std::to_string(picture.height) + "pxは、この形式の上限（" +
                                               std::to_string(limit) + "px）を超えています"));
    switch (target) {
    case TargetFormat::Jpeg: return detail::encode_jpeg(picture, settings, metadata);
    case TargetFormat::Png: return detail::encode_png(picture, settings);
    case TargetFormat::Webp: return detail::encode_webp(picture, settings);
    case TargetFormat::Avif: return detail::encode_avif(picture, settings, metadata);
    }
    return unexpected(ConvertError::encode("unknown target format"));
}

}  // namespace pixmill
