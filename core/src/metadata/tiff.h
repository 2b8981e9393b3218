#pragma once

// Reading and patching TIFF structure (the layout of an EXIF block) in place.
// Every accessor is bounds-checked against the block; none reads outside it.

#include "base/image.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pixmill {

enum class ByteOrder { Little, Big };

// "II" 2A 00 or "MM" 00 2A at the start of a block of at least 4 bytes.
std::optional<ByteOrder> read_tiff_header(ByteSpan block);

// The offsets of the 12-byte entries of the IFD at |offset|; none when its
// count or its entries do not lie inside the block.
std::optional<std::vector<std::size_t>> ifd_entry_offsets(ByteSpan block, ByteOrder order,
                                                          std::uint64_t offset);

// The offset of the first entry with |tag| in the IFD at |ifd_offset|.
std::optional<std::size_t> find_ifd_entry(ByteSpan block, ByteOrder order, std::uint64_t ifd_offset,
                                          std::uint16_t tag);

// Unchecked: the caller has made sure that the bytes lie inside the block.
inline std::uint16_t tiff_u16(ByteSpan block, ByteOrder order, std::size_t at) {
    const std::uint8_t* p = block.data() + at;
    return order == ByteOrder::Little ? std::uint16_t(p[0] | p[1] << 8) : std::uint16_t(p[0] << 8 | p[1]);
}

inline std::uint32_t tiff_u32(ByteSpan block, ByteOrder order, std::size_t at) {
    const std::uint8_t* p = block.data() + at;
    if (order == ByteOrder::Little)
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}

inline void put_tiff_u16(std::span<std::uint8_t> block, ByteOrder order, std::size_t at,
                         std::uint16_t value) {
    std::uint8_t* p = block.data() + at;
    if (order == ByteOrder::Little) {
        p[0] = std::uint8_t(value);
        p[1] = std::uint8_t(value >> 8);
    } else {
        p[0] = std::uint8_t(value >> 8);
        p[1] = std::uint8_t(value);
    }
}

// Bytes per value of a TIFF field type; 0 for types TIFF does not define.
std::uint32_t tiff_type_size(std::uint16_t type);

}  // namespace pixmill
