/*
 * Bounds-checked readers over a TIFF block: the byte-order header, the entry offsets of one
 * directory, a tag lookup in one directory, and the byte size of each field type. Failures come
 * back as empty optionals, so callers read entries only at offsets these functions have checked.
 */
#include "metadata/tiff.h"

namespace pixmill {

std::optional<ByteOrder> read_tiff_header(ByteSpan block) {
    // Both order bytes must match, then magic 42 follows in that order: 2A 00 for little-endian,
    // 00 2A for big-endian.
    if (block.size() < 4 || block[0] != block[1]) return std::nullopt;
    if (block[0] == 'I' && block[2] == 0x2A && block[3] == 0x00) return ByteOrder::Little;
    if (block[0] == 'M' && block[2] == 0x00 && block[3] == 0x2A) return ByteOrder::Big;
    return std::nullopt;
}

std::optional<std::vector<std::size_t>> ifd_entry_offsets(ByteSpan block, ByteOrder order,
                                                          std::uint64_t offset) {
    // 64-bit sums: a 32-bit offset plus 2 + 12 × 65535 cannot overflow them.
    const std::uint64_t length = block.size();
    // offset is checked against length first, so length - offset cannot wrap.
    if (offset > length || length - offset < 2) return std::nullopt;
    const std::uint64_t count = tiff_u16(block, order, std::size_t(offset));
    // An IFD at offset 8 with 3 entries needs 8 + 2 + 36 = 46 bytes.
    if (offset + 2 + 12 * count > length) return std::nullopt;
    std::vector<std::size_t> offsets;
    offsets.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) offsets.push_back(std::size_t(offset + 2 + 12 * i));
    return offsets;
}

std::optional<std::size_t> find_ifd_entry(ByteSpan block, ByteOrder order, std::uint64_t ifd_offset,
                                          std::uint16_t tag) {
    const auto entries = ifd_entry_offsets(block, order, ifd_offset);
    if (!entries) return std::nullopt;
    for (std::size_t entry : *entries) {
        if (entry + 2 > block.size()) continue;
        // The first entry with the tag wins when a tag is repeated.
        if (tiff_u16(block, order, entry) == tag) return entry;
    }
    return std::nullopt;
}

std::uint32_t tiff_type_size(std::uint16_t type) {
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;   // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                   // SHORT, SSHORT
    case 4: case 9: case 11: return 4;          // LONG, SLONG, FLOAT
    case 5: case 10: case 12: return 8;         // RATIONAL, SRATIONAL, DOUBLE
    // Unknown types give 0, so count times size comes to zero bytes.
    default: return 0;
    }
}

}  // namespace pixmill
