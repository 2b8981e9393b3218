#include "core/src/container/tiff.h"
#include "core/src/metadata/metadata.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>

namespace pixmill {
namespace {

constexpr std::uint16_t kShort = 3, kLong = 4, kRational = 5, kAscii = 2, kByte = 1, kDouble = 12;

struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // an inline SHORT, or a LONG / an offset
};

struct Placed {
    std::size_t offset;
    Bytes bytes;
};

struct Layout {
    ByteOrder order = ByteOrder::Little;
    std::uint32_t ifd0 = 8;
    std::vector<Entry> ifd0_entries;
    std::uint32_t next_ifd = 0x00112233;
    std::optional<std::uint32_t> gps_at;  // where the GPS IFD is written
    std::vector<Entry> gps_entries;
    std::vector<Placed> values;
    std::size_t size = 400;
};

void put16(Bytes& b, ByteOrder o, std::size_t at, std::uint16_t v) { put_tiff_u16(b, o, at, v); }
void put32(Bytes& b, ByteOrder o, std::size_t at, std::uint32_t v) {
    if (o == ByteOrder::Little) {
        put16(b, o, at, std::uint16_t(v));
        put16(b, o, at + 2, std::uint16_t(v >> 16));
    } else {
        put16(b, o, at, std::uint16_t(v >> 16));
        put16(b, o, at + 2, std::uint16_t(v));
    }
}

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

Bytes build(const Layout& l) {
    Bytes b(l.size, 0);
    b[0] = b[1] = l.order == ByteOrder::Little ? 'I' : 'M';
    put16(b, l.order, 2, 42);
    put32(b, l.order, 4, l.ifd0);
    for (const Placed& p : l.values) std::copy(p.bytes.begin(), p.bytes.end(), b.begin() + p.offset);
    if (l.gps_at) put_ifd(b, l.order, *l.gps_at, l.gps_entries, 0);
    if (l.ifd0 + 6 <= l.size) put_ifd(b, l.order, l.ifd0, l.ifd0_entries, l.next_ifd);
    return b;
}

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

const Entry kMake{0x010F, kAscii, 6, 100};  // "Canon" at 100
const Placed kMakeValue{100, {'C', 'a', 'n', 'o', 'n', 0}};
Entry orientation(std::uint16_t v) { return {0x0112, kShort, 1, v}; }
const Entry kExifPointer{0x8769, kLong, 1, 300};
Entry gps_pointer(std::uint32_t at) { return {0x8825, kLong, 1, at}; }
const Entry kAfterGps{0xA401, kShort, 1, 7};
// GPS IFD entries: version (4 bytes inline), latitude (3 rationals at 250), altitude (1 rational at 274).
const std::vector<Entry> kGpsEntries = {
    {0x0000, kByte, 4, 0x00000202}, {0x0002, kRational, 3, 250}, {0x0006, kRational, 1, 274}};
const Placed kLatitude{250, filled(24, 0xAB)};
const Placed kAltitude{274, filled(8, 0xCD)};
const Placed kTail{390, filled(10, 0xEE)};  // bytes nothing points to stay

struct Case {
    std::string name;
    Layout before;
    MetadataMode mode;
    Layout after;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
        const std::string o = order == ByteOrder::Little ? "II " : "MM ";
        Layout with_gps{order,
                        8,
                        {kMake, orientation(6), kExifPointer, gps_pointer(200), kAfterGps},
                        0x00112233,
                        200,
                        kGpsEntries,
                        {kMakeValue, kLatitude, kAltitude, kTail}};
        Layout reset = with_gps;
        reset.ifd0_entries[1] = orientation(1);
        Layout stripped = reset;
        stripped.ifd0_entries.erase(stripped.ifd0_entries.begin() + 3);
        stripped.gps_at.reset();
        stripped.values = {kMakeValue, kTail};
        out.push_back({o + "keep resets the orientation only", with_gps, MetadataMode::Keep, reset});
        out.push_back({o + "stripGps removes the pointer, the GPS IFD and its values", with_gps,
                       MetadataMode::StripGps, stripped});

        Layout gps_last = with_gps;
        gps_last.ifd0_entries.pop_back();
        Layout gps_last_after = gps_last;
        gps_last_after.ifd0_entries[1] = orientation(1);
        gps_last_after.ifd0_entries.pop_back();
        gps_last_after.gps_at.reset();
        gps_last_after.values = {kMakeValue, kTail};
        out.push_back(
            {o + "stripGps with the pointer last", gps_last, MetadataMode::StripGps, gps_last_after});

        Layout no_gps{order, 8, {kMake, orientation(8)}, 0, std::nullopt, {}, {kMakeValue, kTail}};
        Layout no_gps_after = no_gps;
        no_gps_after.ifd0_entries[1] = orientation(1);
        out.push_back({o + "stripGps without GPS changes the orientation only", no_gps,
                       MetadataMode::StripGps, no_gps_after});
    }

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
        Layout before = base;
        before.ifd0_entries[1] = gps_pointer(5000);
        before.gps_at.reset();
        Layout after = before;
        after.ifd0_entries.pop_back();
        out.push_back(
            {"GPS IFD outside the block: only the pointer goes", before, MetadataMode::StripGps, after});
    }
    {
        Layout before = base;
        before.gps_entries[1].value = 395;  // 24 bytes from 395 pass the end
        Layout after = before;
        after.ifd0_entries.pop_back();
        after.gps_at.reset();
        Placed tail = kTail;
        std::fill(tail.bytes.begin() + 5, tail.bytes.end(), 0);  // the latitude's part within the block
        after.values = {kMakeValue, kLatitude, tail};
        out.push_back({"GPS value past the end: its part within the block goes", before,
                       MetadataMode::StripGps, after});
    }
    {
        Layout before = base;
        before.gps_entries[1].value = 214;  // the latitude's 24 bytes cover the altitude's entry
        Layout after = before;
        after.ifd0_entries.pop_back();
        after.gps_at.reset();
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
        after.values = {kMakeValue, kAltitude, kTail};
        out.push_back({"GPS value with a huge count is left alone", before, MetadataMode::StripGps, after});
    }
    {
        Layout before = base;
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
        before.values = {kMakeValue, kLatitude, kAltitude, {390, {3, 0}}};  // 3 entries from 390 do not fit
        before.ifd0_entries[1] = gps_pointer(390);
        Layout after = before;
        after.ifd0_entries.pop_back();
        out.push_back({"GPS IFD that does not fit is left alone", before, MetadataMode::StripGps, after});
    }
    {
        Layout before = base;
        before.ifd0 = 396;  // the count fits, its two entries do not
        before.values.push_back({396, {2, 0}});
        out.push_back({"IFD0 that does not fit: nothing changes", before, MetadataMode::StripGps, before});
    }
    {
        Layout before = base;
        before.ifd0 = 0xFFFFFFF0u;
        out.push_back({"IFD0 offset past the end: nothing changes", before, MetadataMode::StripGps, before});
    }
    return out;
}

TEST(EditExif, ResetsOrientationAndStripsGps) {
    for (const Case& c : cases()) {
        const Bytes before = build(c.before);
        const auto edited = edit_exif(before, c.mode);
        ASSERT_TRUE(edited) << c.name;
        EXPECT_EQ(edited->size(), before.size()) << c.name;
        EXPECT_EQ(*edited, build(c.after)) << c.name;
    }
}

TEST(EditExif, WritesOrientationInTheBlocksByteOrder) {
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
        const Bytes block = build({order, 8, {orientation(3)}, 0, std::nullopt, {}, {}, 40});
        const auto edited = edit_exif(block, MetadataMode::Keep);
        ASSERT_TRUE(edited);
        const Bytes expected = order == ByteOrder::Little ? Bytes{0x01, 0x00} : Bytes{0x00, 0x01};
        EXPECT_EQ(Bytes(edited->begin() + 18, edited->begin() + 20), expected);
    }
}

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
    for (const Case& c : cases) EXPECT_EQ(edit_exif(c.block, c.mode), c.expected) << c.name;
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
    std::mt19937 random(12345);
    for (int round = 0; round < 4000; ++round) {
        Bytes block = valid;
        const int changes = 1 + int(random() % 6);
        for (int i = 0; i < changes; ++i) block[4 + random() % (block.size() - 4)] = std::uint8_t(random());
        if (round % 7 == 0) block.resize(random() % block.size());
        const std::size_t size = block.size();
        for (MetadataMode mode : {MetadataMode::Keep, MetadataMode::StripGps}) {
            const auto edited = edit_exif(block, mode);
            ASSERT_TRUE(edited);
            ASSERT_EQ(edited->size(), size) << "round " << round;
        }
    }
}

TEST(EditExif, GpsIfdOverlappingIfd0StaysInside) {
    // The pointer names IFD0 itself as the GPS IFD.
    const Bytes block = build({ByteOrder::Little,
                               8,
                               {kMake, gps_pointer(8), kAfterGps},
                               0x00112233,
                               std::nullopt,
                               {},
                               {kMakeValue},
                               200});
    const auto edited = edit_exif(block, MetadataMode::StripGps);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->size(), block.size());
}

}  // namespace
}  // namespace pixmill
