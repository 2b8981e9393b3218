#include "formats/formats.h"

#include <algorithm>
#include <cstring>

namespace pixmill {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

bool brand_at(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view brand) {
    return std::memcmp(bytes.data() + offset, brand.data(), 4) == 0;
}

bool has_ftyp(std::span<const std::uint8_t> head) {
    return head.size() >= 16 && std::memcmp(head.data() + 4, "ftyp", 4) == 0;
}

}  // namespace

std::optional<FileKind> recognise_file_kind(std::span<const std::uint8_t> head) {
    head = head.first(std::min(head.size(), kRecogniseBytes));
    if (starts_with(head, "\xFF\xD8\xFF")) return FileKind::Jpeg;
    if (starts_with(head, "\x89PNG\r\n\x1A\n")) return FileKind::Png;
    if (starts_with(head, "GIF87a") || starts_with(head, "GIF89a")) return FileKind::Gif;
    if (head.size() >= 12 && starts_with(head, "RIFF") && brand_at(head, 8, "WEBP")) return FileKind::WebP;
    if (starts_with(head, std::string_view("II\x2A\x00", 4)) ||
        starts_with(head, std::string_view("MM\x00\x2A", 4)))
        return FileKind::Tiff;
    if (starts_with(head, "BM")) return FileKind::Bmp;
    return detect_isobmff_brand(head);
}

std::optional<FileKind> detect_isobmff_brand(std::span<const std::uint8_t> head) {
    head = head.first(std::min(head.size(), kRecogniseBytes));
    if (!has_ftyp(head)) return std::nullopt;
    const std::uint32_t box_size = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                                   (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
    const std::size_t b = std::min<std::size_t>(head.size(), box_size);
    // The major brand, then the compatible brands after the minor version.
    std::size_t offsets[1 + (kRecogniseBytes - 16) / 4];
    std::size_t count = 0;
    offsets[count++] = 8;
    if (b >= 16)
        for (std::size_t i = 0; i < (b - 16) / 4; ++i) offsets[count++] = 16 + 4 * i;

    auto any_of = [&](std::initializer_list<std::string_view> brands) {
        for (std::size_t i = 0; i < count; ++i)
            for (auto brand : brands)
                if (brand_at(head, offsets[i], brand)) return true;
        return false;
    };
    if (any_of({"avif", "avis"})) return FileKind::Avif;
    if (any_of({"mif1", "msf1", "hevc", "hevx", "heic", "heim", "heis", "heix"})) return FileKind::Heif;
    return std::nullopt;
}

std::optional<DecoderFormat> decoder_format_for(FileKind kind) {
    switch (kind) {
        case FileKind::Jpeg:
            return DecoderFormat::Jpeg;
        case FileKind::Png:
            return DecoderFormat::Png;
        case FileKind::WebP:
            return DecoderFormat::WebP;
        case FileKind::Gif:
            return DecoderFormat::Gif;
        case FileKind::Bmp:
            return DecoderFormat::Bmp;
        case FileKind::Tiff:
            return DecoderFormat::Tiff;
        case FileKind::Avif:
        case FileKind::Heif:
            return std::nullopt;
    }
    return std::nullopt;
}

bool isobmff_is_sequence(std::span<const std::uint8_t> head) {
    if (head.size() < 12 || std::memcmp(head.data() + 4, "ftyp", 4) != 0) return false;
    for (std::string_view brand : {"msf1", "hevc", "hevx", "avis"})
        if (brand_at(head, 8, brand)) return true;
    return false;
}

std::string_view display_name(FileKind kind) {
    switch (kind) {
        case FileKind::Heif:
            return "HEIC / HEIF";
        case FileKind::Gif:
            return "GIF";
        case FileKind::Bmp:
            return "BMP";
        case FileKind::Tiff:
            return "TIFF";
        default:
            return {};
    }
}

}  // namespace pixmill
