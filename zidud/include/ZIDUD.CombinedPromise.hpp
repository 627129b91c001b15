// Combined promises: WhenAnyPromise1 resolves with the first of several
// promises to reach its final state, WhenAllPromise when all of them have.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.Promise.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace VivedOzuzoveDezezazudNs {

struct BatchPromiseState {
    enum scope : int32_t {
        Pending = 0,
        Resolved = 1,
    };
};

namespace PromiseDetail {

inline PromiseBase* AsPromiseBase(PromiseBase* promise) noexcept {
    return promise;
}
template <class U>
PromiseBase* AsPromiseBase(U* promise) noexcept {
    return promise;
}
template <class U>
PromiseBase* AsPromiseBase(const SharedPtr<U>& promise) noexcept {
    return promise.Get();
}

// Subscribes handler to the source's final state under the source's lock,
// unless the source is final already (then false, nothing subscribed).
inline bool SubscribeUnlessFinal(PromiseBase& source, BaseDelegate1<PromiseBase&>& handler) {
    SafeObjectLock lock(source);
    source.LockState();
    const bool final = source.IsInFinalState();
    if (!final) {
        source.finalStateDelegate.Subscribe(handler);
    }
    source.UnlockState();
    return !final;
}

}  // namespace PromiseDetail

// Resolves (state Resolved) with the first source to end as its result.
// Sources are watched from construction; the combination is not started, so
// Finalize and Dispose never wait for it.
template <class T>
class alignas(64) WhenAnyPromise1 : public Promise1<BatchPromiseState::scope, T> {
public:
    WhenAnyPromise1(std::initializer_list<T> items) noexcept : WhenAnyPromise1(items.begin(), static_cast<int>(items.size())) {}

    WhenAnyPromise1(const T* items, int count) noexcept {
        for (int i = 0; i < count; ++i) {
            sources.Add(items[i]);
            watched.Add(items[i]);
        }
        // A source that has ended already resolves the combination at once.
        for (int i = 0; i < count; ++i) {
            PromiseBase* source = PromiseDetail::AsPromiseBase(items[i]);
            if (source != nullptr && !PromiseDetail::SubscribeUnlessFinal(*source, finalStateReached)) {
                FinalStateReached(*source);
            }
        }
    }

    ~WhenAnyPromise1() override {
        if (this->IsInstanced()) {
            this->DisposeForDestruction();
        }
    }

    bool IsInFinalState() const override { return state == BatchPromiseState::Resolved; }
    bool IsStarted() const override { return started; }
    void GetState(BatchPromiseState::scope& out) override { out = state; }
    bool HasResult() const override { return state == BatchPromiseState::Resolved; }
    void GetResult(T& out) override { out = result; }

    // Called as a final-state subscriber of a source, on its notifying thread.
    void FinalStateReached(PromiseBase& source) {
        SafeObjectLock lock(*this);
        if (state == BatchPromiseState::Resolved) {
            return;
        }
        state = BatchPromiseState::Resolved;
        for (int i = 0; i < sources.Count(); ++i) {
            const T item = sources.Get(i);
            PromiseBase* watchedSource = PromiseDetail::AsPromiseBase(item);
            if (watchedSource == &source) {
                result = item;
            }
            // Directly on the delegate: this runs as a subscriber and must
            // not wait for any hand-off.
            if (watchedSource != nullptr) {
                watchedSource->finalStateDelegate.Unsubscribe(finalStateReached);
            }
        }
        sources.Clear();
        // The hand-off releases the lock.
        lock.PassOn();
        this->LockState();
        this->Notify();
    }

    // Promise lock held. Unsubscribes from every source ever watched, so that
    // a source whose hand-off had already taken the handler is waited for
    // before this object goes away.
    void ReleaseSources() override ZIDUD_REQUIRES(this) {
        Collections::List<T> copies(watched);
        watched.Clear();
        this->UnlockForWait();
        for (int i = 0; i < copies.Count(); ++i) {
            if (PromiseBase* source = PromiseDetail::AsPromiseBase(copies.Get(i))) {
                (void)source->UnsubscribeFinalState(finalStateReached);
            }
        }
        this->Lock();
    }

    bool started = false;
    Collections::List<T> sources;
    BatchPromiseState::scope state = BatchPromiseState::Pending;
    T result{};
    ZIDUD_INSTANCE_DELEGATE(WhenAnyPromise1, 1, finalStateReached, FinalStateReached, PromiseBase&);

private:
    Collections::List<T> watched;
};

// Resolves (state Resolved) when every source has ended, and then holds no
// source any more. Not started, like WhenAnyPromise1.
template <class T>
class alignas(64) WhenAllPromise : public Promise<BatchPromiseState::scope> {
public:
    WhenAllPromise(std::initializer_list<T> items) noexcept : WhenAllPromise(items.begin(), static_cast<int>(items.size())) {}

    WhenAllPromise(const T* items, int count) noexcept {
        for (int i = 0; i < count; ++i) {
            sources.Add(items[i]);
        }
        if (count == 0) {
            state = BatchPromiseState::Resolved;
            return;
        }
        for (int i = 0; i < count; ++i) {
            PromiseBase* source = PromiseDetail::AsPromiseBase(items[i]);
            if (source == nullptr || !PromiseDetail::SubscribeUnlessFinal(*source, finalStateReached)) {
                FinalStateReached(source != nullptr ? *source : static_cast<PromiseBase&>(*this));
            }
        }
    }

    ~WhenAllPromise() override {
        if (this->IsInstanced()) {
            this->DisposeForDestruction();
        }
    }

    bool IsInFinalState() const override { return state == BatchPromiseState::Resolved; }
    bool IsStarted() const override { return started; }
    void GetState(BatchPromiseState::scope& out) override { out = state; }

    // Called as a final-state subscriber of a source, on its notifying thread.
    void FinalStateReached(PromiseBase& /*source*/) {
        SafeObjectLock lock(*this);
        if (state != BatchPromiseState::Pending || ++count != static_cast<uint64_t>(sources.Count())) {
            return;
        }
        state = BatchPromiseState::Resolved;
        for (int i = 0; i < sources.Count(); ++i) {
            if (PromiseBase* source = PromiseDetail::AsPromiseBase(sources.Get(i))) {
                source->finalStateDelegate.Unsubscribe(finalStateReached);
            }
        }
        sources.Clear();
        // The hand-off releases the lock.
        lock.PassOn();
        this->LockState();
        this->Notify();
    }

    // Promise lock held: withdraws from every source still held.
    void ReleaseSources() override ZIDUD_REQUIRES(this) {
        Collections::List<T> copies(sources);
        this->UnlockForWait();
        for (int i = 0; i < copies.Count(); ++i) {
            if (PromiseBase* source = PromiseDetail::AsPromiseBase(copies.Get(i))) {
                (void)source->UnsubscribeFinalState(finalStateReached);
            }
        }
        this->Lock();
    }

    bool started = false;
    Collections::List<T> sources;
    uint64_t count = 0;
    BatchPromiseState::scope state = BatchPromiseState::Pending;
    ZIDUD_INSTANCE_DELEGATE(WhenAllPromise, 1, finalStateReached, FinalStateReached, PromiseBase&);
};

}  // namespace VivedOzuzoveDezezazudNs
