/*
 * Works out which rectangle of the sensor to read so that a shape, padded to its cells and widened
 * by augmentation and feature border, fits in the delivered image. Sizes and positions come in as
 * delivered (binned) pixels; AlignAcquisitionWindow turns them into sensor pixels on the device's
 * steps and reports how far inside the resulting window the requested origin lies.
 * ConfigureJobWindow and ComputeAcquisitionWindow pad the shape first and then go through that
 * alignment, while ComputeUsableSensorArea tells what remains of the largest image once the
 * margins are taken off. No state is kept between calls: results leave through reference
 * parameters.
 */
#include "SensorWindow.hpp"

#include <bit>

#include "LogPrint.h"

namespace ORK710_NS {

namespace sensor_window {
namespace {

// Euclid's algorithm: Gcd(12, 8) goes through (8, 4) and (4, 0) to 4. The result is 0 only when
// both arguments are 0, a case Lcm excludes before it divides by the result.
uint32_t Gcd(uint32_t a, uint32_t b) {
    while (b != 0) {
        const uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// A zero divisor gives 0 instead of a trap, so a sensor that reports a step of 0 yields a zero
// position or size.
uint32_t Div(uint32_t a, uint32_t b) { return b == 0 ? 0 : a / b; }

// Least common multiple of two steps; 0 when either is 0.
uint32_t Lcm(uint32_t a, uint32_t b) { return a == 0 || b == 0 ? 0 : b / Gcd(a, b) * a; }

// value lowered to a multiple of step (0 for a zero step).
uint32_t Lower(uint32_t value, uint32_t step) { return Div(value, step) * step; }

// value raised to a multiple of step (0 for a zero step).
uint32_t Raise(uint32_t value, uint32_t step) { return step == 0 ? 0 : Div(value + step - 1, step) * step; }

// The caller passes its own __LINE__, so a violation is reported at the public overload that
// received the null pointer and not at this helper.
const HalNs::Sensor::HardwareInfo& InfoOf(const SharedPtr<Acquisition>& acquisition, int line) {
    if (!acquisition) {
        RaiseConditionViolation("acquisition != NULL", __FILE__, line);
    }
    return acquisition->GetSensorInfo();
}

// Half of what the padding adds to an extent, rounded up: an excess of 7 or of 8 pixels both give
// 4. The sum must stay in step with PaddedShape, because ComputeClassificationArea derives the
// same margin from the padded size.
uint64_t Margin(uint64_t extent, uint64_t cellExtent, uint64_t augmentation) {
    return (cellExtent - extent + FeatureBorder + 1 + 2 * augmentation) / 2;
}

}  // namespace
}  // namespace sensor_window

// The highest set bit decides, counted from 1: mask 0 gives shift 0 (no binning), 0b01 gives 1 and
// 0b10 or 0b11 gives 2. The result is a power-of-two exponent, used with << and >>, not a factor
// to multiply by.
uint32_t BinningShift(uint32_t mask) { return static_cast<uint32_t>(std::bit_width(mask)); }

// With shift 1, width step 8 and x step 4, an origin column of 13 becomes sensor column 26,
// lowered to x = 24 with dx = 2. A size of 20 columns then needs 40 + 2 = 42 sensor columns,
// raised to a multiple of 16, so the width is 48. The reported offset is 2 >> 1 = 1 delivered
// column, and the 24 delivered columns cover 1 + 20.
void AlignAcquisitionWindow(const HalNs::Sensor::HardwareInfo& sensor, RowColumn size, RowColumn origin,
                            AcquisitionConfiguration& configuration, RowColumn& offset) {
    using namespace sensor_window;
    const uint32_t hb = BinningShift(sensor.AllowedHorizontalBinningMask);
    const uint32_t vb = BinningShift(sensor.AllowedVerticalBinningMask);
    const uint32_t widthStep = static_cast<uint32_t>(sensor.AllowedWidth.step);
    const uint32_t heightStep = static_cast<uint32_t>(sensor.AllowedHeight.step);
    // The start has to sit on a multiple of both the position step and the size step, hence the
    // common multiple.
    const uint32_t h = Lcm(widthStep, static_cast<uint32_t>(sensor.AllowedX.step));
    const uint32_t v = Lcm(heightStep, static_cast<uint32_t>(sensor.AllowedY.step));
    const uint32_t c = static_cast<uint32_t>(origin.column) << hb;
    const uint32_t r = static_cast<uint32_t>(origin.row) << vb;
    configuration.horizontalBinning = hb;
    configuration.verticalBinning = vb;
    configuration.x = Lower(c, h);
    configuration.y = Lower(r, v);
    // Lowering the start moves the window away from the requested origin. This remainder is added
    // to the size below, otherwise the far edge of the requested area would be cut off.
    const uint32_t dx = c - configuration.x;
    const uint32_t dy = r - configuration.y;
    // The size steps are those of the delivered (binned) image: the window
    // is a whole number of binned steps.
    configuration.width = Raise((static_cast<uint32_t>(size.column) << hb) + dx, widthStep << hb);
    configuration.height = Raise((static_cast<uint32_t>(size.row) << vb) + dy, heightStep << vb);
    // The offset goes back in delivered pixels, so that it can be used directly as an index into
    // the binned image.
    offset = RowColumn{dy >> vb, dx >> hb};
}

void AlignAcquisitionWindow(const SharedPtr<Acquisition>& acquisition, RowColumn size, RowColumn origin,
                            AcquisitionConfiguration& configuration, RowColumn& offset) {
    AlignAcquisitionWindow(sensor_window::InfoOf(acquisition, __LINE__), size, origin, configuration, offset);
}

// Both outputs are zeroed when a cell size is 0. When the margins do not fit, usable is zero but
// margin keeps its computed value. Margins that use up the image exactly still return true, with a
// usable extent of 0.
bool ComputeUsableSensorArea(const HalNs::Sensor::HardwareInfo& sensor, const TrainParameters& parameters,
                             RowColumn fieldOfView, RowColumn& usable, RowColumn& margin) {
    if (parameters.xCellSize == 0 || parameters.yCellSize == 0) {
        usable = margin = RowColumn{};
        return false;
    }
    margin = RowColumn{
        sensor_window::Margin(fieldOfView.row, parameters.CellRows(fieldOfView.row), parameters.AugmentationRows()),
        sensor_window::Margin(fieldOfView.column, parameters.CellColumns(fieldOfView.column),
                              parameters.AugmentationColumns())};
    // The margins are in delivered pixels, so the sensor's maximum is binned before they are
    // subtracted: 960 rows at shift 1 are 480, and a margin of 20 leaves 440.
    const uint64_t height = static_cast<uint32_t>(sensor.AllowedHeight.max) >>
                            BinningShift(sensor.AllowedVerticalBinningMask);
    const uint64_t width = static_cast<uint32_t>(sensor.AllowedWidth.max) >>
                           BinningShift(sensor.AllowedHorizontalBinningMask);
    // A margin larger than half the sensor leaves nothing, rather than a
    // wrapped-around huge area.
    if (margin.row > height / 2 || margin.column > width / 2) {
        usable = RowColumn{};
        return false;
    }
    usable = RowColumn{height - 2 * margin.row, width - 2 * margin.column};
    return true;
}

bool ComputeUsableSensorArea(const SharedPtr<Acquisition>& acquisition, const TrainParameters& parameters,
                             RowColumn fieldOfView, RowColumn& usable, RowColumn& margin) {
    return ComputeUsableSensorArea(sensor_window::InfoOf(acquisition, __LINE__), parameters, fieldOfView, usable,
                                   margin);
}

// The augmentation counts twice, once for each side, while the feature border is added once for
// the whole extent.
RowColumn PaddedShape(const TrainParameters& parameters, RowColumn shape) {
    return RowColumn{parameters.CellRows(shape.row) + 2 * parameters.AugmentationRows() + FeatureBorder,
                     parameters.CellColumns(shape.column) + 2 * parameters.AugmentationColumns() + FeatureBorder};
}

bool ConfigureJobWindow(const SharedPtr<Acquisition>& acquisition, const TrainParameters& parameters,
                        const JobWindowSettings& job, RowColumn borderMargin, AcquisitionConfiguration& configuration,
                        RowColumn& offset, uint32_t& width, uint32_t& height) {
    // These checks come before any arithmetic: an anchor smaller than the margin would wrap in the
    // unsigned subtraction, and a negative setting would turn into a huge value in the casts
    // below.
    if (job.sensorAnchor.row < borderMargin.row || job.sensorAnchor.column < borderMargin.column || job.gain < 0 ||
        job.gainIncreasing < 0 || job.exposureTime < 0 || job.readingDistance < 0) {
        return false;
    }
    // Starting from the current record keeps the fields that are not assigned here, such as the
    // illuminator mode. The caller's configuration is overwritten even if the final check then
    // refuses the result.
    configuration = acquisition->GetCurrentConfiguration();
    AlignAcquisitionWindow(acquisition, PaddedShape(parameters, job.shape),
                           RowColumn{job.sensorAnchor.row - borderMargin.row,
                                     job.sensorAnchor.column - borderMargin.column},
                           configuration, offset);
    configuration.analogGain = static_cast<uint32_t>(job.gain);
    configuration.digitalGain = static_cast<uint32_t>(job.gainIncreasing);
    configuration.exposureTime = static_cast<uint32_t>(job.exposureTime);
    configuration.readingDistance = static_cast<uint32_t>(job.readingDistance);
    // An empty refusal text means the configuration is accepted. The image size is asked for only
    // then, so width and height are not set by a refused configuration.
    return acquisition->ConfigurationRefusal(configuration).empty() &&
           acquisition->GetImageSize(configuration, width, height);
}

// For 100 rows padded to 107 the margin is (7 + 1) / 2 = 4, so an anchor at row 50 puts the origin
// at row 46, with 4 extra rows before the shape and 3 after it. The outputs are left untouched
// when the result is false.
bool ComputeClassificationArea(const TrainParameters& parameters, uint64_t rows, uint64_t cols, RowColumn anchor,
                               RowColumn& size, RowColumn& origin, RowColumn& half) {
    if (parameters.xCellSize == 0 || parameters.yCellSize == 0) {
        return false;
    }
    const RowColumn padded = PaddedShape(parameters, RowColumn{rows, cols});
    const uint64_t hp = padded.row;
    const uint64_t wp = padded.column;
    const RowColumn margin{(hp - rows + 1) / 2, (wp - cols + 1) / 2};
    // An anchor nearer the image's edge than the half margin would put the
    // field of view at a wrapped-around origin.
    if (anchor.row < margin.row || anchor.column < margin.column) {
        return false;
    }
    size = RowColumn{hp, wp};
    origin = RowColumn{anchor.row - margin.row, anchor.column - margin.column};
    half = margin;
    return true;
}

bool ComputeAcquisitionWindow(const HalNs::Sensor::HardwareInfo& sensor, const TrainParameters& parameters,
                              uint64_t rows, uint64_t cols, RowColumn anchor, AcquisitionConfiguration& configuration,
                              RowColumn& fovOffset, RowColumn& roiOrigin, RowColumn& anchorPosition) {
    RowColumn size;
    RowColumn origin;
    RowColumn half;
    if (!ComputeClassificationArea(parameters, rows, cols, anchor, size, origin, half)) {
        return false;
    }
    // The two positions lie at different depths in the window. With an offset of 1, a half margin
    // of 4 and an augmentation of 2, the anchor is at 5 and the region of interest starts at 3.
    const uint64_t mY = parameters.AugmentationRows();
    const uint64_t mX = parameters.AugmentationColumns();
    RowColumn offset;
    AlignAcquisitionWindow(sensor, size, origin, configuration, offset);
    fovOffset = offset;
    anchorPosition = RowColumn{offset.row + half.row, offset.column + half.column};
    roiOrigin = RowColumn{offset.row + mY, offset.column + mX};
    return true;
}

bool ComputeAcquisitionWindow(const SharedPtr<Acquisition>& acquisition, const TrainParameters& parameters,
                              uint64_t rows, uint64_t cols, RowColumn anchor, AcquisitionConfiguration& configuration,
                              RowColumn& fovOffset, RowColumn& roiOrigin, RowColumn& anchorPosition) {
    return ComputeAcquisitionWindow(sensor_window::InfoOf(acquisition, __LINE__), parameters, rows, cols, anchor,
                                    configuration, fovOffset, roiOrigin, anchorPosition);
}

}  // namespace ORK710_NS
