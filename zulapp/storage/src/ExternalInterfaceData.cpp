// The "environment" document: writing it from a record or from the store,
// reading it over defaults, and the schema version check of every document.
#include "ExternalInterfaceData.hpp"

#include <cstdio>

#include "DomDocument.hpp"
#include "DomNode.hpp"
#include "Environment.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

using Records::AddAttribute;
using Records::AddUnsigned;
using Records::Attribute;
using Records::Children;
using Records::NewElement;
using Records::ToXml;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace external_interface_data {
namespace {

// ReadBool takes these two spellings back, so a change here needs the same change there.
const char* BoolText(bool value) { return value ? "True" : "False"; }

// Appends one element per entry of the range, in order, and stops at the first that cannot be
// built or attached. Elements added before that stay under the root, so a caller that gets false
// must drop the whole tree, as both writers do. An empty range adds nothing and succeeds;
// ReadOptions then sees the same as for a list that was left out.
bool AppendAll(const SharedPtr<IDomNode>& root, const char* element, const auto& begin, const auto& end) {
    for (auto it = begin; it != end; ++it) {
        SharedPtr<IDomNode> child;
        // Labels are held by pointer and the other records by value, so the choice is made at
        // compile time. An empty label pointer gives an empty child, which the check below turns
        // into a failure instead of dereferencing it.
        if constexpr (std::is_same_v<std::decay_t<decltype(*it)>, SharedPtr<Label>>) {
            child = *it ? ToXml(element, **it) : SharedPtr<IDomNode>();
        } else {
            child = ToXml(element, *it);
        }
        if (!child || !root->AppendChild(child)) {
            return false;
        }
    }
    return true;
}

// Children, "defaultjoboptions" and "schemaversion", then the text.
bool Finish(const SharedPtr<IDomNode>& root, const DefaultJobOptions& jobOptions, SharedPtr<BytesBuffer>& out) {
    // The text is kept in a named local because NewElement is handed its address, which has to
    // stay valid during that call.
    const std::string version = Schemas::Environment().currentVersion.ToString();
    const SharedPtr<IDomNode> options = ToXml("defaultjoboptions", jobOptions);
    // The version is a child element and not an attribute, because CheckSchemaVersion looks for it
    // among the root's children.
    if (!options || !root->AppendChild(options) || !root->AppendChild(NewElement("schemaversion", &version))) {
        return false;
    }
    return ExternalInterfaceData::Serialise(root, out);
}

// An absent attribute takes the fallback, or fails when there is none. An attribute that is
// present must be spelled in one of the four ways below: "TRUE" or "1" is refused even with a
// fallback, so a typing error does not quietly become the default.
bool ReadBool(const SharedPtr<IDomNode>& root, const char* name, bool& value, const bool* fallback) {
    std::string text;
    if (!Attribute(root, name, text)) {
        if (fallback == nullptr) {
            return false;
        }
        value = *fallback;
        return true;
    }
    if (text == "True" || text == "true") {
        value = true;
    } else if (text == "False" || text == "false") {
        value = false;
    } else {
        return false;
    }
    return true;
}

// There are three outcomes: a readable number is stored, an absent attribute takes the fallback,
// and one that is present but unreadable fails whether or not a fallback exists.
bool ReadInt(const SharedPtr<IDomNode>& root, const char* name, int32_t& value, const int32_t* fallback) {
    uint32_t parsed = 0;
    bool present = false;
    if (Records::UnsignedAttribute(root, name, parsed, present)) {
        // The writers cast these fields to uint32_t, and this cast undoes it: -1 becomes
        // 4294967295 as unsigned and turns back into -1 here.
        value = static_cast<int32_t>(parsed);
        return true;
    }
    // The flag tells a bad value from a missing one; without it, a malformed number would be
    // replaced by the default without notice.
    if (present || fallback == nullptr) {
        return false;
    }
    value = *fallback;
    return true;
}

// A child naming a device (by a known function name) that this camera lacks.
bool IsAbsent(const SharedPtr<IDomNode>& child, const Supervisor& supervisor) {
    std::string name;
    HalNs::FunctionEnum function = HalNs::NONE;
    // A missing or unknown name does not count as absent hardware. The child then goes on to the
    // ordinary reader, which decides about it, so a misspelled name is not skipped as if it were a
    // device this model lacks.
    if (!Attribute(child, "name", name) || !HalNs::ParseFunctionEnum(name.c_str(), function) ||
        function == HalNs::NONE) {
        return false;
    }
    // The device counts as present if any of the three lookups finds it, whichever kind of list
    // the child came from.
    if (supervisor.GetInput(function) || supervisor.GetOutput(function) || supervisor.GetLed(function)) {
        return false;
    }
    LogPrint("Storage: the defaults name %s, which this camera does not have; it is left out", name.c_str());
    return true;
}

// Children of one device kind: they replace the list, each read over the
// default of the same device; none keeps the default's list.
template <class Record, class Read>
bool ReadDevices(const SharedPtr<IDomNode>& root, const char* element, std::vector<Record>& list,
                 const std::vector<Record>* defaults, Read read, const Supervisor& supervisor, bool skipAbsent) {
    const std::vector<SharedPtr<IDomNode>> children = Children(root, element);
    // With no element of this kind the default list is taken whole. Without defaults the kind is
    // required, so at least one element must be there, even if it is then skipped as absent.
    if (children.empty()) {
        if (defaults == nullptr) {
            return false;
        }
        list = *defaults;
        return true;
    }
    // From here the old entries are gone, so the defaults must not be the same object as the list;
    // ReadEnvironmentOptionsXml makes a copy for that case. After a failure further down, the list
    // holds only the entries read so far.
    list.clear();
    for (const SharedPtr<IDomNode>& child : children) {
        const Record* base = nullptr;
        if (defaults != nullptr) {
            std::string name;
            if (!Attribute(child, "name", name)) {
                return false;
            }
            // The base is found by function name, not by position, so devices may come in any
            // order. With defaults for A and B, a document with only B gives a list of B alone,
            // while one naming C is refused because C has no default to build on.
            for (const Record& candidate : *defaults) {
                if (name == FunctionName(candidate.function)) {
                    base = &candidate;
                    break;
                }
            }
            if (base == nullptr) {
                return false;
            }
        }
        // A new record is made for each child, so nothing read for one device carries over to the
        // next.
        Record record;
        if (skipAbsent && IsAbsent(child, supervisor)) {
            continue;
        }
        if (!read(child, record, base)) {
            return false;
        }
        list.push_back(record);
    }
    return true;
}

}  // namespace
}  // namespace external_interface_data

namespace ExternalInterfaceData {

// Wraps the root in a document and turns it into text. An empty root, a document that cannot be
// created and a failed conversion all end in the same false, and the output pointer is assigned
// only on success, so the caller's earlier buffer survives a failure.
bool Serialise(const SharedPtr<IDomNode>& root, SharedPtr<BytesBuffer>& out) {
    const SharedPtr<IDomDocument> document = root ? DomDocument::CreateWithRoot(root) : SharedPtr<IDomDocument>();
    const SharedPtr<BytesBuffer> text = document ? document->ToBuffer() : SharedPtr<BytesBuffer>();
    if (!text) {
        return false;
    }
    out = text;
    return true;
}

// The && chain stops at the first failure, and the root is tested first so that no attribute is
// added to an empty node. The attribute and element names must match those in WriteEnvironmentXml
// and ReadOptions, since the reader finds values by name; the order of the attributes may differ
// between the two writers.
bool WriteEnvironmentOptionsXml(const EnvironmentOptions& options, SharedPtr<BytesBuffer>& out) {
    const SharedPtr<IDomNode> root = NewElement("environment");
    const bool ok =
        root && AddUnsigned(root, "startupbank", options.startUpBank) &&
        AddAttribute(root, "vorpadlock", external_interface_data::BoolText(options.vorpadlock)) &&
        AddUnsigned(root, "illuminatormode", static_cast<uint32_t>(options.illuminatorMode)) &&
        AddAttribute(root, "usetriggersforsetup", external_interface_data::BoolText(options.useTriggersForSetup)) &&
        AddUnsigned(root, "spot", static_cast<uint32_t>(options.spot)) &&
        AddUnsigned(root, "aiming", static_cast<uint32_t>(options.aiming)) &&
        AddUnsigned(root, "assertiondelay", static_cast<uint32_t>(options.assertionDelayInMs)) &&
        external_interface_data::AppendAll(root, "remoteinstance", options.remotes.cbegin(), options.remotes.cend()) &&
        external_interface_data::AppendAll(root, "inputinstance", options.inputs.cbegin(), options.inputs.cend()) &&
        external_interface_data::AppendAll(root, "outputinstance", options.outputs.cbegin(), options.outputs.cend()) &&
        external_interface_data::AppendAll(root, "ledinstance", options.leds.cbegin(), options.leds.cend()) &&
        external_interface_data::AppendAll(root, "labelinstance", options.labels.cbegin(), options.labels.cend());
    return ok && external_interface_data::Finish(root, options.defaultJobOptions, out);
}

// Writes the same document straight from the store, without building an EnvironmentOptions first.
// The single values are all fetched before the root is made, so a failing getter ends the call
// before any node exists.
bool WriteEnvironmentXml(EnvironmentAccessorBase& environment, SharedPtr<BytesBuffer>& out) {
    uint64_t bank = 0;
    int32_t spot = 0, aiming = 0, delay = 0, illuminator = 0;
    bool triggers = false, locked = false;
    DefaultJobOptions jobOptions;
    if (!environment.GetStartUpBank(bank) || !environment.GetSpotConfiguration(spot) ||
        !environment.GetAimingConfiguration(aiming) || !environment.GetAssertionDelayInMs(delay) ||
        !environment.GetUseTriggersForSetup(triggers) || !environment.GetVorpadLock(locked) ||
        !environment.GetIlluminatorMode(illuminator)) {
        return false;
    }
    const SharedPtr<IDomNode> root = NewElement("environment");
    if (!root || !AddUnsigned(root, "startupbank", bank) || !AddUnsigned(root, "spot", static_cast<uint32_t>(spot)) ||
        !AddUnsigned(root, "aiming", static_cast<uint32_t>(aiming)) ||
        !AddUnsigned(root, "assertiondelay", static_cast<uint32_t>(delay)) ||
        !AddAttribute(root, "usetriggersforsetup", external_interface_data::BoolText(triggers)) ||
        !AddAttribute(root, "vorpadlock", external_interface_data::BoolText(locked)) ||
        !AddUnsigned(root, "illuminatormode", static_cast<uint32_t>(illuminator))) {
        return false;
    }
    EnvironmentAccessorBase::Range<RemoteInstance> rb, re;
    EnvironmentAccessorBase::Range<InputInstance> ib, ie;
    EnvironmentAccessorBase::Range<OutputInstance> ob, oe;
    EnvironmentAccessorBase::Range<LedInstance> lb, le;
    EnvironmentAccessorBase::Range<SharedPtr<Label>> ab, ae;
    // Each getter fills its pair of iterators just before AppendAll walks them, and && guarantees
    // that order. The job options are fetched last because only Finish needs them.
    if (!environment.GetRemotes(rb, re) || !external_interface_data::AppendAll(root, "remoteinstance", rb, re) ||
        !environment.GetInputs(ib, ie) || !external_interface_data::AppendAll(root, "inputinstance", ib, ie) ||
        !environment.GetOutputs(ob, oe) || !external_interface_data::AppendAll(root, "outputinstance", ob, oe) ||
        !environment.GetLeds(lb, le) || !external_interface_data::AppendAll(root, "ledinstance", lb, le) ||
        !environment.GetLabels(ab, ae) || !external_interface_data::AppendAll(root, "labelinstance", ab, ae) ||
        !environment.GetDefaultJobOptions(jobOptions)) {
        return false;
    }
    return external_interface_data::Finish(root, jobOptions, out);
}

// Takes a snapshot of the store that can serve as the defaults for a later read. The single values
// go directly into the record, so a false result may leave some of them changed, while the lists
// are untouched until every getter has succeeded.
bool CreateDefaultEnvironmentOptions(EnvironmentAccessorBase& environment, EnvironmentOptions& options) {
    EnvironmentAccessorBase::Range<RemoteInstance> rb, re;
    EnvironmentAccessorBase::Range<InputInstance> ib, ie;
    EnvironmentAccessorBase::Range<OutputInstance> ob, oe;
    EnvironmentAccessorBase::Range<LedInstance> lb, le;
    EnvironmentAccessorBase::Range<SharedPtr<Label>> ab, ae;
    if (!environment.GetStartUpBank(options.startUpBank) || !environment.GetVorpadLock(options.vorpadlock) ||
        !environment.GetIlluminatorMode(options.illuminatorMode) ||
        !environment.GetUseTriggersForSetup(options.useTriggersForSetup) ||
        !environment.GetAimingConfiguration(options.aiming) || !environment.GetSpotConfiguration(options.spot) ||
        !environment.GetDefaultJobOptions(options.defaultJobOptions) || !environment.GetRemotes(rb, re) ||
        !environment.GetInputs(ib, ie) || !environment.GetOutputs(ob, oe) || !environment.GetLeds(lb, le) ||
        !environment.GetLabels(ab, ae)) {
        return false;
    }
    options.remotes.assign(rb, re);
    options.inputs.assign(ib, ie);
    options.outputs.assign(ob, oe);
    options.leds.assign(lb, le);
    // This copies the pointers and not the labels, so the snapshot refers to the same Label
    // objects as the range it came from.
    options.labels.assign(ab, ae);
    return true;
}

// Copies the record into the store through its setters. When the flag is false the illuminator
// mode already in the store is kept, whatever the record holds.
void WriteEnvironmentOptions(EnvironmentModifierBase& environment, const EnvironmentOptions& options,
                             bool withIlluminatorMode) {
    environment.SetStartUpBank(options.startUpBank);
    environment.SetVorpadLock(options.vorpadlock);
    if (withIlluminatorMode) {
        environment.SetIlluminatorMode(options.illuminatorMode);
    }
    environment.SetUseTriggersForSetup(options.useTriggersForSetup);
    environment.SetAimingConfiguration(options.aiming);
    environment.SetSpotConfiguration(options.spot);
    environment.SetDefaultJobOptions(options.defaultJobOptions);
    environment.SetRemotes(options.remotes.cbegin(), options.remotes.cend());
    environment.SetInputs(options.inputs.cbegin(), options.inputs.cend());
    environment.SetOutputs(options.outputs.cbegin(), options.outputs.cend());
    environment.SetLeds(options.leds.cbegin(), options.leds.cend());
    environment.SetLabels(options.labels.cbegin(), options.labels.cend());
}

}  // namespace ExternalInterfaceData

namespace external_interface_data {
namespace {

// Labels taken over from the defaults may name an output or LED that the
// document left out; stored that way they could not be read back, so such a
// document is refused.
bool LabelsResolve(const ExternalInterfaceData::EnvironmentOptions& options) {
    for (const SharedPtr<Label>& label : options.labels) {
        for (const OutputAction& action : label->outputActions) {
            bool known = false;
            for (const OutputInstance& output : options.outputs) {
                known = known || output.function == action.function;
            }
            if (!known) {
                LogPrint("Storage: label %s switches %s, which the environment does not list", label->name.c_str(),
                         FunctionName(action.function));
                return false;
            }
        }
        for (const LedReference& led : label->leds) {
            bool known = false;
            for (const LedInstance& instance : options.leds) {
                known = known || instance.function == led.function;
            }
            if (!known) {
                LogPrint("Storage: label %s lights %s, which the environment does not list", label->name.c_str(),
                         FunctionName(led.function));
                return false;
            }
        }
    }
    return true;
}

// Without defaults each value and each kind of element must be in the document; with defaults the
// missing ones are filled in. The order matters: devices come before labels, because labels are
// read and checked against the lists already in the options. The options are filled in place, so
// after false they may be half changed and should not be used.
bool ReadOptions(const SharedPtr<IDomNode>& root, const Supervisor& supervisor,
                 ExternalInterfaceData::EnvironmentOptions& options,
                 const ExternalInterfaceData::EnvironmentOptions* defaults, bool skipAbsent) {
    if (!root) {
        return false;
    }
    const auto* d = defaults;
    std::string bankText;
    if (Attribute(root, "startupbank", bankText)) {
        unsigned int bank = 0;
        // The bank number counts from zero: with 4 banks, 0 to 3 are accepted and 4 is refused. A
        // bad value fails even when there is a default, which stands in only for a missing
        // attribute.
        if (std::sscanf(bankText.c_str(), "%u", &bank) != 1 || bank >= ReservedArea::NumberOfBanks()) {
            return false;
        }
        options.startUpBank = bank;
    } else if (d != nullptr) {
        options.startUpBank = d->startUpBank;
    } else {
        return false;
    }
    if (!ReadBool(root, "usetriggersforsetup", options.useTriggersForSetup, d ? &d->useTriggersForSetup : nullptr) ||
        !ReadBool(root, "vorpadlock", options.vorpadlock, d ? &d->vorpadlock : nullptr) ||
        !ReadInt(root, "illuminatormode", options.illuminatorMode, d ? &d->illuminatorMode : nullptr) ||
        !ReadInt(root, "aiming", options.aiming, d ? &d->aiming : nullptr) ||
        !ReadInt(root, "spot", options.spot, d ? &d->spot : nullptr) ||
        !ReadInt(root, "assertiondelay", options.assertionDelayInMs, d ? &d->assertionDelayInMs : nullptr)) {
        return false;
    }
    const bool devices =
        ReadDevices(root, "remoteinstance", options.remotes, d ? &d->remotes : nullptr,
                    [&](const SharedPtr<IDomNode>& n, RemoteInstance& r, const RemoteInstance* b) {
                        return Records::FromXml(n, r, b, supervisor);
                    },
                    supervisor, skipAbsent) &&
        ReadDevices(root, "inputinstance", options.inputs, d ? &d->inputs : nullptr,
                    [&](const SharedPtr<IDomNode>& n, InputInstance& r, const InputInstance* b) {
                        return Records::FromXml(n, r, b, supervisor);
                    },
                    supervisor, skipAbsent) &&
        ReadDevices(root, "outputinstance", options.outputs, d ? &d->outputs : nullptr,
                    [&](const SharedPtr<IDomNode>& n, OutputInstance& r, const OutputInstance* b) {
                        return Records::FromXml(n, r, b, supervisor);
                    },
                    supervisor, skipAbsent) &&
        ReadDevices(root, "ledinstance", options.leds, d ? &d->leds : nullptr,
                    [&](const SharedPtr<IDomNode>& n, LedInstance& r, const LedInstance*) {
                        return Records::FromXml(n, r, supervisor);
                    },
                    supervisor, skipAbsent);
    if (!devices) {
        return false;
    }
    // Unlike devices, labels are merged and not replaced: a default label that the document does
    // not mention stays in the list.
    const std::vector<SharedPtr<IDomNode>> labels = Children(root, "labelinstance");
    if (labels.empty()) {
        if (d == nullptr) {
            return false;
        }
        options.labels = d->labels;
    } else {
        // The result is built in a separate list and moved into the options at the end, so a
        // failure on the way leaves the previous labels in place.
        std::vector<SharedPtr<Label>> read;
        // Index of the first default label not yet taken over or replaced.
        size_t cursor = 0;
        for (const SharedPtr<IDomNode>& child : labels) {
            SharedPtr<Label> label = MakeShared<Label>();
            if (!label) {
                return false;
            }
            if (d == nullptr) {
                if (!Records::FromXml(child, *label, nullptr, options, skipAbsent)) {
                    return false;
                }
                read.push_back(label);
                continue;
            }
            std::string name;
            if (!Attribute(child, "name", name)) {
                return false;
            }
            // The search starts at the cursor and not at zero, so the document must name its
            // labels in the order of the defaults. With defaults A, B, C, D, a document listing D
            // and then B is refused, because B lies behind the cursor by then. A label unknown to
            // the defaults fails in the same way.
            size_t found = cursor;
            while (found < d->labels.size() && d->labels[found]->name != name) {
                ++found;
            }
            if (found == d->labels.size()) {
                return false;
            }
            // Default labels passed over by the search are kept in their places. With defaults A,
            // B, C, D and a document naming B and D, the first round adds A and the new B, the
            // second adds C and the new D, and the order is unchanged.
            read.insert(read.end(), d->labels.begin() + static_cast<std::ptrdiff_t>(cursor),
                        d->labels.begin() + static_cast<std::ptrdiff_t>(found));
            // The values are read into a new Label with the default as its base, so the default
            // object, which other lists may share, is not altered.
            if (!Records::FromXml(child, *label, d->labels[found].Get(), options)) {
                return false;
            }
            read.push_back(label);
            cursor = found + 1;
        }
        // Defaults after the last label named by the document are still to be added; if that label
        // was the last default, the range is empty.
        if (d != nullptr) {
            read.insert(read.end(), d->labels.begin() + static_cast<std::ptrdiff_t>(cursor), d->labels.end());
        }
        options.labels = std::move(read);
    }
    // This has to wait until outputs, LEDs and labels are all final. If the defaults hold outputs
    // X and Y and a label switching Y, a document that lists only X and no labels keeps that label
    // but loses Y, and is refused here.
    if (!LabelsResolve(options)) {
        return false;
    }
    const std::vector<SharedPtr<IDomNode>> jobOptions = Children(root, "defaultjoboptions");
    if (jobOptions.empty()) {
        if (d == nullptr) {
            return false;
        }
        options.defaultJobOptions = d->defaultJobOptions;
        return true;
    }
    // Only the first such element is read; further ones are ignored.
    return Records::FromXml(jobOptions.front(), options.defaultJobOptions, d ? &d->defaultJobOptions : nullptr);
}

}  // namespace
}  // namespace external_interface_data

bool ReadEnvironmentOptionsXml(const SharedPtr<IDomNode>& root, const Supervisor& supervisor,
                               ExternalInterfaceData::EnvironmentOptions& options,
                               const ExternalInterfaceData::EnvironmentOptions* defaults) {
    // Read over itself: the lists are replaced while the defaults are still needed.
    if (defaults == &options) {
        // The copy lives until the read returns, which is as long as the pointer to it is used.
        // Its labels are shared with the options, which is harmless because the reader replaces
        // labels with new objects and does not edit them.
        const ExternalInterfaceData::EnvironmentOptions base = options;
        return external_interface_data::ReadOptions(root, supervisor, options, &base, false);
    }
    return external_interface_data::ReadOptions(root, supervisor, options, defaults, false);
}

// Reads the document that defines the defaults, so there is nothing to fall back on and it must be
// complete. In return, devices this camera lacks are left out instead of causing a failure, which
// lets one document serve models with different hardware.
bool ReadDefaultEnvironmentOptionsXml(const SharedPtr<IDomNode>& root, const Supervisor& supervisor,
                                      ExternalInterfaceData::EnvironmentOptions& options) {
    return external_interface_data::ReadOptions(root, supervisor, options, nullptr, true);
}

// An empty root and a root without a version element both count as unreadable. Otherwise the text
// of the first version element is judged by the schema passed in, and its result is returned
// unchanged.
int32_t CheckSchemaVersion(const Schema& schema, const SharedPtr<IDomNode>& root) {
    const std::vector<SharedPtr<IDomNode>> version = root ? Children(root, "schemaversion") : decltype(version)();
    if (version.empty()) {
        return Schema::Unreadable;
    }
    return schema.CheckVersion(Records::TextOf(version.front()).c_str());
}

}  // namespace ORK710_NS
