/*
 * Reads the structure of a HEIF/AVIF file through a ReadAt callback. read_container walks the
 * top-level boxes, counting them against kMaxBoxes and copying the body of the first meta box
 * after check_meta has checked the item tables it declares. read_primary_item then parses that
 * in-memory copy with Cursor: it finds the primary item, its grid or overlay canvas, and its
 * rotation, mirror and clean-aperture properties in association order. mapping_for folds those
 * transforms into one affine Mapping from output pixels to stored pixels, trimming width and
 * height as it goes. The calls run in that order: read_container's result feeds read_primary_item,
 * whose transforms feed mapping_for.
 */
#include "core/src/container/isobmff.h"

#include "core/src/container/chunks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pixmill::isobmff {
namespace {

// The meta box of a still image holds item tables of a few kilobytes; a larger one is damage.
constexpr std::uint64_t kMaxMeta = 16ull << 20;

// Packs four characters big-endian so they compare directly with a type read by Cursor::read(4),
// e.g. "meta" gives 0x6D657461.
std::uint32_t fourcc(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
           std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

// Big-endian reading inside a box already in memory; every read is bounds-checked.
class Cursor {
public:
    // A failed read, skip or sub clears m_ok for good, and later reads return 0, so a parser can
    // read many fields and test ok() once; m_pos never passes m_size, so m_size - m_pos cannot
    // wrap.
    Cursor(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool ok() const { return m_ok; }
    std::size_t pos() const { return m_pos; }
    std::size_t size() const { return m_size; }
    // Reads 0 to 8 big-endian bytes; read(0) returns 0 and leaves the position as it is.
    std::uint64_t read(int bytes) {
        if (!m_ok || std::size_t(bytes) > m_size - m_pos) {
            m_ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | m_data[m_pos++];
        return v;
    }
    void skip(std::size_t n) {
        if (!m_ok || n > m_size - m_pos)
            m_ok = false;
        else
            m_pos += n;
    }
    // The child cursor points into the same bytes, without copying, and the parent moves past
    // them.
    Cursor sub(std::size_t n) {
        if (!m_ok || n > m_size - m_pos) {
            m_ok = false;
            // On failure the parent is marked bad, but the returned cursor is ok with size 0.
            return Cursor(m_data, 0);
        }
        Cursor c(m_data + m_pos, n);
        m_pos += n;
        return c;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

// A box's four-character type and a cursor over its body, which points into the parent's bytes.
struct Child {
    std::uint32_t type;
    Cursor body;
};

// The box at |c|'s position, which |c| moves past; none when its size does not fit in |c|.
std::optional<Child> next_box(Cursor& c) {
    // A size of 1 means a 64-bit size follows the type; 0 means the box runs to the end of the
    // enclosing cursor.
    std::uint64_t size = c.read(4);
    const auto type = std::uint32_t(c.read(4));
    std::uint64_t header = 8;
    if (size == 1) {
        size = c.read(8);
        header = 16;
    } else if (size == 0) {
        size = header + (c.size() - c.pos());
    }
    // Also rejects a size smaller than its own header, e.g. 4.
    if (!c.ok() || size < header || size - header > c.size() - c.pos()) return std::nullopt;
    return Child{type, c.sub(std::size_t(size - header))};
}

// The boxes that fill |c| one after another.
std::optional<std::vector<Child>> children(Cursor c) {
    std::vector<Child> out;
    // One box that does not fit fails the whole list.
    while (c.ok() && c.pos() < c.size()) {
        auto box = next_box(c);
        if (!box) return std::nullopt;
        out.push_back(*box);
    }
    if (!c.ok()) return std::nullopt;
    return out;
}

const Child* find(const std::vector<Child>& boxes, std::uint32_t type) {
    for (const auto& b : boxes)
        if (b.type == type) return &b;
    return nullptr;
}

// The body of a full box: after its version and flags.
Cursor full_box_body(Cursor c, std::uint64_t* version, std::uint64_t* flags = nullptr) {
    *version = c.read(1);
    const std::uint64_t f = c.read(3);
    if (flags) *flags = f;
    return c.sub(c.ok() ? c.size() - c.pos() : 0);
}

// One item's entry in "iloc", with its first extent.
struct Location {
    // Sizes and offsets as declared, in bytes; base is the item's base offset.
    std::uint64_t id = 0, method = 0, base = 0, extents = 0, first_offset = 0, first_length = 0;
    bool whole = true;  // false for an entry cut short by the end of the box, the last visited
};

// Calls |visit| with each entry of the "iloc" box |iloc| until it answers false or the box ends;
// |*count| receives the number of entries the box declares.
template <class Visit>
void read_locations(const Child& iloc, std::uint64_t* count, Visit visit) {
    std::uint64_t version = 0;
    Cursor c = full_box_body(iloc.body, &version);
    const auto sizes = c.read(1), more = c.read(1);
    // Each field width is a nibble giving a byte count; index_size exists only in versions 1 and
    // 2.
    const int offset_size = int(sizes >> 4), length_size = int(sizes & 15), base_size = int(more >> 4);
    const bool indexed = version == 1 || version == 2;
    const int index_size = indexed ? int(more & 15) : 0;
    *count = c.read(version < 2 ? 2 : 4);
    for (std::uint64_t i = 0; i < *count && c.ok(); ++i) {
        Location at;
        at.id = c.read(version < 2 ? 2 : 4);
        // Only versions 1 and 2 carry a construction method, in the low four bits; the data
        // reference index that follows is skipped.
        at.method = indexed ? (c.read(2) & 15) : 0;
        c.skip(2);
        at.base = c.read(base_size);
        at.extents = c.read(2);
        if (at.extents > 0) {
            c.read(index_size);
            at.first_offset = c.read(offset_size);
            at.first_length = c.read(length_size);
            // Only the first extent is kept; the others are skipped by their total width.
            c.skip(std::size_t(at.extents - 1) * std::size_t(index_size + offset_size + length_size));
        }
        // An entry that ran past the box is still passed to visit, marked, and the loop ends
        // because c is no longer ok.
        at.whole = c.ok();
        if (!visit(at)) return;
    }
}

// The first bytes of an item's data, located through "iloc" (in the file or in "idat").
bool read_item_start(const ReadAt& read, std::uint64_t file_size, const std::vector<Child>& boxes,
                     std::uint64_t wanted, std::uint8_t* dst, std::size_t n) {
    const Child* iloc = find(boxes, fourcc("iloc"));
    if (!iloc) return false;
    std::optional<Location> found;
    std::uint64_t count = 0;
    read_locations(*iloc, &count, [&](const Location& at) {
        // Takes the first complete entry with the wanted id; returning !found stops the walk
        // there.
        if (at.whole && at.id == wanted) found = at;
        return !found;
    });
    if (!found) return false;
    const Location& item = *found;
    // The first extent must hold n bytes unless its length is 0, and base + offset must not
    // overflow.
    if (item.extents == 0 || (item.first_length != 0 && item.first_length < n) ||
        item.first_offset > UINT64_MAX - item.base)
        return false;
    const std::uint64_t at = item.base + item.first_offset;
    // Method 0 locates the data in the file and method 1 inside the idat box's body; any other
    // method is refused.
    if (item.method == 0) return at <= file_size && read(at, dst, n);
    if (item.method != 1) return false;
    const Child* idat = find(boxes, fourcc("idat"));
    if (!idat) return false;
    Cursor d = idat->body;
    if (at > d.size()) return false;
    d.skip(std::size_t(at));
    // Any byte past idat's end leaves d not ok, and the result is false.
    for (std::size_t k = 0; k < n; ++k) dst[k] = std::uint8_t(d.read(1));
    return d.ok();
}

// The canvas that the primary item declares when it is derived from other images: a grid of
// tiles or an overlay; none for other items.
std::optional<std::optional<Size>> canvas_size(const ReadAt& read, std::uint64_t file_size,
                                               const std::vector<Child>& boxes, std::uint64_t primary) {
    // The outer optional is empty when the item tables cannot be read; the inner one is empty when
    // the primary item is neither a grid nor an overlay.
    const Child* iinf = find(boxes, fourcc("iinf"));
    if (!iinf) return std::nullopt;
    std::uint64_t version = 0;
    Cursor c = full_box_body(iinf->body, &version);
    c.read(version == 0 ? 2 : 4);
    if (!c.ok()) return std::nullopt;
    auto entries = children(c.sub(c.size() - c.pos()));
    if (!entries) return std::nullopt;
    std::uint32_t type = 0;
    for (const Child& infe : *entries) {
        if (infe.type != fourcc("infe")) continue;
        std::uint64_t v = 0;
        Cursor e = full_box_body(infe.body, &v);
        // Only infe versions 2 and above carry an item type; the id is 16-bit in version 2 and
        // 32-bit beyond, and the 2 bytes skipped are the protection index.
        if (v < 2) continue;
        const std::uint64_t id = e.read(v == 2 ? 2 : 4);
        e.skip(2);
        const auto item_type = std::uint32_t(e.read(4));
        // When several entries carry the primary id, the last one sets the type.
        if (e.ok() && id == primary) type = item_type;
    }
    // Both begin with a version and flags byte; bit 0 of the flags widens the sizes to 32 bits.
    // A grid's sizes follow its row and column counts, an overlay's its four fill values.
    std::size_t at = 0;
    if (type == fourcc("grid"))
        at = 4;
    else if (type == fourcc("iovl"))
        at = 10;
    else
        return std::optional<Size>{};
    std::uint8_t data[18];
    // Reads two bytes first to learn the field width from the flags, then the full span. A grid
    // with flags bit 0 set reads 4 + 2 * 4 = 12 bytes, width at 4 and height at 8; the largest
    // span, an overlay with 4-byte fields, is 18 bytes, the size of data.
    if (!read_item_start(read, file_size, boxes, primary, data, 2)) return std::nullopt;
    const int field = (data[1] & 1) ? 4 : 2;
    if (!read_item_start(read, file_size, boxes, primary, data, at + 2 * std::size_t(field)))
        return std::nullopt;
    const auto number = [&](std::size_t i) {
        std::uint64_t v = 0;
        for (int k = 0; k < field; ++k) v = v << 8 | data[i + std::size_t(k)];
        return v;
    };
    return std::optional<Size>{Size{number(at), number(at + std::size_t(field))}};
}

std::string more_than(std::uint64_t limit, const char* what) {
    return "HEIF/AVIF file with more than " + std::to_string(limit) + " " + what;
}

// How many boxes fill |c|, counting on from |*boxes| and stopping once beyond |kMaxBoxes|.
void count_boxes(Cursor c, std::uint64_t* boxes) {
    // Stops once the count passes kMaxBoxes, or quietly at the first box that does not fit, so a
    // huge list is not walked to its end.
    while (c.ok() && c.pos() < c.size() && *boxes <= kMaxBoxes) {
        if (!next_box(c)) return;
        ++*boxes;
    }
}

// What the meta box's item lists declare, counted against the bounds.
struct Declared {
    // Running totals; boxes starts from the count the caller has made so far.
    std::uint64_t boxes = 0, items = 0, extents = 0, references = 0, properties = 0, associations = 0;
};

void count_iinf(const Child& box, Declared* d) {
    std::uint64_t version = 0;
    Cursor c = full_box_body(box.body, &version);
    // items takes the larger of the declared count and the infe boxes actually present.
    d->items = std::max(d->items, c.read(version == 0 ? 2 : 4));
    std::uint64_t entries = 0;
    count_boxes(c.sub(c.ok() ? c.size() - c.pos() : 0), &entries);
    d->boxes += entries;
    d->items = std::max(d->items, entries);
}

void count_iloc(const Child& box, Declared* d) {
    std::uint64_t count = 0, seen = 0;
    read_locations(box, &count, [&](const Location& at) {
        d->extents += at.extents;
        // Stops after kMaxItems + 1 entries; by then the sum already counts as over the bound.
        return ++seen <= kMaxItems;
    });
    d->items = std::max(d->items, count);
}

void count_iref(const Child& box, Declared* d) {
    std::uint64_t version = 0;
    Cursor c = full_box_body(box.body, &version);
    // The cursor after version and flags holds one box per reference type; its count goes into
    // boxes before the boxes are parsed.
    count_boxes(c, &d->boxes);
    if (d->boxes > kMaxBoxes) return;
    auto refs = children(c);
    if (!refs) return;
    for (const Child& r : *refs) {
        Cursor b = r.body;
        // Each reference box has an id (16-bit in version 0, else 32-bit) followed by a 16-bit
        // reference count, which is summed.
        b.read(version == 0 ? 2 : 4);
        d->references += b.read(2);
    }
}

void count_iprp(const Child& box, Declared* d) {
    count_boxes(box.body, &d->boxes);
    auto parts = children(box.body);
    if (d->boxes > kMaxBoxes || !parts) return;
    for (const Child& part : *parts) {
        if (part.type == fourcc("ipco")) {
            std::uint64_t n = 0;
            count_boxes(part.body, &n);
            // Each box in ipco is a property, so it adds to both the box and property totals.
            d->boxes += n;
            d->properties += n;
        } else if (part.type == fourcc("ipma")) {
            std::uint64_t version = 0;
            Cursor c = full_box_body(part.body, &version);
            // Each ipma box's 32-bit entry count is summed.
            d->associations += c.read(4);
        }
    }
}

// What the meta box declares, against the bounds; empty when within them. Damage is left for
// libheif to find.
std::string check_meta(const std::vector<std::uint8_t>& meta, std::uint64_t* boxes) {
    const Cursor all(meta.data(), meta.size());
    // Adds the meta box's own children to the top-level count passed in.
    count_boxes(all, boxes);
    if (*boxes > kMaxBoxes) return more_than(kMaxBoxes, "boxes");
    auto list = children(all);
    if (!list) return {};
    Declared d;
    d.boxes = *boxes;
    for (const Child& box : *list) {
        if (box.type == fourcc("iinf"))
            count_iinf(box, &d);
        else if (box.type == fourcc("iloc"))
            count_iloc(box, &d);
        else if (box.type == fourcc("iref"))
            count_iref(box, &d);
        else if (box.type == fourcc("iprp"))
            count_iprp(box, &d);
        // Counting stops as soon as a list has pushed the total past the bound.
        if (d.boxes > kMaxBoxes) break;
    }
    *boxes = d.boxes;
    if (d.boxes > kMaxBoxes) return more_than(kMaxBoxes, "boxes");
    if (d.items > kMaxItems) return more_than(kMaxItems, "items");
    // Extents and references are allowed four per item.
    if (d.extents > 4 * kMaxItems) return more_than(4 * kMaxItems, "item extents");
    if (d.references > 4 * kMaxItems) return more_than(4 * kMaxItems, "item references");
    if (d.properties > kMaxItems) return more_than(kMaxItems, "item properties");
    if (d.associations > kMaxItems) return more_than(kMaxItems, "property associations");
    return {};
}

}  // namespace

// Walks the top-level boxes from offset 0 and ends quietly at a header it cannot read, a
// non-printable type or a size that does not fit. end is where the walk stopped; if nothing was
// read at offset 0, it is file_size.
Container read_container(const ReadAt& read, std::uint64_t file_size) {
    Container out;
    std::uint64_t at = 0, boxes = 0;
    bool meta_seen = false;
    // Each step keeps at <= file_size, because size <= file_size - at, so this subtraction never
    // wraps.
    while (file_size - at >= 8) {
        std::uint8_t h[16];
        if (!read(at, h, 8)) break;
        if (!is_printable_fourcc(h + 4)) break;
        std::uint64_t size =
            std::uint64_t(h[0]) << 24 | std::uint64_t(h[1]) << 16 | std::uint64_t(h[2]) << 8 | h[3];
        std::uint64_t header = 8;
        if (size == 1) {
            // The 64-bit size needs 16 header bytes to be present.
            if (file_size - at < 16 || !read(at + 8, h + 8, 8)) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
            header = 16;
        } else if (size == 0) {
            // E.g. a 24-byte ftyp followed by a box of size 0 in a 1000-byte file gives size 976
            // and end 1000.
            size = file_size - at;  // the last box, to the end of the file
        }
        if (size < header || size > file_size - at) break;
        // Each accepted box counts before its contents are looked at.
        if (++boxes > kMaxBoxes) {
            out.refusal = more_than(kMaxBoxes, "boxes");
            return out;
        }
        if (!meta_seen && std::memcmp(h + 4, "meta", 4) == 0) {
            // libheif reads the first meta box only.
            meta_seen = true;
            const std::uint64_t body = size - header;
            if (body > kMaxMeta) {
                out.refusal =
                    "HEIF/AVIF file with a meta box larger than " + std::to_string(kMaxMeta >> 20) + " MiB";
                return out;
            }
            // The copy leaves out meta's own version and flags, so it holds just the child boxes
            // that check_meta and read_primary_item walk. If the read fails, meta stays empty and
            // the walk goes on.
            if (body >= 4) {
                std::vector<std::uint8_t> bytes(std::size_t(body - 4));
                if (read(at + header + 4, bytes.data(), bytes.size())) {
                    out.refusal = check_meta(bytes, &boxes);
                    if (!out.refusal.empty()) return out;
                    out.meta = std::move(bytes);
                }
            }
        }
        at += size;
    }
    out.end = at == 0 ? file_size : at;
    return out;
}

std::optional<PrimaryItem> read_primary_item(const ReadAt& read, const Container& container) {
    const auto& meta = container.meta;
    // Without a meta copy or a pitm box there is no primary item; a missing iprp or ipco gives the
    // item with its canvas and no transforms.
    if (!meta) return std::nullopt;
    auto boxes = children(Cursor(meta->data(), meta->size()));
    if (!boxes) return std::nullopt;

    const Child* pitm = find(*boxes, fourcc("pitm"));
    if (!pitm) return std::nullopt;
    std::uint64_t pitm_version = 0;
    Cursor p = full_box_body(pitm->body, &pitm_version);
    // The primary id is 16-bit in pitm version 0 and 32-bit otherwise.
    const std::uint64_t primary = p.read(pitm_version == 0 ? 2 : 4);
    if (!p.ok()) return std::nullopt;

    PrimaryItem item;
    // Item data read straight from the file is checked against the container's end, not the file's
    // size.
    auto canvas = canvas_size(read, container.end, *boxes, primary);
    if (!canvas) return std::nullopt;
    item.canvas = *canvas;
    std::vector<Transform>& out = item.transforms;
    const Child* iprp = find(*boxes, fourcc("iprp"));
    if (!iprp) return item;
    auto props = children(iprp->body);
    if (!props) return std::nullopt;
    const Child* ipco = find(*props, fourcc("ipco"));
    if (!ipco) return item;
    auto properties = children(ipco->body);
    if (!properties) return std::nullopt;

    // Every ipma box is read, and transforms are appended in association order, the order
    // mapping_for applies them.
    for (const Child& ipma : *props) {
        if (ipma.type != fourcc("ipma")) continue;
        std::uint64_t version = 0, flags = 0;
        Cursor m = full_box_body(ipma.body, &version, &flags);
        const std::uint64_t entries = m.read(4);
        for (std::uint64_t i = 0; i < entries && m.ok(); ++i) {
            const std::uint64_t item = m.read(version < 1 ? 2 : 4);
            const std::uint64_t count = m.read(1);
            for (std::uint64_t j = 0; j < count && m.ok(); ++j) {
                // With flags bit 0 set an index is 15 bits after a high essential bit, otherwise 7
                // bits; indices are 1-based and 0 means none.
                const std::uint64_t index = (flags & 1) ? (m.read(2) & 0x7FFF) : (m.read(1) & 0x7F);
                if (item != primary || index == 0 || index > properties->size()) continue;
                const Child& prop = (*properties)[std::size_t(index - 1)];
                Cursor b = prop.body;
                if (prop.type == fourcc("irot")) {
                    // The low two bits count quarter turns; for imir, bit 0 picks the axis.
                    const int angle = int(b.read(1) & 3);
                    if (b.ok()) out.push_back({Transform::Kind::Rotate, angle, {}});
                } else if (prop.type == fourcc("imir")) {
                    const int axis = int(b.read(1) & 1);
                    if (b.ok()) out.push_back({Transform::Kind::Mirror, axis, {}});
                } else if (prop.type == fourcc("clap")) {
                    std::uint64_t v[8];
                    for (auto& x : v) x = b.read(4);
                    // A clap box that is too short fails the whole item, while a short irot or
                    // imir is only skipped.
                    if (!b.ok()) return std::nullopt;
                    // The offsets are signed; the sizes and denominators are not.
                    Crop crop{std::int64_t(v[0]),
                              std::int64_t(v[1]),
                              std::int64_t(v[2]),
                              std::int64_t(v[3]),
                              std::int64_t(std::int32_t(std::uint32_t(v[4]))),
                              std::int64_t(v[5]),
                              std::int64_t(std::int32_t(std::uint32_t(v[6]))),
                              std::int64_t(v[7])};
                    out.push_back({Transform::Kind::Crop, 0, crop});
                }
            }
        }
        if (!m.ok()) return std::nullopt;
    }
    return item;
}

namespace {

// Composes |m| (output to stored) with |n| (new output to the previous output).
Mapping compose(const Mapping& m, std::int64_t p, std::int64_t q, std::int64_t r, std::int64_t s,
                std::int64_t t, std::int64_t u) {
    // A Mapping sends output (x, y) to stored (a x + b y + c, d x + e y + f); composing
    // substitutes the new transform's output coordinates. From a=1, e=1 and the rest 0, mirroring
    // left-right at w = 4 gives a = -1, c = 3, so output x 0 reads stored x 3.
    Mapping out = m;
    out.a = m.a * p + m.b * s;
    out.b = m.a * q + m.b * t;
    out.c = m.a * r + m.b * u + m.c;
    out.d = m.d * p + m.e * s;
    out.e = m.d * q + m.e * t;
    out.f = m.d * r + m.e * u + m.f;
    return out;
}

}  // namespace

std::optional<Mapping> mapping_for(std::uint32_t width, std::uint32_t height,
                                   const std::vector<Transform>& transforms) {
    Mapping m;
    m.width = width;
    m.height = height;
    for (const Transform& t : transforms) {
        const std::int64_t w = m.width, h = m.height;
        switch (t.kind) {
            case Transform::Kind::Rotate:
                // One quarter turn anticlockwise at a time: new (x, y) shows old (w - 1 - y, x).
                for (int i = 0; i < t.value; ++i) {
                    const std::int64_t cw = m.width;
                    // E.g. w = 4, h = 3: new (0, 0) shows old (3, 0), and the size becomes 3 by 4.
                    m = compose(m, 0, -1, cw - 1, 1, 0, 0);
                    std::swap(m.width, m.height);
                }
                break;
            case Transform::Kind::Mirror:
                // Value 0 flips about the horizontal axis, 1 about the vertical.
                if (t.value == 0)
                    m = compose(m, 1, 0, 0, 0, -1, h - 1);  // top and bottom exchanged
                else
                    m = compose(m, -1, 0, w - 1, 0, 1, 0);  // left and right exchanged
                break;
            case Transform::Kind::Crop: {
                const Crop& c = t.crop;
                // Denominators must be positive, and a crop narrower or shorter than one pixel is
                // refused.
                if (c.width_d <= 0 || c.height_d <= 0 || c.x_d <= 0 || c.y_d <= 0) return std::nullopt;
                if (c.width_n < c.width_d || c.height_n < c.height_d) return std::nullopt;
                // As libheif rounds: the left edge down, the top edge and the far edges half up,
                // each from the centre (size - 1) / 2, in exact fractions.
                using Wide = __int128;
                const auto centred = [](std::int64_t size, std::int64_t off_n, std::int64_t off_d,
                                        std::int64_t crop_n, std::int64_t crop_d) {
                    // off + (size - 1) / 2 - (crop - 1) / 2, over the denominator 2 * off_d * crop_d
                    const Wide d = Wide(2) * off_d * crop_d;
                    const Wide n = Wide(2) * off_n * crop_d + Wide(size - 1) * off_d * crop_d -
                                   Wide(crop_n - crop_d) * off_d;
                    return std::pair<Wide, Wide>{n, d};
                };
                // For non-negative n: 5/2 gives (5 + 1) / 2 = 3.
                const auto round_half_up = [](Wide n, Wide d) { return (n + d / 2) / d; };
                const auto [ln, ld] = centred(w, c.x_n, c.x_d, c.width_n, c.width_d);
                const auto [tn, td] = centred(h, c.y_n, c.y_d, c.height_n, c.height_d);
                // Integer division truncates toward zero; a negative left is later clamped to 0.
                const Wide left = ln / ld, top = round_half_up(tn, td);
                // The last column is left + crop - 1 rounded half up: in the example, 50 - 1 + 25
                // = 74.
                const Wide right = round_half_up(c.width_n - c.width_d + left * c.width_d, c.width_d);
                const Wide bottom = round_half_up(c.height_n - c.height_d + top * c.height_d, c.height_d);
                const Wide cx = std::max<Wide>(0, left), cy = std::max<Wide>(0, top);
                // Clamped to the image: x1 = min(100, 75) = 75, giving width 75 - 25 = 50; an
                // empty result is refused.
                const Wide x1 = std::min<Wide>(w, right + 1), y1 = std::min<Wide>(h, bottom + 1);
                if (!(x1 > cx) || !(y1 > cy)) return std::nullopt;
                m = compose(m, 1, 0, std::int64_t(cx), 0, 1, std::int64_t(cy));
                // Both sizes are at most the previous width and height, so they fit 32 bits.
                m.width = std::uint32_t(x1 - cx);
                m.height = std::uint32_t(y1 - cy);
                break;
            }
        }
    }
    return m;
}

}  // namespace pixmill::isobmff
