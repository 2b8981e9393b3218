/*
 * Declares one encoder per output format, each turning an RGBA ImageView and its settings into
 * encoded bytes or a ConvertResult error, with JPEG and AVIF also taking carried metadata and AVIF
 * a thread count, plus the opacity and quality helpers they share.
 */
#pragma once

// One entry point per format; encode_image checks the size and dispatches.

#include "core/src/encode/encode.h"

namespace pixmill::detail {

bool row_is_opaque(const std::uint8_t* row, std::uint32_t width);
bool is_opaque(ImageView picture);
std::uint8_t clamp_quality(std::uint8_t quality);

ConvertResult<Bytes> encode_jpeg(ImageView picture, const OutputSettings& settings,
                                 const CarriedMetadata& metadata);
ConvertResult<Bytes> encode_png(ImageView picture, const OutputSettings& settings);
ConvertResult<Bytes> encode_webp(ImageView picture, const OutputSettings& settings);
ConvertResult<Bytes> encode_avif(ImageView picture, const OutputSettings& settings,
                                 const CarriedMetadata& metadata, unsigned threads);

}  // namespace pixmill::detail
