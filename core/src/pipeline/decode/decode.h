#pragma once

// Reading an input file for conversion: the animation test, the EXIF orientation and block,
// the size probe and the decoding into upright RGBA8 with the file's ICC profile.
// Every function opens the file anew (core/src/base/source_file.h: no link below the dropped folder is
// followed) and closes it before it returns; all are safe to call from several threads at once
// for different files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/src/base/conversion_types.h"
#include "core/src/base/image.h"
#include "core/src/base/source_file.h"
#include "core/src/formats/formats.h"

namespace pixmill {

// Decoding one image may allocate at most this much for its pixels.
inline constexpr std::uint64_t kDecodeAllocationLimit = 512ull * 1024 * 1024;

// The error of an in-program image decoder, before map_image_error turns it into a ConvertError.
struct ImageError {
    enum class Kind { Limits, Io, Format };
    Kind kind = Kind::Format;
    std::string text;  // Format: the decoder's own description
    int os_error = 0;  // Io: the errno

    static ImageError limits() { return {Kind::Limits, {}, 0}; }
    static ImageError io(int error_number) { return {Kind::Io, {}, error_number}; }
    static ImageError format(std::string text) { return {Kind::Format, std::move(text), 0}; }
};

ConvertError map_image_error(const ImageError& error);

// Animated PNG, WebP, GIF (a second frame), or an image sequence brand of AVIF/HEIF.
// |head| is the file's first bytes as recognition saw them. Fails when the file cannot be
// opened (Io) or its decoder rejects it.
ConvertResult<bool> is_animated(FileKind kind, const SourcePath& path, ByteSpan head);

struct ExifData {
    int orientation = 1;         // 1..8, EXIF meaning; 1 when there is none
    std::optional<Bytes> block;  // the TIFF-structured block ("II"/"MM"); never for TIFF sources
};

// Never fails: any problem gives orientation 1 and no block.
ExifData read_exif(const SourcePath& path, FileKind kind);

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

// The stored size from the header alone, before orientation; none for AVIF and HEIF, for an
// unreadable header and for an image beyond the allocation limit.
std::optional<PixelSize> probe_dimensions(const SourcePath& path, FileKind kind);

// What decoding the file holds besides its picture, from the header: for TIFF the strips or
// tiles decoded at once (up to many times the picture) and the largest one as stored; 0 for the
// formats that decode a few rows at a time, and for a file that decoding refuses.
std::uint64_t decoding_memory(const SourcePath& path, FileKind kind);

struct DecodedImage {
    Image image;  // upright, RGBA8 straight alpha
    std::optional<Bytes> icc;
    // The image shows the whole upright picture scaled by |scale| on both axes (< 1 only when
    // decode_image was allowed a reduced size). A side of scale × the full side that is not a
    // whole number is rounded up, so the last row or column may stand for less than a full pixel.
    double scale = 1.0;
};

// Whether decode_image can give |kind| at a reduced size when it is given |at_least|.
bool can_decode_reduced(FileKind kind);

// The size, in stored orientation, at which decode_image gives a picture of |kind| stored at
// |stored| when it is given |at_least| (turned to stored orientation); |stored| for a kind that
// decodes at full size only.
PixelSize reduced_decode_size(FileKind kind, PixelSize stored, PixelSize at_least);

// Decodes and orients. |orientation| is read_exif's; AVIF and HEIF ignore it and turn as their
// container declares. When |reuse| holds a buffer large enough for the decoded size, it is taken
// over instead of allocating a fresh one (a batch of photos then decodes into memory that is
// already mapped). With |at_least| (an upright size), a decoder that can
// reduce while decoding (JPEG, to a number of eighths) may give a smaller image, never smaller than that
// on either side. Fails with Decode or Io.
ConvertResult<DecodedImage> decode_image(const SourcePath& path, FileKind kind, int orientation,
                                         Image* reuse = nullptr,
                                         std::optional<PixelSize> at_least = std::nullopt);

}  // namespace pixmill
