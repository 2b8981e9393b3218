/*
 * Tests edit_exif on TIFF-structured EXIF blocks. Keep sets the orientation to 1. StripGps also
 * removes every GPS pointer and zeroes the GPS IFD and its values. StripAll drops the block.
 * Inputs and expected outputs are both assembled by build from Layout descriptions, so each case
 * compares bytes at the same length. When GPS data cannot be removed without harming other data,
 * the block is dropped and exactly one warning is reported. Further tests check byte order, random
 * damage and the cost of a flood of pointers.
 */
#include "core/src/container/tiff.h"
#include "core/src/metadata/metadata.h"
#include "core/src/testing/cost_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>

namespace pixmill {
namespace {

// TIFF field type codes used by the test entries.
constexpr std::uint16_t kShort = 3, kLong = 4, kRational = 5, kAscii = 2, kByte = 1, kDouble = 12;

// One 12-byte IFD entry. put_ifd writes |value| as 16 bits for a single SHORT and as 32 bits
// otherwise.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // an inline SHORT, or a LONG / an offset
};

// A run of raw bytes that build copies to |offset| before writing any directory.
struct Placed {
    std::size_t offset;
    Bytes bytes;
};

// A directory besides IFD0 and the GPS IFD.
struct Directory {
    // The directory's offset in the block; |next| is written as its next-IFD field.
    std::uint32_t at;
    std::vector<Entry> entries;
    std::uint32_t next = 0;
};

// Describes a whole block for build. By default it is little-endian with IFD0 at 8, a nonzero
// next-IFD field and 400 bytes in all.
struct Layout {
    ByteOrder order = ByteOrder::Little;
    std::uint32_t ifd0 = 8;
    std::vector<Entry> ifd0_entries;
    std::uint32_t next_ifd = 0x00112233;
    std::optional<std::uint32_t> gps_at;  // where the GPS IFD is written
    std::vector<Entry> gps_entries;
    // Value bytes that the entries point to. Bytes no entry names, such as kTail, show what the
    // editor must leave alone.
    std::vector<Placed> values;
    std::size_t size = 400;
    std::vector<Directory> others = {};
};

void put16(Bytes& b, ByteOrder o, std::size_t at, std::uint16_t v) { put_tiff_u16(b, o, at, v); }
// Splits the value into halves in the block's order. For example, 0x00112233 big-endian becomes 00
// 11 22 33, and little-endian becomes 33 22 11 00.
void put32(Bytes& b, ByteOrder o, std::size_t at, std::uint32_t v) {
    if (o == ByteOrder::Little) {
        put16(b, o, at, std::uint16_t(v));
        put16(b, o, at + 2, std::uint16_t(v >> 16));
    } else {
        put16(b, o, at, std::uint16_t(v >> 16));
        put16(b, o, at + 2, std::uint16_t(v));
    }
}

// Writes a 2-byte count, 12 bytes per entry and a 4-byte next offset: 6 + 12n bytes from |at|. In
// each entry, the tag is at +0, the type at +2, the count at +4 and the value at +8.
void put_ifd(Bytes& b, ByteOrder o, std::size_t at, const std::vector<Entry>& entries, std::uint32_t next) {
    put16(b, o, at, std::uint16_t(entries.size()));
    std::size_t e = at + 2;
    for (const Entry& entry : entries) {
        put16(b, o, e, entry.tag);
        put16(b, o, e + 2, entry.type);
        put32(b, o, e + 4, entry.count);
        if (entry.type == kShort && entry.count == 1)
            put16(b, o, e + 8, std::uint16_t(entry.value));
        else
            put32(b, o, e + 8, entry.value);
        e += 12;
    }
    put32(b, o, e, next);
}

// A directory that passes |size| is cut there.
Bytes build(const Layout& l) {
    // 1024 spare bytes let directories near the end be written whole before the resize below cuts
    // them at |size|.
    Bytes b(l.size + 1024, 0);
    // A byte-order mark of II or MM, then 42, then the IFD0 offset.
    b[0] = b[1] = l.order == ByteOrder::Little ? 'I' : 'M';
    put16(b, l.order, 2, 42);
    put32(b, l.order, 4, l.ifd0);
    // Values are copied first, so any directory written later overwrites them where they overlap.
    for (const Placed& p : l.values) std::copy(p.bytes.begin(), p.bytes.end(), b.begin() + p.offset);
    if (l.gps_at) put_ifd(b, l.order, *l.gps_at, l.gps_entries, 0);
    for (const Directory& d : l.others) put_ifd(b, l.order, d.at, d.entries, d.next);
    // IFD0 is written last, so it wins over anything it overlaps. The sum is done in 64 bits so
    // that an offset like 0xFFFFFFF0 cannot wrap, and an IFD0 that does not fit in the buffer is
    // skipped.
    if (l.ifd0 + 6 + 12 * std::uint64_t(l.ifd0_entries.size()) <= b.size())
        put_ifd(b, l.order, l.ifd0, l.ifd0_entries, l.next_ifd);
    b.resize(l.size);
    return b;
}

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

const Entry kMake{0x010F, kAscii, 6, 100};  // "Canon" at 100
const Placed kMakeValue{100, {'C', 'a', 'n', 'o', 'n', 0}};
// Orientation is tag 0x0112, a single SHORT.
Entry orientation(std::uint16_t v) { return {0x0112, kShort, 1, v}; }
// The Exif IFD pointer names offset 300, where these layouts build no directory.
const Entry kExifPointer{0x8769, kLong, 1, 300};
Entry gps_pointer(std::uint32_t at) { return {0x8825, kLong, 1, at}; }
// A SHORT entry placed after the GPS pointer, so that removing the pointer shifts a later entry
// down.
const Entry kAfterGps{0xA401, kShort, 1, 7};
// GPS IFD entries: version (4 bytes inline), latitude (3 rationals at 250), altitude (1 rational at 274).
const std::vector<Entry> kGpsEntries = {
    {0x0000, kByte, 4, 0x00000202}, {0x0002, kRational, 3, 250}, {0x0006, kRational, 1, 274}};
// Latitude fills 250 to 273 and altitude 274 to 281, matching the offsets in kGpsEntries.
const Placed kLatitude{250, filled(24, 0xAB)};
const Placed kAltitude{274, filled(8, 0xCD)};
const Placed kTail{390, filled(10, 0xEE)};  // bytes nothing points to stay

struct Case {
    std::string name;
    Layout before;
    MetadataMode mode;
    std::optional<Layout> after;  // none: the block is dropped with a warning
};

// Each of the first group of cases is built in both byte orders.
std::vector<Case> cases() {
    std::vector<Case> out;
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
        const std::string o = order == ByteOrder::Little ? "II " : "MM ";
        // The GPS IFD at 200 spans 2 + 3 × 12 + 4 = 42 bytes, ending at 241, below the latitude at
        // 250.
        Layout with_gps{order,
                        8,
                        {kMake, orientation(6), kExifPointer, gps_pointer(200), kAfterGps},
                        0x00112233,
                        200,
                        kGpsEntries,
                        {kMakeValue, kLatitude, kAltitude, kTail}};
        Layout reset = with_gps;
        // Keep changes only the orientation, from 6 to 1; the GPS data stays.
        reset.ifd0_entries[1] = orientation(1);
        Layout stripped = reset;
        // Removing index 3 drops the GPS pointer. IFD0 goes from 5 entries (8 to 73) to 4:
        // kAfterGps moves up, the next field lands at 58 to 61, and bytes 62 to 73 stay zero.
        // Resetting gps_at and leaving out the GPS values expects them zeroed, while kTail stays.
        stripped.ifd0_entries.erase(stripped.ifd0_entries.begin() + 3);
        stripped.gps_at.reset();
        stripped.values = {kMakeValue, kTail};
        out.push_back({o + "keep resets the orientation only", with_gps, MetadataMode::Keep, reset});
        out.push_back({o + "stripGps removes the pointer, the GPS IFD and its values", with_gps,
                       MetadataMode::StripGps, stripped});

        Layout gps_last = with_gps;
        // Without kAfterGps, the GPS pointer is IFD0's last entry and no entry has to move up.
        gps_last.ifd0_entries.pop_back();
        Layout gps_last_after = gps_last;
        gps_last_after.ifd0_entries[1] = orientation(1);
        gps_last_after.ifd0_entries.pop_back();
        gps_last_after.gps_at.reset();
        gps_last_after.values = {kMakeValue, kTail};
        out.push_back(
            {o + "stripGps with the pointer last", gps_last, MetadataMode::StripGps, gps_last_after});

        // No GPS pointer and a next field of 0; StripGps still resets the orientation from 8 to 1.
        Layout no_gps{order, 8, {kMake, orientation(8)}, 0, std::nullopt, {}, {kMakeValue, kTail}};
        Layout no_gps_after = no_gps;
        no_gps_after.ifd0_entries[1] = orientation(1);
        out.push_back({o + "stripGps without GPS changes the orientation only", no_gps,
                       MetadataMode::StripGps, no_gps_after});
    }

    // A little-endian block whose IFD0 holds the make and the GPS pointer at index 1, with no
    // orientation entry.
    Layout base{ByteOrder::Little,
                8,
                {kMake, gps_pointer(200)},
                0x00112233,
                200,
                kGpsEntries,
                {kMakeValue, kLatitude, kAltitude, kTail}};
    {
        Layout no_orientation = base;
        out.push_back(
            {"no orientation tag: keep changes nothing", no_orientation, MetadataMode::Keep, no_orientation});
    }
    {
        // Its values may lie in the block, where nothing tells them from the rest.
        Layout before = base;
        // Offset 5000 is past the 400-byte block.
        before.ifd0_entries[1] = gps_pointer(5000);
        before.gps_at.reset();
        out.push_back({"GPS IFD outside the block: dropped", before, MetadataMode::StripGps, std::nullopt});
    }
    {
        Layout before = base;
        before.gps_entries[1].value = 395;  // 24 bytes from 395 pass the end
        Layout after = before;
        after.ifd0_entries.pop_back();
        after.gps_at.reset();
        Placed tail = kTail;
        // kTail starts at 390, so its bytes from index 5 (offset 395) are the latitude's bytes
        // that still lie in the block.
        std::fill(tail.bytes.begin() + 5, tail.bytes.end(), 0);  // the latitude's part within the block
        // The latitude entry now names 395, so the bytes at 250 belong to nothing and stay.
        after.values = {kMakeValue, kLatitude, tail};
        out.push_back({"GPS value past the end: its part within the block goes", before,
                       MetadataMode::StripGps, after});
    }
    {
        Layout before = base;
        // The GPS entries sit at 202, 214 and 226, so 24 bytes from 214 cover 214 to 237,
        // including the altitude entry.
        before.gps_entries[1].value = 214;  // the latitude's 24 bytes cover the altitude's entry
        Layout after = before;
        after.ifd0_entries.pop_back();
        after.gps_at.reset();
        // The altitude's value at 274 is still expected to be zeroed, even though the latitude's
        // value covers its entry.
        after.values = {kMakeValue, kLatitude, kTail};
        out.push_back({"GPS value over a later GPS entry: that entry's value is blanked too", before,
                       MetadataMode::StripGps, after});
    }
    {
        Layout before = base;
        before.gps_entries[2] = {0x0006, kDouble, 0xFFFFFFFFu, 274};
        Layout after = before;
        after.ifd0_entries.pop_back();
        after.gps_at.reset();
        after.values = {kMakeValue};  // from the altitude on to the end
        out.push_back({"GPS value with a count larger than the block: all of it within the block goes",
                       before, MetadataMode::StripGps, after});
    }
    {
        Layout before = base;
        // With a value size of 0, the altitude bytes at 274 stay.
        before.gps_entries[2] = {0x0006, 99, 8, 274};  // unknown type: size 0
        Layout after = before;
        after.ifd0_entries.pop_back();
        after.gps_at.reset();
        after.values = {kMakeValue, kAltitude, kTail};
        out.push_back({"GPS value of an unknown type is left alone", before, MetadataMode::StripGps, after});
    }
    // IFD offsets take 4 bytes a value, BigTIFF's 8-byte integers 8: the 8 bytes at 274 are theirs.
    for (const auto& [type, count, name] : {std::tuple{std::uint16_t(13), 2u, "two IFD offsets"},
                                            std::tuple{std::uint16_t(16), 1u, "one LONG8"}}) {
        Layout before = base;
        before.gps_entries[2] = {0x0006, type, count, 274};
        Layout after = before;
        after.ifd0_entries.pop_back();
        after.gps_at.reset();
        after.values = {kMakeValue, kTail};
        out.push_back(
            {std::string("GPS value of ") + name + " is blanked", before, MetadataMode::StripGps, after});
    }
    {
        Layout before = base;
        before.gps_at.reset();
        // An IFD at 390 with 3 entries needs 42 bytes, but only 10 remain before the end at 400.
        before.values = {kMakeValue, kLatitude, kAltitude, {390, {3, 0}}};  // 3 entries from 390 do not fit
        before.ifd0_entries[1] = gps_pointer(390);
        out.push_back({"GPS IFD that does not fit: dropped", before, MetadataMode::StripGps, std::nullopt});
    }
    // Every pointer of any integer type, wherever exiftool follows one.
    for (const auto& [type, name] : {std::pair{std::uint16_t(9), "SLONG"},
                                     std::pair{std::uint16_t(13), "IFD"}, std::pair{kShort, "SHORT"}}) {
        Layout before = base;
        before.ifd0_entries[1] = {0x8825, type, 1, 200};
        Layout after = before;
        after.ifd0_entries.pop_back();
        after.gps_at.reset();
        after.values = {kMakeValue, kTail};
        out.push_back({std::string("pointer typed ") + name, before, MetadataMode::StripGps, after});
    }
    {
        Layout before = base;
        // A second GPS pointer names another directory at 330, with one rational at 370. Both
        // directories and both values must be zeroed, and IFD0 keeps only the make.
        before.ifd0_entries.push_back(gps_pointer(330));
        before.others = {{330, {{0x0004, kRational, 1, 370}}}};
        before.values.push_back({370, filled(8, 0x77)});
        Layout after = before;
        after.ifd0_entries = {kMake};
        after.gps_at.reset();
        after.others.clear();
        after.values = {kMakeValue, kTail};
        out.push_back(
            {"two GPS pointers in IFD0: both directories go", before, MetadataMode::StripGps, after});
    }
    {
        Layout before = base;
        // IFD0 spans 8 to 37, with an Exif IFD at 330 and IFD1 at 44 through next_ifd. The GPS
        // pointers in both must be removed. The Exif IFD is left with a count of 0, and IFD0 is
        // untouched.
        before.ifd0_entries = {kMake, {0x8769, kLong, 1, 330}};
        before.next_ifd = 44;
        before.others = {{44, {{0x0100, kShort, 1, 16}, gps_pointer(200)}}, {330, {gps_pointer(200)}}};
        Layout after = before;
        after.others = {{44, {{0x0100, kShort, 1, 16}}}, {330, {}}};
        after.gps_at.reset();
        after.values = {kMakeValue, kTail};
        out.push_back({"GPS pointers in IFD1 and the Exif IFD", before, MetadataMode::StripGps, after});
    }
    {
        Layout before = base;
        // 0x014A is the SubIFDs tag, whose directory at 330 holds a GPS pointer.
        before.ifd0_entries = {kMake, {0x014A, kLong, 1, 330}};
        before.others = {{330, {{0x0100, kShort, 1, 16}, gps_pointer(200)}}};
        Layout after = before;
        after.others = {{330, {{0x0100, kShort, 1, 16}}}};
        after.gps_at.reset();
        after.values = {kMakeValue, kTail};
        out.push_back({"GPS pointer in a SubIFD", before, MetadataMode::StripGps, after});
    }
    // Blanking any of these would damage the rest.
    for (const auto& [pointer, name] :
         {std::pair{8u, "the GPS IFD is IFD0"}, std::pair{2u, "over the header"},
          std::pair{95u, "over the make's value"}}) {
        Layout before = base;
        // At 8 the GPS IFD is IFD0 itself. At 2 it covers the header. At 95 its 42 bytes cover the
        // make's value at 100 to 105.
        before.ifd0_entries[1] = gps_pointer(pointer);
        before.gps_at.reset();
        out.push_back(
            {std::string("GPS IFD ") + name + ": dropped", before, MetadataMode::StripGps, std::nullopt});
    }
    {
        Layout before = base;
        // 24 bytes from 96 cover 96 to 119, which includes the make's value at 100 to 105.
        before.gps_entries[1].value = 96;  // the latitude over the make's value
        out.push_back(
            {"GPS value over another value: dropped", before, MetadataMode::StripGps, std::nullopt});
    }
    {
        Layout before = base;
        // The Exif pointer and the GPS pointer both name 200, so zeroing the GPS IFD would also
        // zero the Exif IFD.
        before.ifd0_entries = {kMake, {0x8769, kLong, 1, 200}, gps_pointer(200)};
        out.push_back({"GPS IFD is the Exif IFD: dropped", before, MetadataMode::StripGps, std::nullopt});
    }
    {
        Layout before = base;
        // An ASCII-typed entry with the GPS tag is not read as an offset, yet the block is still
        // dropped.
        before.ifd0_entries[1] = {0x8825, kAscii, 4, 200};
        out.push_back({"pointer that is no offset: dropped", before, MetadataMode::StripGps, std::nullopt});
    }
    {
        // exiftool reads the entries of a cut IFD0 that lie in the block, the GPS pointer too.
        Layout before = base;
        // IFD0 at 370 has three entries at 372, 384 and 396. With 398 bytes, the GPS pointer at
        // 384 to 395 is whole, while the third entry and the next field are cut.
        before.ifd0 = 370;
        before.ifd0_entries.push_back({0x0131, kShort, 1, 1});
        before.size = 398;
        out.push_back({"GPS pointer in a cut IFD0: dropped", before, MetadataMode::StripGps, std::nullopt});
    }
    {
        Layout before = base;
        before.ifd0 = 396;  // the count fits, its two entries do not
        before.values.push_back({396, {2, 0}});
        out.push_back({"IFD0 that does not fit: nothing changes", before, MetadataMode::StripGps, before});
    }
    {
        Layout before = base;
        // This offset fails build's fit check, so no IFD0 is written, and edit_exif must return
        // the block unchanged.
        before.ifd0 = 0xFFFFFFF0u;
        out.push_back({"IFD0 offset past the end: nothing changes", before, MetadataMode::StripGps, before});
    }
    return out;
}

// The warning text expected whenever StripGps drops a block.
const char* kGpsNotSeparable = "GPS情報を取り除けないためEXIFを引き継げませんでした";

// A kept result must have the input's length, match the expected layout byte for byte and add no
// warning. A dropped result must add exactly the one warning.
TEST(EditExif, ResetsOrientationAndStripsGps) {
    for (const Case& c : cases()) {
        const Bytes before = build(c.before);
        std::vector<std::string> warnings;
        const auto edited = edit_exif(before, c.mode, warnings);
        ASSERT_EQ(edited.has_value(), c.after.has_value()) << c.name;
        if (c.after) {
            EXPECT_EQ(edited->size(), before.size()) << c.name;
            EXPECT_EQ(*edited, build(*c.after)) << c.name;
            EXPECT_EQ(warnings, std::vector<std::string>{}) << c.name;
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{kGpsNotSeparable}) << c.name;
        }
    }
}

TEST(EditExif, WritesOrientationInTheBlocksByteOrder) {
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
        const Bytes block = build({order, 8, {orientation(3)}, 0, std::nullopt, {}, {}, 40});
        std::vector<std::string> warnings;
        const auto edited = edit_exif(block, MetadataMode::Keep, warnings);
        ASSERT_TRUE(edited);
        const Bytes expected = order == ByteOrder::Little ? Bytes{0x01, 0x00} : Bytes{0x00, 0x01};
        // A 40-byte block has its one entry at 10, so the orientation's SHORT value occupies bytes
        // 18 and 19.
        EXPECT_EQ(Bytes(edited->begin() + 18, edited->begin() + 20), expected);
    }
}

// An absent block stays absent. Bytes that are not TIFF, and a bare 4-byte header, come back
// unchanged. StripAll drops the block. None of these adds a warning.
TEST(EditExif, AbsentNonTiffAndStripAll) {
    const std::string text = "not a TIFF block at all, just words";
    const Bytes plain(text.begin(), text.end());
    const Bytes tiff = build({ByteOrder::Little, 8, {orientation(6)}, 0, std::nullopt, {}, {}, 40});
    struct Case {
        const char* name;
        std::optional<Bytes> block;
        MetadataMode mode;
        std::optional<Bytes> expected;
    } cases[] = {
        {"absent", std::nullopt, MetadataMode::Keep, std::nullopt},
        {"plain text keep", plain, MetadataMode::Keep, plain},
        {"plain text stripGps", plain, MetadataMode::StripGps, plain},
        {"header only", Bytes{'I', 'I', 0x2A, 0}, MetadataMode::StripGps, Bytes{'I', 'I', 0x2A, 0}},
        {"stripAll", tiff, MetadataMode::StripAll, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        EXPECT_EQ(edit_exif(c.block, c.mode, warnings), c.expected) << c.name;
        EXPECT_TRUE(warnings.empty()) << c.name;
    }
}

// Damaged blocks: every offset is checked, so nothing is read or written
// outside the block (the sanitizer build sees any stray access).
TEST(EditExif, DamagedBlocksKeepTheirLength) {
    Layout layout{ByteOrder::Big,
                  8,
                  {kMake, orientation(6), gps_pointer(200), kAfterGps},
                  0x00112233,
                  200,
                  kGpsEntries,
                  {kMakeValue, kLatitude, kAltitude},
                  300};
    const Bytes valid = build(layout);
    // A fixed seed makes every run try the same damaged blocks.
    std::mt19937 random(12345);
    for (int round = 0; round < 4000; ++round) {
        Bytes block = valid;
        const int changes = 1 + int(random() % 6);
        // Changes start at byte 4, so the byte-order mark and 42 survive and the block is still
        // read as TIFF.
        for (int i = 0; i < changes; ++i) block[4 + random() % (block.size() - 4)] = std::uint8_t(random());
        // Every seventh round also cuts the block to a random shorter length, which may be zero.
        if (round % 7 == 0) block.resize(random() % block.size());
        const std::size_t size = block.size();
        for (MetadataMode mode : {MetadataMode::Keep, MetadataMode::StripGps}) {
            std::vector<std::string> warnings;
            const auto edited = edit_exif(block, mode, warnings);
            // Only GPS removal may drop a block, and never silently.
            ASSERT_EQ(edited.has_value(), warnings.empty()) << "round " << round;
            if (mode == MetadataMode::Keep) {
                ASSERT_TRUE(edited);
            }
            if (edited) {
                // An edited block always keeps its input length, damaged or not.
                ASSERT_EQ(edited->size(), size) << "round " << round;
            }
        }
    }
}

// A block of 60,000 GPS pointers to one GPS IFD of 5,000 values costs about what a plain block
// of the same size costs: each directory is read once, and the bytes to blank are sorted once.
TEST(EditExif, GpsRemovalOfAPointerFloodCostsLikeAPlainBlock) {
    // A 4 MiB block. The flooded IFD0 at 1 MiB needs 2 + 60000 × 12 + 4 = 720006 bytes, which ends
    // before the GPS IFD at 2 MiB.
    constexpr std::size_t kSize = 4 << 20;
    Layout plain{ByteOrder::Little, 8, {kMake, gps_pointer(200)}, 0, 200, kGpsEntries, {kMakeValue}, kSize};
    Layout flood = plain;
    flood.ifd0 = 1 << 20;
    // Every entry points at the same GPS IFD, so the expected IFD0 keeps only the make and all
    // 59999 pointers go.
    flood.ifd0_entries.assign(60000, gps_pointer(2 << 20));
    flood.ifd0_entries[0] = kMake;
    flood.gps_at = 2 << 20;
    flood.gps_entries.clear();
    for (std::uint32_t i = 0; i < 5000; ++i)
        flood.gps_entries.push_back({0x0002, kRational, 3, 3000 + 24 * i});
    flood.values.push_back({3000, filled(24 * 5000, 0xAB)});
    Layout flood_after = flood;
    flood_after.ifd0_entries = {kMake};
    flood_after.gps_at.reset();
    flood_after.values = {kMakeValue};
    // Times one StripGps call with testing::least_thread_cpu and hands the result out through
    // |edited|, so it can be checked after timing.
    auto cost = [](const Bytes& block, std::optional<Bytes>* edited) {
        return testing::least_thread_cpu([&] {
            std::vector<std::string> warnings;
            *edited = edit_exif(block, MetadataMode::StripGps, warnings);
        });
    };
    std::optional<Bytes> plain_edited, flood_edited;
    const double plain_cost = cost(build(plain), &plain_edited);
    const double flood_cost = cost(build(flood), &flood_edited);
    ASSERT_TRUE(plain_edited && flood_edited);
    EXPECT_EQ(*flood_edited, build(flood_after));
    // The flood may cost up to 20 times the plain block plus 0.05 s.
    EXPECT_LT(flood_cost, 20 * plain_cost + 0.05) << flood_cost << " s against " << plain_cost << " s";
}

}  // namespace
}  // namespace pixmill
