// The simulated capture node "/dev/video0": a single-planar capture queue
// that imports DMA buffers, with the sensor's controls, the frame-size
// enumeration of the camera's capture driver (its 52-byte record), crop, and
// the driver-specific 'k' requests. One software trigger of "/dev/trigger0"
// fills the oldest queued buffer with one frame: a test pattern, or a scene
// that follows the exposure, the analogue gain and the focus motor. Tests and
// the control socket command "capture" lose or fail triggers, switch between
// pattern and scene, and change what the node offers.
#pragma once

#include <cstdint>
#include <functional>

namespace ZulSim {

void RegisterCaptureDriver();   // "/dev/video0"

namespace Capture {

// The frame source: fills width x height bytes (rows of width bytes, grey)
// of the frame with the sequence number given.
using FrameSource = std::function<void(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t sequence)>;

// What the sensor is set to when a frame is taken: the exposure and analogue
// gain controls, and the crop window (sensor pixels) that the frame's width x
// height covers. Frame pixel (x, y) sees sensor pixel crop origin + (x, y) x
// crop / frame (a crop of 0 counts as the frame's own size).
struct FrameSettings {
    int32_t exposure = 0;
    int32_t analogueGain = 0;
    uint32_t cropLeft = 0;
    uint32_t cropTop = 0;
    uint32_t cropWidth = 0;
    uint32_t cropHeight = 0;
};
uint32_t SensorColumn(const FrameSettings& settings, uint32_t width, uint32_t x);
uint32_t SensorRow(const FrameSettings& settings, uint32_t height, uint32_t y);

// The default frame, drawn on the sensor as the scene is: sensor pixel
// (X, Y) of frame n is (n + X + Y) mod 256, whatever the crop, so that a
// frame binned by two rises by two levels per pixel.
void TestPattern(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t sequence, const FrameSettings& settings);
// A frame source that sees those settings. Sources run under the driver's
// lock: they must not call back into the capture driver.
using SettingsFrameSource = std::function<void(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t sequence,
                                               const FrameSettings& settings)>;

// The simulated scene: blocks of 8 x 8 sensor pixels of fixed reflectance
// (5 % to 95 %), grey = reflectance x exposure x analogue gain / SceneDivisor
// (at most 255), blurred by a box of radius |lens - focus| (at most
// SceneMaxBlur pixels), lens and focus being focus-motor rotor positions.
// The control defaults (exposure 1000, gain 1) give grey levels 12 to 237.
inline constexpr int64_t SceneDivisor = 4;
inline constexpr int32_t SceneMaxBlur = 20;
int32_t SceneBlurRadius(int32_t focus, int32_t lens);
void RenderScene(uint8_t* pixels, uint32_t width, uint32_t height, const FrameSettings& settings, int32_t focus,
                 int32_t lens);

// Everything below acts on the driver registered on "/dev/video0"; false
// when none is.
bool SetFrameSource(FrameSource source);
bool SetSettingsFrameSource(SettingsFrameSource source);
// The scene, sharp where the focus motor's rotor stands at focus (a tree
// without a motor sees it sharp), and back to the test pattern.
bool ShowScene(int32_t focus);
bool ShowTestPattern();
// The next count software triggers succeed but produce no frame.
bool LoseTriggers(uint32_t count);
// The next count software triggers fail with EIO and produce no frame.
bool FailTriggers(uint32_t count);
// A control the node offers or not; disabled: offered with the disabled flag.
bool SetControlPresent(uint32_t id, bool present);
bool SetControlDisabled(uint32_t id, bool disabled);
// Without extended controls VIDIOC_S_EXT_CTRLS answers ENOTTY.
bool SetExtendedControls(bool served);
// A control whose setting the sensor refuses (EIO) on both requests.
bool SetControlRefused(uint32_t id, bool refused);
// Without crop, VIDIOC_G_CROP and VIDIOC_S_CROP answer EINVAL.
bool SetCropSupported(bool supported);
// VIDIOC_S_FMT answers EINVAL for this pixel format (0: none refused).
bool SetRefusedPixelFormat(uint32_t fourcc);
// A driver-specific request 'k' number is served or answers ENOTTY.
bool SetCustomRequestServed(uint32_t number, bool served);
// The current value of a control; false when absent.
bool GetControlValue(uint32_t id, int32_t& value);
// Frames written into buffers since the driver was made.
uint64_t FramesDelivered();
// Buffers in the driver's queue (queued, not yet filled) and filled, not dequeued.
uint32_t QueuedBuffers();
uint32_t DoneBuffers();

}  // namespace Capture

}  // namespace ZulSim
