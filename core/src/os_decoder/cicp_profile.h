#pragma once

// ICC profiles for pictures that describe their colours by code points (colour primaries and
// transfer characteristics, as in an "nclx" colour box) instead of a profile of their own.

#include <optional>

#include "core/src/base/image.h"

namespace pixmill {

// A matrix/curve RGB profile built with lcms2 for the primaries and transfer characteristics
// with the given code points; none when either is unspecified or has no such profile (PQ and
// HLG, logarithmic curves, the XYZ primaries of SMPTE ST 428). The bytes are the same on every
// call.
std::optional<Bytes> profile_for_code_points(int primaries, int transfer);

}  // namespace pixmill
