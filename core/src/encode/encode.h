#pragma once

// The encoders: a finished picture to the complete bytes of a JPEG, PNG, WebP
// or AVIF file, in memory. JPEG and AVIF get their metadata here; PNG and
// WebP get it afterwards from embed_metadata.

#include "core/src/base/conversion_types.h"
#include "core/src/base/image.h"
#include "core/src/metadata/metadata.h"
#include "core/src/settings/settings.h"

#include <stdexcept>

namespace pixmill {

// Thrown, not returned, when libwebp cannot be set up or gives up: a fault of
// the program rather than of the picture, recorded by the job loop as such.
class EncoderFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// |picture| is RGBA8 with straight alpha and is only read. Fails with an
// Encode error (a side over the format's limit, an encoder's message); may
// throw EncoderFault (WebP) or std::bad_alloc. |threads| is how many threads
// the encoder may spread one picture over (only AVIF's does).
ConvertResult<Bytes> encode_image(ImageView picture, TargetFormat target, const OutputSettings& settings,
                                  const CarriedMetadata& metadata, unsigned threads = 1);

// Bytes per output pixel that an encoder takes beyond the picture it is given (its own copy or
// colour planes, its working state and the encoded bytes), measured on pictures of noise.
std::uint64_t encoder_bytes_per_pixel(TargetFormat target, const OutputSettings& settings);

// The first three bytes of every four, rows packed; alpha is dropped, not
// composited, so only opaque pictures should come here.
Bytes rgba_to_rgb(ImageView picture);

}  // namespace pixmill
