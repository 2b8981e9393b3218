#pragma once

// Input kinds, recognised by content alone; the file's extension plays no part. The facts of
// each kind stand in one table, format_facts; what the rest of the core knows of a kind it
// looks up there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "core/src/base/conversion_types.h"
#include "core/src/settings/settings.h"

namespace pixmill {

// The first four share their order with TargetFormat. A new kind also joins kFileKinds and the
// recognition order in formats.cpp (a static_assert there checks that the tables agree).
enum class FileKind { Jpeg = 0, Png = 1, WebP = 2, Avif = 3, Heif = 4, Gif = 5, Bmp = 6, Tiff = 7 };

inline constexpr std::array kFileKinds = {FileKind::Jpeg, FileKind::Png, FileKind::WebP, FileKind::Avif,
                                          FileKind::Heif, FileKind::Gif, FileKind::Bmp,  FileKind::Tiff};

// The in-program image decoders. AVIF and HEIF have none: the platform decoder reads them.
enum class DecoderFormat { Jpeg, Png, WebP, Gif, Bmp, Tiff };

// How a kind tells an animation from a still image.
enum class AnimationTest {
    Never,
    Frames,      // its decoder reads the file (decoders.h pairs each decoder with its test)
    MajorBrand,  // isobmff_is_sequence, on the first bytes alone
};

// How many leading bytes recognition looks at.
inline constexpr std::size_t kRecogniseBytes = 64;

using FileHead = std::span<const std::uint8_t>;

// Whether |head| holds |bytes| at |offset|.
inline bool bytes_at(FileHead head, std::size_t offset, std::string_view bytes) {
    return head.size() >= offset + bytes.size() &&
           std::memcmp(head.data() + offset, bytes.data(), bytes.size()) == 0;
}

// Avif or Heif from the brands of a leading ftyp box, else none.
std::optional<FileKind> detect_isobmff_brand(FileHead head);

struct FormatFacts {
    // Whether |head| (the file's first bytes, at most kRecogniseBytes) begins like this kind.
    bool (*signature)(FileHead head);
    // ISO base media brands that name the kind (detect_isobmff_brand); empty places unused.
    std::array<std::string_view, 8> brands;
    // Shown when "keep" cannot write the kind; empty for the kinds that have an own target.
    std::string_view display_name;
    // Lower case, without the dot: what drops, folder scans and the image picker accept. The
    // first names the outputs of the kind's own target. Empty places unused.
    std::array<std::string_view, 2> extensions;
    std::optional<DecoderFormat> decoder;  // none: the platform decoder
    AnimationTest animation;
    std::optional<TargetFormat> own_target;  // what "keep" writes; none: "keep" refuses the kind
    std::uint32_t largest_side;              // of an output in the own target; 0 without one
};

namespace signatures {

inline bool jpeg(FileHead h) { return bytes_at(h, 0, "\xFF\xD8\xFF"); }
inline bool png(FileHead h) { return bytes_at(h, 0, "\x89PNG\r\n\x1A\n"); }
inline bool webp(FileHead h) { return bytes_at(h, 0, "RIFF") && bytes_at(h, 8, "WEBP"); }
inline bool avif(FileHead h) { return detect_isobmff_brand(h) == FileKind::Avif; }
inline bool heif(FileHead h) { return detect_isobmff_brand(h) == FileKind::Heif; }
inline bool gif(FileHead h) { return bytes_at(h, 0, "GIF87a") || bytes_at(h, 0, "GIF89a"); }
inline bool bmp(FileHead h) { return bytes_at(h, 0, "BM"); }
inline bool tiff(FileHead h) {
    return bytes_at(h, 0, {"II\x2A\x00", 4}) || bytes_at(h, 0, {"MM\x00\x2A", 4});
}

inline constexpr std::array<std::string_view, 8> kAvifBrands = {"avif", "avis"};
inline constexpr std::array<std::string_view, 8> kHeifBrands = {"mif1", "msf1", "hevc", "hevx",
                                                                "heic", "heim", "heis", "heix"};

}  // namespace signatures

// One row a kind, the columns in FormatFacts' order.
constexpr FormatFacts format_facts(FileKind kind) {
    namespace s = signatures;
    using D = DecoderFormat;
    using T = TargetFormat;
    using enum AnimationTest;
    switch (kind) {
        // libjpeg-turbo writes no side beyond 65500, though a JPEG's frame header could say 65535.
        case FileKind::Jpeg: return {s::jpeg, {}, {}, {"jpg", "jpeg"}, D::Jpeg, Never, T::Jpeg, 65500};
        case FileKind::Png: return {s::png, {}, {}, {"png"}, D::Png, Frames, T::Png, 65535};
        case FileKind::WebP: return {s::webp, {}, {}, {"webp"}, D::WebP, Frames, T::Webp, 16383};
        case FileKind::Avif: return {s::avif, s::kAvifBrands, {}, {"avif"}, {}, MajorBrand, T::Avif, 65535};
        case FileKind::Heif:
            return {s::heif, s::kHeifBrands, "HEIC / HEIF", {"heic", "heif"}, {}, MajorBrand, {}, 0};
        case FileKind::Gif: return {s::gif, {}, "GIF", {"gif"}, D::Gif, Frames, {}, 0};
        case FileKind::Bmp: return {s::bmp, {}, "BMP", {"bmp"}, D::Bmp, Never, {}, 0};
        case FileKind::Tiff: return {s::tiff, {}, "TIFF", {"tif", "tiff"}, D::Tiff, Never, {}, 0};
    }
    return {};
}

// The kind whose own target |target| is: the first four kinds are the four targets, in order.
constexpr FileKind kind_of(TargetFormat target) { return FileKind(static_cast<int>(target)); }

// The target an explicit output format names; none for "keep".
constexpr std::optional<TargetFormat> target_of(OutputFormat format) {
    switch (format) {
        case OutputFormat::Jpeg: return TargetFormat::Jpeg;
        case OutputFormat::Png: return TargetFormat::Png;
        case OutputFormat::Webp: return TargetFormat::Webp;
        case OutputFormat::Avif: return TargetFormat::Avif;
        case OutputFormat::Keep: return std::nullopt;
    }
    return std::nullopt;
}

namespace detail {

constexpr std::size_t extension_count() {
    std::size_t n = 0;
    for (FileKind kind : kFileKinds)
        for (std::string_view e : format_facts(kind).extensions) n += !e.empty();
    return n;
}

}  // namespace detail

// Every kind's extensions, in the order of the kinds.
inline constexpr auto kImageExtensions = [] {
    std::array<std::string_view, detail::extension_count()> all{};
    std::size_t n = 0;
    for (FileKind kind : kFileKinds)
        for (std::string_view e : format_facts(kind).extensions)
            if (!e.empty()) all[n++] = e;
    return all;
}();

// |head| is the start of the file, at most kRecogniseBytes of it (fewer when the file is shorter).
std::optional<FileKind> recognise_file_kind(FileHead head);

std::optional<DecoderFormat> decoder_format_for(FileKind kind);

// The animation test of AVIF and HEIF needs no file: the major brand alone decides.
bool isobmff_is_sequence(FileHead head);

// The name shown when "keep" cannot write a kind; empty for the four writable kinds.
std::string_view display_name(FileKind kind);

}  // namespace pixmill
