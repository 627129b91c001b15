#include "IOperativeMode.hpp"

namespace ORK710_NS {

namespace {

template <void (ITrainedOperativeMode::*Hook)()>
void NotifyTrainedMode(const SharedPtr<IOperativeMode>& mode) {
    if (!mode) {
        return;
    }
    // The extra reference keeps the mode for the call.
    SharedPtr<ITrainedOperativeMode> trained = mode.DynamicCast<ITrainedOperativeMode>();
    if (trained) {
        (trained.Get()->*Hook)();
    }
}

}  // namespace

void NotifyImageSocketConnected(const SharedPtr<IOperativeMode>& mode) {
    NotifyTrainedMode<&ITrainedOperativeMode::ImageSocketConnected>(mode);
}

void NotifyImageSocketDisconnected(const SharedPtr<IOperativeMode>& mode) {
    NotifyTrainedMode<&ITrainedOperativeMode::ImageSocketDisconnected>(mode);
}

}  // namespace ORK710_NS
