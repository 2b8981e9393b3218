/*
 * Tests TiffReader and TiffDirectory on byte blocks built in memory. The tests cover which headers
 * open, when a directory at a given offset is whole, cut or refused, which entry find() returns,
 * and how classic and BigTIFF files with one ASCII entry read in both byte orders. Most cases are
 * tables run in a loop, each named in its failure message. Results are compared as optionals, so a
 * refusal is checked the same way as a value.
 */
#include "core/src/container/tiff.h"

#include <gtest/gtest.h>

#include <string>

namespace pixmill {
namespace {

// Each int is truncated to a byte, so tables can mix characters and hex.
Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) out.push_back(std::uint8_t(b));
    return out;
}

TEST(TiffReader, OpensOnlyTheTwoByteOrderMarks) {
    struct Case {
        const char* name;
        Bytes block;
        std::optional<ByteOrder> expected;
    } cases[] = {
        {"little", bytes({'I', 'I', 0x2A, 0x00, 8, 0, 0, 0}), ByteOrder::Little},
        {"big", bytes({'M', 'M', 0x00, 0x2A, 0, 0, 0, 8}), ByteOrder::Big},
        {"little with big magic", bytes({'I', 'I', 0x00, 0x2A, 8, 0, 0, 0}), std::nullopt},
        {"big with little magic", bytes({'M', 'M', 0x2A, 0x00, 0, 0, 0, 8}), std::nullopt},
        {"mixed marks", bytes({'I', 'M', 0x2A, 0x00, 8, 0, 0, 0}), std::nullopt},
        {"no first offset", bytes({'I', 'I', 0x2A, 0x00, 8, 0, 0}), std::nullopt},
        {"three bytes", bytes({'I', 'I', 0x2A}), std::nullopt},
        {"empty", {}, std::nullopt},
        {"text", bytes({'E', 'x', 'i', 'f', 0, 0}), std::nullopt},
    };
    // A refused header and a wrong byte order both show up as a mismatch of the optional. "no
    // first offset" fails the 8-byte header read, and "three bytes" and "empty" fail it too.
    for (const Case& c : cases) {
        TiffBlockSource source(c.block);
        const auto tiff = TiffReader::open(source, false);
        EXPECT_EQ(tiff ? std::optional(tiff->order()) : std::nullopt, c.expected) << c.name;
    }
}

// Where the entries of the directory at |offset| begin; none when the directory is not whole
// (or, |partial|, when its count is not in the block).
std::optional<std::vector<std::uint64_t>> entry_offsets(const Bytes& block, ByteOrder order,
                                                        std::uint64_t offset, bool partial = false) {
    // A reader built directly skips the header, so a directory at any offset can be tried. The
    // reader stays classic, with 12-byte entries.
    TiffBlockSource source(block);
    const auto directory = TiffReader(source, order).directory(offset, partial);
    if (!directory) return std::nullopt;
    std::vector<std::uint64_t> out;
    // Only the entry offsets are compared, which shows both how many entries were read and that
    // each begins 12 bytes after the last.
    for (const TiffEntry& entry : directory->entries) out.push_back(entry.at);
    return out;
}

TEST(TiffReader, DirectoryEntriesMustEndInsideTheBlock) {
    // Count at offset 8 (little-endian); 12-byte entries follow.
    auto block_with = [](std::uint16_t count, std::size_t length) {
        // Blocks shorter than 10 bytes have no room for the count and stay all zeros.
        Bytes b(length, 0);
        if (length >= 10) {
            b[8] = std::uint8_t(count);
            b[9] = std::uint8_t(count >> 8);
        }
        return b;
    };
    struct Case {
        const char* name;
        Bytes block;
        std::uint64_t offset;
        std::optional<std::vector<std::uint64_t>> expected;
    } cases[] = {
        {"two entries, exact fit", block_with(2, 8 + 2 + 24), 8, std::vector<std::uint64_t>{10, 22}},
        {"two entries, one byte short", block_with(2, 8 + 2 + 23), 8, std::nullopt},
        {"no entries", block_with(0, 10), 8, std::vector<std::uint64_t>{}},
        {"count needs two bytes", block_with(0, 9), 8, std::nullopt},
        {"offset at the end", block_with(0, 10), 10, std::nullopt},
        {"offset past the end", block_with(0, 10), 11, std::nullopt},
        {"offset near 2^32", block_with(0, 10), 0xFFFFFFFFu, std::nullopt},
        {"largest count", block_with(0xFFFF, 64), 8, std::nullopt},
    };
    // The 34-byte block holds the count at 8 and entries at 10 and 22 exactly, while 33 bytes fail
    // the table read. A count of 0 in 10 bytes gives an empty directory, not none. 0xFFFF entries
    // need 786,420 bytes, so 64 bytes give none. Offsets at or past the end fail the count read.
    for (const Case& c : cases)
        EXPECT_EQ(entry_offsets(c.block, ByteOrder::Little, c.offset), c.expected) << c.name;

    // exiftool reads the entries of a cut directory that lie in the block.
    const struct {
        const char* name;
        Bytes block;
        std::uint64_t offset;
        std::optional<std::vector<std::uint64_t>> expected;
        bool cut;
    } partial[] = {
        {"two entries, one byte short", block_with(2, 8 + 2 + 23), 8, std::vector<std::uint64_t>{10}, true},
        {"two entries, exact fit", block_with(2, 8 + 2 + 24), 8, std::vector<std::uint64_t>{10, 22}, false},
        {"largest count", block_with(0xFFFF, 64), 8, std::vector<std::uint64_t>{10, 22, 34, 46}, true},
        {"count needs two bytes", block_with(0, 9), 8, std::nullopt, false},
        {"offset near 2^32", block_with(0, 10), 0xFFFFFFFFu, std::nullopt, false},
    };
    // With partial, (33 - 10) / 12 keeps one entry and (64 - 10) / 12 keeps four, and both are
    // cut. An exact fit is not cut. A count that cannot be read still gives none, which the cut
    // check counts as false.
    for (const auto& c : partial) {
        EXPECT_EQ(entry_offsets(c.block, ByteOrder::Little, c.offset, true), c.expected) << c.name;
        TiffBlockSource source(c.block);
        const auto directory = TiffReader(source, ByteOrder::Little).directory(c.offset, true);
        EXPECT_EQ(directory && directory->cut, c.cut) << c.name;
    }
}

TEST(TiffDirectory, FindsTheFirstEntryWithTheTag) {
    // Big-endian IFD at 8 with three entries: tags 0x0110, 0x0112, 0x0112.
    Bytes block = bytes({'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 3});
    // Each entry is 12 bytes with only its big-endian tag set; the second and third share 0x0112.
    for (int tag : {0x0110, 0x0112, 0x0112}) {
        Bytes entry(12, 0);
        entry[0] = std::uint8_t(tag >> 8);
        entry[1] = std::uint8_t(tag);
        block.insert(block.end(), entry.begin(), entry.end());
    }
    // Four zero bytes give a next offset of 0, so the 50-byte block ends exactly with the
    // directory.
    block.insert(block.end(), 4, 0);
    struct Case {
        std::uint16_t tag;
        std::uint64_t ifd;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {0x0110, 8, 10},
        {0x0112, 8, 22},
        {0x8825, 8, std::nullopt},
        {0x0112, 9, std::nullopt},  // a count of 0x0301 entries does not fit
        {0x0112, 1000, std::nullopt},
    };
    TiffBlockSource source(block);
    TiffReader tiff(source, ByteOrder::Big);
    // find() returns the first match, so 0x0112 lands at 22 rather than 34. At offset 9 the count
    // is read from the count's low byte 0x03 and the first tag's high byte 0x01, as 0x0301.
    for (const Case& c : cases) {
        const auto directory = tiff.directory(c.ifd);
        const TiffEntry* entry = directory ? directory->find(c.tag) : nullptr;
        EXPECT_EQ(entry ? std::optional(entry->at) : std::nullopt, c.expected)
            << "tag " << c.tag << " ifd " << c.ifd;
    }
}

// Appends |v| as |bytes| bytes in |order|.
void put(Bytes& b, ByteOrder order, std::uint64_t v, unsigned bytes) {
    // Little-endian writes the low byte first; big-endian shifts from the highest byte down.
    for (unsigned i = 0; i < bytes; ++i)
        b.push_back(std::uint8_t(v >> (8 * (order == ByteOrder::Little ? i : bytes - 1 - i))));
}

// A classic or BigTIFF header, then one directory with one ASCII entry whose 20 characters
// follow it at the end.
Bytes one_entry_file(ByteOrder order, bool big) {
    const unsigned word = big ? 8 : 4;
    Bytes b = order == ByteOrder::Little ? bytes({'I', 'I'}) : bytes({'M', 'M'});
    put(b, order, big ? 43 : 42, 2);
    if (big) put(b, order, 8, 4);  // the offset size, then two reserved bytes
    // The first directory follows the first offset: 4 + 4 = 8 in classic, 8 + 8 = 16 in BigTIFF.
    const std::uint64_t ifd = b.size() + word;
    put(b, order, ifd, word);
    put(b, order, 1, big ? 8 : 2);
    // The values follow the count, the one entry and the next offset: 8 + 2 + 12 + 4 = 26 in
    // classic and 16 + 8 + 20 + 8 = 52 in BigTIFF, so the files are 46 and 72 bytes.
    const std::uint64_t values = ifd + (big ? 8 + 20 : 2 + 12) + word;
    put(b, order, 0x010E, 2);
    // Type 2 is ASCII, one byte a value, so 20 values are too many for the value field and are
    // stored by offset.
    put(b, order, 2, 2);
    put(b, order, 20, word);
    put(b, order, values, word);
    put(b, order, 0, word);  // no next directory
    b.insert(b.end(), 20, 'x');
    return b;
}

TEST(TiffReader, ClassicAndBigTiffDirectories) {
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big})
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(order == ByteOrder::Little ? "II" : "MM") +
                         (big ? " BigTIFF" : " classic"));
            const Bytes file = one_entry_file(order, big);
            TiffBlockSource source(file);
            // A BigTIFF header opens only when allow_big is set.
            EXPECT_EQ(TiffReader::open(source, false).has_value(), !big);
            auto tiff = TiffReader::open(source, true);
            ASSERT_TRUE(tiff);
            EXPECT_EQ(tiff->order(), order);
            EXPECT_EQ(tiff->big(), big);
            const auto directory = tiff->directory(tiff->first_directory());
            ASSERT_TRUE(directory);
            ASSERT_EQ(directory->entries.size(), 1u);
            const TiffEntry& entry = directory->entries[0];
            EXPECT_EQ(entry.tag, 0x010E);
            EXPECT_EQ(entry.type, 2);
            EXPECT_EQ(entry.count, 20u);
            EXPECT_EQ(tiff->value_bytes(entry), 20u);
            EXPECT_EQ(tiff->value_offset(entry), file.size() - 20);
            EXPECT_TRUE(tiff->values_inside(entry));
            // The stored next offset of 0 is read because the directory is not cut.
            EXPECT_EQ(directory->next, 0u);

            // One byte short, the values pass the end; the directory itself is still whole.
            const Bytes cut(file.begin(), file.end() - 1);
            TiffBlockSource cut_source(cut);
            auto cut_tiff = TiffReader::open(cut_source, true);
            ASSERT_TRUE(cut_tiff);
            const auto cut_directory = cut_tiff->directory(cut_tiff->first_directory());
            ASSERT_TRUE(cut_directory);
            // value_offset + 20 is now one past the shortened block's size, so values_inside
            // fails. Reading the directory never looks at the values.
            EXPECT_FALSE(cut_tiff->values_inside(cut_directory->entries.at(0)));
        }
}

}  // namespace
}  // namespace pixmill
