#include "core/src/formats/formats.h"

#include <algorithm>

namespace pixmill {
namespace {

// The signatures exclude one another but for "BM", which may also begin an ISO base media
// file: BMP is tried before the brand scan.
constexpr std::array kRecognitionOrder = {FileKind::Jpeg, FileKind::Png, FileKind::Gif,  FileKind::WebP,
                                          FileKind::Tiff, FileKind::Bmp, FileKind::Avif, FileKind::Heif};

// Every kind is recognised once, shows a name exactly when "keep" refuses it, and reads frames
// only through a decoder; every target is the own target of the kind of its number.
constexpr bool tables_agree() {
    if (kRecognitionOrder.size() != kFileKinds.size()) return false;
    for (std::size_t i = 0; i < kFileKinds.size(); ++i) {
        const FileKind kind = kFileKinds[i];
        const FormatFacts facts = format_facts(kind);
        if (kind != FileKind(i) || std::count(kRecognitionOrder.begin(), kRecognitionOrder.end(), kind) != 1)
            return false;
        if (facts.extensions[0].empty()) return false;
        if (facts.own_target.has_value() == !facts.display_name.empty()) return false;
        if (facts.own_target && (kind_of(*facts.own_target) != kind || facts.largest_side == 0)) return false;
        if (facts.animation == AnimationTest::Frames && !facts.decoder) return false;
    }
    using T = TargetFormat;
    for (TargetFormat target : {T::Jpeg, T::Png, T::Webp, T::Avif})
        if (format_facts(kind_of(target)).own_target != target) return false;
    return true;
}
static_assert(tables_agree());

}  // namespace

std::optional<FileKind> recognise_file_kind(FileHead head) {
    head = head.first(std::min(head.size(), kRecogniseBytes));
    for (FileKind kind : kRecognitionOrder)
        if (format_facts(kind).signature(head)) return kind;
    return std::nullopt;
}

std::optional<FileKind> detect_isobmff_brand(FileHead head) {
    head = head.first(std::min(head.size(), kRecogniseBytes));
    if (head.size() < 16 || !bytes_at(head, 4, "ftyp")) return std::nullopt;
    const std::uint32_t box_size = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                                   (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
    const std::size_t b = std::min<std::size_t>(head.size(), box_size);
    // The major brand, then the compatible brands after the minor version.
    std::size_t offsets[1 + (kRecogniseBytes - 16) / 4];
    std::size_t count = 0;
    offsets[count++] = 8;
    if (b >= 16)
        for (std::size_t i = 0; i < (b - 16) / 4; ++i) offsets[count++] = 16 + 4 * i;

    // AVIF first, over the whole list: an AVIF file may name HEIF brands too.
    for (FileKind kind : {FileKind::Avif, FileKind::Heif})
        for (std::size_t i = 0; i < count; ++i)
            for (std::string_view brand : format_facts(kind).brands)
                if (!brand.empty() && bytes_at(head, offsets[i], brand)) return kind;
    return std::nullopt;
}

std::optional<DecoderFormat> decoder_format_for(FileKind kind) { return format_facts(kind).decoder; }

bool isobmff_is_sequence(FileHead head) {
    if (head.size() < 12 || !bytes_at(head, 4, "ftyp")) return false;
    for (std::string_view brand : {"msf1", "hevc", "hevx", "avis"})
        if (bytes_at(head, 8, brand)) return true;
    return false;
}

std::string_view display_name(FileKind kind) { return format_facts(kind).display_name; }

}  // namespace pixmill
