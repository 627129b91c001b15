// Counted references: block layout, count transitions, casts, weak and
// type-erased references, destruction and a multi-thread storm.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ZIDUD.SmartPtr.hpp"

namespace smart_ptr_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;

// Polymorphic but not derived from Object, so its static type says nothing about where the
// complete object starts. The tests still have to reach the counter block through such a pointer.
struct IShape {
    virtual ~IShape() = default;
    virtual int Corners() const = 0;
};

struct INamed {
    virtual ~INamed() = default;
    virtual const char* Name() const = 0;
};

// Shared by every Square in the process, and tests that never read it also raise it. A test that
// checks it must therefore set it to 0 first.
std::atomic<int> destroyedCount{0};

// Object first, then two interfaces (one virtual): interface pointers sit at
// non-zero offsets inside the complete object.
class Square : public Object, public virtual IShape, public INamed {
public:
    explicit Square(int side = 1) : side_(side) {}
    ~Square() override { destroyedCount.fetch_add(1); }
    int Corners() const override { return 4; }
    const char* Name() const override { return "square"; }
    int side_;
};

class Unrelated : public Object {};

// The payload fills what Object leaves of Size, and alignas then rounds sizeof up to a multiple of
// 16: 40 becomes 48 and 72 becomes 80. Size must be larger than sizeof(Object).
template <std::size_t Size>
struct alignas(16) Sized16 : Object {
    char payload[Size - sizeof(Object)];
};

struct alignas(64) Wide64 : Object {
    char payload[40];
};

// Has no Object base and no virtual functions, so it shows that MakeShared and the block layout do
// not depend on either.
struct PlainRecord {
    int a = 1;
    int b = 2;
};

// Reads the raw count, which is one higher than the number of owners: one owner reads 2, two read
// 3, and 1 is left once the object is dead. The pointer must not be empty, because its counter is
// dereferenced.
int32_t Strong(const SharedPtr<Square>& p) { return p.GetCounter()->strongCount.load(); }
// The raw weak count is 1 while owners exist without any weak reference, and each WeakPtr adds
// one. The share held for the owners goes away with the object.
int32_t Weak(const SharedPtr<Square>& p) { return p.GetCounter()->weakCount.load(); }

// Checks one type's layout from the constants down to a live block. The object begins 48 bytes
// after its block. With alignment 16 the block opens the allocation, so the object is at 48; with
// alignment 64 the block is moved up by 16, so the object lands at 64.
template <class T, std::size_t alignment>
void ExpectLayout(std::size_t allocationSize) {
    using Layout = SharedLayout<T>;
    EXPECT_EQ(Layout::Alignment, alignment);
    EXPECT_EQ(Layout::AllocationSize, allocationSize);
    SharedPtr<T> p = MakeShared<T>();
    ASSERT_TRUE(p);
    ReferenceCounter* block = p.GetCounter();
    char* object = reinterpret_cast<char*>(p.Get());
    EXPECT_EQ(reinterpret_cast<char*>(block) + 48, object);
    EXPECT_EQ(block->marker, 0xafafafafu);
    EXPECT_EQ(block->offsetInAllocation, alignment == 16 ? 0u : 16u);
    // Walks back from the block to the address the allocator returned, which is the one that has
    // to be aligned and later freed.
    char* allocation = reinterpret_cast<char*>(block) - block->offsetInAllocation;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(allocation) % alignment, 0u);
    EXPECT_EQ(object - allocation, alignment == 16 ? 48 : 64);
    EXPECT_EQ(block->deallocator, AlignedAllocator<alignment>::Instance());
    // The extra parentheses keep the comma in the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ(block->lifetime, (Lifetime<T, void>::Instance()));
    EXPECT_EQ(block->strongCount.load(), 2);
    EXPECT_EQ(block->weakCount.load(), 1);
}

TEST(SharedLayout, BlockSitsDirectlyInFrontOfTheObject) {
    // These offsets pin the header's binary layout. Adding, reordering or resizing a field has to
    // be matched here and in the fixed 48-byte distance that ExpectLayout checks.
    EXPECT_EQ(offsetof(ReferenceCounter, marker), 0u);
    EXPECT_EQ(offsetof(ReferenceCounter, offsetInAllocation), 8u);
    EXPECT_EQ(offsetof(ReferenceCounter, deallocator), 16u);
    EXPECT_EQ(offsetof(ReferenceCounter, lifetime), 24u);
    EXPECT_EQ(offsetof(ReferenceCounter, strongCount), 32u);
    EXPECT_EQ(offsetof(ReferenceCounter, weakCount), 36u);
    ExpectLayout<Sized16<40>, 16>(96);   // 48 + 40 -> 96
    ExpectLayout<Sized16<48>, 16>(96);   // exactly fits
    ExpectLayout<Sized16<72>, 16>(128);  // 48 + 72 -> 128
    ExpectLayout<Wide64, 64>(128);       // 64 + 64 -> 128
    // Two ints take 8 bytes, so 48 + 8 = 56 is rounded up to 64.
    ExpectLayout<PlainRecord, 16>(64);
}

TEST(SharedPtr, CountsFollowCopiesAndReleases) {
    destroyedCount = 0;
    SharedPtr<Square> a = MakeShared<Square>(3);
    ASSERT_TRUE(a);
    EXPECT_EQ(Strong(a), 2);
    EXPECT_EQ(Weak(a), 1);
    {
        SharedPtr<Square> b(a);
        EXPECT_EQ(Strong(a), 3);
        SharedPtr<Square> c;
        // An empty target only gains a reference: a gives 2, b makes it 3 and c makes it 4.
        c = b;
        EXPECT_EQ(Strong(a), 4);
        SharedPtr<Square>& alias = c;
        c = alias;  // self-assignment changes nothing
        b = a;   // same object: nothing
        EXPECT_EQ(Strong(a), 4);
        SharedPtr<Square> e1, e2;
        e1 = e2;  // empty to empty
        EXPECT_FALSE(e1);
    }
    // Leaving the scope released b and c, so 4 falls back to 2 and the object stays alive.
    EXPECT_EQ(Strong(a), 2);
    EXPECT_EQ(Weak(a), 1);
    EXPECT_EQ(destroyedCount.load(), 0);
    // Drops the only owner, so the destructor has to run inside this call and not later.
    a.Reset();
    EXPECT_EQ(destroyedCount.load(), 1);
    a.Reset();  // empty: nothing
}

TEST(SharedPtr, FromObjectWorksFromAnyInterfacePointer) {
    SharedPtr<Square> owner = MakeShared<Square>();
    INamed* named = owner.Get();
    IShape* shape = owner.Get();
    // Guards the premise of the test: if the interface sat at the object's own address, FromObject
    // could find the block without adjusting the pointer and the checks below would prove nothing.
    ASSERT_NE(static_cast<void*>(named), static_cast<void*>(owner.Get()));
    SharedPtr<INamed> fromNamed = SharedPtr<INamed>::FromObject(named);
    SharedPtr<IShape> fromShape = SharedPtr<IShape>::FromObject(shape);
    ASSERT_TRUE(fromNamed);
    ASSERT_TRUE(fromShape);
    EXPECT_EQ(fromNamed.GetCounter(), owner.GetCounter());
    EXPECT_EQ(fromShape.GetCounter(), owner.GetCounter());
    // One owner reads 2, and the two references made from interface pointers add one each.
    EXPECT_EQ(Strong(owner), 4);
    EXPECT_EQ(Weak(owner), 1);  // an owned object: the weak count is unchanged
    EXPECT_EQ(fromShape->Corners(), 4);
    EXPECT_TRUE(SharedPtr<Square>::FromObject(nullptr) == nullptr);
}

TEST(SharedPtr, CastsKeepTheBlockAndCounts) {
    SharedPtr<Square> square = MakeShared<Square>(5);
    SharedPtr<IShape> shape = square;  // up-cast through a virtual base
    EXPECT_EQ(shape.GetCounter(), square.GetCounter());
    EXPECT_EQ(Strong(square), 3);
    // A cross-cast between sibling bases: IShape and INamed are related only through the complete
    // Square, so the run-time type has to decide.
    SharedPtr<INamed> named = shape.DynamicCast<INamed>();
    ASSERT_TRUE(named);
    EXPECT_STREQ(named->Name(), "square");
    EXPECT_EQ(Strong(square), 4);
    // A failed cast yields an empty pointer and must not keep a reference, which is why the count
    // is still 4 afterwards.
    SharedPtr<Unrelated> none = shape.DynamicCast<Unrelated>();
    EXPECT_FALSE(none);
    EXPECT_EQ(Strong(square), 4);
    EXPECT_TRUE(named == square);  // identity across pointee types
    SharedPtr<Object> asObject = named.DynamicCast<Object>();
    EXPECT_EQ(asObject.Get(), static_cast<Object*>(square.Get()));
}

TEST(SharedPtr, AssignAndAssignFromObject) {
    SharedPtr<Square> a = MakeShared<Square>(1);
    SharedPtr<Square> b = MakeShared<Square>(2);
    SharedPtr<Square> p;
    // Assign takes a reference of its own, so a goes from 2 to 3 and remains an owner.
    p.Assign(a.GetCounter(), a.Get());
    EXPECT_EQ(p.Get(), a.Get());
    EXPECT_EQ(Strong(a), 3);
    p.Assign(a.GetCounter(), a.Get());  // same object: nothing
    EXPECT_EQ(Strong(a), 3);
    // Replacing the target moves one reference: b rises from 2 to 3 while a falls from 3 to 2.
    p.AssignFromObject(b.Get());
    EXPECT_EQ(Strong(a), 2);
    EXPECT_EQ(Strong(b), 3);
    p.Assign(nullptr, nullptr);  // a null object resets
    EXPECT_FALSE(p);
    EXPECT_EQ(Strong(b), 2);
    // Building from a plain pointer joins the block the object already has. A second block would
    // leave b's count at 2 and destroy the object twice.
    SharedPtr<Square> fromCtor(b.Get());
    EXPECT_EQ(Strong(b), 3);
}

TEST(WeakPtr, KeepsTheBlockAfterTheObjectDies) {
    destroyedCount = 0;
    SharedPtr<Square> owner = MakeShared<Square>();
    WeakPtr<Square> weak(owner);
    // Taken while the owner still holds it, since an empty pointer cannot give it later. It stays
    // valid only until the last weak reference is released.
    ReferenceCounter* block = owner.GetCounter();
    EXPECT_EQ(block->weakCount.load(), 2);
    EXPECT_TRUE(weak.IsAlive());
    {
        // A successful Lock is a full owner for its scope, so the count reads 3 inside and drops
        // back to 2 before the owner is reset.
        SharedPtr<Square> locked = weak.Lock();
        ASSERT_TRUE(locked);
        EXPECT_EQ(block->strongCount.load(), 3);
    }
    owner.Reset();
    EXPECT_EQ(destroyedCount.load(), 1);
    EXPECT_FALSE(weak.IsAlive());
    // The dead state is a strong count of 1, not 0. The weak count fell from 2 to 1 as the owners'
    // share was given up, leaving only the one held by weak.
    EXPECT_EQ(block->strongCount.load(), 1);
    EXPECT_EQ(block->weakCount.load(), 1);  // the block is still there
    EXPECT_FALSE(weak.Lock());
    weak.Reset();  // frees the block (ASan reports a leak otherwise)
}

TEST(WeakPtr, SetsKeepTheirOrderWhenObjectsDie) {
    std::vector<SharedPtr<Square>> owners;
    // Separate weak copies serve as lookup keys, because no key could be made from an owner once
    // it is reset. They also keep the blocks of dead objects allocated while the set is examined.
    std::vector<WeakPtr<Square>> copies;
    std::set<WeakPtr<Square>> weaks;
    for (int i = 0; i < 16; ++i) {
        owners.push_back(MakeShared<Square>(i));
        copies.emplace_back(owners.back());
        weaks.insert(copies.back());
    }
    // Kills the objects with even indexes after insertion. If the comparison depended on being
    // alive, the tree's order would now be broken and lookups would miss entries.
    for (int i = 0; i < 16; i += 2) {
        owners[i].Reset();
    }
    // Every pointer, dead or alive, is still found once and only once.
    EXPECT_TRUE(std::is_sorted(weaks.begin(), weaks.end()));
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(weaks.count(copies[i]), 1u) << i;
        EXPECT_EQ(copies[i].IsAlive(), i % 2 == 1);
    }
    // Erasing exercises the comparison again while the tree shrinks and rebalances, with dead and
    // living entries mixed.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(weaks.erase(copies[i]), 1u) << i;
    }
    EXPECT_TRUE(weaks.empty());
}

TEST(RawPtr, CastsToTheDynamicTypeAndItsPublicBases) {
    SharedPtr<Square> square = MakeShared<Square>(9);
    // Built from an IShape pointer, yet the RawPtr must hold the address and type of the complete
    // Square, not those of the interface. The temporary is gone after this line, so only one
    // reference is added: 2 becomes 3.
    RawPtr raw = SharedPtr<IShape>(square);
    EXPECT_EQ(raw.GetObject(), static_cast<void*>(square.Get()));
    EXPECT_EQ(raw.GetCounter(), square.GetCounter());
    EXPECT_EQ(*raw.GetType(), typeid(Square));
    EXPECT_EQ(Strong(square), 3);
    EXPECT_EQ(raw.CastTo<Square>(), square.Get());
    EXPECT_EQ(raw.CastTo<IShape>(), static_cast<IShape*>(square.Get()));
    EXPECT_EQ(raw.CastTo<INamed>(), static_cast<INamed*>(square.Get()));
    EXPECT_EQ(raw.CastTo<Object>(), static_cast<Object*>(square.Get()));
    EXPECT_EQ(raw.CastTo<Unrelated>(), nullptr);
    EXPECT_EQ(Strong(square), 3);  // CastTo adds no reference
    // Unlike CastTo, this returns an owner, so the count rises to 4.
    SharedPtr<INamed> named = raw.ToSharedPtr<INamed>();
    EXPECT_EQ(Strong(square), 4);
    RawPtr copy;
    copy = raw;
    EXPECT_EQ(Strong(square), 5);
    copy = raw;  // same object: nothing
    EXPECT_EQ(Strong(square), 5);
    copy.Reset();
    raw.Reset();
    // Resetting copy and raw takes 5 down to 3, which leaves square and named as owners.
    EXPECT_EQ(Strong(square), 3);
}

TEST(RawPtr, OfAnEmptySharedPtrIsEmpty) {
    // An empty source has no object to inspect, so the type and each cast must come back null
    // without touching one.
    RawPtr raw = SharedPtr<Square>();
    EXPECT_FALSE(raw);
    EXPECT_EQ(raw.GetType(), nullptr);
    EXPECT_EQ(raw.CastTo<Square>(), nullptr);
}

// Records what FromObject(this) gives during its own destruction.
class SelfProbe : public Object {
public:
    // The pointer is borrowed and written in the destructor, so the int must outlive the last
    // owner.
    explicit SelfProbe(int* seen) : seen_(seen) {}
    ~SelfProbe() override {
        // By now the last owner is gone, and a new reference here would point to an object being
        // destroyed. FromObject must refuse, and the result is recorded as 0.
        SharedPtr<SelfProbe> self = SharedPtr<SelfProbe>::FromObject(this);
        *seen_ = self ? 1 : 0;
    }
    SharedPtr<SelfProbe> Self() { return SharedPtr<SelfProbe>::FromObject(this); }

private:
    int* seen_;
};

TEST(SharedPtr, FromThisDuringDestructionIsEmpty) {
    // Starts at -1 so that a destructor that never ran differs from one that saw an empty pointer
    // (0) or an owner (1).
    int seen = -1;
    SharedPtr<SelfProbe> probe = MakeShared<SelfProbe>(&seen);
    SharedPtr<SelfProbe> again = probe->Self();
    EXPECT_EQ(again.Get(), probe.Get());
    again.Reset();
    probe.Reset();
    EXPECT_EQ(seen, 0);
}

// A constructor that cannot get its resources leaves the object not instanced.
class FailingCtor : public Object {
public:
    // Clearing instanced_ is how a constructor reports failure without throwing. MakeShared then
    // destroys the object and returns an empty pointer.
    explicit FailingCtor(int* destroyed) : destroyed_(destroyed) { instanced_ = 0; }
    // Runs even though construction was reported as failed, so a class of this kind needs a
    // destructor that copes with a half-prepared object.
    ~FailingCtor() override { ++*destroyed_; }

private:
    int* destroyed_;
};

// Also takes FromObject(this) inside its constructor, before it has a block.
class SelfInCtor : public Object {
public:
    SelfInCtor() { sawOwner = static_cast<bool>(SharedPtr<SelfInCtor>::FromObject(this)); }
    // Set to true before the constructor body runs, so a later false proves that the body stored
    // an empty result.
    bool sawOwner = true;
};

TEST(MakeShared, FailedConstructionGivesEmptyAndDestroysTheObject) {
    int destroyed = 0;
    SharedPtr<FailingCtor> failed = MakeShared<FailingCtor>(&destroyed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(destroyed, 1);
    SharedPtr<SelfInCtor> self = MakeShared<SelfInCtor>();
    ASSERT_TRUE(self);
    EXPECT_FALSE(self->sawOwner);
    // The early FromObject call must leave no trace: a stray reference would show as 3 here.
    EXPECT_EQ(self.GetCounter()->strongCount.load(), 2);
}

// Objects whose blocks come from a recycling source; the flag makes the
// constructor fail.
template <std::size_t Size>
struct alignas(64) Recycled : Object {
    // Makes MakeShared take the block from a RecyclingBlockSource, which then also appears as the
    // block's deallocator.
    static constexpr bool RecyclesSharedBlocks = true;
    explicit Recycled(bool fail = false) {
        if (fail) {
            instanced_ = 0;
        }
    }
    char payload[Size];
};

// The source is chosen by allocation size and alignment, not by T, so types with equal layouts
// share one. The tests use different payload sizes to keep their kept counts apart.
template <class T>
RecyclingBlockSource* SourceOf() {
    return RecyclingBlockSource::Instance<SharedLayout<T>::AllocationSize, SharedLayout<T>::Alignment>();
}

TEST(MakeShared, RecyclingTypesReuseFreedBlocksUpToTheSourcesCapacity) {
    using Item = Recycled<200>;
    RecyclingBlockSource* source = SourceOf<Item>();
    SharedPtr<Item> first = MakeShared<Item>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.GetCounter()->deallocator, source);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first.Get()) % 64, 0u);
    // Read while first is alive, so its block is not yet among the kept ones and releasing it must
    // add exactly one.
    const int keptBefore = source->KeptCount();
    // Only the address is kept, for comparison after the block has been released; it is never
    // dereferenced.
    void* const block = first.Get();
    first.Reset();
    if (!RecyclingBlockSource::KeepsBlocks()) {
        EXPECT_EQ(source->KeptCount(), 0);
        GTEST_SKIP() << "this build hands every block back at once";
    }
    EXPECT_EQ(source->KeptCount(), keptBefore + 1);
    // The next object of the same size lives in the block just freed, whole.
    SharedPtr<Item> second = MakeShared<Item>();
    ASSERT_TRUE(second);
    EXPECT_EQ(second.Get(), block);
    // A reused block must start with fresh counts, not with what the previous object left behind.
    EXPECT_EQ(second.GetCounter()->strongCount.load(), 2);
    EXPECT_EQ(second.GetCounter()->weakCount.load(), 1);
    EXPECT_EQ(source->KeptCount(), keptBefore);

    // Beyond the capacity the blocks go back to the C library.
    std::vector<SharedPtr<Item>> many;
    // All of these are alive together, so clearing the vector releases at least 10 blocks more
    // than the source can keep. Releasing each one before making the next would reuse a single
    // block and never reach the limit.
    for (int i = 0; i < RecyclingBlockSource::Capacity + 10; ++i) {
        many.push_back(MakeShared<Item>());
        ASSERT_TRUE(many.back());
    }
    many.clear();
    EXPECT_EQ(source->KeptCount(), RecyclingBlockSource::Capacity);
    // Another size has a source of its own.
    EXPECT_NE(SourceOf<Recycled<300>>(), source);
}

TEST(MakeShared, AFailedConstructionGivesTheBlockBackToItsSource) {
    using Item = Recycled<400>;
    RecyclingBlockSource* source = SourceOf<Item>();
    const int keptBefore = source->KeptCount();
    // The constructor clears instanced_ here, so the block has to return through its source, just
    // as it does after a normal release.
    EXPECT_FALSE(MakeShared<Item>(true));
    EXPECT_EQ(source->KeptCount(), RecyclingBlockSource::KeepsBlocks() ? keptBefore + 1 : 0);
}

// Made on one thread, dropped on others, as work items are: every object
// gets a block of its own and the source never keeps more than its capacity.
TEST(MakeShared, RecyclingAcrossThreadsHandsEachBlockToOneObject) {
    using Item = Recycled<120>;
    constexpr int kObjects = 4000;
    constexpr int kDroppers = 3;
    // Sized once before any thread starts, so slots never move. Each slot is filled by the main
    // thread and then used by one dropper.
    std::vector<SharedPtr<Item>> made(kObjects);
    std::atomic<int> published{0};
    std::atomic<int> clashes{0};
    std::vector<std::thread> droppers;
    for (int t = 0; t < kDroppers; ++t) {
        droppers.emplace_back([&, t] {
            for (int i = t; i < kObjects; i += kDroppers) {
                // published is the number of finished slots, so slot i is ready once it reaches i
                // + 1. The acquire load pairs with the release store below and makes the pointer
                // and its payload visible.
                while (published.load(std::memory_order_acquire) <= i) {
                    std::this_thread::yield();
                }
                // A block handed to two live objects shows the other's mark.
                if (made[i]->payload[0] != static_cast<char>(i)) {
                    clashes.fetch_add(1);
                }
                // Releases on a different thread from the one that made the object, so the source
                // receives blocks here while the main thread is taking them.
                made[i].Reset();
            }
        });
    }
    for (int i = 0; i < kObjects; ++i) {
        made[i] = MakeShared<Item>();
        ASSERT_TRUE(made[i]);
        made[i]->payload[0] = static_cast<char>(i);
        // Must stay after the payload write, otherwise a dropper could read the slot before its
        // mark is in place.
        published.store(i + 1, std::memory_order_release);
    }
    for (std::thread& thread : droppers) {
        thread.join();
    }
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_LE(SourceOf<Item>()->KeptCount(), RecyclingBlockSource::Capacity);
}

using SharedPtrDeathTest = ::testing::Test;

TEST(SharedPtrDeathTest, AccessThroughAnEmptyPointerIsAContractViolation) {
    // This style runs the binary again for the death test instead of continuing from a plain fork,
    // which matters in a process that also starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SharedPtr<Square> empty;
    // The contract check logs on standard output; the death test reads standard error.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            (void)empty->Corners();
        },
        "Condition <objInstanced\\(\\) == true> violed in "
                                          "<references/VivedOzuzoveDezezazud/interface/./HPP/ZIDUD.SmartPtr> module");
}

// Frees like AlignedAllocator and counts the calls.
class CountingDeallocator final : public IBlockDeallocator {
public:
    // Receives the start of the allocation, not the block or the object. The last release may
    // happen on any thread, hence the atomic counter.
    void Deallocate(void* allocationStart) override {
        frees.fetch_add(1);
        std::free(allocationStart);
    }
    std::atomic<int> frees{0};
};

class StormObject : public Object {
public:
    explicit StormObject(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
    ~StormObject() override { destroyed_->fetch_add(1); }
    // A known value to read back after each acquisition; anything else means that a reference led
    // to memory no longer holding a live object.
    int value = 42;

private:
    std::atomic<int>* destroyed_;
};

// Threads copy, release, lock weak references and make references from the
// plain object pointer while the last owners drop theirs: the object must be
// destroyed exactly once and its block freed exactly once, in every round.
TEST(SharedPtrStorm, DestroysOnceAndFreesOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    constexpr int kMinRounds = 20;
    constexpr int kSteps = 200;
    // Bounded in rounds and, for slow sanitizer builds, to about two seconds.
    const auto stop = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // Runs at least 20 rounds however slow the build is, then continues until 300 rounds or the
    // time limit, whichever comes first.
    for (int round = 0; round < kRounds && (round < kMinRounds || std::chrono::steady_clock::now() < stop); ++round) {
        std::atomic<int> destroyed{0};
        // Declared before origin and used until the threads are joined: the block holds only a
        // plain pointer to it, so it must outlive the block.
        CountingDeallocator deallocator;
        SharedPtr<StormObject> origin = MakeShared<StormObject>(&destroyed);
        ASSERT_TRUE(origin);
        // Swapped in before any other thread can see the block, so the plain write needs no
        // synchronization.
        origin.GetCounter()->deallocator = &deallocator;
        StormObject* plain = origin.Get();
        std::atomic<bool> go{false};
        std::atomic<int> badReads{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Made on the main thread while origin is still an owner, so each worker starts with a
            // guaranteed strong and weak reference.
            SharedPtr<StormObject> mine = origin;
            WeakPtr<StormObject> weak(origin);
            // The references are moved in and the lambda is mutable because the thread resets them
            // itself. t is captured by value since the loop changes it.
            threads.emplace_back([mine = std::move(mine), weak = std::move(weak), plain, t, &go, &badReads]() mutable {
                while (!go.load(std::memory_order_acquire)) {
                }
                for (int i = 0; i < kSteps; ++i) {
                    SharedPtr<StormObject> copy = mine;
                    SharedPtr<StormObject> other;
                    other = copy;
                    RawPtr raw = SharedPtr<StormObject>::FromObject(plain);  // alive: we own it
                    if (raw.CastTo<StormObject>()->value != 42) {
                        badReads.fetch_add(1);
                    }
                }
                // From here on plain may dangle. The second loop uses it only after Lock or
                // TryAcquire has succeeded.
                mine.Reset();  // owners leave at different times
                for (int i = 0; i < kSteps; ++i) {
                    // Races with the last owners, so an empty result is expected and only a
                    // successful lock is checked.
                    SharedPtr<StormObject> locked = weak.Lock();
                    if (locked && locked->value != 42) {
                        badReads.fetch_add(1);
                    }
                    // The first-owner path of FromObject on the block that the
                    // weak reference keeps: it revives nothing once the object died.
                    ReferenceCounter* block = weak.GetCounter();
                    // On success the strong count has already been raised, and Adopt takes over
                    // that reference without adding another. A second increment would keep the
                    // object from ever being destroyed.
                    if (block->TryAcquire()) {
                        SharedPtr<StormObject> revived = SharedPtr<StormObject>::Adopt(block, plain);
                        if (revived->value != 42) {
                            badReads.fetch_add(1);
                        }
                    }
                    // The offset by t staggers the threads: thread 0 does this at steps 0, 7, 14
                    // and thread 1 at 6, 13, 20. The weak count thus changes while others lock and
                    // release.
                    if ((i + t) % 7 == 0) {
                        WeakPtr<StormObject> extra = weak;
                        extra.Reset();
                    }
                }
                weak.Reset();
            });
        }
        // Dropped before the start signal, so only the workers own the object and one of them
        // performs the final release.
        origin.Reset();
        go.store(true, std::memory_order_release);
        // Joining comes before the checks, so every release has finished and the locals captured
        // by reference are no longer in use.
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(destroyed.load(), 1) << "round " << round;
        ASSERT_EQ(deallocator.frees.load(), 1) << "round " << round;
        ASSERT_EQ(badReads.load(), 0) << "round " << round;
    }
}

}  // namespace

}  // namespace smart_ptr_test
