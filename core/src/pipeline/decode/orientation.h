#pragma once

// Rotations (clockwise) and flips of RGBA8 images, and the EXIF orientation built from them.

#include "core/src/base/image.h"

namespace pixmill {

// Turns an image stored with EXIF orientation |orientation| (1..8) upright; other values leave
// it as it is. Orientations 2 to 4 work in place; 5 to 8 swap the size and allocate a new image.
Image apply_orientation(Image image, int orientation);

Image rotate_90(const Image& src);
Image rotate_270(const Image& src);
void rotate_180(Image& image);
void flip_horizontal(Image& image);
void flip_vertical(Image& image);

}  // namespace pixmill
