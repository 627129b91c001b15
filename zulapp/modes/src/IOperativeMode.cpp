/*
 * Tells a mode that the image socket was connected or disconnected, through one template that
 * takes the hook to call as its parameter.
 */
#include "IOperativeMode.hpp"

namespace ORK710_NS {

namespace i_operative_mode {
namespace {

template <void (ITrainedOperativeMode::*Hook)()>
void NotifyTrainedMode(const SharedPtr<IOperativeMode>& mode) {
    if (!mode) {
        return;
    }
    // The extra reference keeps the mode for the call.
    SharedPtr<ITrainedOperativeMode> trained = mode.DynamicCast<ITrainedOperativeMode>();
    // A mode that does not implement ITrainedOperativeMode is passed over silently, like an empty
    // pointer.
    if (trained) {
        (trained.Get()->*Hook)();
    }
}

}  // namespace
}  // namespace i_operative_mode

void NotifyImageSocketConnected(const SharedPtr<IOperativeMode>& mode) {
    i_operative_mode::NotifyTrainedMode<&ITrainedOperativeMode::ImageSocketConnected>(mode);
}

void NotifyImageSocketDisconnected(const SharedPtr<IOperativeMode>& mode) {
    i_operative_mode::NotifyTrainedMode<&ITrainedOperativeMode::ImageSocketDisconnected>(mode);
}

}  // namespace ORK710_NS
