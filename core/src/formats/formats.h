#pragma once

// Input kinds, recognised by content alone; the file's extension plays no part.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pixmill {

// The first four share their order with TargetFormat.
enum class FileKind { Jpeg = 0, Png = 1, WebP = 2, Avif = 3, Heif = 4, Gif = 5, Bmp = 6, Tiff = 7 };

// The file-name extensions of the input kinds, lower case and without the
// dot: what drops, folder scans and the image picker accept.
inline constexpr std::array<std::string_view, 11> kImageExtensions = {
    "jpg", "jpeg", "png", "webp", "avif", "heic", "heif", "gif", "bmp", "tif", "tiff"};

// The in-program image decoders. AVIF and HEIF have none: the platform decoder reads them.
enum class DecoderFormat { Jpeg, Png, WebP, Gif, Bmp, Tiff };

// How many leading bytes recognition looks at.
inline constexpr std::size_t kRecogniseBytes = 64;

// |head| is the start of the file, at most kRecogniseBytes of it (fewer when the file is shorter).
std::optional<FileKind> recognise_file_kind(std::span<const std::uint8_t> head);

// Avif or Heif from the brands of a leading ftyp box, else none.
std::optional<FileKind> detect_isobmff_brand(std::span<const std::uint8_t> head);

std::optional<DecoderFormat> decoder_format_for(FileKind kind);

// The animation test of AVIF and HEIF needs no file: the major brand alone decides.
bool isobmff_is_sequence(std::span<const std::uint8_t> head);

// The name shown when "keep" cannot write a kind; empty for the four writable kinds.
std::string_view display_name(FileKind kind);

}  // namespace pixmill
