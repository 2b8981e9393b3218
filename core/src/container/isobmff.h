#pragma once

// Reading ISO base media files (AVIF, HEIF) from their boxes, for the platform decoder and the
// EXIF reader alike.
//
// The container: where its top-level boxes end, and whether libheif may be given it.
//
// The primary item: the crop ("clap"), rotation ("irot") and mirror ("imir") attached to it, in
// the order the file lists them, and the canvas a grid or overlay declares, which libheif
// allocates whatever the item's "ispe" says.
//
// The mapping: the transformations' effect as one mapping from output to stored pixels, so a
// decoded picture is turned in a single copy whatever its bit depth.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/container/chunks.h"

namespace pixmill::isobmff {

struct Crop {
    // Clean aperture: width, height and the centre's offset, each a fraction.
    std::int64_t width_n, width_d, height_n, height_d, x_n, x_d, y_n, y_d;
};

struct Transform {
    enum class Kind { Crop, Rotate, Mirror };
    Kind kind;
    int value =
        0;  // Rotate: quarter turns anticlockwise (0..3); Mirror: the axis (0 top-bottom, 1 left-right)
    Crop crop{};
};

using ReadAt = pixmill::ReadAt;

struct Size {
    std::uint64_t width = 0, height = 0;
};

// The most boxes (top-level, in the meta box and in its item lists) and items a file may declare,
// with their references, properties, associations and extents: libheif keeps an object for each
// and matches items against each other, so its work grows faster than the file. Real files have
// a handful of top-level boxes and at most some tens of items.
constexpr std::uint64_t kMaxBoxes = 10000;
constexpr std::uint64_t kMaxItems = 1024;

struct Container {
    // Where the file's top-level boxes end: at the end of the last box before one whose type is
    // not printable text or whose size does not fit in the file, so that bytes after the
    // container (a tail of zeros, say) are neither read nor counted against the decoding limit.
    // A file that begins with no box at all counts whole, to fail where it is read.
    std::uint64_t end = 0;
    std::string refusal;  // why the file is not handed to libheif; empty when it may be
    // The body of the first meta box (after its version and flags), the one libheif reads; none
    // when the container has none that can be read.
    std::optional<std::vector<std::uint8_t>> meta;
};

// Walks the top-level boxes and counts what the meta box declares.
Container read_container(const ReadAt& read, std::uint64_t file_size);

struct PrimaryItem {
    std::vector<Transform> transforms;  // in file order
    std::optional<Size> canvas;         // the output size a grid of tiles or an overlay declares
};

// What the container's meta box says of its primary item; none when the boxes cannot be read.
std::optional<PrimaryItem> read_primary_item(const ReadAt& read, const Container& container);

// Output pixel (x, y) comes from stored pixel (ax + by + c, dx + ey + f).
struct Mapping {
    std::uint32_t width = 0, height = 0;  // of the output
    std::int64_t a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
    bool identity() const { return a == 1 && b == 0 && c == 0 && d == 0 && e == 1 && f == 0; }
};

// The mapping for a stored picture of |width| x |height| after |transforms|; none when a crop
// is malformed or leaves nothing.
std::optional<Mapping> mapping_for(std::uint32_t width, std::uint32_t height,
                                   const std::vector<Transform>& transforms);

}  // namespace pixmill::isobmff
