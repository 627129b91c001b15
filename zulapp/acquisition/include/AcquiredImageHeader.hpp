// The vision library's view of an acquired image: an 8-bit, one-channel
// image header over the buffer's own memory; no pixel is copied.
#pragma once

#include "HalImageBuffers.hpp"
#include "MvArray.h"

namespace ORK710_NS {

// A header whose row step is the dimensions' Stride and whose first pixel is
// the first row's first pixel. The image must be given (contract check); an
// image without memory, or dimensions beyond the library's sizes, give a
// header of width and height 0 without data. The header is usable only while
// the image lives; release it with MvReleaseImageHeader, which leaves the
// pixels alone.
MvImage* CreateAcquiredImageHeader(const HalNs::MemoryBuffer* image, const HalNs::ImageDimensions& dimensions);

}  // namespace ORK710_NS
