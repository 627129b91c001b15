// One window classified in one thread: smoothing, UBP votes, one kernel
// value per support vector, then the chain's decision.
#pragma once

#include <cstdint>

#include "ClassificationChain.hpp"
#include "InferenceContexts.hpp"
#include "TrainParameters.hpp"
#include "ZIDUD.ImageHandler.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

enum class SerialRunResult : int32_t {
    Classified = 0,
    Cancelled,
    // The source area (R + 6 by C + 6 at the ROI origin) is not inside the image.
    ImageTooSmall,
    // The contexts were not made for the chain's model (or their memory is missing).
    UnfitContexts,
};

// Classifies the window of chain's model whose source area begins at
// roiOrigin in source. label gets the decision when the result is Classified.
SerialRunResult ClassifySerial(const ClassificationChain& chain,
                               const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& source,
                               RowColumn roiOrigin, InferenceContext& window, SingleThreadInferenceContext& thread,
                               const CancelFlag* cancel, uint32_t& label);

}  // namespace ORK710_NS
