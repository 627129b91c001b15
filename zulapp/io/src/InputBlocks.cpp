// Input blocks: descriptors resolved against the environment's inputs,
// fitted to the hardware, and turned into registrations.
#include "InputBlocks.hpp"

#include <cstring>

#include "HalFunction.hpp"
#include "LogPrint.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;

SharedPtr<FallthroughCounter> FallthroughCounter::Create() {
    return MakeShared<FallthroughCounter>();
}

InputConfigurationIterator MakeInputConfigurationIterator(const FallthroughInputCursor& cursor,
                                                          const SharedPtr<IFinalizationQueue>& supervisor) {
    return InputConfigurationIterator(cursor, supervisor);
}

// Fills the entry from the descriptor at the cursor, and from the environment's instance where the
// descriptor is silent. Both failure returns come before the entry is touched.
InputBlockResult InputConfigurationIterator::ResolveEntry(InputBlockEntry& entry) const {
    const InputDescriptor& descriptor = *cursor.position;
    const EnvironmentInputInstance* begin = nullptr;
    const EnvironmentInputInstance* end = nullptr;
    // A null begin is reported as unreadable too, so it never reaches the search as an empty range
    // and is not mistaken for an unknown input.
    if (!cursor.accessor || !cursor.accessor->GetInputs(begin, end) || begin == nullptr) {
        LogPrint("Input blocks: the environment's inputs cannot be read");
        return InputBlockResult::EnvironmentUnreadable;
    }
    const char* wanted = descriptor.ref.GetBuffer();
    const EnvironmentInputInstance* instance = nullptr;
    for (const EnvironmentInputInstance* it = begin; it != end; ++it) {
        // An instance without an input is passed over, and the first one whose HAL function name
        // matches is taken.
        if (it->input && std::strcmp(HalNs::FunctionEnumName(it->input->GetFunction()), wanted) == 0) {
            instance = it;
            break;
        }
    }
    if (instance == nullptr || wanted[0] == '\0') {
        LogPrint("Input blocks: unknown input \"%s\"", wanted);
        return InputBlockResult::UnknownInput;
    }
    // The delay is not checked here; InputRegistration::Create refuses one that is out of range,
    // which Resolve reports as RegistrationRefused.
    entry.delay = descriptor.hasDelay ? descriptor.delay : instance->delay;
    entry.input = instance->input;
    // Each value falls back on its own: a descriptor with only a debouncing keeps the polarity and
    // electrical setup of the instance.
    const HalNs::Input::Configuration requested(
        static_cast<uint32_t>(descriptor.hasActiveState ? descriptor.activeState : instance->polarity),
        static_cast<uint32_t>(descriptor.hasLineType ? descriptor.lineType : instance->electricalSetup),
        static_cast<uint32_t>(descriptor.hasDebouncing ? descriptor.debouncing : instance->debouncing));
    // Both directions allowed; the fitted configuration is taken whatever
    // the result, and an adjusted one is counted.
    HalNs::Input::Configuration fitted = requested;
    const int32_t fit = entry.input->GetHalDevice().GetFallthroughConfiguration(
        requested, HalNs::Input::FallthroughConstraint(true, true), fitted);
    entry.configuration = fitted;
    // Only the result 2 is counted, and only when the cursor carries a counter. No result of the
    // fitting makes the entry fail.
    if (fit == 2 && cursor.counter) {
        cursor.counter->Increment();
    }
    return InputBlockResult::Ok;
}

// Assigns source only on success; on any other result the caller's reference stays as it was.
InputBlockResult InputConfigurationIterator::Resolve(SharedPtr<IEventSource>& source) const {
    InputBlockEntry entry;
    const InputBlockResult resolved = ResolveEntry(entry);
    if (resolved != InputBlockResult::Ok) {
        return resolved;
    }
    SharedPtr<InputRegistration> registration = InputRegistration::Create(supervisor, entry);
    if (!registration) {
        LogPrint("Input blocks: input \"%s\" refused", cursor.position->ref.GetBuffer());
        return InputBlockResult::RegistrationRefused;
    }
    // The event source is the registration itself seen through another interface, so this
    // reference keeps it alive once the local one goes.
    source = registration->GetEventSource();
    return InputBlockResult::Ok;
}

// Resolves the whole range into a local list first, so an entry that fails leaves the destination
// unchanged. Adjustments counted up to that point stay counted.
InputBlockResult CopyInputBlocks(const InputConfigurationIterator& first, const InputConfigurationIterator& last,
                                 InputBlockList& destination, int index) {
    const long count = last - first;
    // An index equal to the count is allowed and appends.
    if (count < 0 || index < 0 || index > destination.Count()) {
        return InputBlockResult::BadRange;
    }
    InputBlockList built;
    if (count > 0) {
        (void)built.Resize(static_cast<int>(count));
    }
    for (InputConfigurationIterator it = first; it != last; ++it) {
        SharedPtr<IEventSource> source;
        const InputBlockResult result = it.Resolve(source);
        if (result != InputBlockResult::Ok) {
            return result;
        }
        (void)built.Add(source);
    }
    // Moving the position along with i keeps the order: X and Y inserted at index 1 into A, B give
    // A, X, Y, B.
    for (int i = 0; i < built.Count(); ++i) {
        (void)destination.Insert(index + i, built.Get(i), 1);
    }
    return InputBlockResult::Ok;
}

InputBlockResult BuildInputBlocks(const InputConfigurationIterator& first, const InputConfigurationIterator& last,
                                  InputBlockList& list) {
    (void)list.Clear();
    return CopyInputBlocks(first, last, list, 0);
}

}  // namespace ORK710_NS
