// Feeds arbitrary file contents to LoadBmp and LoadPng. An accepted file must
// give a usable image whose length matches its geometry; a refused one must
// leave the image as it was. Accepted images are re-encoded and loaded again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZIDUD.ImageHandler.hpp"

using namespace VivedOzuzoveDezezazudNs;

namespace {

// On refusal the image must still hold the caller's bytes, with a line length of 2, the width both
// callers construct with; a caller using another width would abort here on each refused file.
void CheckLoad(bool loaded, const ImageHandler& image, const uint8_t* before, int32_t beforeLength) {
    if (loaded) {
        if (!image.IsUsable() || image.GetLength() != image.GetLineLength() * image.GetLines()) {
            std::abort();
        }
    } else if (image.GetLength() != beforeLength || image.GetLineLength() != 2 ||
               std::memcmp(image.UnderlyingBuffer(), before, static_cast<size_t>(beforeLength)) != 0) {
        std::abort();
    }
}

// Both member pointers must belong to the same format. Encoding an accepted image has to succeed,
// so a null buffer aborts as well.
void RoundTrip(ImageHandler& image, SharedPtr<BytesBuffer> (ImageHandler::*save)(), bool (ImageHandler::*load)(const SharedPtr<BytesBuffer>&)) {
    SharedPtr<BytesBuffer> encoded = (image.*save)();
    if (!encoded) {
        std::abort();
    }
    // Starts at 1 by 1, so matching a larger image requires the load to replace the geometry as
    // well as the pixels.
    ImageHandler again(ImageGeometry{1, 1, 0, 0, 0, 0});
    if (!(again.*load)(encoded) || !again.Equals(&image)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The 16 MiB limit also keeps the cast of size to int32_t in range.
    if (size > (1u << 24)) {
        return 0;
    }
    SharedPtr<BytesBuffer> source =
        MakeShared<BytesBuffer>(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
    if (!source) {
        return 0;
    }
    // Six distinct values fill the 2 by 3 images exactly, so a refused load that overwrites some
    // of them shows.
    const uint8_t before[6] = {1, 2, 3, 4, 5, 6};

    ImageHandler bmp(ImageGeometry{2, 3, 0, 0, 0, 0});
    std::memcpy(bmp.UnderlyingBuffer(), before, sizeof before);
    const bool bmpLoaded = bmp.LoadBmp(source);
    CheckLoad(bmpLoaded, bmp, before, sizeof before);
    // Larger images skip the second pass, which bounds the work per input.
    if (bmpLoaded && bmp.GetLength() <= (1 << 20)) {
        RoundTrip(bmp, &ImageHandler::SaveBmp, &ImageHandler::LoadBmp);
    }

    ImageHandler png(ImageGeometry{2, 3, 0, 0, 0, 0});
    std::memcpy(png.UnderlyingBuffer(), before, sizeof before);
    const bool pngLoaded = png.LoadPng(source);
    CheckLoad(pngLoaded, png, before, sizeof before);
    if (pngLoaded && png.GetLength() <= (1 << 20)) {
        RoundTrip(png, &ImageHandler::SavePng, &ImageHandler::LoadPng);
    }
    return 0;
}
