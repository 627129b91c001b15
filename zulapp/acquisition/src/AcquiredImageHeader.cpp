#include "AcquiredImageHeader.hpp"

#include <cstdint>

#include "LogPrint.h"

namespace ORK710_NS {

MvImage* CreateAcquiredImageHeader(const HalNs::MemoryBuffer* image, const HalNs::ImageDimensions& dimensions) {
    if (image == nullptr) {
        RaiseConditionViolation("objInstanced() == true", __FILE__, __LINE__);
    }
    const uint64_t rowBytes = dimensions.Stride;
    if (image->data == nullptr || rowBytes > INT32_MAX || dimensions.Height > INT32_MAX ||
        rowBytes * dimensions.Height > INT32_MAX) {
        return MvCreateImageHeader(MvSize{0, 0}, MV_DEPTH_8U, 1);
    }
    MvImage* header =
        MvCreateImageHeader(MvSize{static_cast<int32_t>(rowBytes), static_cast<int32_t>(dimensions.Height)},
                            MV_DEPTH_8U, 1);
    if (header == nullptr) {
        return nullptr;
    }
    header->width = static_cast<int32_t>(dimensions.Width);
    // Rows begin after their leading bytes; the header's bytes end with the
    // last row's own, so that a whole-image copy stays inside the buffer.
    header->imageData = reinterpret_cast<char*>(image->data + dimensions.FirstPixelOffset());
    if (dimensions.Height != 0) {
        header->imageSize -= static_cast<int32_t>(dimensions.RowLeadingBytes);
    }
    return header;
}

}  // namespace ORK710_NS
