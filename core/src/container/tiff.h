#pragma once

// TIFF structure (the layout of TIFF files and of EXIF blocks): the header, the directories
// (IFDs) and their entries, read from a block in memory or from a file, and patched in place in
// a block. Every read is bounds-checked against the bytes it is given; none reads outside them.

#include "core/src/base/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

namespace pixmill {

enum class ByteOrder { Little, Big };

// Bytes per value of a TIFF field type, BigTIFF's 8-byte integers (16 to 18) included; 0 for
// types neither defines.
std::uint32_t tiff_type_size(std::uint16_t type);

// Random access to the bytes that hold a TIFF structure.
class TiffSource {
public:
    virtual ~TiffSource() = default;
    virtual std::uint64_t size() const = 0;
    // False when the |n| bytes at |offset| do not all lie inside, or reading them fails.
    virtual bool read(std::uint64_t offset, void* dst, std::size_t n) = 0;
};

// |bytes| is unowned and must outlive the source.
class TiffBlockSource final : public TiffSource {
public:
    explicit TiffBlockSource(ByteSpan bytes) : m_bytes(bytes) {}
    std::uint64_t size() const override { return m_bytes.size(); }
    bool read(std::uint64_t offset, void* dst, std::size_t n) override;

private:
    ByteSpan m_bytes;
};

// The first |size| bytes of |file|, which stays open and owned by the caller; reads move its
// position.
class TiffFileSource final : public TiffSource {
public:
    TiffFileSource(std::FILE* file, std::uint64_t size) : m_file(file), m_size(size) {}
    std::uint64_t size() const override { return m_size; }
    bool read(std::uint64_t offset, void* dst, std::size_t n) override;

private:
    std::FILE* m_file;
    std::uint64_t m_size;
};

struct TiffEntry {
    std::uint64_t at = 0;  // where the entry begins in the source
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    // The value field as stored (4 bytes, 8 in BigTIFF): the values when they fit, else their offset.
    std::array<std::uint8_t, 8> value{};
};

struct TiffDirectory {
    std::vector<TiffEntry> entries;
    // The offset of the next directory (0: none), or none when it does not lie inside the source.
    std::optional<std::uint64_t> next;
    // Fewer entries than its count declares: the source ends inside them (or, in BigTIFF, the
    // count passes 65535).
    bool cut = false;

    // The first entry with |tag|; null when there is none. Valid while the directory lives.
    const TiffEntry* find(std::uint16_t tag) const;
};

// Reads the directories of a classic TIFF structure or, where asked for, of a BigTIFF file.
// |source| is unowned and must outlive the reader.
class TiffReader {
public:
    // From the header at the start of |source|: none unless it is "II" or "MM" with version
    // 42, or 43 (BigTIFF) when |allow_big|, and the header is whole.
    static std::optional<TiffReader> open(TiffSource& source, bool allow_big);
    // A classic structure whose byte order the caller has read.
    TiffReader(TiffSource& source, ByteOrder order) : m_source(&source), m_order(order) {}

    ByteOrder order() const { return m_order; }
    bool big() const { return m_big; }
    std::uint64_t first_directory() const { return m_first; }
    // The size of a count, a value field or an offset: 4 bytes, 8 in BigTIFF.
    unsigned word() const { return m_big ? 8 : 4; }

    // The directory at |offset|; none when its count or its entries do not lie inside the source.
    // A BigTIFF count beyond 65535 reads 65535 entries (and no next offset). With |partial|, a
    // directory that the source's end cuts gives the entries before the cut, as exiftool reads
    // them.
    std::optional<TiffDirectory> directory(std::uint64_t offset, bool partial = false);

    // The bytes of the entry's values (saturating); the value field holds them when they fit.
    std::uint64_t value_bytes(const TiffEntry& entry) const;
    // The value field read as an offset.
    std::uint64_t value_offset(const TiffEntry& entry) const;
    // Whether the values are held in the entry or lie wholly inside the source.
    bool values_inside(const TiffEntry& entry) const;

    std::uint64_t number(const std::uint8_t* p, unsigned bytes) const;

private:
    TiffSource* m_source;
    ByteOrder m_order;
    bool m_big = false;
    std::uint64_t m_first = 0;
};

// Patches a SHORT at |at|, which the caller has made sure lies inside the block.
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

}  // namespace pixmill
