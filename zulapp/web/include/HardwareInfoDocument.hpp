// The hardware-information document: what the camera can do, rendered once
// per web server start from the template "HardwareInfo.xml" by a
// TemplateCompiler whose value and loop handlers read a snapshot of the
// device information, the defaults document, the acquisition, the digital
// I/O maps, the installed capsules and the schema registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.String.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SharedPtr;

class Supervisor;
class Acquisition;

struct HardwareInfoSources {
    struct DebounceStep {
        uint32_t id = 0;
        uint32_t value = 0;
    };
    struct InputEntry {
        std::string name;                       // the hardware function's name
        std::vector<DebounceStep> debounceSteps;
        std::optional<uint32_t> defaultDebounceId;   // none: no step has the default time
    };
    struct GainStep {
        uint32_t gain = 0;
        uint32_t increasingCode = 0;   // the digital gain index
    };
    struct Capsule {
        std::string name;
        std::string version;
    };
    struct SchemaEntry {
        std::string name;
        std::string version;
    };

    std::string serial;
    std::string family;
    std::string publicModel;
    std::string separator;   // the defaults' family/model separator
    std::string softwareVersion;
    uint64_t numberOfBanks = 0;

    uint64_t maxNumberOfImages = 0;
    uint64_t minResponseTime = 0;
    uint64_t maxResponseTime = 0;
    uint64_t minTriggerDelay = 0;
    uint64_t maxTriggerDelay = 0;
    uint64_t minOutputHoldTime = 0;
    uint64_t maxOutputHoldTime = 0;
    uint64_t minNumClasses = 0;

    uint64_t sensorWidth = 0;
    uint64_t sensorHeight = 0;
    uint64_t cropWidth = 0;
    uint64_t cropHeight = 0;
    uint64_t cellSize = 0;
    uint32_t horizontalBinningMask = 0;
    uint32_t verticalBinningMask = 0;

    // Exposure bounds: device information, illuminator, sensor; current.
    uint32_t deviceMinExposure = 0;
    uint32_t deviceMaxExposure = 0;
    uint32_t illuminatorMinExposure = 0;
    uint32_t illuminatorMaxExposure = 0;
    uint32_t sensorMinExposure = 0;
    uint32_t sensorMaxExposure = 0;
    uint32_t currentExposure = 0;

    // Reading distances; the lens bounds only with a motorized lens.
    bool motorizedLens = false;
    uint32_t lensMinDistance = 0;
    uint32_t lensMaxDistance = 0;
    uint32_t deviceMinFocus = 0;
    uint32_t deviceMaxFocus = 0;
    uint32_t currentDistance = 0;

    // Gain steps in ascending total gain, the current gain, the device's window.
    std::vector<GainStep> gainSteps;
    uint32_t currentAnalogGain = 0;
    uint32_t currentDigitalGain = 0;
    uint32_t minGain = 1;
    uint32_t maxGain = UINT32_MAX;

    std::vector<InputEntry> inputs;         // ascending function, the push button left out
    std::vector<std::string> outputs;       // function names, ascending
    std::vector<std::string> leds;          // function names, the front-panel LEDs left out
    std::vector<Capsule> capsules;          // installed application capsules, listing order
    std::vector<std::string> modelNames;    // the defaults' compatible model names
    std::vector<SchemaEntry> schemas;       // the registry's name order
};

// The snapshot of the running program's sources. False, with a log line,
// when the job storage, the acquisition or the capsule listing is missing.
bool CollectHardwareInfoSources(const SharedPtr<Supervisor>& supervisor, const SharedPtr<Acquisition>& acquisition,
                                HardwareInfoSources& sources);

// Renders the template; the document only when the compilation succeeds. On
// failure failedVariable names the variable that gave no value (empty when
// the compiler failed for another reason, which it traces itself).
bool RenderHardwareInfo(const HardwareInfoSources& sources, const std::string& templateText,
                        SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& document, std::string& failedVariable);

// The pieces of the document that are computed, not copied.
struct HardwareInfoValues {
    // 2^bitlength of each binning mask, divided by their common divisor: "H:V".
    static std::string Anisotropy(uint32_t horizontalMask, uint32_t verticalMask);
    // gain × (code + 1) for a code of 1 to 15, else gain.
    static uint32_t TotalGain(uint32_t gain, uint32_t increasingCode);
    // Positions first..last (0-based, end exclusive) of the gain window.
    static void GainWindow(std::size_t stepCount, uint32_t minGain, uint32_t maxGain, std::size_t& begin,
                           std::size_t& end);
    // The index of the step nearest to the current total gain (ties upwards).
    static int64_t DefaultStep(const std::vector<HardwareInfoSources::GainStep>& steps, uint32_t currentTotalGain,
                               uint32_t minGain, uint32_t maxGain);
    // The push button (function 7) is no input of the document, the
    // front-panel LEDs (functions 8 to 12) are no LEDs of it.
    static bool ListsInput(int32_t function);
    static bool ListsLed(int32_t function);
    // Text with < > & " ' and control characters as character references.
    static std::string XmlEscaped(const std::string& text);
};

}  // namespace ORK710_NS
