// A writer of TIFF structures (files and EXIF blocks) for tests: a header, then directories and
// whatever data the test appends.
#pragma once

#include <cstdint>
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

}  // namespace pixmill::testing
