/*
 * Table-driven tests of the TIFF readers: each case builds a block by hand and checks
 * read_tiff_header, ifd_entry_offsets or find_ifd_entry against the exact offsets, or the empty
 * optional, that the bounds checks must give. The case name is printed with any failure.
 */
#include "metadata/tiff.h"

#include <gtest/gtest.h>

#include <string>

namespace pixmill {
namespace {

// Keeps the low byte of each int, so characters such as 'I' and values such as 0x2A can be mixed
// in one list.
Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) out.push_back(std::uint8_t(b));
    return out;
}

// Only "II" 2A 00 and "MM" 00 2A pass. Bytes after the first four, as in the big case, do not
// matter, and three bytes or none are too few.
TEST(ReadTiffHeader, AcceptsOnlyTheTwoByteOrderMarks) {
    struct Case {
        const char* name;
        Bytes block;
        std::optional<ByteOrder> expected;
    } cases[] = {
        {"little", bytes({'I', 'I', 0x2A, 0x00}), ByteOrder::Little},
        {"big", bytes({'M', 'M', 0x00, 0x2A, 0, 0, 0, 8}), ByteOrder::Big},
        {"little with big magic", bytes({'I', 'I', 0x00, 0x2A}), std::nullopt},
        {"big with little magic", bytes({'M', 'M', 0x2A, 0x00}), std::nullopt},
        {"mixed marks", bytes({'I', 'M', 0x2A, 0x00}), std::nullopt},
        {"three bytes", bytes({'I', 'I', 0x2A}), std::nullopt},
        {"empty", {}, std::nullopt},
        {"text", bytes({'E', 'x', 'i', 'f', 0, 0}), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(read_tiff_header(c.block), c.expected) << c.name;
}

TEST(IfdEntryOffsets, EntriesMustEndInsideTheBlock) {
    // Count at offset 8 (little-endian); 12-byte entries follow.
    auto block_with = [](std::uint16_t count, std::size_t length) {
        Bytes b(length, 0);
        // A block shorter than 10 bytes stays all zero, because the count at bytes 8 and 9 would
        // not fit.
        if (length >= 10) {
            b[8] = std::uint8_t(count);
            b[9] = std::uint8_t(count >> 8);
        }
        return b;
    };
    // An exact fit of 8 + 2 + 24 = 34 bytes gives entries at 10 and 22. The offset 0xFFFFFFFF
    // checks that adding the count's two bytes does not wrap, and a count of 65535 needs 786420
    // bytes against 64.
    struct Case {
        const char* name;
        Bytes block;
        std::uint64_t offset;
        std::optional<std::vector<std::size_t>> expected;
    } cases[] = {
        {"two entries, exact fit", block_with(2, 8 + 2 + 24), 8, std::vector<std::size_t>{10, 22}},
        {"two entries, one byte short", block_with(2, 8 + 2 + 23), 8, std::nullopt},
        {"no entries", block_with(0, 10), 8, std::vector<std::size_t>{}},
        {"count needs two bytes", block_with(0, 9), 8, std::nullopt},
        {"offset at the end", block_with(0, 10), 10, std::nullopt},
        {"offset past the end", block_with(0, 10), 11, std::nullopt},
        {"offset near 2^32", block_with(0, 10), 0xFFFFFFFFu, std::nullopt},
        {"largest count", block_with(0xFFFF, 64), 8, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ifd_entry_offsets(c.block, ByteOrder::Little, c.offset), c.expected) << c.name;
}

TEST(FindIfdEntry, FirstEntryWithTheTag) {
    // Big-endian IFD at 8 with three entries: tags 0x0110, 0x0112, 0x0112.
    Bytes block = bytes({'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 3});
    // Each entry is 12 bytes with only its tag set, so the entries start at 10, 22 and 34. The
    // four zero bytes after them end the block at 50, and the duplicate 0x0112 must give 22, not
    // 34.
    for (int tag : {0x0110, 0x0112, 0x0112}) {
        Bytes entry(12, 0);
        entry[0] = std::uint8_t(tag >> 8);
        entry[1] = std::uint8_t(tag);
        block.insert(block.end(), entry.begin(), entry.end());
    }
    block.insert(block.end(), 4, 0);
    struct Case {
        std::uint16_t tag;
        std::uint64_t ifd;
        std::optional<std::size_t> expected;
    } cases[] = {
        {0x0110, 8, 10},
        {0x0112, 8, 22},
        {0x8825, 8, std::nullopt},
        {0x0112, 9, std::nullopt},  // a count of 0x0301 entries does not fit
        {0x0112, 1000, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_ifd_entry(block, ByteOrder::Big, c.ifd, c.tag), c.expected)
            << "tag " << c.tag << " ifd " << c.ifd;
}

}  // namespace
}  // namespace pixmill
