// A writer of TIFF structures (files and EXIF blocks) for tests: a header, then directories and
// whatever data the test appends.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/src/testing/bytes_test_support.h"

namespace pixmill::testing {

struct TiffField {
    std::uint16_t tag, type;
    std::uint32_t count, value;  // value: inline (left-justified) or an offset
};

class TiffWriter {
public:
    // The header, its first directory at offset 8.
    explicit TiffWriter(bool big_endian = false) : m_big(big_endian) {
        m_bytes = big_endian ? std::vector<std::uint8_t>{'M', 'M', 0, 42}
                             : std::vector<std::uint8_t>{'I', 'I', 42, 0};
        put32(8);
    }
    // Appends a directory of |fields| in the order given, whose next-directory offset is |next|
    // (0: last); answers its offset. A single SHORT or BYTE is held in the entry, any other value
    // is written as a LONG.
    std::uint32_t directory(const std::vector<TiffField>& fields, std::uint32_t next = 0) {
        const std::uint32_t at = size();
        put16(std::uint16_t(fields.size()));
        for (const auto& f : fields) {
            put16(f.tag), put16(f.type), put32(f.count);
            if (f.type == 3 && f.count == 1)
                put16(std::uint16_t(f.value)), put16(0);
            else if (f.type == 1 && f.count == 1)
                m_bytes.insert(m_bytes.end(), {std::uint8_t(f.value), 0, 0, 0});
            else
                put32(f.value);
        }
        put32(next);
        return at;
    }
    void put16(std::uint16_t v) { m_big ? put_be16(m_bytes, v) : put_le16(m_bytes, v); }
    void put32(std::uint32_t v) { m_big ? put_be32(m_bytes, v) : put_le32(m_bytes, v); }
    void append(const std::vector<std::uint8_t>& data) {
        m_bytes.insert(m_bytes.end(), data.begin(), data.end());
    }

    std::uint32_t size() const { return std::uint32_t(m_bytes.size()); }
    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }

private:
    bool m_big;
    std::vector<std::uint8_t> m_bytes;
};

// The entries, sorted, of a directory of |fields| (tag, value; one LONG each) and of the tables
// of its |count| strips or tiles (tiles when |fields| give a tile width), whose values are
// |offsets| and |byte_counts|: where the tables lie, or with one piece the piece itself.
inline std::vector<TiffField> entries_with_tables(std::vector<std::pair<std::uint16_t, std::uint32_t>> fields,
                                                  std::uint32_t count, std::uint32_t offsets,
                                                  std::uint32_t byte_counts) {
    const bool tiled =
        std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.first == 322; });
    fields.push_back({std::uint16_t(tiled ? 324 : 273), offsets});
    fields.push_back({std::uint16_t(tiled ? 325 : 279), byte_counts});
    std::sort(fields.begin(), fields.end());
    std::vector<TiffField> entries;
    for (const auto& [tag, value] : fields) {
        const bool table = tag == 273 || tag == 279 || tag == 324 || tag == 325;
        entries.push_back({tag, 4, table ? count : 1, value});
    }
    return entries;
}

// |n| zero bytes, deflated a megabyte at a time: the streams stand for up to 64 MiB.
inline std::vector<std::uint8_t> deflated_zeros(std::size_t n) {
    std::vector<std::uint8_t> zeros(std::min<std::size_t>(n, 1 << 20)), packed(n / 512 + 4096);
    z_stream z{};
    deflateInit(&z, 6);
    z.next_out = packed.data();
    z.avail_out = uInt(packed.size());
    for (std::size_t left = n; left > 0 || z.avail_in > 0;) {
        if (z.avail_in == 0) {
            const std::size_t chunk = std::min(left, zeros.size());
            z.next_in = zeros.data();
            z.avail_in = uInt(chunk);
            left -= chunk;
        }
        deflate(&z, Z_NO_FLUSH);
    }
    while (deflate(&z, Z_FINISH) == Z_OK) {
    }
    packed.resize(z.total_out);
    deflateEnd(&z);
    return packed;
}

}  // namespace pixmill::testing
