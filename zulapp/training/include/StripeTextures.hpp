// Two synthetic texture classes: stripes running down the image (0) and
// stripes running across it (1), each image with its own random phase,
// period jitter and noise. They teach the demonstration job and serve the
// training tests and benchmarks.
#pragma once

#include <cstdint>

#include "ZIDUD.ImageHandler.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

// An 8-bit image of rows x columns of the texture; the seed fixes its
// phase, period and noise.
VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> StripeTexture(int texture, uint64_t rows,
                                                                                         uint64_t columns,
                                                                                         uint32_t seed);

}  // namespace ORK710_NS
