// Device and label records: record encoding and XML forms.
#include "EnvironmentRecords.hpp"

#include <cstdio>

#include "DomNode.hpp"
#include "LogPrint.h"
#include "ExternalInterfaceData.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::FieldHeader;
using VivedOzuzoveDezezazudNs::ListHeader;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::TType;

// Turns device, label and job records into numbered binary fields and into XML elements, and back
// again. Write emits a record's fields and closes them with a stop; Read hands a constant field
// table to one shared loop, which reads the known ids and then settles what absent fields mean,
// often by taking them from an optional defaults record. FromXml follows the same idea attribute
// by attribute. Functions are stored by name, and the devices behind them are looked up again on
// reading, through the Supervisor or the environment's own outputs and LEDs, so those two lists
// must be filled before labels are read.
const char* FunctionName(HalNs::FunctionEnum function) { return HalNs::FunctionEnumName(function); }

namespace environment_records {
namespace {

// The four line types: (polarity, electrical setup).
constexpr int32_t LineTypes[4][2] = {{1, 1}, {1, 2}, {0, 4}, {1, 4}};

}  // namespace
}  // namespace environment_records

// Searches the table for the exact pair; the row index is the line type. (0, 4) gives 2, while a
// pair such as (0, 1) has no row and gives -1, which callers have to test before using the result
// as a number.
int32_t LineTypeOf(int32_t polarity, int32_t electricalSetup) {
    for (int32_t type = 0; type < 4; ++type) {
        if (environment_records::LineTypes[type][0] == polarity &&
            environment_records::LineTypes[type][1] == electricalSetup) {
            return type;
        }
    }
    return -1;
}

// The inverse of LineTypeOf. For a line type of 4 or more it returns false and leaves both outputs
// as they were, so the check also guards the table access; 3 gives polarity 1 and setup 4.
bool PairOfLineType(uint32_t lineType, int32_t& polarity, int32_t& electricalSetup) {
    if (lineType >= 4) {
        return false;
    }
    polarity = environment_records::LineTypes[lineType][0];
    electricalSetup = environment_records::LineTypes[lineType][1];
    return true;
}

namespace Records {

namespace environment_records {
namespace {

// NONE is refused although it may parse as a name, so a record can't be read with no function. The
// output may already have been written when this returns false, so use it only on success.
bool ParseName(const std::string& name, HalNs::FunctionEnum& function) {
    return !name.empty() && HalNs::ParseFunctionEnum(name.c_str(), function) && function != HalNs::NONE;
}

// Writes a complete nested structure under the given id, including its own stop. The caller still
// has to write the stop of the record around it. The id is a parameter because remotes keep these
// values in field 2 and inputs in field 3.
bool WriteInputValues(BytesBuffer& out, int16_t id, int32_t active, int32_t setup, int32_t debounce) {
    return Begin<TType::Struct>(out, id) && I32Field(out, 1, active) && I32Field(out, 2, setup) &&
           I32Field(out, 3, debounce) && out.WriteFieldStop();
}

// Linear search where the first match wins. The result points into the caller's vector, so it is
// good only while that vector is neither changed nor destroyed; nullptr means no record has this
// function.
template <class Record>
const Record* FindByFunction(const std::vector<Record>& list, HalNs::FunctionEnum function) {
    for (const Record& record : list) {
        if (record.function == function) {
            return &record;
        }
    }
    return nullptr;
}

}  // namespace
}  // namespace environment_records

// ---------------------------------------------------------------- record encoding

bool Write(BytesBuffer& out, const NullableInt& value) {
    // The flag has to go out before the value, because Read refuses a value that no true flag came
    // before. A value of 5 is written as true, 5, stop; an empty one as false, stop.
    bool ok = Begin<TType::Bool>(out, 1) && out.WriteBool(value.has_value());
    if (ok && value) {
        ok = I32Field(out, 2, *value);
    }
    return ok && out.WriteFieldStop();
}

// Steps through the structure with a handler that answers 1 when it has read the field, 0 to have
// it skipped and -1 to fail the walk. The other handlers passed to Fields in these readers use the
// same three answers. If the flag is missing, the value the caller passed in stays as it is.
bool Read(const BytesBuffer& in, uint64_t& position, NullableInt& value) {
    // Lives outside the handler because the flag and the value arrive in separate calls.
    bool marked = false;
    return Fields(in, position, [&](const FieldHeader& h) {
        if (h.id == 1) {
            bool has = false;
            if (!in.ReadBool(position, has)) {
                return -1;
            }
            marked = has;
            if (!has) {
                value.reset();
            }
            return 1;
        }
        if (h.id == 2) {
            int32_t v = 0;
            // A value without a preceding true flag contradicts the flag, so the whole read fails
            // instead of picking one of the two.
            if (!marked || !in.ReadI32(position, v)) {
                return -1;
            }
            value = v;
            return 1;
        }
        return 0;
    });
}

// Only the function's name and the three values are stored. The input device itself is not; Read
// finds it again from the name.
bool Write(BytesBuffer& out, const RemoteInstance& r) {
    return StringField(out, 1, FunctionName(r.function)) &&
           environment_records::WriteInputValues(out, 2, r.activeState, r.electricalSetup, r.debouncingTime) &&
           out.WriteFieldStop();
}

// The ids differ from those of RemoteInstance: the delay takes field 1, which moves the name to 2
// and the values to 3. They must stay in step with InputFields, which reads them.
bool Write(BytesBuffer& out, const InputInstance& r) {
    return I32Field(out, 1, r.delay) && StringField(out, 2, FunctionName(r.function)) &&
           environment_records::WriteInputValues(out, 3, r.activeState, r.electricalSetup, r.debouncingTime) &&
           out.WriteFieldStop();
}

// The two stops in a row are both needed: the first closes the nested structure holding polarity
// and setup, the second closes the record. Without the second, a reader would take the bytes that
// follow as further fields of this record.
bool Write(BytesBuffer& out, const OutputInstance& r) {
    return StringField(out, 1, FunctionName(r.function)) && Begin<TType::Struct>(out, 2) &&
           I32Field(out, 1, r.polarity) && I32Field(out, 2, r.electricalSetup) && out.WriteFieldStop() &&
           out.WriteFieldStop();
}

bool Write(BytesBuffer& out, const LedInstance& r) {
    return StringField(out, 1, FunctionName(r.function)) && out.WriteFieldStop();
}

// The delay is unsigned in the record but stored as a signed 32-bit value; the unsigned ReadValue
// overload casts it back. The name is field 3 here, and ReadOutputActions relies on that id when
// it peeks.
bool Write(BytesBuffer& out, const OutputAction& r) {
    return I32Field(out, 1, static_cast<int32_t>(r.delay)) && I32Field(out, 2, r.hold) &&
           StringField(out, 3, FunctionName(r.function)) && out.WriteFieldStop();
}

// Actions are written as a list of structures, LEDs as a list of bare names. List elements carry
// no field header of their own; a structure element ends at its own stop, and the count tells the
// reader how many follow.
bool Write(BytesBuffer& out, const Label& r) {
    bool ok = StringField(out, 1, r.name) && Begin<TType::List>(out, 2) &&
              out.WriteListBegin(static_cast<int32_t>(r.outputActions.size()));
    for (const OutputAction& action : r.outputActions) {
        ok = ok && Write(out, action);
    }
    // The element type is given explicitly because these elements are strings. ReadLedReferences
    // refuses a list of any other type.
    ok = ok && Begin<TType::List>(out, 3) &&
         out.WriteListBegin(ListHeader{static_cast<int32_t>(TType::String), static_cast<int32_t>(r.leds.size())});
    for (const LedReference& led : r.leds) {
        ok = ok && out.WriteBinary(std::string(FunctionName(led.function)));
    }
    return ok && StringField(out, 4, r.description) && out.WriteFieldStop();
}

// Each nullable value is a nested structure that ends with a stop written by its own Write. The
// last two stops here belong to field 3, which groups the three input values, and to the record
// itself.
bool Write(BytesBuffer& out, const JobInput& r) {
    return Begin<TType::Struct>(out, 1) && Write(out, r.delay) && StringField(out, 2, r.name) &&
           Begin<TType::Struct>(out, 3) && Begin<TType::Struct>(out, 1) && Write(out, r.activeState) &&
           Begin<TType::Struct>(out, 2) && Write(out, r.electricalSetup) && Begin<TType::Struct>(out, 3) &&
           Write(out, r.debouncingTime) && out.WriteFieldStop() && out.WriteFieldStop();
}

bool Write(BytesBuffer& out, const JobLabel& r) {
    return Begin<TType::Float>(out, 1) && out.WriteFloat(r.openness) && StringField(out, 2, r.name) &&
           out.WriteFieldStop();
}

namespace environment_records {
// Wraps the list in a structure whose only field, 1, is the list. Elements are written one after
// another by the overload for Record, and after the first failure the remaining ones are passed
// over.
template <class Record>
static bool WriteList(BytesBuffer& out, const std::vector<Record>& list) {
    bool ok = Begin<TType::List>(out, 1) && out.WriteListBegin(static_cast<int32_t>(list.size()));
    for (const Record& record : list) {
        ok = ok && Write(out, record);
    }
    return ok && out.WriteFieldStop();
}
}  // namespace environment_records

bool Write(BytesBuffer& out, const std::vector<JobInput>& list) { return environment_records::WriteList(out, list); }
bool Write(BytesBuffer& out, const std::vector<JobLabel>& list) { return environment_records::WriteList(out, list); }

// Reads one string field ahead of the real read, so the caller can choose the right defaults
// before decoding the record. The position is taken by value, which leaves the caller's own
// position at the start of the record. The walk still runs to the record's end, so a record that
// can't be walked fails here already. If the id occurs twice, the first one counts.
bool PeekName(const BytesBuffer& in, uint64_t position, int16_t fieldId, std::string& name) {
    bool found = false;
    const bool walked = Fields(in, position, [&](const FieldHeader& h) {
        if (h.id != fieldId || found) {
            return 0;
        }
        found = true;
        return in.ReadBinary(position, name) ? 1 : -1;
    });
    return walked && found;
}

namespace environment_records {
namespace {

// What a reader does when a record's field is absent.
enum class Absent : uint8_t {
    // The record is refused.
    Refuse,
    // The defaults' value, put in after the walk; refused without defaults.
    Default,
    // The defaults' values, put in before the walk, so that a structure that
    // leaves some of its values out keeps theirs; refused without defaults.
    DefaultUnderneath,
    // The defaults' value when there are defaults; else left as it is.
    DefaultOrKeep,
};

// Where the devices and outputs a record names are looked up.
struct Resolve {
    // These pointers are borrowed, not owned. Each public Read sets only the ones its field table
    // uses and leaves the others null, so a table entry that starts to use another lookup needs
    // its callers to supply it as well.
    const Supervisor* supervisor = nullptr;
    const std::vector<OutputInstance>* outputs = nullptr;
    const std::vector<LedInstance>* leds = nullptr;
};

// One field of a record: its id, what its absence means, how it is read into
// the record and how the defaults' value is put in its place.
template <class Record>
struct Field {
    // Must match the id that the record's Write uses for the same value.
    int16_t id;
    Absent absent;
    // Returning false refuses the whole record, not just this field.
    bool (*read)(const BytesBuffer& in, uint64_t& position, Record& record, const Record* defaults,
                 const Resolve& resolve);
    // May be null for a field that is refused when absent, or that simply keeps its value. A
    // DefaultUnderneath entry must have one, because ReadFields calls it there without a test.
    void (*fallback)(Record& record, const Record& defaults);
};

// The one reader loop: walks a structure by its record's field table
// (unknown ids skipped), then applies the table's policy to absent fields.
template <class Record, size_t N>
bool ReadFields(const BytesBuffer& in, uint64_t& position, Record& record, const Record* defaults,
                const Resolve& resolve, const Field<Record> (&table)[N]) {
    // This has to come before the walk. Say the defaults hold active state 1 and debouncing time
    // 50, and the stored structure has only a debouncing time of 80: both defaults go in first,
    // then 80 replaces 50, and the record ends with 1 and 80. Copying afterwards would overwrite
    // the 80.
    if (defaults != nullptr) {
        for (const Field<Record>& field : table) {
            if (field.absent == Absent::DefaultUnderneath) {
                field.fallback(record, *defaults);
            }
        }
    }
    // Marks by table row, not by id, which fields turned up; the second loop uses it to find the
    // absent ones.
    bool seen[N] = {};
    const bool walked = Fields(in, position, [&](const FieldHeader& h) {
        for (size_t i = 0; i < N; ++i) {
            if (table[i].id == h.id) {
                seen[i] = true;
                return table[i].read(in, position, record, defaults, resolve) ? 1 : -1;
            }
        }
        return 0;
    });
    // A failed walk can leave the record partly filled, since fields are read straight into it.
    // Callers should use the record only after success.
    if (!walked) {
        return false;
    }
    for (size_t i = 0; i < N; ++i) {
        if (seen[i]) {
            continue;
        }
        const Absent absent = table[i].absent;
        // Without defaults, DefaultOrKeep is the only policy that accepts an absent field. A null
        // defaults pointer therefore makes the Default and DefaultUnderneath fields mandatory.
        if (absent == Absent::Refuse || (defaults == nullptr && absent != Absent::DefaultOrKeep)) {
            return false;
        }
        // DefaultUnderneath fields already received their values before the walk and are passed
        // over here. A null fallback leaves the record's value alone.
        if (defaults != nullptr && absent != Absent::DefaultUnderneath && table[i].fallback != nullptr) {
            table[i].fallback(record, *defaults);
        }
    }
    return true;
}

// Fails both when the string can't be read and when it names no usable function, so a record with
// an unknown name is refused.
bool ReadFunction(const BytesBuffer& in, uint64_t& position, HalNs::FunctionEnum& function) {
    std::string name;
    return in.ReadBinary(position, name) && ParseName(name, function);
}

// The record a member pointer points into.
template <class M>
struct MemberOf;
// Splits the type of a member pointer to recover the class it belongs to; the member's own type T
// is not needed.
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
};
// Lets ReadMember and CopyMember take just the member as template argument: for
// &InputInstance::delay this gives InputInstance. The class is the one that declares the member,
// so a member inherited from a base would yield the base, and the function would no longer fit a
// Field of the derived record.
template <auto Member>
using RecordOf = typename MemberOf<decltype(Member)>::Record;

// The ReadValue overloads let ReadMember pick the decoding from the member's type. A member of a
// new type needs an overload here before it can appear in a field table.
bool ReadValue(const BytesBuffer& in, uint64_t& position, int32_t& value) { return in.ReadI32(position, value); }
bool ReadValue(const BytesBuffer& in, uint64_t& position, float& value) { return in.ReadFloat(position, value); }
// Stored as a signed integer.
bool ReadValue(const BytesBuffer& in, uint64_t& position, uint32_t& value) {
    int32_t stored = 0;
    if (!in.ReadI32(position, stored)) {
        return false;
    }
    // Undoes the cast made in Write. A delay of 3000000000 is stored as -1294967296 and comes back
    // as 3000000000.
    value = static_cast<uint32_t>(stored);
    return true;
}
bool ReadValue(const BytesBuffer& in, uint64_t& position, std::string& value) {
    return in.ReadBinary(position, value);
}
// Hands over to the nested structure reader, so a stored empty value counts as present and clears
// the member instead of taking the defaults' value.
bool ReadValue(const BytesBuffer& in, uint64_t& position, NullableInt& value) { return Read(in, position, value); }

// A field read straight into a member, and the defaults' member put in its place.
template <auto Member>
bool ReadMember(const BytesBuffer& in, uint64_t& position, RecordOf<Member>& record, const RecordOf<Member>*,
                const Resolve&) {
    // The defaults and lookups are unused; the parameters are there so that the function fits
    // Field::read.
    return ReadValue(in, position, record.*Member);
}
// Copies the member whole. For a list member such as a label's actions, that replaces the entire
// list and merges nothing.
template <auto Member>
void CopyMember(RecordOf<Member>& record, const RecordOf<Member>& defaults) {
    record.*Member = defaults.*Member;
}

// ---- the field tables ----

// An input's configuration structure { 1: active state, 2: electrical
// setup, 3: debouncing time }, each over the value already in the record.
template <class Record>
constexpr Field<Record> InputValueFields[] = {
    {1, Absent::DefaultOrKeep, ReadMember<&Record::activeState>, nullptr},
    {2, Absent::DefaultOrKeep, ReadMember<&Record::electricalSetup>, nullptr},
    {3, Absent::DefaultOrKeep, ReadMember<&Record::debouncingTime>, nullptr},
};

template <class Record>
bool ReadInputValues(const BytesBuffer& in, uint64_t& p, Record& r, const Record*, const Resolve& resolve) {
    // The values in the record already are the defaults (or kept).
    return ReadFields<Record>(in, p, r, nullptr, resolve, InputValueFields<Record>);
}

// The fallback for the nested input values. It runs before the walk, so that ReadInputValues can
// then overwrite just the values that were stored.
template <class Record>
void InputValuesOf(Record& r, const Record& d) {
    r.activeState = d.activeState;
    r.electricalSetup = d.electricalSetup;
    r.debouncingTime = d.debouncingTime;
}

// Reads the name and looks the input up at once, which keeps function and input in step. The
// outcome of GetInput is stored without a test, so a successful read alone doesn't prove that
// r.input is set.
template <class Record>
bool ReadNamedInput(const BytesBuffer& in, uint64_t& p, Record& r, const Record*, const Resolve& resolve) {
    if (!ReadFunction(in, p, r.function)) {
        return false;
    }
    r.input = resolve.supervisor->GetInput(r.function);
    return true;
}

// The name identifies the record and has no default. The values go underneath, because their
// structure may hold only some of the three.
constexpr Field<RemoteInstance> RemoteFields[] = {
    {1, Absent::Refuse, ReadNamedInput<RemoteInstance>, nullptr},
    {2, Absent::DefaultUnderneath, ReadInputValues<RemoteInstance>, InputValuesOf<RemoteInstance>},
};

// Same policies as for a remote, with the delay added. Without defaults, the delay and the values
// structure both have to be present.
constexpr Field<InputInstance> InputFields[] = {
    {1, Absent::DefaultUnderneath, ReadMember<&InputInstance::delay>, CopyMember<&InputInstance::delay>},
    {2, Absent::Refuse, ReadNamedInput<InputInstance>, nullptr},
    {3, Absent::DefaultUnderneath, ReadInputValues<InputInstance>, InputValuesOf<InputInstance>},
};

// The null fallbacks mean an absent value is left alone, whatever defaults there are; OutputFields
// supplies defaults only for the structure as a whole.
constexpr Field<OutputInstance> OutputLineFields[] = {
    {1, Absent::DefaultOrKeep, ReadMember<&OutputInstance::polarity>, nullptr},
    {2, Absent::DefaultOrKeep, ReadMember<&OutputInstance::electricalSetup>, nullptr},
};

// Field 2 uses Default, not DefaultUnderneath, so the defaults' pair is copied only if the whole
// structure is absent. With a default pair of (0, 4) and a stored structure that holds just
// polarity 1, the setup stays what the record held before the read, not the 4.
constexpr Field<OutputInstance> OutputFields[] = {
    {1, Absent::Refuse,
     [](const BytesBuffer& in, uint64_t& p, OutputInstance& r, const OutputInstance*, const Resolve& resolve) {
         if (!ReadFunction(in, p, r.function)) {
             return false;
         }
         r.output = resolve.supervisor->GetOutput(r.function);
         return true;
     },
     nullptr},
    {2, Absent::Default,
     [](const BytesBuffer& in, uint64_t& p, OutputInstance& r, const OutputInstance*, const Resolve& resolve) {
         // A value left out keeps the one in the record.
         return ReadFields<OutputInstance>(in, p, r, nullptr, resolve, OutputLineFields);
     },
     [](OutputInstance& r, const OutputInstance& d) {
         r.polarity = d.polarity;
         r.electricalSetup = d.electricalSetup;
     }},
};

// The name is all that is stored for an LED, so there is nothing that defaults could supply.
constexpr Field<LedInstance> LedFields[] = {
    {1, Absent::Refuse,
     [](const BytesBuffer& in, uint64_t& p, LedInstance& r, const LedInstance*, const Resolve& resolve) {
         if (!ReadFunction(in, p, r.function)) {
             return false;
         }
         r.led = resolve.supervisor->GetLed(r.function);
         return true;
     },
     nullptr},
};

// Delay and hold can each come from the defaults on their own. The name is resolved against the
// environment's outputs, not the Supervisor, so resolve.outputs must be set whenever this table is
// used.
constexpr Field<OutputAction> OutputActionFields[] = {
    {1, Absent::Default, ReadMember<&OutputAction::delay>, CopyMember<&OutputAction::delay>},
    {2, Absent::Default, ReadMember<&OutputAction::hold>, CopyMember<&OutputAction::hold>},
    {3, Absent::Refuse,
     [](const BytesBuffer& in, uint64_t& p, OutputAction& r, const OutputAction*, const Resolve& resolve) {
         // The output is one of the environment's.
         if (!ReadFunction(in, p, r.function)) {
             return false;
         }
         const OutputInstance* output = FindByFunction(*resolve.outputs, r.function);
         if (output == nullptr) {
             return false;
         }
         // Takes the device already held by the environment's output, so the action refers to the
         // same one.
         r.output = output->output;
         return true;
     },
     nullptr},
};

// A label's actions: with defaults, each stored action reads over the
// defaults' action of the same output, which must exist.
bool ReadOutputActions(const BytesBuffer& in, uint64_t& p, Label& r, const Label* defaults, const Resolve& resolve) {
    ListHeader list;
    // The elements are decoded as structures below, so a list of another element type must be
    // refused before any element is touched.
    if (!in.ReadListBegin(p, list) || list.elementType != static_cast<int32_t>(TType::Struct)) {
        return false;
    }
    // The stored list replaces what was there. Default actions that the stored list doesn't name
    // are not carried over, and the order is that of the stored list.
    r.outputActions.clear();
    for (int32_t i = 0; i < list.count; ++i) {
        const OutputAction* base = nullptr;
        if (defaults != nullptr) {
            std::string name;
            HalNs::FunctionEnum function = HalNs::NONE;
            // The name is the last field an action writes, after delay and hold, yet it decides
            // which default action applies. It is therefore peeked first, and the position stays
            // at the start of the action for the full read.
            if (!PeekName(in, p, 3, name) || !ParseName(name, function)) {
                return false;
            }
            base = FindByFunction(defaults->outputActions, function);
            if (base == nullptr) {
                return false;
            }
        }
        OutputAction action;
        // With a base of delay 0 and hold 500, a stored action that holds only its name and delay
        // 200 becomes delay 200, hold 500. With no base, both values have to be stored.
        if (!ReadFields(in, p, action, base, resolve, OutputActionFields)) {
            return false;
        }
        r.outputActions.push_back(action);
    }
    return true;
}

// A label's LEDs: a list of names, each one of the environment's LEDs.
bool ReadLedReferences(const BytesBuffer& in, uint64_t& p, Label& r, const Label*, const Resolve& resolve) {
    ListHeader list;
    // LEDs are stored as plain names, so the elements are read as strings with no structure around
    // them.
    if (!in.ReadListBegin(p, list) || list.elementType != static_cast<int32_t>(TType::String)) {
        return false;
    }
    r.leds.clear();
    for (int32_t i = 0; i < list.count; ++i) {
        LedReference led;
        if (!ReadFunction(in, p, led.function)) {
            return false;
        }
        // An LED that the environment lacks refuses the whole label. The defaults play no part
        // here, since a name has no values to fill in.
        const LedInstance* known = FindByFunction(*resolve.leds, led.function);
        if (known == nullptr) {
            return false;
        }
        led.led = known->led;
        r.leds.push_back(led);
    }
    return true;
}

// An absent list takes the defaults' list, while a stored list with a count of 0 is present and
// yields an empty one. The name is always required because it is what identifies the label.
constexpr Field<Label> LabelFields[] = {
    {1, Absent::Refuse, ReadMember<&Label::name>, nullptr},
    {2, Absent::Default, ReadOutputActions, CopyMember<&Label::outputActions>},
    {3, Absent::Default, ReadLedReferences, CopyMember<&Label::leds>},
    {4, Absent::Default, ReadMember<&Label::description>, CopyMember<&Label::description>},
};

// A job input's values { 1, 2, 3: nullable }, each absent one the defaults'.
constexpr Field<JobInput> JobInputValueFields[] = {
    {1, Absent::DefaultOrKeep, ReadMember<&JobInput::activeState>, CopyMember<&JobInput::activeState>},
    {2, Absent::DefaultOrKeep, ReadMember<&JobInput::electricalSetup>, CopyMember<&JobInput::electricalSetup>},
    {3, Absent::DefaultOrKeep, ReadMember<&JobInput::debouncingTime>, CopyMember<&JobInput::debouncingTime>},
};

// A stored but empty nullable counts as present: it clears the value and doesn't fall back to the
// defaults. Only a field that is missing altogether takes the defaults' value.
constexpr Field<JobInput> JobInputFields[] = {
    {1, Absent::Default, ReadMember<&JobInput::delay>, CopyMember<&JobInput::delay>},
    {2, Absent::Refuse, ReadMember<&JobInput::name>, nullptr},
    {3, Absent::Default,
     [](const BytesBuffer& in, uint64_t& p, JobInput& r, const JobInput* defaults, const Resolve& resolve) {
         // Passes the defaults on, so a structure that holds only some of its values gets the
         // others from the defaults. When the whole structure is absent, the function below copies
         // all three.
         return ReadFields(in, p, r, defaults, resolve, JobInputValueFields);
     },
     [](JobInput& r, const JobInput& d) {
         r.activeState = d.activeState;
         r.electricalSetup = d.electricalSetup;
         r.debouncingTime = d.debouncingTime;
     }},
};

// Openness may come from the defaults; the name may not, since the list reader uses it to find the
// matching default.
constexpr Field<JobLabel> JobLabelFields[] = {
    {1, Absent::Default, ReadMember<&JobLabel::openness>, CopyMember<&JobLabel::openness>},
    {2, Absent::Refuse, ReadMember<&JobLabel::name>, nullptr},
};

}  // namespace
}  // namespace environment_records

// A null defaults pointer makes both fields mandatory. Only the Supervisor is put into Resolve,
// which is enough because RemoteFields never looks at the output or LED lists.
bool Read(const BytesBuffer& in, uint64_t& position, RemoteInstance& r, const RemoteInstance* defaults,
          const Supervisor& supervisor) {
    return environment_records::ReadFields(in, position, r, defaults, environment_records::Resolve{&supervisor},
                                           environment_records::RemoteFields);
}

bool Read(const BytesBuffer& in, uint64_t& position, InputInstance& r, const InputInstance* defaults,
          const Supervisor& supervisor) {
    return environment_records::ReadFields(in, position, r, defaults, environment_records::Resolve{&supervisor},
                                           environment_records::InputFields);
}

bool Read(const BytesBuffer& in, uint64_t& position, OutputInstance& r, const OutputInstance* defaults,
          const Supervisor& supervisor) {
    return environment_records::ReadFields(in, position, r, defaults, environment_records::Resolve{&supervisor},
                                           environment_records::OutputFields);
}

bool Read(const BytesBuffer& in, uint64_t& position, LedInstance& r, const Supervisor& supervisor) {
    // The record type is spelled out because it can't be deduced from the nullptr passed for the
    // defaults.
    return environment_records::ReadFields<LedInstance>(
        in, position, r, nullptr, environment_records::Resolve{&supervisor}, environment_records::LedFields);
}

// The outputs passed in must be the environment's finished list: an action whose output isn't in
// it is refused.
bool Read(const BytesBuffer& in, uint64_t& position, OutputAction& r, const OutputAction* defaults,
          const std::vector<OutputInstance>& outputs) {
    return environment_records::ReadFields(in, position, r, defaults, environment_records::Resolve{nullptr, &outputs},
                                           environment_records::OutputActionFields);
}

// Needs both the outputs and the LEDs of the same environment, since the label's actions and LED
// names are checked against them and take their devices from there.
bool Read(const BytesBuffer& in, uint64_t& position, Label& r, const Label* defaults,
          const std::vector<OutputInstance>& outputs, const std::vector<LedInstance>& leds) {
    return environment_records::ReadFields(in, position, r, defaults,
                                           environment_records::Resolve{nullptr, &outputs, &leds},
                                           environment_records::LabelFields);
}

// Job records name inputs and labels by plain strings, so no lookups are needed and Resolve stays
// empty.
bool Read(const BytesBuffer& in, uint64_t& position, JobInput& r, const JobInput* defaults) {
    return environment_records::ReadFields(in, position, r, defaults, environment_records::Resolve{},
                                           environment_records::JobInputFields);
}

bool Read(const BytesBuffer& in, uint64_t& position, JobLabel& r, const JobLabel* defaults) {
    return environment_records::ReadFields(in, position, r, defaults, environment_records::Resolve{},
                                           environment_records::JobLabelFields);
}

bool Read(const BytesBuffer& in, uint64_t& position, std::vector<JobInput>& list,
          const std::vector<JobInput>* defaults) {
    // Emptied before the walk, so a structure without field 1 gives an empty list; the defaults
    // are not copied in for it.
    list.clear();
    return Fields(in, position, [&](const FieldHeader& h) {
        if (h.id != 1) {
            return 0;
        }
        ListHeader header;
        if (!in.ReadListBegin(position, header) || header.elementType != static_cast<int32_t>(TType::Struct)) {
            return -1;
        }
        for (int32_t i = 0; i < header.count; ++i) {
            const JobInput* base = nullptr;
            if (defaults != nullptr) {
                std::string name;
                // The name is field 2 of a job input. It is peeked so that the default input of
                // that name is known before the record itself is read.
                if (!PeekName(in, position, 2, name)) {
                    return -1;
                }
                for (const JobInput& candidate : *defaults) {
                    if (candidate.name == name) {
                        base = &candidate;
                        break;
                    }
                }
                // With defaults, only the inputs they name are accepted. Inputs that are in the
                // defaults but not stored are not added, unlike in the label list below.
                if (base == nullptr) {
                    return -1;
                }
            }
            JobInput input;
            if (!Read(in, position, input, base)) {
                return -1;
            }
            list.push_back(input);
        }
        return 1;
    });
}

bool Read(const BytesBuffer& in, uint64_t& position, std::vector<JobLabel>& list,
          const std::vector<JobLabel>* defaults) {
    // As with the inputs, a structure without field 1 leaves the list empty. The merge with the
    // defaults happens only once a list is found.
    list.clear();
    return Fields(in, position, [&](const FieldHeader& h) {
        if (h.id != 1) {
            return 0;
        }
        ListHeader header;
        if (!in.ReadListBegin(position, header)) {
            return -1;
        }
        // Two element forms are accepted: a bare name, which stands for the default label
        // unchanged, and a full structure with its own values.
        const bool strings = header.elementType == static_cast<int32_t>(TType::String);
        if (!strings && header.elementType != static_cast<int32_t>(TType::Struct)) {
            return -1;
        }
        if (defaults == nullptr) {
            // A bare name has no openness, and without defaults there is nowhere to take it from.
            if (strings) {
                return -1;
            }
            for (int32_t i = 0; i < header.count; ++i) {
                JobLabel label;
                if (!Read(in, position, label, nullptr)) {
                    return -1;
                }
                list.push_back(label);
            }
            return 1;
        }
        // The defaults' order, each stored element replacing its namesake.
        size_t cursor = 0;
        // With defaults A, B, C, D and stored elements B, D, the result is A, B, C, D, where A and
        // C are plain defaults and B and D are the stored ones. An empty stored list yields all
        // the defaults.
        for (int32_t i = 0; i < header.count; ++i) {
            std::string name;
            // A bare name is consumed here, since it is the whole element. A structure is only
            // peeked at, because it is read in full further down.
            if (strings ? !in.ReadBinary(position, name) : !PeekName(in, position, 2, name)) {
                return -1;
            }
            // The search starts behind the previous match, so stored names must follow the
            // defaults' order. Storing D before B, or B twice, runs to the end of the defaults and
            // refuses the list.
            size_t found = cursor;
            while (found < defaults->size() && (*defaults)[found].name != name) {
                ++found;
            }
            if (found == defaults->size()) {
                return -1;
            }
            // Carries over the defaults that lie between the last match and this one; when they
            // are adjacent the range is empty.
            list.insert(list.end(), defaults->begin() + static_cast<std::ptrdiff_t>(cursor),
                        defaults->begin() + static_cast<std::ptrdiff_t>(found));
            // Starting from a copy of the default makes a bare name complete as it stands; a
            // structure is then read over it.
            JobLabel label = (*defaults)[found];
            if (!strings && !Read(in, position, label, &(*defaults)[found])) {
                return -1;
            }
            list.push_back(label);
            cursor = found + 1;
        }
        // Adds the defaults after the last match, so the result always has as many labels as the
        // defaults.
        list.insert(list.end(), defaults->begin() + static_cast<std::ptrdiff_t>(cursor), defaults->end());
        return 1;
    });
}

// ---------------------------------------------------------------- XML helpers

SharedPtr<IDomNode> NewElement(const char* name, const std::string* text) {
    SharedPtr<IDomNode> node = DomNode::Create(name);
    if (node && text != nullptr && !node->SetValue(MakeShared<String>(*text))) {
        return SharedPtr<IDomNode>();
    }
    return node;
}

// A missing node and a node without a value both give an empty string, so callers that must tell
// them apart have to test the node first.
std::string TextOf(const SharedPtr<IDomNode>& node) {
    const SharedPtr<String> value = node ? node->GetValue() : SharedPtr<String>();
    // The length is signed; clamping at 0 stops a negative one from turning into a huge size_t.
    return value ? std::string(value->GetBuffer(), static_cast<size_t>(std::max(value->Length(), 0))) : std::string();
}

// Returns whether the attribute exists, not whether it has text: an empty attribute gives true and
// an empty string. When it is absent, value is not touched. The node itself must not be null.
bool Attribute(const SharedPtr<IDomNode>& node, const char* name, std::string& value) {
    const SharedPtr<IDomNode> attribute = node->GetAttribute(name);
    if (!attribute) {
        return false;
    }
    value = TextOf(attribute);
    return true;
}

// False has two meanings that present tells apart: the attribute is missing, or its text is not a
// number. Callers use this to apply defaults only when it is missing. On failure value keeps what
// it had.
bool UnsignedAttribute(const SharedPtr<IDomNode>& node, const char* name, uint32_t& value, bool& present) {
    std::string text;
    present = Attribute(node, name, text);
    if (!present) {
        return false;
    }
    unsigned int parsed = 0;
    // The conversion reads leading digits and ignores what follows, so "12ab" gives 12, while "ab"
    // or an empty text fails.
    if (std::sscanf(text.c_str(), "%u", &parsed) != 1) {
        return false;
    }
    value = parsed;
    return true;
}

// Refuses a null node, so the ToXml functions can go straight from NewElement into a chain of
// these calls and test the outcome once at the end.
bool AddAttribute(const SharedPtr<IDomNode>& node, const char* name, const std::string& value) {
    return node && node->AddAttribute(name, MakeShared<String>(value));
}

bool AddUnsigned(const SharedPtr<IDomNode>& node, const char* name, uint64_t value) {
    return AddAttribute(node, name, std::to_string(value));
}

// Looks at direct children only and keeps their document order. An empty result is how the FromXml
// functions recognise that a list was left out.
std::vector<SharedPtr<IDomNode>> Children(const SharedPtr<IDomNode>& node, const char* name) {
    std::vector<SharedPtr<IDomNode>> found;
    for (const SharedPtr<IDomNode>& child : node->GetChildren()) {
        const SharedPtr<String> childName = child->GetName();
        if (childName && childName->IsEqualTo(name)) {
            found.push_back(child);
        }
    }
    return found;
}

namespace environment_records {
namespace {

// The XML form is unsigned, so a stored -1 is written as 4294967295; UnsignedOr casts it back to
// -1.
std::string U32(int32_t value) { return std::to_string(static_cast<uint32_t>(value)); }

// An unsigned attribute, or the default's value; fails when the text does not
// convert or a needed default is missing.
bool UnsignedOr(const SharedPtr<IDomNode>& node, const char* name, int32_t& value, const int32_t* fallback) {
    uint32_t parsed = 0;
    bool present = false;
    if (UnsignedAttribute(node, name, parsed, present)) {
        value = static_cast<int32_t>(parsed);
        return true;
    }
    // A value that is present but unreadable fails even when a default exists, so that damaged
    // text isn't silently replaced.
    if (present || fallback == nullptr) {
        return false;
    }
    value = *fallback;
    return true;
}

// An absent attribute is a valid empty value: the result is cleared and the call succeeds. Only
// text that doesn't convert makes it fail.
bool NullableAttribute(const SharedPtr<IDomNode>& node, const char* name, NullableInt& value) {
    uint32_t parsed = 0;
    bool present = false;
    if (UnsignedAttribute(node, name, parsed, present)) {
        value = static_cast<int32_t>(parsed);
        return true;
    }
    value.reset();
    return !present;
}

// A named device the Supervisor has.
template <class Device>
bool NamedDevice(const SharedPtr<IDomNode>& node, const char* attribute, HalNs::FunctionEnum& function,
                 SharedPtr<Device>& device, SharedPtr<Device> (Supervisor::*get)(int32_t) const,
                 const Supervisor& supervisor) {
    std::string name;
    if (!Attribute(node, attribute, name) || !ParseName(name, function)) {
        return false;
    }
    device = (supervisor.*get)(function);
    return static_cast<bool>(device);
}

}  // namespace
}  // namespace environment_records

// ---------------------------------------------------------------- XML forms

SharedPtr<IDomNode> ToXml(const char* element, const RemoteInstance& r) {
    SharedPtr<IDomNode> node = NewElement(element);
    const bool ok = AddAttribute(node, "name", FunctionName(r.function)) &&
                    AddAttribute(node, "activestate", environment_records::U32(r.activeState)) &&
                    AddAttribute(node, "inputdebouncingtime", environment_records::U32(r.debouncingTime));
    return ok ? node : SharedPtr<IDomNode>();
}

SharedPtr<IDomNode> ToXml(const char* element, const InputInstance& r) {
    SharedPtr<IDomNode> node = NewElement(element);
    const bool ok = AddAttribute(node, "name", FunctionName(r.function)) &&
                    AddAttribute(node, "delay", environment_records::U32(r.delay)) &&
                    AddAttribute(node, "activestate", environment_records::U32(r.activeState)) &&
                    AddAttribute(node, "inputdebouncingtime", environment_records::U32(r.debouncingTime));
    return ok ? node : SharedPtr<IDomNode>();
}

SharedPtr<IDomNode> ToXml(const char* element, const OutputInstance& r) {
    // XML holds polarity and setup as a single line type, so (0, 4) becomes "2". A pair outside
    // the table can't be expressed and gives an empty pointer.
    const int32_t lineType = LineTypeOf(r.polarity, r.electricalSetup);
    if (lineType < 0) {
        return SharedPtr<IDomNode>();
    }
    SharedPtr<IDomNode> node = NewElement(element);
    const bool ok = AddAttribute(node, "name", FunctionName(r.function)) &&
                    AddAttribute(node, "linetype", environment_records::U32(lineType));
    return ok ? node : SharedPtr<IDomNode>();
}

SharedPtr<IDomNode> ToXml(const char* element, const LedInstance& r) {
    SharedPtr<IDomNode> node = NewElement(element);
    return AddAttribute(node, "name", FunctionName(r.function)) ? node : SharedPtr<IDomNode>();
}

SharedPtr<IDomNode> ToXml(const char* element, const Label& r) {
    SharedPtr<IDomNode> node = NewElement(element);
    bool ok = AddAttribute(node, "name", r.name) && AddAttribute(node, "description", r.description);
    // Each action becomes a child element of its own. A label without actions has no such child,
    // and FromXml treats that as the list being left out.
    for (const OutputAction& action : r.outputActions) {
        SharedPtr<IDomNode> ref = NewElement("outputref");
        ok = ok && AddAttribute(ref, "ref", FunctionName(action.function)) &&
             AddAttribute(ref, "delay", std::to_string(action.delay)) &&
             AddAttribute(ref, "hold", environment_records::U32(action.hold)) && node->AppendChild(ref);
    }
    for (const LedReference& led : r.leds) {
        SharedPtr<IDomNode> ref = NewElement("ledref");
        ok = ok && AddAttribute(ref, "ref", FunctionName(led.function)) && node->AppendChild(ref);
    }
    return ok ? node : SharedPtr<IDomNode>();
}

// Values that aren't set are left out, not written as 0, and reading turns the missing attribute
// back into an empty value. The electrical setup is not part of this form.
SharedPtr<IDomNode> ToXml(const char* element, const JobInput& r) {
    SharedPtr<IDomNode> node = NewElement(element);
    bool ok = AddAttribute(node, "ref", r.name);
    if (ok && r.delay) {
        ok = AddAttribute(node, "delay", environment_records::U32(*r.delay));
    }
    if (ok && r.activeState) {
        ok = AddAttribute(node, "activestate", environment_records::U32(*r.activeState));
    }
    if (ok && r.debouncingTime) {
        ok = AddAttribute(node, "inputdebouncingtime", environment_records::U32(*r.debouncingTime));
    }
    return ok ? node : SharedPtr<IDomNode>();
}

SharedPtr<IDomNode> ToXml(const char* element, const JobLabel& r) {
    // Large enough for any finite float: a sign, up to 39 digits, the point, nine decimals and the
    // terminator make 51 characters.
    char openness[64];
    // Nine decimals keep more than the default six: 0.1f is written as 0.100000001.
    std::snprintf(openness, sizeof openness, "%.*f", 9, static_cast<double>(r.openness));
    SharedPtr<IDomNode> node = NewElement(element);
    const bool ok = AddAttribute(node, "ref", r.name) && AddAttribute(node, "openness", openness);
    return ok ? node : SharedPtr<IDomNode>();
}

// The children are written as inputs, then the two names, then labels. FromXml picks them by
// element name, so only the order within the inputs and within the labels matters to it.
SharedPtr<IDomNode> ToXml(const char* element, const DefaultJobOptions& r) {
    SharedPtr<IDomNode> node = NewElement(element);
    bool ok = static_cast<bool>(node);
    if (ok && r.assertionDelay) {
        ok = AddAttribute(node, "assertiondelay", environment_records::U32(*r.assertionDelay));
    }
    for (const JobInput& input : r.inputs) {
        ok = ok && node->AppendChild(ToXml("inputinstance", input));
    }
    ok = ok && node->AppendChild(NewElement("unclassified", &r.unclassifiedName)) &&
         node->AppendChild(NewElement("unknown", &r.unknownName));
    for (const JobLabel& label : r.labels) {
        ok = ok && node->AppendChild(ToXml("labelinstance", label));
    }
    return ok ? node : SharedPtr<IDomNode>();
}

bool FromXml(const SharedPtr<IDomNode>& node, RemoteInstance& r, const RemoteInstance* defaults,
             const Supervisor& supervisor) {
    if (!environment_records::NamedDevice(node, "name", r.function, r.input, &Supervisor::GetInput, supervisor)) {
        return false;
    }
    // Set to a constant because the XML form doesn't carry it; the defaults' setup isn't consulted
    // either.
    r.electricalSetup = 4;
    return environment_records::UnsignedOr(node, "activestate", r.activeState,
                                           defaults ? &defaults->activeState : nullptr) &&
           environment_records::UnsignedOr(node, "inputdebouncingtime", r.debouncingTime,
                                           defaults ? &defaults->debouncingTime : nullptr);
}

// Works like the remote form, plus a delay that can also come from the defaults.
bool FromXml(const SharedPtr<IDomNode>& node, InputInstance& r, const InputInstance* defaults,
             const Supervisor& supervisor) {
    if (!environment_records::NamedDevice(node, "name", r.function, r.input, &Supervisor::GetInput, supervisor)) {
        return false;
    }
    r.electricalSetup = 4;
    return environment_records::UnsignedOr(node, "delay", r.delay, defaults ? &defaults->delay : nullptr) &&
           environment_records::UnsignedOr(node, "activestate", r.activeState,
                                           defaults ? &defaults->activeState : nullptr) &&
           environment_records::UnsignedOr(node, "inputdebouncingtime", r.debouncingTime,
                                           defaults ? &defaults->debouncingTime : nullptr);
}

bool FromXml(const SharedPtr<IDomNode>& node, OutputInstance& r, const OutputInstance* defaults,
             const Supervisor& supervisor) {
    if (!environment_records::NamedDevice(node, "name", r.function, r.output, &Supervisor::GetOutput, supervisor)) {
        return false;
    }
    uint32_t lineType = 0;
    bool present = false;
    // If the attribute is there it decides alone: a line type of 4 or more fails in PairOfLineType
    // and doesn't fall back to the defaults.
    if (UnsignedAttribute(node, "linetype", lineType, present)) {
        return PairOfLineType(lineType, r.polarity, r.electricalSetup);
    }
    if (present || defaults == nullptr) {
        return false;
    }
    // The pair is taken as a whole, since a line type stands for both values together.
    r.polarity = defaults->polarity;
    r.electricalSetup = defaults->electricalSetup;
    return true;
}

bool FromXml(const SharedPtr<IDomNode>& node, LedInstance& r, const Supervisor& supervisor) {
    return environment_records::NamedDevice(node, "name", r.function, r.led, &Supervisor::GetLed, supervisor);
}

// Builds a label whose outputs and LEDs must exist in options, which therefore has to be filled
// first. With skipAbsent, a reference to a device the environment lacks is logged and dropped;
// without it, the label is refused. Unparsable names are refused either way. The label may be
// partly changed on failure.
bool FromXml(const SharedPtr<IDomNode>& node, Label& r, const Label* defaults,
             const ExternalInterfaceData::EnvironmentOptions& options, bool skipAbsent) {
    if (!Attribute(node, "name", r.name)) {
        return false;
    }
    if (!Attribute(node, "description", r.description)) {
        if (defaults == nullptr) {
            return false;
        }
        r.description = defaults->description;
    }
    const std::vector<SharedPtr<IDomNode>> outputRefs = Children(node, "outputref");
    // No outputref at all means the defaults' actions, or failure without defaults. Once there is
    // one, the listed actions replace the defaults' list.
    if (outputRefs.empty()) {
        if (defaults == nullptr) {
            return false;
        }
        r.outputActions = defaults->outputActions;
    } else {
        r.outputActions.clear();
        for (const SharedPtr<IDomNode>& ref : outputRefs) {
            OutputAction action;
            std::string name;
            if (!Attribute(ref, "ref", name) || !environment_records::ParseName(name, action.function)) {
                return false;
            }
            const OutputAction* base = nullptr;
            // With defaults, an action they don't have is refused. This comes before the
            // skipAbsent test, so skipping doesn't apply to such an action.
            if (defaults != nullptr &&
                (base = environment_records::FindByFunction(defaults->outputActions, action.function)) == nullptr) {
                return false;
            }
            const OutputInstance* output = environment_records::FindByFunction(options.outputs, action.function);
            if (output == nullptr && skipAbsent) {
                LogPrint("Storage: label %s: this camera has no %s; the action is left out", r.name.c_str(),
                         name.c_str());
                continue;
            }
            if (output == nullptr) {
                return false;
            }
            action.output = output->output;
            int32_t delay = 0;
            // UnsignedOr works on signed values, so the unsigned default delay is cast here and
            // the result cast back below; the two casts cancel out.
            const int32_t baseDelay = base ? static_cast<int32_t>(base->delay) : 0;
            // base is null only when there are no defaults, and then both attributes have to be
            // present.
            if (!environment_records::UnsignedOr(ref, "delay", delay, base ? &baseDelay : nullptr) ||
                !environment_records::UnsignedOr(ref, "hold", action.hold, base ? &base->hold : nullptr)) {
                return false;
            }
            action.delay = static_cast<uint32_t>(delay);
            r.outputActions.push_back(action);
        }
    }
    const std::vector<SharedPtr<IDomNode>> ledRefs = Children(node, "ledref");
    // This early return depends on the LEDs being the last part of the label. Anything read after
    // them would be missed whenever no ledref is given.
    if (ledRefs.empty()) {
        if (defaults == nullptr) {
            return false;
        }
        r.leds = defaults->leds;
        return true;
    }
    r.leds.clear();
    for (const SharedPtr<IDomNode>& ref : ledRefs) {
        LedReference led;
        std::string name;
        if (!Attribute(ref, "ref", name) || !environment_records::ParseName(name, led.function)) {
            return false;
        }
        const LedInstance* known = environment_records::FindByFunction(options.leds, led.function);
        if (known == nullptr && skipAbsent) {
            LogPrint("Storage: label %s: this camera has no %s; the LED is left out", r.name.c_str(), name.c_str());
            continue;
        }
        if (known == nullptr) {
            return false;
        }
        led.led = known->led;
        r.leds.push_back(led);
    }
    return true;
}

// Takes no defaults: a missing attribute means the value is empty, not that it is inherited. Only
// the name is required.
bool FromXml(const SharedPtr<IDomNode>& node, JobInput& r) {
    return Attribute(node, "ref", r.name) && environment_records::NullableAttribute(node, "delay", r.delay) &&
           environment_records::NullableAttribute(node, "activestate", r.activeState) &&
           environment_records::NullableAttribute(node, "inputdebouncingtime", r.debouncingTime);
}

bool FromXml(const SharedPtr<IDomNode>& node, JobLabel& r, const JobLabel* defaults) {
    if (!Attribute(node, "ref", r.name)) {
        return false;
    }
    std::string text;
    if (!Attribute(node, "openness", text)) {
        if (defaults == nullptr) {
            return false;
        }
        r.openness = defaults->openness;
        return true;
    }
    // As with the unsigned values, trailing text is ignored, and text that doesn't start with a
    // number fails even when there are defaults.
    return std::sscanf(text.c_str(), "%f", &r.openness) == 1;
}

bool FromXml(const SharedPtr<IDomNode>& node, DefaultJobOptions& r, const DefaultJobOptions* defaults) {
    // An absent delay ends up empty, even if the defaults have one.
    if (!environment_records::NullableAttribute(node, "assertiondelay", r.assertionDelay)) {
        return false;
    }
    const std::vector<SharedPtr<IDomNode>> inputs = Children(node, "inputinstance");
    if (inputs.empty()) {
        if (defaults == nullptr) {
            return false;
        }
        r.inputs = defaults->inputs;
    } else {
        r.inputs.clear();
        for (const SharedPtr<IDomNode>& child : inputs) {
            JobInput input;
            if (!FromXml(child, input)) {
                return false;
            }
            // The defaults serve only as a list of permitted names here; their values are not
            // merged into the input that was read.
            if (defaults != nullptr) {
                bool known = false;
                for (const JobInput& candidate : defaults->inputs) {
                    known = known || candidate.name == input.name;
                }
                if (!known) {
                    return false;
                }
            }
            r.inputs.push_back(input);
        }
    }
    const std::vector<SharedPtr<IDomNode>> labels = Children(node, "labelinstance");
    if (labels.empty()) {
        if (defaults == nullptr) {
            return false;
        }
        r.labels = defaults->labels;
    } else {
        // The listed labels replace the defaults' list. Unlike the binary list reader, this adds
        // no unlisted defaults and accepts the names in any order.
        r.labels.clear();
        for (const SharedPtr<IDomNode>& child : labels) {
            JobLabel label;
            const JobLabel* base = nullptr;
            if (defaults != nullptr) {
                std::string name;
                if (!Attribute(child, "ref", name)) {
                    return false;
                }
                for (const JobLabel& candidate : defaults->labels) {
                    if (candidate.name == name) {
                        base = &candidate;
                        break;
                    }
                }
                if (base == nullptr) {
                    return false;
                }
            }
            // base supplies the openness when the element has none; without defaults the attribute
            // is required.
            if (!FromXml(child, label, base)) {
                return false;
            }
            r.labels.push_back(label);
        }
    }
    const std::vector<SharedPtr<IDomNode>> unclassified = Children(node, "unclassified");
    const std::vector<SharedPtr<IDomNode>> unknown = Children(node, "unknown");
    // This test also protects the two lines below: past it, an empty list implies that defaults is
    // not null, so reading the name from it is valid.
    if ((unclassified.empty() || unknown.empty()) && defaults == nullptr) {
        return false;
    }
    // The first element counts if there are several. One that is present without text gives an
    // empty name, not the defaults' name.
    r.unclassifiedName = unclassified.empty() ? defaults->unclassifiedName : TextOf(unclassified.front());
    r.unknownName = unknown.empty() ? defaults->unknownName : TextOf(unknown.front());
    return true;
}

}  // namespace Records
}  // namespace ORK710_NS
