// The environment's device and label records and the job's references to
// them, in their two travelling forms: the record encoding (values of the
// environment and bank keys) and XML elements (environment and job
// documents). Devices are named by their function name ("INPUT_1").
// Readers fill what the input leaves out from a default record and return
// false on anything they cannot take; the caller then discards the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HalFunction.hpp"
#include "IDomNode.hpp"
#include "Input.hpp"
#include "Output.hpp"
#include "ZIDUD.BytesBuffer.hpp"

namespace ORK710_NS {

class Supervisor;
namespace ExternalInterfaceData {
struct EnvironmentOptions;
}

// A value that may be absent; a copy keeps the absence.
using NullableInt = std::optional<int32_t>;

// Each record keeps the function number beside its device, so that a name
// survives even where the Supervisor has no such device.
struct RemoteInstance {
    HalNs::FunctionEnum function = HalNs::NONE;
    SharedPtr<Input> input;
    int32_t activeState = 0;
    int32_t electricalSetup = 0;
    int32_t debouncingTime = 0;
};

struct InputInstance {
    int32_t delay = 0;
    HalNs::FunctionEnum function = HalNs::NONE;
    SharedPtr<Input> input;
    int32_t activeState = 0;
    int32_t electricalSetup = 0;
    int32_t debouncingTime = 0;
};

struct OutputInstance {
    HalNs::FunctionEnum function = HalNs::NONE;
    SharedPtr<Output> output;
    int32_t polarity = 1;
    int32_t electricalSetup = 1;
};

struct LedInstance {
    HalNs::FunctionEnum function = HalNs::NONE;
    SharedPtr<Led> led;
};

struct OutputAction {
    uint32_t delay = 0;
    int32_t hold = 0;
    HalNs::FunctionEnum function = HalNs::NONE;
    SharedPtr<Output> output;
};

struct LedReference {
    HalNs::FunctionEnum function = HalNs::NONE;
    SharedPtr<Led> led;
};

// A label a classification can give, with the outputs it switches and the
// LEDs it lights.
class Label : public VivedOzuzoveDezezazudNs::Object {
public:
    Label() = default;
    Label(const Label& other) = default;
    std::string name;
    std::string description;
    std::vector<OutputAction> outputActions;
    std::vector<LedReference> leds;
};

struct JobInput {
    NullableInt delay;
    std::string name;
    NullableInt activeState;
    NullableInt electricalSetup;
    NullableInt debouncingTime;
};

struct JobLabel {
    float openness = 0.0f;
    std::string name;
};

struct DefaultJobOptions {
    std::vector<JobInput> inputs;
    std::vector<JobLabel> labels;
    std::string unclassifiedName;
    std::string unknownName;
    NullableInt assertionDelay;
};

// The function name of a record's device ("" for none).
const char* FunctionName(HalNs::FunctionEnum function);

// The "linetype" of an output's (polarity, electrical setup) pair, -1 for a
// pair outside the four known ones; and back (false for another number).
int32_t LineTypeOf(int32_t polarity, int32_t electricalSetup);
bool PairOfLineType(uint32_t lineType, int32_t& polarity, int32_t& electricalSetup);

namespace Records {

using VivedOzuzoveDezezazudNs::BytesBuffer;

// ---- record encoding ----
template <VivedOzuzoveDezezazudNs::TType Kind>
bool Begin(BytesBuffer& out, int16_t id) {
    return out.WriteFieldBegin<Kind>(VivedOzuzoveDezezazudNs::FieldHeader{0, id});
}
inline bool I32Field(BytesBuffer& out, int16_t id, int32_t value) {
    return Begin<VivedOzuzoveDezezazudNs::TType::I32>(out, id) && out.WriteI32(value);
}
inline bool StringField(BytesBuffer& out, int16_t id, const std::string& text) {
    return Begin<VivedOzuzoveDezezazudNs::TType::String>(out, id) && out.WriteBinary(text);
}
// Walks one structure to its stop byte; field(header) answers 1 when it read
// the value, 0 to have it skipped, -1 to fail.
template <class F>
bool Fields(const BytesBuffer& in, uint64_t& position, F&& field) {
    for (;;) {
        VivedOzuzoveDezezazudNs::FieldHeader header;
        if (!in.ReadFieldBegin(position, header)) {
            return false;
        }
        if (header.type == 0) {
            return true;
        }
        const int answer = field(header);
        if (answer < 0 || (answer == 0 && !in.Skip(position, header.type))) {
            return false;
        }
    }
}

bool Write(BytesBuffer& out, const NullableInt& value);
bool Read(const BytesBuffer& in, uint64_t& position, NullableInt& value);

bool Write(BytesBuffer& out, const RemoteInstance& record);
bool Write(BytesBuffer& out, const InputInstance& record);
bool Write(BytesBuffer& out, const OutputInstance& record);
bool Write(BytesBuffer& out, const LedInstance& record);
bool Write(BytesBuffer& out, const OutputAction& record);
bool Write(BytesBuffer& out, const Label& record);
bool Write(BytesBuffer& out, const JobInput& record);
bool Write(BytesBuffer& out, const JobLabel& record);
// { 1: list of structures }
bool Write(BytesBuffer& out, const std::vector<JobInput>& list);
bool Write(BytesBuffer& out, const std::vector<JobLabel>& list);

// The device name a stored element carries (field fieldId), read without
// consuming the element.
bool PeekName(const BytesBuffer& in, uint64_t position, int16_t fieldId, std::string& name);

bool Read(const BytesBuffer& in, uint64_t& position, RemoteInstance& record, const RemoteInstance* defaults,
          const Supervisor& supervisor);
bool Read(const BytesBuffer& in, uint64_t& position, InputInstance& record, const InputInstance* defaults,
          const Supervisor& supervisor);
bool Read(const BytesBuffer& in, uint64_t& position, OutputInstance& record, const OutputInstance* defaults,
          const Supervisor& supervisor);
bool Read(const BytesBuffer& in, uint64_t& position, LedInstance& record, const Supervisor& supervisor);
// The output is resolved among the environment's outputs.
bool Read(const BytesBuffer& in, uint64_t& position, OutputAction& record, const OutputAction* defaults,
          const std::vector<OutputInstance>& outputs);
// Outputs and LEDs are resolved among those of the environment being read.
bool Read(const BytesBuffer& in, uint64_t& position, Label& record, const Label* defaults,
          const std::vector<OutputInstance>& outputs, const std::vector<LedInstance>& leds);
bool Read(const BytesBuffer& in, uint64_t& position, JobInput& record, const JobInput* defaults);
bool Read(const BytesBuffer& in, uint64_t& position, JobLabel& record, const JobLabel* defaults);
// The job lists { 1: list }, over the defaults' list when given.
bool Read(const BytesBuffer& in, uint64_t& position, std::vector<JobInput>& list,
          const std::vector<JobInput>* defaults);
bool Read(const BytesBuffer& in, uint64_t& position, std::vector<JobLabel>& list,
          const std::vector<JobLabel>* defaults);

// ---- XML ----
SharedPtr<IDomNode> ToXml(const char* element, const RemoteInstance& record);
SharedPtr<IDomNode> ToXml(const char* element, const InputInstance& record);
// Empty for a pair outside the known line types.
SharedPtr<IDomNode> ToXml(const char* element, const OutputInstance& record);
SharedPtr<IDomNode> ToXml(const char* element, const LedInstance& record);
SharedPtr<IDomNode> ToXml(const char* element, const Label& record);
SharedPtr<IDomNode> ToXml(const char* element, const JobInput& record);
SharedPtr<IDomNode> ToXml(const char* element, const JobLabel& record);
SharedPtr<IDomNode> ToXml(const char* element, const DefaultJobOptions& record);

bool FromXml(const SharedPtr<IDomNode>& node, RemoteInstance& record, const RemoteInstance* defaults,
             const Supervisor& supervisor);
bool FromXml(const SharedPtr<IDomNode>& node, InputInstance& record, const InputInstance* defaults,
             const Supervisor& supervisor);
bool FromXml(const SharedPtr<IDomNode>& node, OutputInstance& record, const OutputInstance* defaults,
             const Supervisor& supervisor);
bool FromXml(const SharedPtr<IDomNode>& node, LedInstance& record, const Supervisor& supervisor);
// Outputs and LEDs are resolved among those of the options being read; with
// skipAbsent a reference to a device those options lack is left out with a
// warning instead of failing (the defaults document on a smaller board).
bool FromXml(const SharedPtr<IDomNode>& node, Label& record, const Label* defaults,
             const ExternalInterfaceData::EnvironmentOptions& options, bool skipAbsent = false);
bool FromXml(const SharedPtr<IDomNode>& node, JobInput& record);
bool FromXml(const SharedPtr<IDomNode>& node, JobLabel& record, const JobLabel* defaults);
bool FromXml(const SharedPtr<IDomNode>& node, DefaultJobOptions& record, const DefaultJobOptions* defaults);

// ---- XML helpers shared by the documents ----
// The attribute's text; false when absent.
bool Attribute(const SharedPtr<IDomNode>& node, const char* name, std::string& value);
// Absent: false with present false; present but not a number ("%u"): false with present true.
bool UnsignedAttribute(const SharedPtr<IDomNode>& node, const char* name, uint32_t& value, bool& present);
bool AddAttribute(const SharedPtr<IDomNode>& node, const char* name, const std::string& value);
bool AddUnsigned(const SharedPtr<IDomNode>& node, const char* name, uint64_t value);
std::vector<SharedPtr<IDomNode>> Children(const SharedPtr<IDomNode>& node, const char* name);
// A new element, with text when given.
SharedPtr<IDomNode> NewElement(const char* name, const std::string* text = nullptr);
std::string TextOf(const SharedPtr<IDomNode>& node);

}  // namespace Records
}  // namespace ORK710_NS
