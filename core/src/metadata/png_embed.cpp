#include "core/src/metadata/embed_chunks.h"

#include <zlib.h>

#include <cstring>
#include <string_view>

#include "core/src/container/chunks.h"

namespace pixmill::detail {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct Chunk {
    std::size_t offset;  // of the length field
    std::size_t data_size;
    std::size_t total() const { return 12 + data_size; }
};

// Writes into a buffer sized beforehand.
struct Writer {
    std::uint8_t* at;
    void bytes(const void* data, std::size_t size) {
        if (size) std::memcpy(at, data, size);
        at += size;
    }
    void be32(std::uint32_t v) {
        const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                                   std::uint8_t(v)};
        bytes(b, 4);
    }
};

bool has_type(ByteSpan png, const Chunk& c, std::string_view type) {
    return std::memcmp(png.data() + c.offset + 4, type.data(), 4) == 0;
}

std::uint32_t chunk_crc(const std::uint8_t* type_and_data, std::size_t size) {
    // zlib's crc32 takes a 32-bit length; PNG chunk data is below 2^31 bytes.
    return std::uint32_t(crc32(crc32(0L, Z_NULL, 0), type_and_data, uInt(size)));
}

// The chunks up to and including IEND, each of a valid type and CRC checked;
// none when the bytes are not such a file.
std::optional<std::vector<Chunk>> read_chunks(ByteSpan png) {
    if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) return std::nullopt;
    std::vector<Chunk> chunks;
    std::size_t at = 8;
    while (true) {
        if (png.size() - at < 8) return std::nullopt;
        const auto header = png_chunk_header(png.data() + at, png.size() - at);
        if (!header) return std::nullopt;
        const std::uint32_t size = header->length;
        const Chunk chunk{at, size};
        if (chunk_crc(png.data() + at + 4, 4 + size) != be32(png.data() + at + 8 + size)) return std::nullopt;
        chunks.push_back(chunk);
        at += chunk.total();
        if (has_type(png, chunk, "IEND")) break;
    }
    if (!has_type(png, chunks.front(), "IHDR")) return std::nullopt;
    return chunks;
}

void write_chunk(Writer& out, std::string_view type, ByteSpan head, ByteSpan data) {
    out.be32(std::uint32_t(head.size() + data.size()));
    std::uint8_t* start = out.at;
    out.bytes(type.data(), 4);
    out.bytes(head.data(), head.size());
    out.bytes(data.data(), data.size());
    out.be32(chunk_crc(start, std::size_t(out.at - start)));
}

std::optional<Bytes> deflate_strongest(ByteSpan data) {
    uLongf size = compressBound(uLong(data.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, data.data(), uLong(data.size()), Z_BEST_COMPRESSION) != Z_OK)
        return std::nullopt;
    out.resize(size);
    return out;
}

}  // namespace

std::optional<Bytes> embed_png_metadata(ByteSpan png, const CarriedMetadata& carried) {
    const auto chunks = read_chunks(png);
    if (!chunks) return std::nullopt;

    std::optional<Bytes> icc_stream;
    if (carried.icc) {
        icc_stream = deflate_strongest(*carried.icc);
        // A profile zlib cannot take is left out, like any metadata that does not fit.
        if (icc_stream && icc_stream->size() > 0x7FFFFFFFu - 5) icc_stream.reset();
    }
    const bool exif_fits = carried.exif && carried.exif->size() <= 0x7FFFFFFFu;

    static constexpr std::uint8_t kIccpHead[5] = {'i', 'c', 'c', 0, 0};  // name, NUL, method 0
    std::size_t total = 8;
    for (const Chunk& chunk : *chunks)
        if (!has_type(png, chunk, "iCCP") && !has_type(png, chunk, "eXIf")) total += chunk.total();
    if (icc_stream) total += 12 + sizeof kIccpHead + icc_stream->size();
    if (exif_fits) total += 12 + carried.exif->size();

    Bytes result(total);
    Writer out{result.data()};
    out.bytes(kSignature, 8);
    for (std::size_t i = 0; i < chunks->size(); ++i) {
        const Chunk& chunk = (*chunks)[i];
        if (i == 1 && icc_stream) write_chunk(out, "iCCP", kIccpHead, *icc_stream);
        if (has_type(png, chunk, "iCCP") || has_type(png, chunk, "eXIf")) continue;
        if (i + 1 == chunks->size() && exif_fits) write_chunk(out, "eXIf", {}, *carried.exif);
        // Its CRC was checked while reading, so the stored one is the fresh one.
        out.bytes(png.data() + chunk.offset, chunk.total());
    }
    return result;
}

}  // namespace pixmill::detail
