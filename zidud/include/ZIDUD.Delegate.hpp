// Multicast delegates: the handler interfaces BaseDelegate1..6, the
// multicast Delegate1..6 with their own mutex and in-object arena, the
// bound-member handler classes (InstanceDelegate...) and the delegate
// element steps of the array list.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <set>
#include <type_traits>
#include <utility>

#include "Gos.h"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.StackAllocator.hpp"

namespace VivedOzuzoveDezezazudNs {

// ---- handler interfaces, one per arity ----

#define ZIDUD_DECLARE_BASE_DELEGATE(N, TEMPLATE_PARAMS, PARAMS)                  \
    template <TEMPLATE_PARAMS>                                                   \
    class BaseDelegate##N {                                                      \
    public:                                                                      \
        virtual void Invoke(PARAMS) = 0;                                         \
        virtual ~BaseDelegate##N() = default;                                    \
        /* Number of handlers this object stands for. */                         \
        virtual int Count() const = 0;                                           \
        /* Same handler(s). */                                                   \
        virtual bool Equals(const BaseDelegate##N& other) const = 0;             \
                                                                                 \
    protected:                                                                   \
        BaseDelegate##N() noexcept = default;                                    \
        BaseDelegate##N(const BaseDelegate##N&) noexcept = default;              \
        BaseDelegate##N& operator=(const BaseDelegate##N&) noexcept = default;   \
    };

// The handler interface of an event without arguments.
class BaseDelegate {
public:
    virtual void Invoke() = 0;
    virtual ~BaseDelegate() = default;
    virtual int Count() const = 0;
    virtual bool Equals(const BaseDelegate& other) const = 0;

protected:
    BaseDelegate() noexcept = default;
    BaseDelegate(const BaseDelegate&) noexcept = default;
    BaseDelegate& operator=(const BaseDelegate&) noexcept = default;
};

#define ZIDUD_COMMA ,
ZIDUD_DECLARE_BASE_DELEGATE(1, class A1, A1)
ZIDUD_DECLARE_BASE_DELEGATE(2, class A1 ZIDUD_COMMA class A2, A1 ZIDUD_COMMA A2)
ZIDUD_DECLARE_BASE_DELEGATE(3, class A1 ZIDUD_COMMA class A2 ZIDUD_COMMA class A3,
                            A1 ZIDUD_COMMA A2 ZIDUD_COMMA A3)
ZIDUD_DECLARE_BASE_DELEGATE(4, class A1 ZIDUD_COMMA class A2 ZIDUD_COMMA class A3 ZIDUD_COMMA class A4,
                            A1 ZIDUD_COMMA A2 ZIDUD_COMMA A3 ZIDUD_COMMA A4)
ZIDUD_DECLARE_BASE_DELEGATE(5,
                            class A1 ZIDUD_COMMA class A2 ZIDUD_COMMA class A3 ZIDUD_COMMA class A4
                                ZIDUD_COMMA class A5,
                            A1 ZIDUD_COMMA A2 ZIDUD_COMMA A3 ZIDUD_COMMA A4 ZIDUD_COMMA A5)
ZIDUD_DECLARE_BASE_DELEGATE(6,
                            class A1 ZIDUD_COMMA class A2 ZIDUD_COMMA class A3 ZIDUD_COMMA class A4
                                ZIDUD_COMMA class A5 ZIDUD_COMMA class A6,
                            A1 ZIDUD_COMMA A2 ZIDUD_COMMA A3 ZIDUD_COMMA A4 ZIDUD_COMMA A5 ZIDUD_COMMA A6)
#undef ZIDUD_COMMA
#undef ZIDUD_DECLARE_BASE_DELEGATE

namespace DelegateDetail {

template <class... Args>
struct BaseFor;
template <>
struct BaseFor<> {
    using type = BaseDelegate;
};
template <class A1>
struct BaseFor<A1> {
    using type = BaseDelegate1<A1>;
};
template <class A1, class A2>
struct BaseFor<A1, A2> {
    using type = BaseDelegate2<A1, A2>;
};
template <class A1, class A2, class A3>
struct BaseFor<A1, A2, A3> {
    using type = BaseDelegate3<A1, A2, A3>;
};
template <class A1, class A2, class A3, class A4>
struct BaseFor<A1, A2, A3, A4> {
    using type = BaseDelegate4<A1, A2, A3, A4>;
};
template <class A1, class A2, class A3, class A4, class A5>
struct BaseFor<A1, A2, A3, A4, A5> {
    using type = BaseDelegate5<A1, A2, A3, A4, A5>;
};
template <class A1, class A2, class A3, class A4, class A5, class A6>
struct BaseFor<A1, A2, A3, A4, A5, A6> {
    using type = BaseDelegate6<A1, A2, A3, A4, A5, A6>;
};

// Arena of a handler set: 256 bytes, five 40-byte set nodes.
using Arena = stack_source<16>;

// The multicast delegate over the handler interface Base. Handler addresses
// are kept in an ordered set whose nodes come from the delegate's arena
// first. Handlers always run with the mutex free.
template <class Base, class... Args>
class alignas(64) Multicast : public Base {
public:
    using Handler = Base;
    using HandlerSet = std::set<Handler*, std::less<Handler*>, stack_allocator<Handler*, std::allocator<Handler*>, Arena>>;

    Multicast() noexcept : handlers_(typename HandlerSet::allocator_type(&arena_)) {}

    // Starts fetching what Count, and an Invoke with nobody subscribed, read.
    void Prefetch() const noexcept { __builtin_prefetch(&published_, 0); }

    Multicast(const Multicast& source) noexcept : Base(), handlers_(typename HandlerSet::allocator_type(&arena_)) {
        source.LockMutex();
        for (Handler* handler : source.handlers_) {
            handlers_.insert(handlers_.end(), handler);
        }
        source.UnlockMutex();
        Publish();
    }

    // Makes this set equal to the source's, re-using this set's nodes.
    Multicast& operator=(const Multicast& source) noexcept {
        if (&source == this) {
            return *this;
        }
        LockPair(source);
        handlers_ = source.handlers_;
        Publish();
        UnlockPair(source);
        return *this;
    }

    ~Multicast() override {
        // Without a mutex nothing was ever subscribed or invoked.
        if (mutex_.Untouched()) {
            return;
        }
        LockMutex();
        handlers_.clear();
        Publish();
        // A handler that destroys the delegate it runs from: its invocation
        // leaves the gone delegate alone.
        for (Invocation* running = invocations_; running != nullptr; running = running->next) {
            running->gone = true;
        }
        UnlockMutex();
    }

    void Subscribe(Handler& handler) noexcept {
        LockMutex();
        handlers_.insert(&handler);
        Publish();
        UnlockMutex();
    }

    void Unsubscribe(Handler& handler) noexcept {
        LockMutex();
        handlers_.erase(&handler);
        Publish();
        UnlockMutex();
    }

    // Unsubscribe that returns only once no invocation on another thread can
    // still call the handler: an invocation that had picked it up has ended.
    // Invocations on the calling thread (the handler itself, or one further
    // up the stack) are not waited for. The caller must hold nothing that a
    // running handler of this delegate waits for.
    void UnsubscribeAndWait(Handler& handler) noexcept {
        const void* const self = ThreadMark();
        GosSemaphore ended;
        bool created = false;
        LockMutex();
        handlers_.erase(&handler);
        Publish();
        for (;;) {
            Invocation* busy = invocations_;
            while (busy != nullptr && (busy->thread == self || !busy->Holds(&handler))) {
                busy = busy->next;
            }
            if (busy == nullptr) {
                break;
            }
            if (!created) {
                created = GOS_counting_sema_create(&ended, "Delegate withdrawal", 0) == 0;
                if (!created) {
                    break;
                }
            }
            Withdrawal waiting{&ended, busy->waiting};
            busy->waiting = &waiting;
            UnlockMutex();
            (void)GOS_counting_sema_wait(&ended);
            // The invocation posted under the mutex: once it is taken here,
            // the post is over and the semaphore may go.
            LockMutex();
        }
        UnlockMutex();
        if (created) {
            (void)GOS_counting_sema_destroy(&ended);
        }
    }

    // Exchanges the two handler sets; each set keeps the arena its nodes
    // came from.
    void Swap(Multicast& other) noexcept {
        if (&other == this) {
            return;
        }
        LockPair(other);
        handlers_.swap(other.handlers_);
        Publish();
        other.Publish();
        UnlockPair(other);
    }

    // Calls every handler once, in ascending order of their addresses, on a
    // snapshot taken under the mutex. The invocation is listed while it runs,
    // so that UnsubscribeAndWait can wait for it.
    void Invoke(Args... args) override {
        // Most events have no subscriber: those end without the mutex.
        if (published_.load(std::memory_order_acquire) == 0) {
            return;
        }
        LockMutex();
        if (handlers_.empty()) {
            UnlockMutex();
            return;
        }
        Invocation running{ThreadMark()};
        if (handlers_.size() == 1) {
            Handler* only = *handlers_.begin();
            running.only = only;
            Enter(running);
            UnlockMutex();
            only->Invoke(args...);
            if (!running.gone) {
                Leave(running);
            }
            return;
        }
        Arena localArena;
        HandlerSet snapshot{typename HandlerSet::allocator_type(&localArena)};
        for (Handler* handler : handlers_) {
            snapshot.insert(snapshot.end(), handler);
        }
        running.snapshot = &snapshot;
        Enter(running);
        UnlockMutex();
        for (Handler* handler : snapshot) {
            handler->Invoke(args...);
        }
        if (!running.gone) {
            Leave(running);
        }
    }

    // The size of the set as its last change left it.
    int Count() const override { return published_.load(std::memory_order_acquire); }

    // Equal handler sets by address, whatever the order of subscription.
    bool Equals(const Base& other) const override {
        const Multicast* theirs = dynamic_cast<const Multicast*>(&other);
        if (theirs == nullptr) {
            return false;
        }
        if (theirs == this) {
            return true;
        }
        LockPair(*theirs);
        const bool equal = handlers_ == theirs->handlers_;
        UnlockPair(*theirs);
        return equal;
    }

    bool operator==(const Multicast& other) const { return Equals(other); }

    // Whether the handler is subscribed.
    bool Contains(const Handler& handler) const noexcept {
        LockMutex();
        const bool found = handlers_.count(const_cast<Handler*>(&handler)) != 0;
        UnlockMutex();
        return found;
    }

    // Removes every handler (the list's clearing of a removed slot).
    void Clear() noexcept {
        LockMutex();
        handlers_.clear();
        Publish();
        UnlockMutex();
    }

private:
    // An UnsubscribeAndWait waiting for an invocation.
    struct Withdrawal {
        GosSemaphore* ended;
        Withdrawal* next;
    };
    // An invocation in progress, on its invoking thread's stack.
    struct Invocation {
        explicit Invocation(const void* invokingThread) noexcept : thread(invokingThread) {}
        bool Holds(Handler* handler) const {
            return only == handler || (snapshot != nullptr && snapshot->count(handler) != 0);
        }
        const void* thread;
        Handler* only = nullptr;
        const HandlerSet* snapshot = nullptr;
        Withdrawal* waiting = nullptr;
        Invocation* next = nullptr;
        Invocation* previous = nullptr;
        bool gone = false;
    };

    // An address of the calling thread's own.
    static const void* ThreadMark() noexcept {
        static thread_local const char mark = 0;
        return &mark;
    }
    // Mutex held.
    void Enter(Invocation& running) noexcept ZIDUD_REQUIRES(mutex_) {
        running.next = invocations_;
        if (invocations_ != nullptr) {
            invocations_->previous = &running;
        }
        invocations_ = &running;
    }
    // Unlists the ended invocation and wakes those that wait for it. Not
    // called once a handler destroyed the delegate (running.gone): no member
    // of a gone delegate may be touched, its vtable included.
    void Leave(Invocation& running) noexcept {
        LockMutex();
        if (running.previous != nullptr) {
            running.previous->next = running.next;
        } else {
            invocations_ = running.next;
        }
        if (running.next != nullptr) {
            running.next->previous = running.previous;
        }
        for (Withdrawal* waiting = running.waiting; waiting != nullptr;) {
            Withdrawal* next = waiting->next;
            (void)GOS_counting_sema_signal(waiting->ended);
            waiting = next;
        }
        UnlockMutex();
    }

    // Mutex held (or the delegate not yet shared): makes the size of the set
    // visible to Invoke and Count.
    void Publish() noexcept ZIDUD_REQUIRES(mutex_) {
        published_.store(static_cast<int>(handlers_.size()), std::memory_order_release);
    }

    // The mutex is made at the first lock: most events of short-lived
    // objects are never subscribed to.
    void LockMutex() const noexcept ZIDUD_ACQUIRE(mutex_) {
        (void)GOS_mutex_lock(mutex_.Get(&GOS_mutex_create_delegate));
    }
    void UnlockMutex() const noexcept ZIDUD_RELEASE(mutex_) { (void)GOS_mutex_unlock(mutex_.IfMade()); }

    // Two-delegate operations lock in address order, so that two threads
    // working on the same pair in opposite directions cannot deadlock.
    void LockPair(const Multicast& other) const noexcept ZIDUD_ACQUIRE(mutex_, other.mutex_) {
        if (std::less<const Multicast*>()(this, &other)) {
            LockMutex();
            other.LockMutex();
        } else {
            other.LockMutex();
            LockMutex();
        }
    }
    void UnlockPair(const Multicast& other) const noexcept ZIDUD_RELEASE(mutex_, other.mutex_) {
        other.UnlockMutex();
        UnlockMutex();
    }

    LazyGosMutex mutex_;
    // The size of handlers_, written under the mutex and read without it.
    std::atomic<int> published_{0};
    Arena arena_;
    HandlerSet handlers_ ZIDUD_GUARDED_BY(mutex_);
    Invocation* invocations_ ZIDUD_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace DelegateDetail

// ---- multicast delegates, one per arity ----

class Delegate : public DelegateDetail::Multicast<BaseDelegate> {};

template <class A1>
class Delegate1 : public DelegateDetail::Multicast<BaseDelegate1<A1>, A1> {};

template <class A1, class A2>
class Delegate2 : public DelegateDetail::Multicast<BaseDelegate2<A1, A2>, A1, A2> {};

template <class A1, class A2, class A3>
class Delegate3 : public DelegateDetail::Multicast<BaseDelegate3<A1, A2, A3>, A1, A2, A3> {};

template <class A1, class A2, class A3, class A4>
class Delegate4 : public DelegateDetail::Multicast<BaseDelegate4<A1, A2, A3, A4>, A1, A2, A3, A4> {};

template <class A1, class A2, class A3, class A4, class A5>
class Delegate5 : public DelegateDetail::Multicast<BaseDelegate5<A1, A2, A3, A4, A5>, A1, A2, A3, A4, A5> {};

template <class A1, class A2, class A3, class A4, class A5, class A6>
class Delegate6
    : public DelegateDetail::Multicast<BaseDelegate6<A1, A2, A3, A4, A5, A6>, A1, A2, A3, A4, A5, A6> {};

// ---- bound-member handlers ----

namespace DelegateDetail {

// Common part of every bound-member handler: Derived supplies Call, which
// finds the owner from the handler's own place inside it.
template <class Derived, class... Args>
class InstanceDelegateBase : public BaseFor<Args...>::type {
public:
    using Base = typename BaseFor<Args...>::type;

    void Invoke(Args... args) override { static_cast<Derived*>(this)->Call(args...); }
    int Count() const override { return 1; }
    bool Equals(const Base& other) const override { return &other == static_cast<const Base*>(this); }

protected:
    InstanceDelegateBase() noexcept = default;
    // A copied owner gets a handler that calls the copy, not the original.
    InstanceDelegateBase(const InstanceDelegateBase&) noexcept : Base() {}
    InstanceDelegateBase& operator=(const InstanceDelegateBase&) noexcept { return *this; }
};

}  // namespace DelegateDetail

// Declares, inside class Owner, the bound-member handler class
// InstanceDelegate<N><Name> and embeds one instance of it as the member Name.
// Invoking it calls Owner::Member with the arguments; the owner is found at
// the fixed distance of the member inside Owner. The handler must be a
// direct member of Owner (not of a virtual base); Owner is not a local class.
//   ZIDUD_INSTANCE_DELEGATE(ThreadPool, 1, executorDelegate, Executor, RawPtr const&)
#define ZIDUD_INSTANCE_DELEGATE(Owner, N, Name, Member, ...)                                          \
    class InstanceDelegate##N##Name final                                                            \
        : public ::VivedOzuzoveDezezazudNs::DelegateDetail::InstanceDelegateBase<                    \
              InstanceDelegate##N##Name, __VA_ARGS__> {                                              \
    public:                                                                                          \
        template <class... CallArgs>                                                                 \
        void Call(CallArgs&&... args) {                                                              \
            _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")  \
            Owner* owner = reinterpret_cast<Owner*>(reinterpret_cast<char*>(this) - offsetof(Owner, Name)); \
            _Pragma("GCC diagnostic pop")                                                            \
            owner->Member(std::forward<CallArgs>(args)...);                                          \
        }                                                                                            \
    };                                                                                               \
    InstanceDelegate##N##Name Name

namespace Collections {

// A removed list slot holding a delegate drops all its handlers.
template <class A1>
struct ListElement<Delegate1<A1>> {
    static void Clear(Delegate1<A1>& element) noexcept { element.Clear(); }
};
template <class A1, class A2>
struct ListElement<Delegate2<A1, A2>> {
    static void Clear(Delegate2<A1, A2>& element) noexcept { element.Clear(); }
};
template <class A1, class A2, class A3>
struct ListElement<Delegate3<A1, A2, A3>> {
    static void Clear(Delegate3<A1, A2, A3>& element) noexcept { element.Clear(); }
};
template <class A1, class A2, class A3, class A4>
struct ListElement<Delegate4<A1, A2, A3, A4>> {
    static void Clear(Delegate4<A1, A2, A3, A4>& element) noexcept { element.Clear(); }
};
template <class A1, class A2, class A3, class A4, class A5>
struct ListElement<Delegate5<A1, A2, A3, A4, A5>> {
    static void Clear(Delegate5<A1, A2, A3, A4, A5>& element) noexcept { element.Clear(); }
};
template <class A1, class A2, class A3, class A4, class A5, class A6>
struct ListElement<Delegate6<A1, A2, A3, A4, A5, A6>> {
    static void Clear(Delegate6<A1, A2, A3, A4, A5, A6>& element) noexcept { element.Clear(); }
};

}  // namespace Collections

}  // namespace VivedOzuzoveDezezazudNs
