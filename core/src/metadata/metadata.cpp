#include "core/src/metadata/metadata.h"

#include "core/src/base/tiff.h"
#include "core/src/metadata/embed_chunks.h"

#include <algorithm>
#include <cstring>

namespace pixmill {

namespace {

constexpr std::uint16_t kTagOrientation = 274;
constexpr std::uint16_t kTagGpsInfo = 34853;

// One APP1 segment holds 65533 data bytes, six of which are "Exif" 00 00.
constexpr std::size_t kLargestJpegExif = 65527;

void reset_orientation(std::span<std::uint8_t> block, ByteOrder order) {
    if (block.size() <= 7) return;
    const std::uint32_t ifd0 = tiff_u32(block, order, 4);
    const auto entry = find_ifd_entry(block, order, ifd0, kTagOrientation);
    if (entry && *entry + 10 <= block.size()) put_tiff_u16(block, order, *entry + 8, 1);
}

void zero(std::span<std::uint8_t> block, std::uint64_t from, std::uint64_t count) {
    std::memset(block.data() + from, 0, std::size_t(count));
}

void strip_gps(std::span<std::uint8_t> block, ByteOrder order) {
    const std::uint64_t length = block.size();
    if (length <= 7) return;
    const std::uint32_t ifd0 = tiff_u32(block, order, 4);
    const auto ifd0_entries = ifd_entry_offsets(block, order, ifd0);
    const auto pointer = find_ifd_entry(block, order, ifd0, kTagGpsInfo);
    if (!ifd0_entries || !pointer) return;
    const std::uint64_t p = *pointer;

    if (p + 12 <= length) {
        const std::uint64_t gps = tiff_u32(block, order, std::size_t(p + 8));
        if (const auto gps_entries = ifd_entry_offsets(block, order, gps)) {
            for (std::size_t entry : *gps_entries) {
                const std::uint64_t type_size =
                    entry + 4 <= length ? tiff_type_size(tiff_u16(block, order, entry + 2)) : 0;
                const std::uint64_t count = entry + 8 <= length ? tiff_u32(block, order, entry + 4) : 0;
                // At most 8 × (2^32 − 1): no overflow in 64 bits.
                const std::uint64_t size = type_size * count;
                if (size > 4 && entry + 12 <= length) {
                    const std::uint64_t value = tiff_u32(block, order, entry + 8);
                    if (value + size <= length) zero(block, value, size);
                }
            }
            const std::uint64_t ifd_size = 12 * std::uint64_t(gps_entries->size()) + 6;
            if (gps + ifd_size <= length) zero(block, gps, ifd_size);
        }
    }

    // IFD0 as it was found: the pointer lies among its entries, so the range
    // below is well formed even if blanking the GPS IFD overwrote IFD0.
    const std::uint64_t m = ifd0_entries->size();
    const std::uint64_t end = std::uint64_t(ifd0) + 12 * m + 6;
    if (end > length) return;
    std::memmove(block.data() + p, block.data() + p + 12, std::size_t(end - (p + 12)));
    zero(block, end - 12, 12);
    put_tiff_u16(block, order, ifd0, std::uint16_t(m - 1));
}

}  // namespace

std::optional<Bytes> keep_rgb_icc(std::optional<Bytes> profile) {
    if (!profile || profile->size() < 20) return std::nullopt;
    if (std::memcmp(profile->data() + 16, "RGB ", 4) != 0) return std::nullopt;
    return profile;
}

std::optional<Bytes> edit_exif(std::optional<Bytes> block, MetadataMode mode) {
    if (!block || mode == MetadataMode::StripAll) return std::nullopt;
    const auto order = read_tiff_header(*block);
    if (!order) return block;
    reset_orientation(*block, *order);
    if (mode == MetadataMode::StripGps) strip_gps(*block, *order);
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
