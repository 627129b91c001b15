// Sensor window geometry: what the sensor must deliver for an area the
// application wants to see, and how much of the sensor a classification
// shape can use once its margins are taken off. Pure calculations over the
// sensor's hardware information; nothing is changed on the sensor.
#pragma once

#include <cstdint>

#include "Acquisition.hpp"
#include "HalSensor.hpp"
#include "TrainParameters.hpp"

namespace ORK710_NS {

// Pixels of border that the feature stages read around a cell area.
inline constexpr uint64_t FeatureBorder = 6;

// Number of significant bits of a binning mask (0 for an empty mask).
uint32_t BinningShift(uint32_t mask);

// Fills x, y, width, height and the binnings of configuration (its other
// fields are left as they are) with a window the sensor accepts that covers
// size at origin (binned pixels), at the largest allowed binning; offset is
// where origin lies in the delivered image.
void AlignAcquisitionWindow(const HalNs::Sensor::HardwareInfo& sensor, RowColumn size, RowColumn origin,
                            AcquisitionConfiguration& configuration, RowColumn& offset);
// Same; acquisition must be given.
void AlignAcquisitionWindow(const SharedPtr<Acquisition>& acquisition, RowColumn size, RowColumn origin,
                            AcquisitionConfiguration& configuration, RowColumn& offset);

// What a stored job fixes of its window: the classification shape, its
// anchor on the sensor, and the job's gains, exposure and reading distance.
struct JobWindowSettings {
    RowColumn shape;
    RowColumn sensorAnchor;
    int32_t gain = 0;
    int32_t gainIncreasing = 0;
    int32_t exposureTime = 0;
    int32_t readingDistance = 0;
};

// The acquisition of a job's window: the current configuration with the
// padded shape aligned at the anchor less borderMargin and the job's
// settings; offset is where that corner lies in the delivered image, width
// and height the image's size. False when the anchor lies inside the border
// margin, a setting is negative, or the sensor refuses the window: nothing
// must then be acquired, rather than a wrapped window.
bool ConfigureJobWindow(const SharedPtr<Acquisition>& acquisition, const TrainParameters& parameters,
                        const JobWindowSettings& job, RowColumn borderMargin, AcquisitionConfiguration& configuration,
                        RowColumn& offset, uint32_t& width, uint32_t& height);

// The margin a shape of fieldOfView needs on each side and the sensor area
// left for it. False, with usable (0, 0), when the margins do not fit on the
// sensor or a cell size is zero.
bool ComputeUsableSensorArea(const HalNs::Sensor::HardwareInfo& sensor, const TrainParameters& parameters,
                             RowColumn fieldOfView, RowColumn& usable, RowColumn& margin);
bool ComputeUsableSensorArea(const SharedPtr<Acquisition>& acquisition, const TrainParameters& parameters,
                             RowColumn fieldOfView, RowColumn& usable, RowColumn& margin);

// The window that must be acquired around a rows x cols field of view: the
// cell-rounded shape with both augmentation margins and the feature border,
// per axis. A zero cell size contributes 0 for the rounded shape.
RowColumn PaddedShape(const TrainParameters& parameters, RowColumn shape);

// The area a classification of a rows x cols shape reads around the anchor:
// the cell-rounded shape with its augmentation margins and feature border
// (size), where it starts (origin) and the half margin before the shape.
// False for a zero cell size or an anchor nearer the edge than that margin.
bool ComputeClassificationArea(const TrainParameters& parameters, uint64_t rows, uint64_t cols, RowColumn anchor,
                               RowColumn& size, RowColumn& origin, RowColumn& half);

// The acquisition window for classifying a rows x cols shape placed with
// the anchor (a point in binned image pixels) at its half-margin point.
// Fills the window of configuration, the offset of the requested field of
// view in the delivered image, the ROI origin (first row and column of the
// classification source area) and where the anchor lands. False, with
// nothing filled, when the field of view would start above or left of the
// sensor's origin, or for a zero cell size.
bool ComputeAcquisitionWindow(const SharedPtr<Acquisition>& acquisition, const TrainParameters& parameters,
                              uint64_t rows, uint64_t cols, RowColumn anchor, AcquisitionConfiguration& configuration,
                              RowColumn& fovOffset, RowColumn& roiOrigin, RowColumn& anchorPosition);
bool ComputeAcquisitionWindow(const HalNs::Sensor::HardwareInfo& sensor, const TrainParameters& parameters,
                              uint64_t rows, uint64_t cols, RowColumn anchor, AcquisitionConfiguration& configuration,
                              RowColumn& fovOffset, RowColumn& roiOrigin, RowColumn& anchorPosition);

}  // namespace ORK710_NS
