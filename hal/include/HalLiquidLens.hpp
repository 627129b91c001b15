// The liquid lens: a lens whose focus is set electrically, described by its
// displacement and horizontal view angle, with a calibration table of its own.
#pragma once

#include <cstdint>

#include "HalDeviceKinds.hpp"

namespace HalNs {

namespace Lens::LiquidLens {

class HardwareInfo : public HalNs::HardwareInfo {
public:
    HardwareInfo() = default;
    explicit HardwareInfo(FunctionEnum function) : HalNs::HardwareInfo(function) {}

    uint32_t Displacement = 0;
    uint32_t HorizontalViewAngle = 0;   // tenths of a degree
};

enum CalibrationState : int32_t {
    NotCalibrated = 0,
    Corrupted = 1,
    Calibrated = 2,
};

}  // namespace Lens::LiquidLens

class ILiquidLens : public virtual IDevice<Lens::LiquidLens::HardwareInfo>, public virtual ILens {
public:
    // A CalibrationState value.
    virtual int32_t GetCalibrationState() const = 0;
};

}  // namespace HalNs
