#pragma once

// What of the source's metadata reaches an output: the ICC profile and the
// EXIF block, nothing else. Nothing here fails a file; what an output cannot
// hold is dropped.

#include "core/src/base/conversion_types.h"
#include "core/src/base/image.h"
#include "core/src/settings/settings.h"

#include <optional>
#include <string>
#include <vector>

namespace pixmill {

struct CarriedMetadata {
    std::optional<Bytes> icc;
    // TIFF structure from the byte-order mark on, without "Exif" 00 00.
    std::optional<Bytes> exif;
};

// The profile when it is at least a full ICC header declaring "RGB " data.
std::optional<Bytes> keep_rgb_icc(std::optional<Bytes> profile);

// Resets the orientation to 1 and, for StripGps, blanks every GPS directory
// and GPS value and removes the pointers to them. The block keeps its length;
// a block that is not TIFF comes back unchanged. StripAll gives no block, and
// so does StripGps when the GPS data cannot be told apart from the rest of the
// block: then a warning is added to |warnings|.
std::optional<Bytes> edit_exif(std::optional<Bytes> block, MetadataMode mode,
                               std::vector<std::string>& warnings);

// Drops from |carried| what |target| cannot hold and returns the warnings.
std::vector<std::string> metadata_carry_warnings(CarriedMetadata& carried, TargetFormat target);

// Puts the profile and the EXIF block into encoded PNG or WebP bytes. JPEG and
// AVIF bytes, and bytes the chunk editing cannot read, come back unchanged.
Bytes embed_metadata(Bytes encoded, TargetFormat target, const CarriedMetadata& carried);

}  // namespace pixmill
