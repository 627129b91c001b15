/*
 * Fills an XML template with the hardware data of the device, in two stages that share one
 * HardwareInfoSources snapshot. CollectHardwareInfoSources runs first and copies limits, names and
 * lists out of the supervisor, the acquisition and the reserved area; RenderHardwareInfo then
 * compiles the template against that snapshot alone. For the compilation a Renderer registers
 * handlers under the template's names: loop handlers produce items, and the echo handlers in a
 * loop's body find the current item again as the innermost context. The first name that has no
 * value is reported to the caller. The snapshot must outlive the rendering, because items and
 * handlers refer into it.
 */
#include "HardwareInfoDocument.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <memory>
#include <numeric>

#include "Acquisition.hpp"
#include "FilesPaths.hpp"
#include "HalFunction.hpp"
#include "HalMotorizedLens.hpp"
#include "InstalledCapsules.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "Schema.hpp"
#include "SensorWindow.hpp"
#include "Supervisor.hpp"
#include "ZIDUD.TemplateCompiler.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawPtr;
using VivedOzuzoveDezezazudNs::String;
using VivedOzuzoveDezezazudNs::TemplateCompiler;

namespace hardware_info_document {
namespace {

// The functions the document leaves out: this input, and the LEDs from the first to the last
// constant, both ends included. ListsLed compares numerically, so a function whose value falls
// between the two is left out as well.
constexpr int32_t PushButtonInput = HalNs::INPUT_BUTTON_1;
constexpr int32_t FirstFrontPanelLed = HalNs::LED_HMI_STATUS;
constexpr int32_t LastFrontPanelLed = HalNs::LED_HMI_READY;

using Sources = HardwareInfoSources;
using Contexts = TemplateCompiler::ContextList;
using Items = TemplateCompiler::ItemList;

// The loop items: each names its entry of the snapshot, which outlives the
// compilation.
struct InputItem {
    const Sources::InputEntry* entry;
};
// Holds a copy of the step, where InputItem holds a pointer to its entry. GainItem does the same.
struct DebounceItem {
    Sources::DebounceStep step;
};
struct GainItem {
    Sources::GainStep step;
};
struct CapsuleItem {
    const Sources::Capsule* capsule;
};
struct SchemaItem {
    const Sources::SchemaEntry* schema;
};

// The item of the innermost loop when it is a T; null otherwise.
template <class T>
const T* Current(const Contexts& contexts) {
    // Only the innermost loop counts, and outer ones are not searched. In a debounce loop nested
    // in an input loop the innermost item is a DebounceItem, so asking for an InputItem there
    // gives null, and "inputname" has no value at that place.
    if (contexts.Count() == 0) {
        return nullptr;
    }
    const SharedPtr<TemplateCompiler::ForContext> context = contexts.Get(contexts.Count() - 1);
    // The pointer returned owns nothing; the callers use it only within the one callback that was
    // given these contexts.
    return context ? context->item_.CastTo<T>() : nullptr;
}

// Builds the item by aggregate initialisation, so the arguments must follow the order of T's
// fields. An item that could not be made is left out of the list, and the loop goes on with the
// others.
template <class T, class... Args>
void AddItem(Items& items, Args&&... args) {
    SharedPtr<T> item = MakeShared<T>(T{std::forward<Args>(args)...});
    if (item) {
        items.Add(RawPtr(item));
    }
}

// Binds the template's names to member functions and holds the state of one rendering. failed_ is
// not cleared between calls of Render, so a Renderer serves a single rendering; RenderHardwareInfo
// makes a new one each time.
class Renderer {
public:
    explicit Renderer(const Sources& sources) : s_(sources) {}

    // Compiles the template into a buffer of its own and hands it to document only on success, so
    // a compilation that breaks off halfway never shows partial output to the caller.
    // failedVariable names the first echo without a value; it stays empty when the failure has
    // another cause, such as a compiler that was not set up.
    bool Render(const std::string& templateText, SharedPtr<BytesBuffer>& document, std::string& failedVariable) {
        TemplateCompiler compiler;
        if (!compiler.IsInstanced()) {
            return false;
        }
        // The handlers must be known before Compile meets their names. The compiler is a local of
        // this method while the handlers belong to the Renderer, so the compiler is destroyed
        // first.
        Register(compiler);
        SharedPtr<String> text = MakeShared<String>(templateText);
        // Empty, with room for as many bytes as the template has.
        SharedPtr<BytesBuffer> output = MakeShared<BytesBuffer>();
        // Starts empty, which means outside any loop: Current then returns null until a loop has
        // been entered.
        Contexts contexts;
        if (!text || !output || !output->EnsureCapacity(static_cast<int32_t>(templateText.size()))) {
            return false;
        }
        const bool compiled = compiler.Compile(text, output, contexts);
        // Copied before the result is looked at, since the name matters precisely when the
        // compilation failed.
        failedVariable = failed_;
        if (!compiled) {
            return false;
        }
        document = output;
        return true;
    }

private:
    // A value: false gives none, which fails the compilation.
    using Value = bool (Renderer::*)(const Contexts&, std::string&);
    using Loop = void (Renderer::*)(const Contexts&, Items&);

    // Joins one template name to one value method of the Renderer. The method either fills the
    // text and returns true, or returns false, in which case the output value is left as it came
    // in and the name is recorded.
    class Echo final : public TemplateCompiler::EchoHandler {
    public:
        Echo(Renderer& renderer, const char* name, Value value) : renderer_(renderer), name_(name), value_(value) {}
        void Invoke(const Contexts& contexts, SharedPtr<String>& value) override {
            std::string text;
            if (!(renderer_.*value_)(contexts, text)) {
                // Keeps the first failure only; a later one may merely follow from it and would
                // hide the place to look at.
                if (renderer_.failed_.empty()) {
                    renderer_.failed_ = name_;
                }
                return;
            }
            // Texts come from device information, manifests and defaults:
            // escaped once here so every value lands well-formed.
            value = MakeShared<String>(HardwareInfoValues::XmlEscaped(text));
        }
        int Count() const override { return 1; }
        // Identity, not content: "cropwidthalignment" and "cropheightalignment" share the method
        // cellsize, yet their handlers are two objects and do not compare equal.
        bool Equals(const TemplateCompiler::EchoHandler& other) const override { return &other == this; }

    private:
        Renderer& renderer_;
        const char* name_;
        Value value_;
    };

    // Joins one template name to a method that lists the loop's items.
    class For final : public TemplateCompiler::ForHandler {
    public:
        For(Renderer& renderer, Loop loop) : renderer_(renderer), loop_(loop) {}
        void Invoke(const Contexts& contexts, Items& items, bool& failed) override {
            (renderer_.*loop_)(contexts, items);
            // Listing nothing is not a failure, so a device without LEDs, for example, still gets
            // its document, with the body of that loop left out.
            failed = false;
        }
        int Count() const override { return 1; }
        bool Equals(const TemplateCompiler::ForHandler& other) const override { return &other == this; }

    private:
        Renderer& renderer_;
        Loop loop_;
    };

    // "motorizedlens": lets one template serve boards with a fixed lens,
    // which have no reading distances.
    class MotorizedLens final : public TemplateCompiler::IfHandler {
    public:
        explicit MotorizedLens(const Sources& sources) : sources_(sources) {}
        void Invoke(const Contexts&, bool& value, bool& failed) override {
            value = sources_.motorizedLens;
            failed = false;
        }
        int Count() const override { return 1; }
        bool Equals(const TemplateCompiler::IfHandler& other) const override { return &other == this; }

    private:
        const Sources& sources_;
    };

    // The compiler is given a reference to the handler, so the object has to stay where it is.
    // Holding it through a unique_ptr keeps its address the same when the vector grows with later
    // registrations; a vector of plain Echo objects would move them.
    void Echoes(TemplateCompiler& compiler, const char* name, Value value) {
        echoes_.push_back(std::make_unique<Echo>(*this, name, value));
        compiler.AddEchoHandler(MakeShared<String>(name), *echoes_.back());
    }
    void Loops(TemplateCompiler& compiler, const char* name, Loop loop) {
        loops_.push_back(std::make_unique<For>(*this, loop));
        compiler.AddForHandler(MakeShared<String>(name), *loops_.back());
    }

    // The strings are the template's vocabulary and are case-sensitive here: "modelName",
    // "schemaName" and "schemaVersion" have capitals, the others do not. Renaming one breaks the
    // templates that use it. The names bound to currentText print the text item of the innermost
    // loop, whichever loop that is, so "outputname" in an LED loop would print the LED's name.
    void Register(TemplateCompiler& compiler) {
        Loops(compiler, "inputinstance", &Renderer::inputinstance);
        Echoes(compiler, "inputname", &Renderer::inputname);
        Loops(compiler, "debounceinstance", &Renderer::debounceinstance);
        Echoes(compiler, "debounceid", &Renderer::debounceid);
        Echoes(compiler, "debouncevalue", &Renderer::debouncevalue);
        Echoes(compiler, "defaultdebouncevalue", &Renderer::defaultdebouncevalue);
        Loops(compiler, "outputinstance", &Renderer::outputinstance);
        Echoes(compiler, "outputname", &Renderer::currentText);
        Loops(compiler, "ledinstance", &Renderer::ledinstance);
        Echoes(compiler, "ledname", &Renderer::currentText);
        Echoes(compiler, "serial", &Renderer::serial);
        Echoes(compiler, "family", &Renderer::family);
        Echoes(compiler, "model", &Renderer::model);
        Echoes(compiler, "softwareversion", &Renderer::softwareversion);
        Echoes(compiler, "numberofbanks", &Renderer::numberofbanks);
        Echoes(compiler, "maxnumberofimages", &Renderer::maxnumberofimages);
        Echoes(compiler, "sensorwidth", &Renderer::sensorwidth);
        Echoes(compiler, "sensorheight", &Renderer::sensorheight);
        Echoes(compiler, "cropwidth", &Renderer::cropwidth);
        Echoes(compiler, "cropheight", &Renderer::cropheight);
        Echoes(compiler, "cropwidthalignment", &Renderer::cellsize);
        Echoes(compiler, "cropheightalignment", &Renderer::cellsize);
        Echoes(compiler, "anisotropy", &Renderer::anisotropy);
        Echoes(compiler, "minreadingdistance", &Renderer::minReadingDistance);
        Echoes(compiler, "maxreadingdistance", &Renderer::maxReadingDistance);
        Echoes(compiler, "defaultreadingdistance", &Renderer::defaultReadingDistance);
        Echoes(compiler, "minexposuretime", &Renderer::minExposureTime);
        Echoes(compiler, "maxexposuretime", &Renderer::maxExposureTime);
        Echoes(compiler, "defaultexposuretime", &Renderer::defaultExposureTime);
        Echoes(compiler, "minresponsetime", &Renderer::minResponseTime);
        Echoes(compiler, "maxresponsetime", &Renderer::maxResponseTime);
        Echoes(compiler, "mintriggerdelay", &Renderer::minTriggerDelay);
        Echoes(compiler, "maxtriggerdelay", &Renderer::maxTriggerDelay);
        Echoes(compiler, "minoutputholdtime", &Renderer::minOutputHoldTime);
        Echoes(compiler, "maxoutputholdtime", &Renderer::maxOutputHoldTime);
        Echoes(compiler, "minnumclasses", &Renderer::minNumClasses);
        Loops(compiler, "gaininstance", &Renderer::gaininstance);
        Echoes(compiler, "defaultstep", &Renderer::defaultstep);
        Echoes(compiler, "stepvalue", &Renderer::stepvalue);
        Echoes(compiler, "stepgain", &Renderer::stepgain);
        Echoes(compiler, "stepgainincreasing", &Renderer::stepgainincreasing);
        Loops(compiler, "packageinstance", &Renderer::packageinstance);
        Echoes(compiler, "packagename", &Renderer::packageName);
        Echoes(compiler, "packageversion", &Renderer::packageVersion);
        Loops(compiler, "compatibilitiesinstance", &Renderer::compatibilitiesinstance);
        Echoes(compiler, "modelName", &Renderer::currentText);
        Loops(compiler, "schemasinstance", &Renderer::schemasinstance);
        Echoes(compiler, "schemaName", &Renderer::schemaName);
        Echoes(compiler, "schemaVersion", &Renderer::schemaVersion);
        compiler.AddIfHandler(MakeShared<String>("motorizedlens"), motorizedLens_);
    }

    // Takes 64 bits so that the 32-bit values of the snapshot fit without loss. It returns true so
    // that a value method can end with it, after a check for a missing item joined by &&.
    static bool Number(uint64_t value, std::string& text) {
        text = std::to_string(value);
        return true;
    }
    static bool Text(const std::string& value, std::string& text) {
        text = value;
        return true;
    }

    // ---- loops ----
    void inputinstance(const Contexts&, Items& items) {
        for (const Sources::InputEntry& entry : s_.inputs) {
            AddItem<InputItem>(items, &entry);
        }
    }
    // The one loop that depends on another: its steps belong to the input of the enclosing loop,
    // which must be the innermost one when this loop is entered.
    void debounceinstance(const Contexts& contexts, Items& items) {
        const InputItem* input = Current<InputItem>(contexts);
        if (input == nullptr) {
            // Outside an input loop nothing is listed: a template error
            // that shows as a missing value of the loop's body.
            return;
        }
        for (const Sources::DebounceStep& step : input->entry->debounceSteps) {
            AddItem<DebounceItem>(items, step);
        }
    }
    void outputinstance(const Contexts&, Items& items) { AddTexts(s_.outputs, items); }
    void ledinstance(const Contexts&, Items& items) { AddTexts(s_.leds, items); }
    // Builds each name in the same form as "model" does, family, separator, model name, so that a
    // reader of the document can compare the two as plain text.
    void compatibilitiesinstance(const Contexts&, Items& items) {
        for (const std::string& name : s_.modelNames) {
            SharedPtr<String> item = MakeShared<String>(s_.family + s_.separator + name);
            if (item) {
                items.Add(RawPtr(item));
            }
        }
    }
    // Lists only the steps in the window the device allows. GainWindow keeps end within the size
    // of the list, so the index needs no check of its own.
    void gaininstance(const Contexts&, Items& items) {
        std::size_t begin = 0;
        std::size_t end = 0;
        HardwareInfoValues::GainWindow(s_.gainSteps.size(), s_.minGain, s_.maxGain, begin, end);
        for (std::size_t i = begin; i < end; ++i) {
            AddItem<GainItem>(items, s_.gainSteps[i]);
        }
    }
    void packageinstance(const Contexts&, Items& items) {
        for (const Sources::Capsule& capsule : s_.capsules) {
            AddItem<CapsuleItem>(items, &capsule);
        }
    }
    void schemasinstance(const Contexts&, Items& items) {
        for (const Sources::SchemaEntry& schema : s_.schemas) {
            AddItem<SchemaItem>(items, &schema);
        }
    }
    static void AddTexts(const std::vector<std::string>& texts, Items& items) {
        for (const std::string& text : texts) {
            SharedPtr<String> item = MakeShared<String>(text);
            if (item) {
                items.Add(RawPtr(item));
            }
        }
    }

    // ---- values of the current item ----
    bool inputname(const Contexts& c, std::string& t) {
        const InputItem* input = Current<InputItem>(c);
        return input != nullptr && Text(input->entry->name, t);
    }
    bool debounceid(const Contexts& c, std::string& t) {
        const DebounceItem* step = Current<DebounceItem>(c);
        return step != nullptr && Number(step->step.id, t);
    }
    bool debouncevalue(const Contexts& c, std::string& t) {
        const DebounceItem* step = Current<DebounceItem>(c);
        return step != nullptr && Number(step->step.value, t);
    }
    // Needs the input loop as the innermost one, so it belongs beside the debounce loop and not in
    // it. It prints the id of the default step, the number "debounceid" prints, and has no value
    // for an input without a default.
    bool defaultdebouncevalue(const Contexts& c, std::string& t) {
        const InputItem* input = Current<InputItem>(c);
        return input != nullptr && input->entry->defaultDebounceId && Number(*input->entry->defaultDebounceId, t);
    }
    // Serves the loops whose items are plain strings: outputs, LEDs and compatible models. The
    // length is passed on explicitly, so the text does not depend on a terminating zero.
    bool currentText(const Contexts& c, std::string& t) {
        const String* text = Current<String>(c);
        return text != nullptr && Text(std::string(text->GetBuffer(), static_cast<std::size_t>(text->Length())), t);
    }
    // Total gain of the step, the product of what "stepgain" and "stepgainincreasing" print: gain
    // 2 with code 3 gives a factor of 4 and a total of 8.
    bool stepvalue(const Contexts& c, std::string& t) {
        const GainItem* step = Current<GainItem>(c);
        return step != nullptr && Number(HardwareInfoValues::TotalGain(step->step.gain, step->step.increasingCode), t);
    }
    bool stepgain(const Contexts& c, std::string& t) {
        const GainItem* step = Current<GainItem>(c);
        return step != nullptr && Number(step->step.gain, t);
    }
    bool stepgainincreasing(const Contexts& c, std::string& t) {
        const GainItem* step = Current<GainItem>(c);
        if (step == nullptr) {
            return false;
        }
        // Turns the code into its factor by the same rule as TotalGain: 1 to 15 stand for 2 to 16,
        // and 0 or anything above 15 for 1. The two must change together, or the printed factor no
        // longer explains the printed total.
        const uint32_t code = step->step.increasingCode;
        return Number(code >= 1 && code <= 15 ? code + 1 : 1, t);
    }
    bool packageName(const Contexts& c, std::string& t) {
        const CapsuleItem* item = Current<CapsuleItem>(c);
        return item != nullptr && Text(item->capsule->name, t);
    }
    bool packageVersion(const Contexts& c, std::string& t) {
        const CapsuleItem* item = Current<CapsuleItem>(c);
        return item != nullptr && Text(item->capsule->version, t);
    }
    bool schemaName(const Contexts& c, std::string& t) {
        const SchemaItem* item = Current<SchemaItem>(c);
        return item != nullptr && Text(item->schema->name, t);
    }
    bool schemaVersion(const Contexts& c, std::string& t) {
        const SchemaItem* item = Current<SchemaItem>(c);
        return item != nullptr && Text(item->schema->version, t);
    }

    // ---- values without a loop ----
    bool serial(const Contexts&, std::string& t) { return Text(s_.serial, t); }
    bool family(const Contexts&, std::string& t) { return Text(s_.family, t); }
    bool model(const Contexts&, std::string& t) { return Text(s_.family + s_.separator + s_.publicModel, t); }
    bool softwareversion(const Contexts&, std::string& t) { return Text(s_.softwareVersion, t); }
    bool numberofbanks(const Contexts&, std::string& t) { return Number(s_.numberOfBanks, t); }
    bool maxnumberofimages(const Contexts&, std::string& t) { return Number(s_.maxNumberOfImages, t); }
    bool minResponseTime(const Contexts&, std::string& t) { return Number(s_.minResponseTime, t); }
    bool maxResponseTime(const Contexts&, std::string& t) { return Number(s_.maxResponseTime, t); }
    bool minTriggerDelay(const Contexts&, std::string& t) { return Number(s_.minTriggerDelay, t); }
    bool maxTriggerDelay(const Contexts&, std::string& t) { return Number(s_.maxTriggerDelay, t); }
    bool minOutputHoldTime(const Contexts&, std::string& t) { return Number(s_.minOutputHoldTime, t); }
    bool maxOutputHoldTime(const Contexts&, std::string& t) { return Number(s_.maxOutputHoldTime, t); }
    bool minNumClasses(const Contexts&, std::string& t) { return Number(s_.minNumClasses, t); }
    bool sensorwidth(const Contexts&, std::string& t) { return Number(s_.sensorWidth, t); }
    bool sensorheight(const Contexts&, std::string& t) { return Number(s_.sensorHeight, t); }
    bool cropwidth(const Contexts&, std::string& t) { return Number(s_.cropWidth, t); }
    bool cropheight(const Contexts&, std::string& t) { return Number(s_.cropHeight, t); }
    bool cellsize(const Contexts&, std::string& t) { return Number(s_.cellSize, t); }
    bool anisotropy(const Contexts&, std::string& t) {
        return Text(HardwareInfoValues::Anisotropy(s_.horizontalBinningMask, s_.verticalBinningMask), t);
    }
    // The allowed range is where the device, the illuminator and the sensor overlap: the largest
    // of the minimums here, the smallest of the maximums below. With minimums of 10, 20 and 15 the
    // result is 20.
    bool minExposureTime(const Contexts&, std::string& t) {
        return Number(std::max({s_.deviceMinExposure, s_.illuminatorMinExposure, s_.sensorMinExposure}), t);
    }
    bool maxExposureTime(const Contexts&, std::string& t) {
        return Number(std::min({s_.deviceMaxExposure, s_.illuminatorMaxExposure, s_.sensorMaxExposure}), t);
    }
    // The current exposure brought into the device's limits. The upper limit is applied last and
    // so wins should the two ever cross: 5 with limits 10 and 1000 gives 10.
    bool defaultExposureTime(const Contexts&, std::string& t) {
        return Number(std::min(std::max(s_.currentExposure, s_.deviceMinExposure), s_.deviceMaxExposure), t);
    }
    // Has no value without a motorized lens, which fails the compilation; a template that also
    // serves fixed lenses must keep this name under the "motorizedlens" condition. The test comes
    // first because the lens distances are collected only when there is such a lens.
    bool minReadingDistance(const Contexts&, std::string& t) {
        return s_.motorizedLens && Number(std::max(s_.lensMinDistance, s_.deviceMinFocus), t);
    }
    bool maxReadingDistance(const Contexts&, std::string& t) {
        return s_.motorizedLens && Number(std::min(s_.lensMaxDistance, s_.deviceMaxFocus), t);
    }
    bool defaultReadingDistance(const Contexts&, std::string& t) {
        return Number(std::min(std::max(s_.currentDistance, s_.deviceMinFocus), s_.deviceMaxFocus), t);
    }
    // The result is a position counted from 0 over the whole gain list, not from the start of the
    // window that "gaininstance" lists.
    bool defaultstep(const Contexts&, std::string& t) {
        const uint32_t current = HardwareInfoValues::TotalGain(s_.currentAnalogGain, s_.currentDigitalGain);
        t = std::to_string(HardwareInfoValues::DefaultStep(s_.gainSteps, current, s_.minGain, s_.maxGain));
        return true;
    }

    // Declared ahead of motorizedLens_, whose initialiser reads it: members are initialised in the
    // order of their declaration.
    const Sources& s_;
    std::string failed_;
    std::vector<std::unique_ptr<Echo>> echoes_;
    std::vector<std::unique_ptr<For>> loops_;
    MotorizedLens motorizedLens_{s_};
};

}  // namespace
}  // namespace hardware_info_document

// The ratio of the two largest binning factors in lowest terms, where the highest bit set in a
// mask decides its factor. Masks 3 and 1 have bit widths 2 and 1, so the factors are 4 and 2 and
// the text is "2:1". An empty mask gives factor 1, so the divisor is never 0. The shift is done in
// 64 bits because a mask with its top bit set shifts by 32.
std::string HardwareInfoValues::Anisotropy(uint32_t horizontalMask, uint32_t verticalMask) {
    const uint64_t horizontal = uint64_t{1} << std::bit_width(horizontalMask);
    const uint64_t vertical = uint64_t{1} << std::bit_width(verticalMask);
    const uint64_t divisor = std::gcd(horizontal, vertical);
    return std::to_string(horizontal / divisor) + ":" + std::to_string(vertical / divisor);
}

bool HardwareInfoValues::ListsInput(int32_t function) { return function != hardware_info_document::PushButtonInput; }

bool HardwareInfoValues::ListsLed(int32_t function) {
    return function < hardware_info_document::FirstFrontPanelLed ||
           function > hardware_info_document::LastFrontPanelLed;
}

// Codes 1 to 15 multiply the gain by the code plus one; 0 and codes above 15 leave it as it is.
uint32_t HardwareInfoValues::TotalGain(uint32_t gain, uint32_t increasingCode) {
    return increasingCode >= 1 && increasingCode <= 15 ? gain * (increasingCode + 1) : gain;
}

// Turns limits counted from 1, both included, into a half-open range of indices: 10 steps with
// limits 3 and 6 give begin 2 and end 6, the indices 2 to 5. A minimum of 0 counts as 1, which
// also keeps first - 1 from wrapping round. The maximum is cut to the number of steps, and an
// empty list or crossed limits give an empty range.
void HardwareInfoValues::GainWindow(std::size_t stepCount, uint32_t minGain, uint32_t maxGain, std::size_t& begin,
                                    std::size_t& end) {
    const std::size_t first = minGain == 0 ? 1 : minGain;
    const std::size_t last = std::min<std::size_t>(stepCount, maxGain);
    if (first > last) {
        begin = end = 0;
        return;
    }
    begin = first - 1;
    end = last;
}

// Finds the step whose total gain lies nearest to the current one, after that has been brought
// into minGain to maxGain. With totals 1, 2, 4 and 8, a target of 5 stops at 8 and goes back to 4,
// index 2, since 1 is less than 3.
int64_t HardwareInfoValues::DefaultStep(const std::vector<HardwareInfoSources::GainStep>& steps,
                                        uint32_t currentTotalGain, uint32_t minGain, uint32_t maxGain) {
    const uint32_t target = std::min(std::max(currentTotalGain, minGain), maxGain);
    // The first step that reaches the target. A linear search: the sensor's
    // list ascends by digital, then analogue gain, so its totals need not be
    // sorted, and a binary search would then miss.
    std::size_t found = 0;
    while (found < steps.size() && TotalGain(steps[found].gain, steps[found].increasingCode) < target) {
        ++found;
    }
    // No step reaches the target: the last one stands in, or 0 for an empty list.
    if (found == steps.size()) {
        return steps.empty() ? 0 : static_cast<int64_t>(steps.size() - 1);
    }
    const uint32_t total = TotalGain(steps[found].gain, steps[found].increasingCode);
    // An exact hit needs no comparison, and the first step has no predecessor to compare with.
    if (total == target || found == 0) {
        return static_cast<int64_t>(found);
    }
    const uint32_t previous = TotalGain(steps[found - 1].gain, steps[found - 1].increasingCode);
    // Neither unsigned difference can wrap: the search passed over the previous step because it
    // lies below the target, and the step found lies above it. On a tie the later step is taken:
    // target 3 between 2 and 4 gives the step with 4.
    return target - previous < total - target ? static_cast<int64_t>(found - 1) : static_cast<int64_t>(found);
}

// Makes a text fit for element content and for attribute values in either kind of quotes. It must
// be applied once only, since a second pass would turn "&lt;" into "&amp;lt;".
std::string HardwareInfoValues::XmlEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // The cast matters where char is signed: the bytes of UTF-8 sequences would be
                // negative there, count as control characters and be dropped.
                if (static_cast<unsigned char>(c) < 0x20) {
                    // Control characters other than tab, line feed and
                    // carriage return are not allowed in XML at all.
                    if (c == '\t' || c == '\n' || c == '\r') {
                        // Written as a character reference, a line feed as "&#10;", because an XML
                        // parser turns the bare character into a space in an attribute value.
                        out += "&#" + std::to_string(static_cast<int>(c)) + ";";
                    }
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// Both outputs are cleared first, so after a failure document is null and not left over from an
// earlier call. An empty template fails without naming a variable.
bool RenderHardwareInfo(const HardwareInfoSources& sources, const std::string& templateText,
                        SharedPtr<BytesBuffer>& document, std::string& failedVariable) {
    document.Reset();
    failedVariable.clear();
    if (templateText.empty()) {
        return false;
    }
    hardware_info_document::Renderer renderer(sources);
    return renderer.Render(templateText, document, failedVariable);
}

// Fills the snapshot from the live objects. On false nothing in s has been touched, as the only
// failing check comes before the first assignment. The lists are cleared before they are filled,
// so a snapshot can be used again without doubling its entries.
bool CollectHardwareInfoSources(const SharedPtr<Supervisor>& supervisor, const SharedPtr<Acquisition>& acquisition,
                                HardwareInfoSources& s) {
    if (!supervisor || !supervisor->jobStorage || !acquisition) {
        LogPrint("WebServer: HardwareInfo.xml needs the job storage and the acquisition");
        return false;
    }
    s.serial = ReservedArea::SerialNumber().GetBuffer();
    s.family = ReservedArea::PublicFamilyName().GetBuffer();
    s.publicModel = ReservedArea::PublicModelName().GetBuffer();
    s.softwareVersion = ReservedArea::PublicVersion().ToString();
    s.numberOfBanks = ReservedArea::NumberOfBanks();

    const DefaultOptions& defaults = supervisor->jobStorage->Defaults();
    s.separator = defaults.publicFamilyModelSeparator;
    s.modelNames = defaults.modelNames;
    s.maxNumberOfImages = defaults.maxNumberOfImages;
    s.minResponseTime = defaults.minAllowedResponseTime;
    s.maxResponseTime = defaults.maxAllowedResponseTime;
    s.minTriggerDelay = defaults.minAllowedTriggerDelay;
    s.maxTriggerDelay = defaults.maxAllowedTriggerDelay;
    s.minOutputHoldTime = defaults.minAllowedOutputHoldTime;
    s.maxOutputHoldTime = defaults.maxAllowedOutputHoldTime;
    s.minNumClasses = defaults.minNumClasses;

    RowColumn usable;
    RowColumn margin;
    (void)ComputeUsableSensorArea(acquisition, ReservedArea::TrainParams(),
                                  RowColumn{ReservedArea::FovRow(), ReservedArea::FovCol()}, usable, margin);
    // Columns give the width and rows the height, here and for the crop below.
    s.sensorWidth = usable.column;
    s.sensorHeight = usable.row;
    s.cropWidth = ReservedArea::FovCol();
    s.cropHeight = ReservedArea::FovRow();
    s.cellSize = ReservedArea::TrainParams().xCellSize;

    const HalNs::Sensor::HardwareInfo& sensor = acquisition->GetSensorInfo();
    s.horizontalBinningMask = sensor.AllowedHorizontalBinningMask;
    s.verticalBinningMask = sensor.AllowedVerticalBinningMask;
    s.sensorMinExposure = static_cast<uint32_t>(sensor.AllowedExposureTime.min);
    s.sensorMaxExposure = static_cast<uint32_t>(sensor.AllowedExposureTime.max);
    const auto& strobed = acquisition->GetIlluminatorInfo().Modes[HalNs::Illuminator::VeryHighPowerStrobed].Period;
    s.illuminatorMinExposure = strobed.Min;
    s.illuminatorMaxExposure = strobed.Max;
    s.deviceMinExposure = ReservedArea::MinExposureTime();
    s.deviceMaxExposure = ReservedArea::MaxExposureTime();

    // Held in a local so that exposure, distance and both gains come from one call and describe
    // the same configuration.
    const AcquisitionConfiguration current = acquisition->GetCurrentConfiguration();
    s.currentExposure = current.exposureTime;
    s.currentDistance = current.readingDistance;
    s.currentAnalogGain = current.analogGain;
    s.currentDigitalGain = current.digitalGain;
    s.deviceMinFocus = ReservedArea::MinFocusDistance();
    s.deviceMaxFocus = ReservedArea::MaxFocusDistance();
    const HalNs::IMotorizedLens* lens = acquisition->GetMotorizedLens();
    // A lens object without hardware information counts as no motorized lens, since its limits
    // would be unknown. The distances in s are then left as they were, and the methods that print
    // the limits check motorizedLens first.
    s.motorizedLens = lens != nullptr && lens->GetHardwareInfo() != nullptr;
    if (s.motorizedLens) {
        s.lensMinDistance = lens->GetHardwareInfo()->AllowedReadingDistance.Min;
        s.lensMaxDistance = lens->GetHardwareInfo()->AllowedReadingDistance.Max;
    }
    s.gainSteps.clear();
    // The order must be kept: GainWindow and DefaultStep both address steps by their position in
    // this list. The digital gain becomes the code that TotalGain turns into a factor.
    for (const AcquisitionGainStep& step : acquisition->GetGainSteps()) {
        s.gainSteps.push_back({step.gain, step.digitalGain});
    }
    s.minGain = ReservedArea::MinGain();
    s.maxGain = ReservedArea::MaxGain();

    s.inputs.clear();
    for (const auto& [function, input] : supervisor->inputs) {
        if (!HardwareInfoValues::ListsInput(function) || !input) {
            continue;
        }
        HardwareInfoSources::InputEntry entry;
        entry.name = HalNs::FunctionEnumName(function);
        const auto& steps = input->GetDebounceSteps();
        for (int32_t i = 0; i < steps.Count(); ++i) {
            const Input::DebounceStep& step = steps.Get(i);
            entry.debounceSteps.push_back({static_cast<uint32_t>(step.id), static_cast<uint32_t>(step.value)});
        }
        int32_t id = 0;
        // Without a default the optional stays empty, which keeps "no default" apart from a
        // default step whose id is 0.
        if (input->GetDefaultDebounceId(id)) {
            entry.defaultDebounceId = static_cast<uint32_t>(id);
        }
        s.inputs.push_back(std::move(entry));
    }
    s.outputs.clear();
    // Only the key is used, so an output is listed by its function even if its object is null,
    // unlike the inputs, whose debounce steps have to be read from the object.
    for (const auto& [function, output] : supervisor->outputs) {
        s.outputs.emplace_back(HalNs::FunctionEnumName(function));
    }
    s.leds.clear();
    for (const auto& [function, led] : supervisor->leds) {
        if (HardwareInfoValues::ListsLed(function)) {
            s.leds.emplace_back(HalNs::FunctionEnumName(function));
        }
    }

    // A description that cannot be read leaves the capsules listed before
    // it: the document still tells what the camera is.
    CapsuleMap installed;
    if (!loadOnDeviceApplicationCapsule(*supervisor, std::inserter(installed, installed.end()),
                                        FilesPaths::CurrentFolderPath())) {
        LogPrint("WebServer: an installed application capsule cannot be listed");
    }
    s.capsules.clear();
    for (const auto& [type, description] : installed) {
        s.capsules.push_back({type, description.version.ToString()});
    }
    s.schemas.clear();
    for (const auto& [name, schema] : SchemaRegistry()) {
        s.schemas.push_back({name, schema->currentVersion.ToString()});
    }
    return true;
}

}  // namespace ORK710_NS
