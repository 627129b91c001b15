// Input blocks: a list of input descriptors (each names one input and may
// override its trigger delay, polarity, electrical setup and debouncing)
// turned into trigger sources, one InputRegistration per descriptor. Each
// configuration is first fitted to what the input's hardware supports
// (fall-through); every adjustment is counted in one counter shared by the
// whole list, so the creator can tell whether anything was adjusted.
//
// The descriptors and the environment's input instances come from the job
// store, which implements IInputEnvironment.
#pragma once

#include <atomic>
#include <cstdint>

#include "InputRegistration.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.String.hpp"

namespace ORK710_NS {

// One descriptor of a job: "ref" and the optional overrides.
struct InputDescriptor {
    VivedOzuzoveDezezazudNs::String ref;
    bool hasDelay = false;
    int32_t delay = 0;  // "delay", milliseconds
    bool hasActiveState = false;
    int32_t activeState = 0;  // "activestate", the polarity
    bool hasLineType = false;
    int32_t lineType = 0;  // "linetype", the electrical setup
    bool hasDebouncing = false;
    int32_t debouncing = 0;  // "inputdebouncingtime", the debouncing code
};

// One input of the environment's input list, with its defaults.
struct EnvironmentInputInstance {
    int32_t delay = 0;
    SharedPtr<Input> input;
    int32_t polarity = 1;
    int32_t electricalSetup = 4;
    int32_t debouncing = 0;
};

// The store side: the environment's input instances, valid while the
// implementer lives; false when the list cannot be read.
class IInputEnvironment {
public:
    virtual ~IInputEnvironment() = default;
    virtual bool GetInputs(const EnvironmentInputInstance*& begin, const EnvironmentInputInstance*& end) = 0;
};

class FallthroughCounter {
public:
    // A new counter at 0; empty when it cannot be made.
    static SharedPtr<FallthroughCounter> Create();
    void Increment() noexcept { count.fetch_add(1, std::memory_order_relaxed); }
    uint64_t Get() const noexcept { return count.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> count{0};
};

struct FallthroughInputCursor {
    const InputDescriptor* position = nullptr;
    SharedPtr<IInputEnvironment> accessor;
    SharedPtr<FallthroughCounter> counter;
};

// Why a list could not be built.
enum class InputBlockResult : int32_t {
    Ok = 0,
    // The environment's input list could not be read.
    EnvironmentUnreadable = 1,
    // A descriptor names no input of the environment.
    UnknownInput = 2,
    // The registration refused the entry (for example a negative delay).
    RegistrationRefused = 3,
    // Iterators of different lists, or last before first.
    BadRange = 4,
};

class InputConfigurationIterator {
public:
    InputConfigurationIterator(const FallthroughInputCursor& where, const SharedPtr<IFinalizationQueue>& root)
        : cursor(where), supervisor(root) {}

    InputConfigurationIterator& operator++() {
        ++cursor.position;
        return *this;
    }
    bool operator==(const InputConfigurationIterator& other) const { return cursor.position == other.cursor.position; }
    bool operator!=(const InputConfigurationIterator& other) const { return !(*this == other); }
    // Descriptors from other to this.
    long operator-(const InputConfigurationIterator& other) const { return cursor.position - other.cursor.position; }

    // The entry of the descriptor here: overrides over the named input's
    // environment values, then fitted to the hardware (an adjustment counts).
    InputBlockResult ResolveEntry(InputBlockEntry& entry) const;
    // The registration of the descriptor here.
    InputBlockResult Resolve(SharedPtr<IEventSource>& source) const;

private:
    FallthroughInputCursor cursor;
    SharedPtr<IFinalizationQueue> supervisor;
};

InputConfigurationIterator MakeInputConfigurationIterator(const FallthroughInputCursor& cursor,
                                                          const SharedPtr<IFinalizationQueue>& supervisor);

using InputBlockList = VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<IEventSource>>;

// Builds one source per descriptor of [first, last), in descriptor order,
// and inserts them into destination at index. All or nothing: on any
// refusal nothing is inserted and the reason is logged and returned.
InputBlockResult CopyInputBlocks(const InputConfigurationIterator& first, const InputConfigurationIterator& last,
                                 InputBlockList& destination, int index);
// The same into an emptied list.
InputBlockResult BuildInputBlocks(const InputConfigurationIterator& first, const InputConfigurationIterator& last,
                                  InputBlockList& list);

}  // namespace ORK710_NS
