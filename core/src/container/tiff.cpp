/*
 * Reads TIFF and BigTIFF structure through a TiffSource. open() checks the header and finds the
 * first directory, directory() reads an IFD's count and entries, and the value helpers size an
 * entry's values and check that they lie inside the source. Every multi-byte field goes through
 * number(), which applies the byte order open() found, and word() switches between 4-byte classic
 * and 8-byte BigTIFF fields. Both sources refuse any read that does not lie wholly inside their
 * size, so a table or count running past the end gives none rather than partial bytes.
 */
#include "core/src/container/tiff.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>

namespace pixmill {

namespace {

// The byte order and version of the first four bytes of a TIFF structure.
struct Magic {
    ByteOrder order;
    std::uint16_t version;
};

// The caller must supply at least four bytes. Both marks must match, and the version is read in
// their order, so "II" followed by 00 2A gives 0x2A00, not 42, and open() refuses it.
std::optional<Magic> read_magic(const std::uint8_t* p) {
    if (p[0] != p[1] || (p[0] != 'I' && p[0] != 'M')) return std::nullopt;
    if (p[0] == 'I') return Magic{ByteOrder::Little, std::uint16_t(p[2] | p[3] << 8)};
    return Magic{ByteOrder::Big, std::uint16_t(p[2] << 8 | p[3])};
}

}  // namespace

// 13 is the IFD offset type. An unknown type gives 0, so value_bytes counts its values as 0 bytes,
// which fit in the entry.
std::uint32_t tiff_type_size(std::uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
        case 3:
        case 8: return 2;  // SHORT, SSHORT
        case 4:
        case 9:
        case 11:
        case 13: return 4;  // LONG, SLONG, FLOAT, IFD
        case 5:
        case 10:
        case 12: return 8;  // RATIONAL, SRATIONAL, DOUBLE
        case 16:
        case 17:
        case 18: return 8;  // LONG8, SLONG8, IFD8
        default: return 0;
    }
}

bool TiffBlockSource::read(std::uint64_t offset, void* dst, std::size_t n) {
    // Testing offset first keeps size - offset from wrapping. A zero-length read at the very end
    // succeeds without touching memory.
    if (offset > m_bytes.size() || n > m_bytes.size() - offset) return false;
    if (n) std::memcpy(dst, m_bytes.data() + offset, n);
    return true;
}

bool TiffFileSource::read(std::uint64_t offset, void* dst, std::size_t n) {
    // The same bounds test runs before seeking, so a read past m_size never reaches the file.
    if (offset > m_size || n > m_size - offset) return false;
    return ::fseeko(m_file, off_t(offset), SEEK_SET) == 0 && std::fread(dst, 1, n, m_file) == n;
}

std::optional<TiffReader> TiffReader::open(TiffSource& source, bool allow_big) {
    std::uint8_t header[16];
    // Eight bytes cover a classic header whole. A BigTIFF header needs eight more, which are read
    // only once the version says 43.
    if (!source.read(0, header, 8)) return std::nullopt;
    const auto magic = read_magic(header);
    if (!magic || (magic->version != 42 && (magic->version != 43 || !allow_big))) return std::nullopt;
    TiffReader reader(source, magic->order);
    reader.m_big = magic->version == 43;
    if (reader.m_big && !source.read(8, header + 8, 8)) return std::nullopt;
    // BigTIFF keeps its first offset at byte 8, and bytes 4 to 7 are not checked. Classic keeps it
    // at byte 4.
    reader.m_first = reader.m_big ? reader.number(header + 8, 8) : reader.number(header + 4, 4);
    return reader;
}

std::uint64_t TiffReader::number(const std::uint8_t* p, unsigned bytes) const {
    std::uint64_t v = 0;
    // Big-endian takes bytes from the end. For 00 2A, i = 0 takes 0x2A and i = 1 takes 0x00
    // shifted by 8, giving 42.
    for (unsigned i = 0; i < bytes; ++i)
        v |= std::uint64_t(p[m_order == ByteOrder::Big ? bytes - 1 - i : i]) << (8 * i);
    return v;
}

std::optional<TiffDirectory> TiffReader::directory(std::uint64_t offset, bool partial) {
    // A 32-bit offset, or a 64-bit one below the source's size, plus 8 + 20 × 65535 cannot
    // overflow these sums.
    const unsigned count_size = m_big ? 8 : 2, entry_size = m_big ? 20 : 12;
    std::uint8_t count_bytes[8];
    if (!m_source->read(offset, count_bytes, count_size)) return std::nullopt;
    const std::uint64_t declared = number(count_bytes, count_size);
    // This caps BigTIFF's 8-byte count. A classic count is 2 bytes and never exceeds the cap.
    std::uint64_t count = std::min<std::uint64_t>(declared, 65535);
    const std::uint64_t start = offset + count_size;
    // start cannot pass the size, since the count was just read below it, so the subtraction
    // cannot wrap. With 33 bytes, a directory at 8 and 12-byte entries, (33 - 10) / 12 keeps one
    // entry.
    if (partial) count = std::min<std::uint64_t>(count, (m_source->size() - start) / entry_size);
    std::vector<std::uint8_t> table(std::size_t(count) * entry_size);
    // Without partial, a table that runs past the end fails here, and the whole directory is none.
    if (!m_source->read(start, table.data(), table.size())) return std::nullopt;

    TiffDirectory directory;
    directory.cut = count != declared;
    directory.entries.resize(std::size_t(count));
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = table.data() + i * entry_size;
        TiffEntry& entry = directory.entries[i];
        entry.at = start + i * entry_size;
        entry.tag = std::uint16_t(number(e, 2));
        entry.type = std::uint16_t(number(e + 2, 2));
        entry.count = number(e + 4, word());
        // A classic entry fills only the first 4 of the 8 bytes; the rest stay zero.
        std::memcpy(entry.value.data(), e + 4 + word(), word());
    }
    std::uint8_t next[8];
    // A cut directory gets no next offset, because its table does not end where the count says. A
    // next offset that lies past the end leaves next empty without failing the directory.
    if (declared == count && m_source->read(start + count * entry_size, next, word()))
        directory.next = number(next, word());
    return directory;
}

std::uint64_t TiffReader::value_bytes(const TiffEntry& entry) const {
    const std::uint64_t unit = tiff_type_size(entry.type);
    // unit is at most 8, so any count up to UINT64_MAX / 8 multiplies without overflow; larger
    // counts saturate.
    return entry.count > UINT64_MAX / 8 ? UINT64_MAX : entry.count * unit;
}

std::uint64_t TiffReader::value_offset(const TiffEntry& entry) const {
    return number(entry.value.data(), word());
}

bool TiffReader::values_inside(const TiffEntry& entry) const {
    const std::uint64_t bytes = value_bytes(entry);
    // Values that fit the value field are held in the entry, whatever its bytes would say as an
    // offset.
    if (bytes <= word()) return true;
    const std::uint64_t at = value_offset(entry);
    // Checking at first keeps size - at from wrapping.
    return at <= m_source->size() && bytes <= m_source->size() - at;
}

const TiffEntry* TiffDirectory::find(std::uint16_t tag) const {
    for (const TiffEntry& entry : entries)
        if (entry.tag == tag) return &entry;
    return nullptr;
}

}  // namespace pixmill
