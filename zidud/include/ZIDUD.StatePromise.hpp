// The state accessors shared by the promises and work items whose state is
// an enumeration (or a record around one): the class keeps its own
// enumeration and says once, in a PromiseStateCodes table, which codes are
// final, which mean "not started", which carry a result and which mean that
// a cancellation was asked for. The state member lives here, guarded by the
// promise lock; the state lock is the default one (nothing more to take).
#pragma once

#include <cstdint>
#include <type_traits>

#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.Promise.hpp"

namespace VivedOzuzoveDezezazudNs {

// The meaning of the codes 0 to 31 of a state enumeration, as bit sets.
struct PromiseStateCodes {
    uint32_t final = 0;
    uint32_t notStarted = 0;
    uint32_t withResult = 0;
    uint32_t cancellationRequested = 0;

    template <class... C>
    static constexpr uint32_t Of(C... codes) noexcept {
        return (0u | ... | (1u << static_cast<uint32_t>(codes)));
    }
    static constexpr bool Holds(uint32_t set, uint32_t code) noexcept {
        return code < 32 && ((set >> code) & 1u) != 0;
    }
};

// The code of a state: the enumeration value itself; a record state names
// its code through an overload of PromiseStateCode found beside the record.
template <class S>
    requires std::is_enum_v<S>
constexpr uint32_t PromiseStateCode(S state) noexcept {
    return static_cast<uint32_t>(state);
}

// IsInFinalState, IsStarted and GetState over the member state. Base is the
// promise interface the class implements (Promise<S> or one derived from it),
// a virtual base like every promise interface.
template <class S, PromiseStateCodes Codes, class Base = Promise<S>>
class StatePromise : public virtual Base {
public:
    bool IsInFinalState() const override ZIDUD_REQUIRES(this) { return StateIn(Codes.final); }
    bool IsStarted() const override ZIDUD_REQUIRES(this) { return !StateIn(Codes.notStarted); }
    void GetState(S& out) override ZIDUD_REQUIRES(this) { out = state; }

protected:
    StatePromise() noexcept = default;

    bool StateIn(uint32_t set) const ZIDUD_REQUIRES(this) {
        return PromiseStateCodes::Holds(set, PromiseStateCode(state));
    }

    S state ZIDUD_GUARDED_BY(this){};
};

// Adds HasResult: the codes whose final state carries a result. GetResult
// stays with the class, which knows where its result is kept.
template <class S, class R, PromiseStateCodes Codes, class Base = Promise1<S, R>>
class StatePromise1 : public StatePromise<S, Codes, Base> {
public:
    bool HasResult() const override ZIDUD_REQUIRES(this) { return this->StateIn(Codes.withResult); }

protected:
    StatePromise1() noexcept = default;
};

// Adds IsCancellationRequested to a state promise whose interface is cancellable.
template <class S, PromiseStateCodes Codes, class Base = StatePromise<S, Codes, CancellablePromise<S>>>
class CancellableStatePromise : public Base {
public:
    bool IsCancellationRequested() const override ZIDUD_REQUIRES(this) {
        return this->StateIn(Codes.cancellationRequested);
    }

protected:
    CancellableStatePromise() noexcept = default;
};

template <class S, class R, PromiseStateCodes Codes>
using CancellableStatePromise1 =
    CancellableStatePromise<S, Codes, StatePromise1<S, R, Codes, CancellablePromise1<S, R>>>;

}  // namespace VivedOzuzoveDezezazudNs
