#include "core/src/metadata/metadata.h"

#include "core/src/container/tiff.h"
#include "core/src/metadata/embed_chunks.h"

#include <algorithm>
#include <cstring>

namespace pixmill {

namespace {

constexpr std::uint16_t kTagOrientation = 274;
constexpr std::uint16_t kTagGpsInfo = 34853;
constexpr std::uint16_t kTagExifIfd = 0x8769, kTagInteropIfd = 0xA005, kTagSubIfds = 0x014A;
constexpr std::uint16_t kTagThumbnail = 0x0201, kTagThumbnailLength = 0x0202;

// A walk beyond these is taken for a trap rather than followed.
constexpr std::size_t kMaxDirectories = 64;
constexpr std::size_t kMaxEntries = 1 << 16;

// One APP1 segment holds 65533 data bytes, six of which are "Exif" 00 00.
constexpr std::size_t kLargestJpegExif = 65527;

constexpr const char* kGpsNotSeparable = "GPS情報を取り除けないためEXIFを引き継げませんでした";

void zero(std::span<std::uint8_t> block, std::uint64_t from, std::uint64_t count) {
    std::memset(block.data() + from, 0, std::size_t(count));
}

// |ifd0| is the first directory of |tiff|, which reads |block|.
void reset_orientation(std::span<std::uint8_t> block, const TiffReader& tiff, const TiffDirectory& ifd0) {
    if (const TiffEntry* entry = ifd0.find(kTagOrientation))
        put_tiff_u16(block, tiff.order(), std::size_t(entry->at + 8), 1);
}

// Bytes [from, to) of the block.
struct Span {
    std::uint64_t from, to;
};

bool overlap(Span a, Span b) { return a.from < b.to && b.from < a.to; }

// The offset a pointer entry holds: one integer of any width a reader takes for an offset.
std::optional<std::uint64_t> pointer_value(const TiffReader& tiff, const TiffEntry& entry) {
    if (entry.count != 1) return std::nullopt;
    switch (entry.type) {
        case 3:
        case 8: return tiff.number(entry.value.data(), 2);  // SHORT, SSHORT
        case 4:
        case 9:
        case 13: return tiff.number(entry.value.data(), 4);  // LONG, SLONG, IFD
        default: return std::nullopt;
    }
}

// Where a block's GPS data lies and what else a reader reads there, from every directory that
// exiftool follows from IFD0: the chain of IFD0, IFD1 and on, and the Exif, Interoperability,
// SubIFD and GPS pointers of any of them. |separable| is false when the GPS data cannot be told
// apart from the rest: a pointer that is no offset, a GPS directory that is not whole in the
// block, GPS bytes over other structure, a walk too large.
class GpsLayout {
public:
    // |tiff| reads |block|.
    GpsLayout(ByteSpan block, TiffReader& tiff) : m_block(block), m_length(block.size()), m_tiff(tiff) {
        m_other.push_back({0, 8});
        std::uint64_t at = tiff.first_directory();
        while (at != 0 && m_separable) at = visit(at);
        if (m_separable) check_overlaps();
    }

    bool separable() const { return m_separable; }
    bool has_gps() const { return !m_holders.empty(); }
    const std::vector<Span>& gps() const { return m_gps; }

    // Removes the GPSInfo entries from the directories that hold them; the GPS bytes must not
    // overlap those directories.
    void remove_pointers(std::span<std::uint8_t> block) const {
        for (const auto& [span, directory] : m_holders) {
            const std::uint64_t at = span.from, table = at + 2, n = directory.entries.size();
            Bytes kept;
            for (const TiffEntry& entry : directory.entries)
                if (entry.tag != kTagGpsInfo)
                    kept.insert(kept.end(), block.begin() + std::ptrdiff_t(entry.at),
                                block.begin() + std::ptrdiff_t(entry.at + 12));
            std::uint8_t next[4] = {};
            if (directory.next) std::memcpy(next, block.data() + table + 12 * n, 4);
            put_tiff_u16(block, m_tiff.order(), std::size_t(at), std::uint16_t(kept.size() / 12));
            std::copy(kept.begin(), kept.end(), block.begin() + std::ptrdiff_t(table));
            std::memcpy(block.data() + table + kept.size(), next, 4);
            const std::uint64_t freed = table + kept.size() + 4;
            zero(block, freed, span.to - freed);
        }
    }

private:
    void fail() { m_separable = false; }

    // One directory other than GPS; answers its next offset (0: none).
    std::uint64_t visit(std::uint64_t at) {
        if (std::find(m_visited.begin(), m_visited.end(), at) != m_visited.end()) return 0;
        if (m_visited.size() >= kMaxDirectories) return fail(), 0;
        m_visited.push_back(at);
        // exiftool reads the entries of a cut directory that lie in the block.
        const auto directory = m_tiff.directory(at, true);
        if (!directory) return 0;
        if ((m_entries += directory->entries.size()) > kMaxEntries) return fail(), 0;
        const Span span{at, at + 2 + 12 * directory->entries.size() + (directory->next ? 4 : 0)};
        m_other.push_back(span);
        m_directories.push_back(span);

        bool holds_gps = false;
        for (const TiffEntry& entry : directory->entries) {
            if (!m_separable) return 0;
            if (m_tiff.value_bytes(entry) > 4 && m_tiff.values_inside(entry)) {
                const std::uint64_t v = m_tiff.value_offset(entry);
                m_other.push_back({v, v + m_tiff.value_bytes(entry)});
            }
            switch (entry.tag) {
                case kTagGpsInfo: {
                    holds_gps = true;
                    const auto gps = pointer_value(m_tiff, entry);
                    gps ? visit_gps(*gps) : fail();
                    break;
                }
                case kTagExifIfd:
                case kTagInteropIfd: {
                    const auto sub = pointer_value(m_tiff, entry);
                    sub ? void(visit(*sub)) : fail();
                    break;
                }
                case kTagSubIfds: visit_sub_ifds(entry); break;
                default: break;
            }
        }
        const TiffEntry* thumbnail = directory->find(kTagThumbnail);
        const TiffEntry* thumbnail_length = directory->find(kTagThumbnailLength);
        if (thumbnail && thumbnail_length) {
            const auto from = pointer_value(m_tiff, *thumbnail),
                       size = pointer_value(m_tiff, *thumbnail_length);
            if (from && size && *size && *from <= m_length && *size <= m_length - *from)
                m_other.push_back({*from, *from + *size});
        }
        // Moving entries within a cut directory would damage what follows.
        if (holds_gps) {
            if (directory->cut) fail();
            m_holders.push_back({span, *directory});
        }
        return directory->next.value_or(0);
    }

    void visit_sub_ifds(const TiffEntry& entry) {
        if ((entry.type != 4 && entry.type != 13) || entry.count > kMaxDirectories ||
            !m_tiff.values_inside(entry))
            return fail();
        // One offset sits in the entry, more lie at its offset.
        const std::uint8_t* values =
            entry.count == 1 ? entry.value.data() : m_block.data() + m_tiff.value_offset(entry);
        for (std::uint64_t i = 0; i < entry.count && m_separable; ++i)
            visit(m_tiff.number(values + 4 * i, 4));
    }

    void visit_gps(std::uint64_t at) {
        if (std::find(m_gps_visited.begin(), m_gps_visited.end(), at) != m_gps_visited.end()) return;
        if (m_gps_visited.size() >= kMaxDirectories) return fail();
        m_gps_visited.push_back(at);
        // A GPS directory that is not whole in the block leaves its values unknown.
        const auto directory = m_tiff.directory(at);
        if (!directory) return fail();
        if ((m_entries += directory->entries.size()) > kMaxEntries) return fail();
        m_gps.push_back({at, std::min(at + 2 + 12 * directory->entries.size() + 4, m_length)});
        for (const TiffEntry& entry : directory->entries) {
            const std::uint64_t bytes = m_tiff.value_bytes(entry), v = m_tiff.value_offset(entry);
            // A value that runs past the end, even one larger than the block, has its first
            // bytes here.
            if (bytes > 4 && v < m_length) m_gps.push_back({v, v + std::min(bytes, m_length - v)});
        }
    }

    void check_overlaps() {
        // Moving entries within a directory that shares bytes with another would damage it.
        for (const Holder& holder : m_holders) {
            int sharing = 0;
            for (const Span& directory : m_directories) sharing += overlap(directory, holder.span);
            if (sharing > 1) return fail();
        }
        std::sort(m_other.begin(), m_other.end(), [](Span a, Span b) { return a.from < b.from; });
        // The largest end so far, so that a span is found by the one that starts last before it.
        std::vector<std::uint64_t> reach(m_other.size());
        for (std::size_t i = 0; i < m_other.size(); ++i)
            reach[i] = std::max(m_other[i].to, i ? reach[i - 1] : 0);
        for (const Span& gps : m_gps) {
            const auto after = std::lower_bound(m_other.begin(), m_other.end(), gps.to,
                                                [](Span s, std::uint64_t to) { return s.from < to; });
            if (after != m_other.begin() && reach[std::size_t(after - m_other.begin()) - 1] > gps.from)
                return fail();
        }
    }

    ByteSpan m_block;
    std::uint64_t m_length;
    TiffReader& m_tiff;
    bool m_separable = true;
    std::size_t m_entries = 0;
    std::vector<std::uint64_t> m_visited, m_gps_visited;
    std::vector<Span> m_other, m_directories, m_gps;
    struct Holder {
        Span span;
        TiffDirectory directory;
    };
    std::vector<Holder> m_holders;
};

// Blanks every GPS directory and value and removes the pointers to them; false when the GPS
// data cannot be told apart from the rest, and the block must not be carried.
bool strip_gps(std::span<std::uint8_t> block, TiffReader& tiff) {
    const GpsLayout layout(block, tiff);
    if (!layout.separable()) return false;
    if (!layout.has_gps()) return true;
    for (const Span& span : layout.gps()) zero(block, span.from, span.to - span.from);
    layout.remove_pointers(block);
    // The edited block is walked again: no pointer to GPS data may be left.
    const GpsLayout after(block, tiff);
    return after.separable() && !after.has_gps();
}

}  // namespace

std::optional<Bytes> keep_rgb_icc(std::optional<Bytes> profile) {
    if (!profile || profile->size() < 20) return std::nullopt;
    if (std::memcmp(profile->data() + 16, "RGB ", 4) != 0) return std::nullopt;
    return profile;
}

std::optional<Bytes> edit_exif(std::optional<Bytes> block, MetadataMode mode,
                               std::vector<std::string>& warnings) {
    if (!block || mode == MetadataMode::StripAll) return std::nullopt;
    TiffBlockSource source(*block);
    auto tiff = TiffReader::open(source, false);
    if (!tiff) return block;
    if (const auto ifd0 = tiff->directory(tiff->first_directory())) reset_orientation(*block, *tiff, *ifd0);
    if (mode == MetadataMode::StripGps && !strip_gps(*block, *tiff)) {
        warnings.emplace_back(kGpsNotSeparable);
        return std::nullopt;
    }
    return block;
}

std::vector<std::string> metadata_carry_warnings(CarriedMetadata& carried, TargetFormat target) {
    std::vector<std::string> warnings;
    switch (target) {
        case TargetFormat::Jpeg:
            if (carried.exif && carried.exif->size() > kLargestJpegExif) {
                carried.exif.reset();
                warnings.emplace_back("EXIFが大きすぎてJPEGへ引き継げませんでした");
            }
            break;
        case TargetFormat::Avif:
            if (carried.icc) {
                carried.icc.reset();
                warnings.emplace_back("ICCカラープロファイルはAVIFへ引き継げませんでした");
            }
            break;
        case TargetFormat::Png:
        case TargetFormat::Webp: break;
    }
    return warnings;
}

Bytes embed_metadata(Bytes encoded, TargetFormat target, const CarriedMetadata& carried) {
    if (!carried.icc && !carried.exif) return encoded;
    std::optional<Bytes> edited;
    switch (target) {
        case TargetFormat::Jpeg:
        case TargetFormat::Avif: return encoded;
        case TargetFormat::Png: edited = detail::embed_png_metadata(encoded, carried); break;
        case TargetFormat::Webp: edited = detail::embed_webp_metadata(encoded, carried); break;
    }
    return edited ? std::move(*edited) : std::move(encoded);
}

}  // namespace pixmill
