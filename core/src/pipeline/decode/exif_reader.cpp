// The EXIF reader: finds the EXIF block of a TIFF, JPEG, PNG, WebP or ISO base media file,
// checks its IFD0 and reads the orientation of the primary image. Every read is
// bounds-checked against the block (or, for TIFF, the file) it belongs to.

#include <libheif/heif.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "core/src/container/chunks.h"
#include "core/src/container/isobmff.h"
#include "core/src/container/tiff.h"
#include "core/src/os_decoder/heif_reader.h"
#include "core/src/pipeline/decode/decoders.h"

namespace pixmill::decoders {
namespace {

// Structures beyond these sizes are taken for damage rather than allocated.
constexpr std::uint64_t kMaxBlock = 64ull << 20;
constexpr std::uint16_t kOrientationTag = 0x0112;

// The first value when it is 1..8, else 1.
int orientation_value(const TiffReader& tiff, const TiffEntry& e) {
    // Values too large for the entry leave their offset there.
    if (e.count < 1 || tiff.value_bytes(e) > tiff.word()) return 1;
    std::uint64_t v;
    switch (e.type) {
        case 1: v = e.value[0]; break;
        case 3: v = tiff.number(e.value.data(), 2); break;
        case 4: v = tiff.number(e.value.data(), 4); break;
        default: return 1;
    }
    return v >= 1 && v <= 8 ? int(v) : 1;
}

// The orientation (1 when absent or not 1..8), or none when IFD0 cannot be read. Only IFD0
// decides: cameras write side directories (Exif, GPS, Interoperability, the thumbnail's IFD1,
// maker notes) out of place, empty or oddly typed, and readers pass over them, so the block is
// carried as it is.
std::optional<int> parse_tiff(TiffSource& source) {
    auto tiff = TiffReader::open(source, false);
    if (!tiff) return std::nullopt;
    const auto ifd0 = tiff->directory(tiff->first_directory());
    if (!ifd0) return std::nullopt;
    const TiffEntry* orientation = ifd0->find(kOrientationTag);
    return orientation ? orientation_value(*tiff, *orientation) : 1;
}

std::optional<std::uint64_t> file_size(std::FILE* in) {
    const off_t here = ::ftello(in);
    if (here < 0 || ::fseeko(in, 0, SEEK_END) != 0) return std::nullopt;
    const off_t end = ::ftello(in);
    if (end < 0 || ::fseeko(in, here, SEEK_SET) != 0) return std::nullopt;
    return std::uint64_t(end);
}

std::optional<Bytes> read_block(std::FILE* in, std::uint64_t size, std::uint64_t remaining) {
    if (size == 0 || size > kMaxBlock || size > remaining) return std::nullopt;
    Bytes block(static_cast<std::size_t>(size));
    if (!read_exact(in, block.data(), block.size())) return std::nullopt;
    return block;
}

// Some writers keep the JPEG "Exif" 00 00 prefix in a PNG or WebP chunk, and readers take it.
void strip_exif_prefix(Bytes& block) {
    if (block.size() > 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0)
        block.erase(block.begin(), block.begin() + 6);
}

// JPEG: the first APP1 segment that begins "Exif" and two zero bytes, before the first scan.
std::optional<Bytes> jpeg_block(std::FILE* in, std::uint64_t size) {
    if (!skip_ahead(in, 2)) return std::nullopt;
    for (;;) {
        int c = std::fgetc(in);
        if (c != 0xFF) return std::nullopt;
        while (c == 0xFF) c = std::fgetc(in);
        if (c == EOF || c == 0xD9 || c == 0xDA) return std::nullopt;
        if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) continue;
        std::uint8_t length_bytes[2];
        if (!read_exact(in, length_bytes, 2)) return std::nullopt;
        const std::uint32_t length = std::uint32_t(length_bytes[0] << 8 | length_bytes[1]);
        if (length < 2) return std::nullopt;
        std::uint32_t payload = length - 2;
        if (c == 0xE1 && payload >= 6) {
            std::uint8_t id[6];
            if (!read_exact(in, id, 6)) return std::nullopt;
            payload -= 6;
            if (std::memcmp(id, "Exif\0\0", 6) == 0) return read_block(in, payload, size);
        }
        if (!skip_ahead(in, payload)) return std::nullopt;
    }
}

// PNG: the eXIf chunk, wherever it lies before IEND. The walk ends at IEND, at the first chunk
// whose type is no chunk type or that does not fit in the file, so bytes after the image (a
// tail of zeros, say) are never walked; an eXIf chunk whose CRC fails is damaged.
std::optional<Bytes> png_block(std::FILE* in, std::uint64_t size) {
    if (!skip_ahead(in, 8)) return std::nullopt;
    std::uint64_t at = 8;
    std::uint8_t header[8];
    while (size - at >= 12 && read_exact(in, header, 8)) {
        const auto chunk = png_chunk_header(header, size - at);
        if (!chunk || chunk->is("IEND")) return std::nullopt;
        const std::uint32_t length = chunk->length;
        if (chunk->is("eXIf")) {
            auto block = read_block(in, length, size);
            std::uint8_t stored[4];
            if (!block || !read_exact(in, stored, 4)) return std::nullopt;
            const uLong crc =
                crc32(crc32(crc32(0L, Z_NULL, 0), header + 4, 4), block->data(), uInt(block->size()));
            if (crc != be32(stored)) return std::nullopt;
            strip_exif_prefix(*block);
            return block;
        }
        if (!skip_ahead(in, std::uint64_t(length) + 4)) return std::nullopt;
        at += 12 + std::uint64_t(length);
    }
    return std::nullopt;
}

// WebP: the first EXIF chunk within the RIFF container.
std::optional<Bytes> webp_block(std::FILE* in, std::uint64_t size) {
    std::optional<RiffChunk> exif;
    walk_webp_chunks(in, [&](const RiffChunk& c) {
        if (c.is("EXIF")) exif = c;
        return !exif;
    });
    if (!exif || !seek_to(in, exif->data_at)) return std::nullopt;
    auto block = read_block(in, exif->size, size - exif->data_at);
    if (block) strip_exif_prefix(*block);
    return block;
}

// ISO base media: the Exif item of the primary image, when the compatible brands name an image
// (mif1) or image sequence (msf1) file.
std::optional<Bytes> isobmff_block(std::FILE* in, std::uint64_t size) {
    std::uint8_t box[8];
    if (!read_exact(in, box, 8) || std::memcmp(box + 4, "ftyp", 4) != 0) return std::nullopt;
    const std::uint32_t box_size = be32(box);
    if (box_size < 16 || box_size > 4096) return std::nullopt;
    std::vector<std::uint8_t> ftyp(box_size - 8);
    if (!read_exact(in, ftyp.data(), ftyp.size())) return std::nullopt;
    bool image_brand = false;
    for (std::size_t at = 8; at + 4 <= ftyp.size(); at += 4)
        image_brand |= std::memcmp(&ftyp[at], "mif1", 4) == 0 || std::memcmp(&ftyp[at], "msf1", 4) == 0;
    if (!image_brand) return std::nullopt;

    const isobmff::ReadAt read = [&](std::uint64_t offset, void* dst, std::size_t n) {
        return read_at(in, offset, dst, n);
    };
    const auto container = isobmff::read_container(read, size);
    if (!container.refusal.empty()) return std::nullopt;
    HeifInput user{read, container.end};
    std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(), heif_context_free);
    if (!context ||
        heif_context_read_from_reader(context.get(), &kHeifInputReader, &user, nullptr).code != heif_error_Ok)
        return std::nullopt;
    heif_image_handle* raw = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw).code != heif_error_Ok || !raw)
        return std::nullopt;
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(raw,
                                                                                  heif_image_handle_release);
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1)
        return std::nullopt;
    const std::size_t item_size = heif_image_handle_get_metadata_size(handle.get(), id);
    if (item_size < 4 || item_size > kMaxBlock) return std::nullopt;
    Bytes item(item_size);
    if (heif_image_handle_get_metadata(handle.get(), id, item.data()).code != heif_error_Ok)
        return std::nullopt;
    // The item starts with the offset of the TIFF header from the end of that field.
    const std::uint64_t start = 4 + std::uint64_t(be32(item.data()));
    if (start >= item.size()) return std::nullopt;
    return Bytes(item.begin() + std::ptrdiff_t(start), item.end());
}

}  // namespace

ExifData read_exif_from(std::FILE* in, FileKind kind) {
    const auto size = file_size(in);
    if (!size || ::fseeko(in, 0, SEEK_SET) != 0) return {};

    std::optional<Bytes> block;
    switch (kind) {
        case FileKind::Tiff: {
            // The whole file is the structure; only its orientation is taken.
            TiffFileSource source(in, *size);
            const auto orientation = parse_tiff(source);
            if (!orientation) return {};
            return {*orientation, std::nullopt};
        }
        case FileKind::Jpeg: block = jpeg_block(in, *size); break;
        case FileKind::Png: block = png_block(in, *size); break;
        case FileKind::WebP: block = webp_block(in, *size); break;
        case FileKind::Avif:
        case FileKind::Heif: block = isobmff_block(in, *size); break;
        case FileKind::Gif:
        case FileKind::Bmp: return {};
    }
    if (!block) return {};
    TiffBlockSource source(*block);
    const auto orientation = parse_tiff(source);
    if (!orientation) return {};
    return {*orientation, std::move(block)};
}

}  // namespace pixmill::decoders
