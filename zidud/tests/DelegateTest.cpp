// Stack arena allocator, multicast delegates, bound-member handlers and the
// delegate list elements.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.StackAllocator.hpp"

// ---- heap counting: every plain operator new/delete of the counting thread ----

namespace delegate_test {
namespace {
// Being thread_local, the flag and the counters need no atomics, and allocations made by other
// threads do not disturb a count.
thread_local bool countHeap = false;
thread_local long heapNews = 0;
thread_local long heapDeletes = 0;

// Counts for the length of a scope. The counters restart with each object and counting stops when
// it ends, so two of these must not overlap on one thread: the inner one would reset the outer
// one's numbers and switch it off.
struct HeapCount {
    HeapCount() {
        heapNews = 0;
        heapDeletes = 0;
        countHeap = true;
    }
    ~HeapCount() { countHeap = false; }
    long News() const { return heapNews; }
    long Deletes() const { return heapDeletes; }
};
}  // namespace
}  // namespace delegate_test

// The replacements are global; the counters are the test's own.
void* operator new(std::size_t size) {
    // The count goes up before the memory is requested, so an attempt that ends in bad_alloc is
    // included.
    if (delegate_test::countHeap) {
        ++delegate_test::heapNews;
    }
    // malloc may return null for a size of 0, while operator new has to return a usable pointer,
    // hence at least one byte.
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    // Deleting a null pointer is legal and releases nothing, so it is left out of the count.
    if (delegate_test::countHeap && p != nullptr) {
        ++delegate_test::heapDeletes;
    }
    std::free(p);
}

// Either form may be called for a given delete expression. Passing the sized one on to the plain
// one counts a release once, whichever is chosen.
void operator delete(void* p, std::size_t) noexcept {
    ::operator delete(p);
}

namespace delegate_test {

using namespace VivedOzuzoveDezezazudNs;

namespace {

// ---- stack_source / stack_allocator ----

// A 40-byte element, the size of a handler-set node.
struct Node40 {
    // With the arena's 16-byte alignment, 40 bytes take up 48, the number behind the offsets
    // checked below.
    unsigned char bytes[40];
};

// Fallback allocator that counts what it is asked for.
template <class T>
struct CountingFallback {
    using value_type = T;
    // There is one pair of counters for each element type, shared by all allocators of that type.
    // They keep their values between tests, so a test sets them to zero before relying on them.
    static inline int allocations = 0;
    static inline int deallocations = 0;
    CountingFallback() = default;
    // Containers convert an allocator to their own node type, which needs this constructor. There
    // is no state to carry over.
    template <class U>
    CountingFallback(const CountingFallback<U>&) {}
    T* allocate(std::size_t n) {
        ++allocations;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        ++deallocations;
        std::allocator<T>().deallocate(p, n);
    }
};

using Arena = stack_source<16>;
using NodeAllocator = stack_allocator<Node40, CountingFallback<Node40>, Arena>;

TEST(StackAllocator, FiveBlocksFitAndTheSixthComesFromTheHeap) {
    Arena arena;
    NodeAllocator allocator(&arena);
    CountingFallback<Node40>::allocations = 0;
    CountingFallback<Node40>::deallocations = 0;
    std::vector<Node40*> blocks;
    for (int i = 0; i < 6; ++i) {
        blocks.push_back(allocator.allocate(1));
    }
    // The five blocks start at offsets 0, 48, 96, 144 and 192 and end at 240. A sixth would need
    // 48 bytes more than the arena has left.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(arena.owns(blocks[i])) << i;
        EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(blocks[i]) % 16) << i;
    }
    EXPECT_FALSE(arena.owns(blocks[5]));
    EXPECT_EQ(1, CountingFallback<Node40>::allocations);
    EXPECT_EQ(240u, arena.used());

    // Ownership of the address decides where a block goes back: this one lies outside the arena
    // and is handed to the fallback.
    allocator.deallocate(blocks[5], 1);
    EXPECT_EQ(1, CountingFallback<Node40>::deallocations) << "a heap block goes back to the heap";
    // This block covers offsets 96 to 144 while the top is at 240. The arena can only lower its
    // top, so the gap is not reclaimed.
    allocator.deallocate(blocks[2], 1);
    EXPECT_EQ(240u, arena.used()) << "a block below the top stays reserved";
    // This one covers 192 to 240 and ends exactly at the top, so the top drops to 192.
    allocator.deallocate(blocks[4], 1);
    EXPECT_EQ(192u, arena.used()) << "the topmost block is taken back";
    EXPECT_EQ(1, CountingFallback<Node40>::deallocations);
}

TEST(StackAllocator, ReturningTheOnlyBlockEmptiesTheArena) {
    Arena arena;
    NodeAllocator allocator(&arena);
    Node40* block = allocator.allocate(1);
    EXPECT_EQ(48u, arena.used());
    allocator.deallocate(block, 1);
    EXPECT_EQ(0u, arena.used());
}

TEST(StackAllocator, WithoutSourceEveryBlockComesFromTheHeap) {
    // Default construction leaves the allocator without an arena, so even a first small block has
    // to come from the fallback.
    NodeAllocator allocator;
    CountingFallback<Node40>::allocations = 0;
    Node40* block = allocator.allocate(1);
    EXPECT_EQ(1, CountingFallback<Node40>::allocations);
    allocator.deallocate(block, 1);
}

TEST(StackAllocatorDeathTest, ABlockReachingPastTheArenaIsAContractViolation) {
    Arena arena;
    // Takes 240 bytes in one piece from the start of the arena. The block returned below would
    // start at 224 and be 48 long, ending at 272, beyond the arena's end.
    unsigned char* last = static_cast<unsigned char*>(arena.allocate(240));
    ASSERT_NE(nullptr, last);
    // In this style the child process starts the test binary afresh rather than continuing from a
    // bare fork, which matters when threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The contract check logs on standard output; the death test reads standard error.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            (void)arena.deallocate(last + 224, 48);
        },
        "\\(p \\+ n\\) <= endBuffer");
}

// ---- handlers for the delegate tests ----

using Delegate = Delegate1<int&>;
using Base = BaseDelegate1<int&>;

// Appends its tag to a shared log when invoked.
struct Recorder : Base {
    // Not owned, and may stay null: the handler then just counts its call in the value and touches
    // no shared data.
    std::vector<int>* log = nullptr;
    int tag = 0;
    void Invoke(int& value) override {
        // Every call adds one, so a test that starts from 0 can read the number of handlers run
        // from the value.
        ++value;
        if (log != nullptr) {
            log->push_back(tag);
        }
    }
    int Count() const override { return 1; }
    // Equality is identity: two recorders with the same log and tag are still different handlers.
    bool Equals(const Base& other) const override { return &other == this; }
};

// Runs a function when invoked.
template <class Fn>
struct Action : Base {
    explicit Action(Fn f) : fn(std::move(f)) {}
    // Open to assignment after construction, because several handlers need a function that refers
    // to the handler itself or to its neighbours.
    Fn fn;
    void Invoke(int& value) override { fn(value); }
    int Count() const override { return 1; }
    bool Equals(const Base& other) const override { return &other == this; }
};
// Lets a test write Action only(lambda), although the type of a lambda cannot be spelled out.
template <class Fn>
Action(Fn) -> Action<Fn>;

TEST(Delegate, EmptyDelegateDoesNothing) {
    Delegate delegate;
    int value = 0;
    delegate.Invoke(value);
    EXPECT_EQ(0, value);
    EXPECT_EQ(0, delegate.Count());
}

TEST(Delegate, HandlersRunInAddressOrderOnce) {
    std::vector<int> log;
    // Elements of an array have ascending addresses, so the expected call order is the index
    // order, whatever the order of subscription.
    Recorder handlers[3];
    for (int i = 0; i < 3; ++i) {
        handlers[i].log = &log;
        handlers[i].tag = i;
    }
    Delegate delegate;
    delegate.Subscribe(handlers[2]);
    delegate.Subscribe(handlers[0]);
    delegate.Subscribe(handlers[1]);
    // The second subscription of the same handler adds nothing: the count stays 3 and the handler
    // is called once for each invocation.
    delegate.Subscribe(handlers[0]);
    EXPECT_EQ(3, delegate.Count());
    int value = 0;
    delegate.Invoke(value);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), log);
    EXPECT_EQ(3, value);

    Recorder stranger;
    // Withdrawing a handler that was not subscribed has no effect; the log below lacks only the
    // tag of handlers[1].
    delegate.Unsubscribe(stranger);
    delegate.Unsubscribe(handlers[1]);
    log.clear();
    delegate.Invoke(value);
    EXPECT_EQ((std::vector<int>{0, 2}), log);
}

TEST(Delegate, ChangesDuringAnInvocationTakeEffectForTheNextOne) {
    Delegate delegate;
    std::vector<int> log;
    Recorder late;
    late.log = &log;
    late.tag = 99;
    Recorder others[2];
    others[0].log = &log;
    others[0].tag = 1;
    others[1].log = &log;
    others[1].tag = 2;
    int selfCalls = 0;
    // The self-unsubscribing handler sits between the others in a common array.
    struct Handlers {
        Recorder first;
        Action<std::function<void(int&)>> self{std::function<void(int&)>()};
        Recorder second;
    } h;
    h.first.log = &log;
    h.first.tag = 1;
    h.second.log = &log;
    h.second.tag = 2;
    // Set after construction because the function withdraws the very object that holds it. It
    // changes the set twice in the middle of an invocation.
    h.self.fn = [&](int&) {
        ++selfCalls;
        delegate.Unsubscribe(h.self);
        delegate.Subscribe(late);
    };
    delegate.Subscribe(h.first);
    delegate.Subscribe(h.self);
    delegate.Subscribe(h.second);
    int value = 0;
    delegate.Invoke(value);
    EXPECT_EQ(1, selfCalls);
    // An invocation works on a copy of the set taken at its start. Thus second still runs after
    // self has withdrawn, and late, subscribed meanwhile, has to wait.
    EXPECT_EQ((std::vector<int>{1, 2}), log) << "the copy still calls every copied handler, not the new one";
    log.clear();
    delegate.Invoke(value);
    EXPECT_EQ(1, selfCalls);
    EXPECT_EQ(3u, log.size());
    // Searched for instead of compared by position, since the address of late relative to the
    // handlers in h, and so its place in the order, is not fixed.
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), 99));
}

TEST(Delegate, ASingleHandlerRunsWithTheMutexFree) {
    Delegate delegate;
    Recorder added;
    // The value -1 would show that the handler did not run at all.
    int countSeen = -1;
    Action only([&](int&) {
        // Both calls need the delegate's mutex. If Invoke held it across the call, the handler
        // would block on its own thread. The count of 2 covers this handler and the added one.
        delegate.Subscribe(added);
        countSeen = delegate.Count();
    });
    delegate.Subscribe(only);
    int value = 0;
    delegate.Invoke(value);
    EXPECT_EQ(2, countSeen);
}

// An invocation on another thread has picked up the handler and is held in
// the handler before it: UnsubscribeAndWait returns only after that
// invocation called the handler, so that its owner may go right after.
// Its return is awaited for a while before the invocation is let go;
// waiting on is what the call must do.
TEST(Delegate, UnsubscribeAndWaitOutwaitsAnInvocationThatPickedTheHandlerUp) {
    Delegate delegate;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    // -1 means the withdrawn handler has not run, 0 that it ran while UnsubscribeAndWait was still
    // waiting, 1 that it ran after the call had returned, which would let an owner destroy a
    // handler about to be called.
    std::atomic<int> sawReturned{-1};
    // Members of a struct have ascending addresses, so holding runs before withdrawn and can stop
    // the invocation between picking withdrawn up and calling it.
    struct Handlers {
        Action<std::function<void(int&)>> holding{std::function<void(int&)>()};
        Action<std::function<void(int&)>> withdrawn{std::function<void(int&)>()};
    } h;
    h.holding.fn = [&](int&) {
        entered.store(true);
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    h.withdrawn.fn = [&](int&) { sawReturned.store(returned.load() ? 1 : 0); };
    delegate.Subscribe(h.holding);
    delegate.Subscribe(h.withdrawn);
    std::thread invoker([&] {
        int value = 0;
        delegate.Invoke(value);
    });
    // A generous limit: if the handler is not entered, the test fails here instead of looping for
    // ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!entered.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(entered.load());
    std::thread withdrawer([&] {
        delegate.UnsubscribeAndWait(h.withdrawn);
        returned.store(true);
    });
    // A correct call does not return in this time, so the full two seconds pass. A call that
    // returned early would end the loop at once, and the withdrawn handler would then record 1.
    const auto shortWait = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!returned.load() && std::chrono::steady_clock::now() < shortWait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    release.store(true);
    invoker.join();
    withdrawer.join();
    EXPECT_EQ(0, sawReturned.load()) << "the handler ran before UnsubscribeAndWait returned";
    EXPECT_FALSE(delegate.Contains(h.withdrawn));

    // From inside its own invocation the handler withdraws without waiting
    // for itself.
    Delegate other;
    Action<std::function<void(int&)>> self{std::function<void(int&)>()};
    // A call from inside the handler cannot wait for that invocation to finish, as it would be
    // waiting for itself. It withdraws and returns.
    self.fn = [&](int&) { other.UnsubscribeAndWait(self); };
    other.Subscribe(self);
    int value = 0;
    other.Invoke(value);
    EXPECT_EQ(0, other.Count());
}

// A handler may destroy the delegate it runs from: the invocation leaves the
// gone delegate alone (its memory, zeroed here as if given to something else,
// stays as the handler left it) and still runs every handler it had taken,
// once each, whether the destroying one runs alone, first or last.
TEST(Delegate, AHandlerMayDestroyItsDelegate) {
    using Step = Action<std::function<void(int&)>>;
    struct Row {
        const char* name;
        int handlers;
        int destroyer;
    };
    const Row rows[] = {{"alone", 1, 0}, {"first of two", 2, 0}, {"last of two", 2, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Raw storage with placement new leaves the destructor call to the handler. A normal local
        // would be destroyed a second time at the end of the scope.
        alignas(Delegate) unsigned char storage[sizeof(Delegate)];
        Delegate* doomed = new (storage) Delegate;
        std::vector<int> ran;
        // Reserved: the handlers stay where they are, in ascending order of address.
        std::vector<Step> steps;
        steps.reserve(2);
        for (int i = 0; i < row.handlers; ++i) {
            // The index i is captured by value because it changes with the loop; the rest is
            // captured by reference and outlives the invocation.
            steps.emplace_back([&, i](int& value) {
                ++value;
                ran.push_back(i);
                if (i == row.destroyer) {
                    doomed->~Delegate();
                    std::memset(storage, 0, sizeof storage);
                }
            });
        }
        // Subscribed in a second pass, once all elements exist, because the delegate keeps the
        // handlers' addresses.
        for (Step& step : steps) {
            doomed->Subscribe(step);
        }
        int value = 0;
        doomed->Invoke(value);
        // Every taken handler adds one, so the value equals the number of handlers even when the
        // first of two destroys the delegate.
        EXPECT_EQ(row.handlers, value);
        EXPECT_EQ(row.handlers == 1 ? std::vector<int>{0} : std::vector<int>({0, 1}), ran);
        // Whatever Invoke might store in the delegate after the handler returned, in its mutex or
        // its set for instance, could leave a byte that is not zero.
        EXPECT_TRUE(std::all_of(storage, storage + sizeof storage, [](unsigned char b) { return b == 0; }))
            << "the invocation wrote to the gone delegate";
    }
}

TEST(Delegate, FiveHandlersUseNoHeapAndTheSixthDoes) {
    // Created before counting starts, so the vector's own memory does not appear in the numbers.
    std::vector<Recorder> handlers(6);
    int value = 0;
    {
        // Holds the delegate in place without heap use and lets the test destroy it at a chosen
        // moment, inside a counting scope.
        std::optional<Delegate> holder;
        holder.emplace();
        Delegate& delegate = *holder;
        {
            HeapCount heap;
            for (int i = 0; i < 5; ++i) {
                delegate.Subscribe(handlers[i]);
            }
            delegate.Invoke(value);
            EXPECT_EQ(0, heap.News()) << "subscribing and invoking five handlers";
        }
        EXPECT_EQ(5, value);
        {
            HeapCount heap;
            delegate.Subscribe(handlers[5]);
            EXPECT_EQ(1, heap.News()) << "the sixth node comes from the heap";
        }
        {
            HeapCount heap;
            // Invoke copies the handler set into an arena of its own. Five nodes fit there too, so
            // the sixth costs one allocation, which is released before Invoke returns.
            delegate.Invoke(value);
            EXPECT_EQ(1, heap.News()) << "the local copy's sixth node";
            EXPECT_EQ(1, heap.Deletes());
        }
        // Five calls from the first invocation and six from the second.
        EXPECT_EQ(11, value);
        HeapCount heap;
        holder.reset();
        EXPECT_EQ(1, heap.Deletes()) << "exactly the heap node goes back to the heap";
    }
}

TEST(Delegate, CopiesHaveTheirOwnHandlerSets) {
    std::vector<int> log;
    Recorder a, b;
    a.log = b.log = &log;
    a.tag = 1;
    b.tag = 2;
    Delegate source;
    source.Subscribe(a);
    source.Subscribe(b);
    Delegate copy(source);
    EXPECT_TRUE(copy.Equals(source));
    copy.Unsubscribe(a);
    EXPECT_EQ(2, source.Count());
    EXPECT_EQ(1, copy.Count());

    Delegate assigned;
    assigned.Subscribe(a);
    // Assignment replaces the set rather than merging it: a was subscribed before, yet only b,
    // with tag 2, runs afterwards.
    assigned = copy;
    int value = 0;
    assigned.Invoke(value);
    EXPECT_EQ((std::vector<int>{2}), log);
    const auto& self = assigned;
    // Clearing the target before copying would lose everything here, since source and target are
    // the same object. The one handler has to survive.
    assigned = self;
    EXPECT_EQ(1, assigned.Count());
}

TEST(Delegate, EqualsComparesHandlerSetsByAddress) {
    Recorder a, b;
    Delegate ab, ba, onlyA, other;
    ab.Subscribe(a);
    ab.Subscribe(b);
    ba.Subscribe(b);
    ba.Subscribe(a);
    onlyA.Subscribe(a);
    Delegate1<long> otherSignature;
    struct Case {
        const char* what;
        const Base& other;
        bool equal;
    } cases[] = {
        {"itself", ab, true},
        {"same handlers, other order", ba, true},
        {"a subset", onlyA, false},
        {"an empty delegate", other, false},
        {"a plain handler", a, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.equal, ab.Equals(c.other)) << c.what;
    }
    // Both report a count of 1, but a delegate and the handler it contains are different things.
    EXPECT_FALSE(onlyA.Equals(a)) << "a delegate holding A is not the handler A";
    EXPECT_TRUE(a.Equals(a));
    (void)otherSignature;
}

TEST(Delegate, SwapExchangesTheHandlerSets) {
    std::vector<int> log;
    Recorder a, b;
    a.log = b.log = &log;
    a.tag = 1;
    b.tag = 2;
    Delegate full, empty;
    full.Subscribe(a);
    full.Subscribe(b);
    empty.Swap(full);
    int value = 0;
    // After the swap full holds nothing, so the log stays empty; the two handlers now run through
    // empty.
    full.Invoke(value);
    EXPECT_TRUE(log.empty());
    empty.Invoke(value);
    EXPECT_EQ(2u, log.size());
    EXPECT_EQ(0, full.Count());
    EXPECT_EQ(2, empty.Count());
    // Nodes keep going back to the arena they came from after the swap.
    empty.Unsubscribe(a);
    full.Subscribe(a);
    EXPECT_EQ(1, full.Count());
}

TEST(Delegate, ADelegateIsAHandlerOfAnother) {
    Recorder a, b;
    // The outer delegate refers to inner by address. Declared first, inner is destroyed last and
    // so outlives the delegate that refers to it.
    Delegate inner, outer;
    inner.Subscribe(a);
    inner.Subscribe(b);
    outer.Subscribe(inner);
    int value = 0;
    outer.Invoke(value);
    EXPECT_EQ(2, value);
    EXPECT_EQ(2, inner.Count());
}

TEST(Delegate, ConcurrentSubscribeAndInvokeStayConsistent) {
    Delegate delegate;
    std::atomic<int> calls{0};
    Action<std::function<void(int&)>> stable{[&](int&) { calls.fetch_add(1); }};
    delegate.Subscribe(stable);
    std::atomic<bool> stop{false};
    // Handlers must outlive every invocation that may have copied them.
    std::vector<Recorder> handlers(16);
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
        workers.emplace_back([&, t] {
            // Each thread gets eight handlers of its own, 0 to 7 and 8 to 15, so no thread
            // withdraws what the other has just subscribed.
            Recorder* mine = &handlers[static_cast<std::size_t>(t) * 8];
            for (int round = 0; round < 300; ++round) {
                for (int i = 0; i < 8; ++i) {
                    delegate.Subscribe(mine[i]);
                }
                for (int i = 0; i < 8; ++i) {
                    delegate.Unsubscribe(mine[i]);
                }
            }
        });
    }
    std::thread invoker([&] {
        int value = 0;
        // Keeps going until 100 calls were counted even if the workers finish first, so the
        // invoker has done real work in every run.
        while (!stop.load() || calls.load() < 100) {
            delegate.Invoke(value);
        }
    });
    for (auto& w : workers) {
        w.join();
    }
    stop = true;
    invoker.join();
    // Each round withdraws all it subscribed, so just the stable handler may be left. A higher
    // count means a lost withdrawal, 0 a damaged set.
    EXPECT_EQ(1, delegate.Count());
    EXPECT_GT(calls.load(), 0);
}

// A delegate makes its mutex at its first subscription: threads that
// subscribe to a fresh delegate at once must all end up on that one mutex, so
// that no subscription is lost. Each round releases the threads together on
// a new delegate.
TEST(Delegate, ConcurrentFirstSubscriptionsAllCount) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    // Built beforehand, so that the threads meet at the first subscription and not at the
    // construction of a delegate.
    std::vector<std::unique_ptr<Delegate>> delegates;
    for (int r = 0; r < kRounds; ++r) {
        delegates.push_back(std::make_unique<Delegate>());
    }
    std::vector<Recorder> handlers(kThreads);
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                arrived.fetch_add(1);
                // The counter runs on over all rounds and needs no reset: round 0 starts at 4
                // arrivals, round 1 at 8. No thread can arrive for the next round before it has
                // passed this one.
                while (arrived.load() < (r + 1) * kThreads) {
                    std::this_thread::yield();
                }
                delegates[static_cast<std::size_t>(r)]->Subscribe(handlers[static_cast<std::size_t>(t)]);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    int lost = 0;
    for (const auto& delegate : delegates) {
        int value = 0;
        delegate->Invoke(value);
        // Count and call are both checked: all four handlers must be in the set and must also run.
        lost += (delegate->Count() != kThreads || value != kThreads) ? 1 : 0;
    }
    EXPECT_EQ(0, lost) << "rounds whose delegate lost a first subscription";
}

// The mutex made on first use: a maker that fails leaves none made, and the
// next use tries again; the mutex made is then handed to every later use.
TEST(LazyGosMutex, AFailedMakeIsTriedAgain) {
    // Static, so the maker can use it without a capture. It keeps its value when the test is
    // repeated in one process, hence the reset in the next line.
    static int attempts;
    attempts = 0;
    // Fails at the first attempt and creates a real mutex from the second on.
    const LazyGosMutex::Maker failsOnce = [](GosMutex* mutex) {
        return ++attempts == 1 ? GOS_ERROR : GOS_mutex_create(mutex, "LazyTest");
    };
    LazyGosMutex lazy;
    EXPECT_TRUE(lazy.Untouched());
    EXPECT_EQ(nullptr, lazy.Get(failsOnce));
    EXPECT_TRUE(lazy.Untouched()) << "a failed make leaves the mutex to be made again";
    EXPECT_EQ(nullptr, lazy.IfMade());
    GosMutex* const made = lazy.Get(failsOnce);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(made, lazy.IfMade());
    EXPECT_EQ(made, lazy.Get(failsOnce));
    // Three calls of Get led to two attempts: the failed one and the one that succeeded. The third
    // call returned the stored mutex.
    EXPECT_EQ(2, attempts) << "a made mutex is not made again";
    EXPECT_EQ(GOS_OK, GOS_mutex_lock(made));
    EXPECT_EQ(GOS_OK, GOS_mutex_unlock(made));
}

// ---- bound-member handlers ----

// An owner with a virtual base (as SafeObject-derived owners have) and two handlers.
class Owner : public virtual Object {
public:
    int received = 0;
    int ticks = 0;
    std::string marker = "owner";

    void OnValue(int& value) { received += value; }
    void OnTick(const std::string& text, unsigned long count) {
        ticks += static_cast<int>(count);
        marker = text;
    }

    // Makes a handler member bound to OnValue of the object it sits in; the types at the end are
    // the handler's signature and must match the member function.
    ZIDUD_INSTANCE_DELEGATE(Owner, 1, valueDelegate, OnValue, int&);
    ZIDUD_INSTANCE_DELEGATE(Owner, 2, tickDelegate, OnTick, const std::string&, unsigned long);
};

class DerivedOwner : public Owner {
public:
    // Gives the derived class a different layout. With a virtual base, a position worked out for a
    // plain Owner need not hold in a larger object, so calls through first check that the handler
    // still finds its owner.
    long padding[3] = {};
};

TEST(InstanceDelegate, CallsTheMemberOfItsOwnOwner) {
    DerivedOwner first;
    Owner second;
    Delegate delegate;
    delegate.Subscribe(first.valueDelegate);
    delegate.Subscribe(second.valueDelegate);
    int value = 5;
    delegate.Invoke(value);
    EXPECT_EQ(5, first.received);
    EXPECT_EQ(5, second.received);

    Delegate2<const std::string&, unsigned long> ticks;
    ticks.Subscribe(first.tickDelegate);
    ticks.Invoke("tick", 3ul);
    EXPECT_EQ(3, first.ticks);
    EXPECT_EQ("tick", first.marker);
    EXPECT_EQ(0, second.ticks);
}

TEST(InstanceDelegate, CountsOneAndEqualsOnlyItself) {
    Owner a, b;
    EXPECT_EQ(1, a.valueDelegate.Count());
    EXPECT_TRUE(a.valueDelegate.Equals(a.valueDelegate));
    EXPECT_FALSE(a.valueDelegate.Equals(b.valueDelegate));
    Delegate holding;
    holding.Subscribe(a.valueDelegate);
    // The delegate holds this very handler and also counts one, yet it is not equal to it.
    EXPECT_FALSE(a.valueDelegate.Equals(holding));
}

TEST(InstanceDelegate, ACopiedOwnerCallsItself) {
    Owner original;
    Owner copy(original);
    int value = 2;
    // A handler copied along with its old binding would add to original instead. The copied
    // owner's handler has to be bound to the copy.
    copy.valueDelegate.Invoke(value);
    EXPECT_EQ(2, copy.received);
    EXPECT_EQ(0, original.received);
}

// ---- delegates as list elements ----

TEST(DelegateList, ElementsCopyCompareAndClearTheirHandlerSets) {
    using Element = Delegate2<const std::string&, unsigned long>;
    Owner a, b;
    Collections::List<Element> list;
    Element withA;
    withA.Subscribe(a.tickDelegate);
    Element withB;
    withB.Subscribe(b.tickDelegate);
    // Even positions hold copies of withA and odd ones copies of withB, so IndexOf finds withB at
    // 1, and positions 3 and 11 lead to b.
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(ResultOk, list.Add(i % 2 == 0 ? withA : withB)) << i;
    }
    EXPECT_EQ(12, list.Count());
    EXPECT_GE(list.Capacity(), 12);
    EXPECT_EQ(1, list.IndexOf(withB));
    list.Get(3).Invoke("x", 1ul);
    EXPECT_EQ(1, b.ticks);

    // The reference is taken before the removal to look at the vacated slot afterwards. As the
    // last element it has no successor that could be moved into its place.
    Element& slot = list.ItemAt(11);
    ASSERT_EQ(ResultOk, list.RemoveAt(11));
    EXPECT_EQ(0, slot.Count()) << "a removed slot drops its handlers";
    withA.Unsubscribe(a.tickDelegate);
    EXPECT_TRUE(list.Get(0).Equals(list.Get(2))) << "elements are copies, not the source delegate";
    // The source delegate is empty by now. A list that shared its handler set would show 0 here.
    EXPECT_EQ(1, list.Get(0).Count());
}

}  // namespace

}  // namespace delegate_test
