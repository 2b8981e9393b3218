#include "core/src/metadata/metadata.h"

#include "core/src/container/tiff.h"
#include "core/src/metadata/embed_chunks.h"

#include <algorithm>
#include <cstring>

namespace pixmill {

namespace {

constexpr std::uint16_t kTagOrientation = 274;
constexpr std::uint16_t kTagGpsInfo = 34853;

// One APP1 segment holds 65533 data bytes, six of which are "Exif" 00 00.
constexpr std::size_t kLargestJpegExif = 65527;

void zero(std::span<std::uint8_t> block, std::uint64_t from, std::uint64_t count) {
    std::memset(block.data() + from, 0, std::size_t(count));
}

// |ifd0| is the first directory of |tiff|, which reads |block|.
void reset_orientation(std::span<std::uint8_t> block, const TiffReader& tiff, const TiffDirectory& ifd0) {
    if (const TiffEntry* entry = ifd0.find(kTagOrientation))
        put_tiff_u16(block, tiff.order(), std::size_t(entry->at + 8), 1);
}

void strip_gps(std::span<std::uint8_t> block, TiffReader& tiff, const TiffDirectory& ifd0) {
    const TiffEntry* pointer = ifd0.find(kTagGpsInfo);
    if (!pointer) return;
    const std::uint64_t length = block.size();

    const std::uint64_t gps = tiff.value_offset(*pointer);
    // The GPS IFD as it was found: blanking one value cannot hide the entries after it.
    if (const auto gps_ifd = tiff.directory(gps)) {
        // A value that runs past the block's end (such a block is carried) still has its first
        // bytes here, GPS data too; a size beyond the whole block's says nothing of its bytes.
        for (const TiffEntry& entry : gps_ifd->entries) {
            const std::uint64_t at = tiff.value_offset(entry), bytes = tiff.value_bytes(entry);
            if (bytes > tiff.word() && bytes <= length && at < length)
                zero(block, at, std::min(bytes, length - at));
        }
        const std::uint64_t ifd_size = 12 * std::uint64_t(gps_ifd->entries.size()) + 6;
        if (gps + ifd_size <= length) zero(block, gps, ifd_size);
    }

    // IFD0 as it was found: the pointer lies among its entries, so the range
    // below is well formed even if blanking the GPS IFD overwrote IFD0.
    const std::uint64_t start = tiff.first_directory(), p = pointer->at;
    const std::uint64_t m = ifd0.entries.size();
    const std::uint64_t end = start + 12 * m + 6;
    if (end > length) return;
    std::memmove(block.data() + p, block.data() + p + 12, std::size_t(end - (p + 12)));
    zero(block, end - 12, 12);
    put_tiff_u16(block, tiff.order(), std::size_t(start), std::uint16_t(m - 1));
}

}  // namespace

std::optional<Bytes> keep_rgb_icc(std::optional<Bytes> profile) {
    if (!profile || profile->size() < 20) return std::nullopt;
    if (std::memcmp(profile->data() + 16, "RGB ", 4) != 0) return std::nullopt;
    return profile;
}

std::optional<Bytes> edit_exif(std::optional<Bytes> block, MetadataMode mode) {
    if (!block || mode == MetadataMode::StripAll) return std::nullopt;
    TiffBlockSource source(*block);
    auto tiff = TiffReader::open(source, false);
    if (!tiff) return block;
    const auto ifd0 = tiff->directory(tiff->first_directory());
    if (!ifd0) return block;
    reset_orientation(*block, *tiff, *ifd0);
    if (mode == MetadataMode::StripGps) strip_gps(*block, *tiff, *ifd0);
    return block;
}

std::vector<std::string> metadata_carry_warnings(CarriedMetadata& carried, TargetFormat target) {
    std::vector<std::string> warnings;
    switch (target) {
        case TargetFormat::Jpeg:
            if (carried.exif && carried.exif->size() > kLargestJpegExif) {
                carried.exif.reset();
                warnings.emplace_back("EXIFが大きすぎてJPEGへ引き継げませんでした");
            }
            break;
        case TargetFormat::Avif:
            if (carried.icc) {
                carried.icc.reset();
                warnings.emplace_back("ICCカラープロファイルはAVIFへ引き継げませんでした");
            }
            break;
        case TargetFormat::Png:
        case TargetFormat::Webp: break;
    }
    return warnings;
}

Bytes embed_metadata(Bytes encoded, TargetFormat target, const CarriedMetadata& carried) {
    if (!carried.icc && !carried.exif) return encoded;
    std::optional<Bytes> edited;
    switch (target) {
        case TargetFormat::Jpeg:
        case TargetFormat::Avif: return encoded;
        case TargetFormat::Png: edited = detail::embed_png_metadata(encoded, carried); break;
        case TargetFormat::Webp: edited = detail::embed_webp_metadata(encoded, carried); break;
    }
    return edited ? std::move(*edited) : std::move(encoded);
}

}  // namespace pixmill
