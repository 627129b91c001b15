/*
 * Draws a noisy two-tone stripe image: the tone changes along the columns for texture 0 and along
 * the rows for any other value. One seeded generator supplies period, phase and noise in that
 * order, so equal arguments give equal pixels.
 */
#include "StripeTextures.hpp"

#include <random>

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SharedPtr;

SharedPtr<ImageHandler> StripeTexture(int texture, uint64_t rows, uint64_t columns, uint32_t seed) {
    ImageGeometry geometry;
    geometry.lineLength = static_cast<int64_t>(columns);
    geometry.lines = static_cast<int64_t>(rows);
    SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(geometry);
    if (!image) {
        return image;
    }
    std::mt19937 random(seed);
    const int period = 7 + static_cast<int>(random() % 4);
    const int phase = static_cast<int>(random() % 16);
    RawView view;
    ImageHandler::GetRawView(view, *image);
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < columns; ++c) {
            const int along = static_cast<int>(texture == 0 ? c : r) + phase;
            // A period of 7 gives 3 dark pixels, then 4 bright ones.
            const int base = (along % period) < period / 2 ? 70 : 180;
            const int noise = static_cast<int>(random() % 31) - 15;
            // Noise runs from -15 to 15, so values stay within 55 to 195 and the cast cannot wrap.
            view.firstPixel[static_cast<int64_t>(r) * view.pitch + static_cast<int64_t>(c)] =
                static_cast<uint8_t>(base + noise);
        }
    }
    return image;
}

}  // namespace ORK710_NS
