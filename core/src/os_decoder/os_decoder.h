#pragma once

// The platform decoder for AVIF and HEIC/HEIF (libheif here). It reads the whole file into
// memory, decodes the primary image only (a grid whole, never a thumbnail) and turns it as
// the container declares (irot, imir, clap); an EXIF orientation inside the file is not
// applied again. Safe to call from several threads at once.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/src/base/conversion_types.h"
#include "core/src/base/image.h"
#include "core/src/base/source_file.h"

namespace pixmill {

struct OsDecodedImage {
    Image image;               // upright RGBA8, straight alpha; opaque images have alpha 255
    std::optional<Bytes> icc;  // only for an RGB colour space
};

// Io when the file cannot be read; every other failure is Decode "OSのデコーダーで読めませんでした".
ConvertResult<OsDecodedImage> decode_with_os(const SourcePath& path);

// The same on bytes already in memory; |bytes| must stay valid during the call.
ConvertResult<OsDecodedImage> decode_with_os_bytes(ByteSpan bytes);

struct OsImageSize {
    std::uint32_t width = 0, height = 0;  // upright, as decoding gives the picture
    std::uint64_t decodedPixels = 0;      // what the decoding allocates: the stored whole, before a crop
};

// The size from the file's boxes alone, without decoding; none when they cannot be read or the
// picture is beyond the decoding limit (decoding then fails at once).
std::optional<OsImageSize> probe_with_os(const SourcePath& path);

// Undoes premultiplied alpha in place: each colour byte c of a pixel whose alpha a is neither
// 0 nor 255 becomes min(255, (c * 255 + a / 2) / a).
void undo_premultiplied_alpha(MutableImageView image);

}  // namespace pixmill
