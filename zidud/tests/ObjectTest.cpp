// Object model: identity, hash, text form, disposal and the per-object lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "ZIDUD.Observable.hpp"
#include "ZIDUD.Promise.hpp"
#include "ZIDUD.String.hpp"
#include "ZIDUD.hpp"

namespace object_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;

constexpr auto kGenerous = std::chrono::seconds(20 * ZUL_TEST_TIME_SCALE);

// Polls the condition until it holds or the generous bound passes.
template <class F>
bool WaitUntil(F condition) {
    const auto end = std::chrono::steady_clock::now() + kGenerous;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs f on a thread of its own; false when it has not returned within the
// generous bound (a deadlock: the thread is left behind).
template <class F>
bool ReturnsInTime(F f) {
    std::packaged_task<void()> task(f);
    std::future<void> done = task.get_future();
    std::thread(std::move(task)).detach();
    return done.wait_for(kGenerous) == std::future_status::ready;
}

TEST(ObjectHash, MatchesTheAddressRule) {
    struct Case {
        uintptr_t address;
        int32_t hash;
    };
    const Case cases[] = {
        {0x7f12345670u, 6744040},                 // groups 0x5670, 0x1234, 0x7f, 0
        {0u, 5859909},                            // the smallest hash
        {UINTPTR_MAX, 10316289},                  // the largest hash
        {0x0001000200030004u, (4 + 3 + 177573) * 33 + 2 + 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Object::HashOfAddress(c.address), c.hash) << std::hex << c.address;
    }
}

TEST(ObjectHash, OfRealObjectsStaysInRange) {
    std::vector<Object> objects(64);
    for (const Object& object : objects) {
        const int32_t hash = object.GetHashCode();
        EXPECT_EQ(hash, Object::HashOfAddress(reinterpret_cast<uintptr_t>(&object)));
        EXPECT_GE(hash, 5859909);
        EXPECT_LE(hash, 10316289);
    }
}

TEST(ObjectIdentity, EqualsOnlyItself) {
    Object a;
    Object b;
    EXPECT_TRUE(a.Equals(&a));
    EXPECT_FALSE(a.Equals(&b));
    EXPECT_FALSE(a.Equals(nullptr));
}

TEST(ObjectText, IsTheTypeNameUntilDisposed) {
    EventArgs args("Test.Event");
    EXPECT_TRUE(args.IsInstanced());
    EXPECT_EQ(args.ToString(), "N23VivedOzuzoveDezezazudNs9EventArgsE");
    args.Dispose();
    EXPECT_FALSE(args.IsInstanced());
    EXPECT_EQ(args.ToString(), "");
}

class Guarded : public SafeObject {
public:
    void Increment() {
        SafeObjectLock lock(*this);
        ++value_;
    }
    int Value() const { return value_; }

private:
    int value_ = 0;
};

TEST(SafeObject, LockSerialisesItsMethods) {
    Guarded guarded;
    ASSERT_TRUE(guarded.IsInstanced());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                guarded.Increment();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(guarded.Value(), 80000);
}

TEST(SafeObject, CopyHasItsOwnLock) {
    Guarded original;
    original.Lock();
    Guarded copy(original);
    ASSERT_TRUE(copy.IsInstanced());
    // Another thread, since the holder could take a shared lock again.
    std::atomic<bool> done{false};
    std::thread other([&] {
        copy.Increment();
        done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return done.load(); })) << "the copy shares the original's lock";
    original.Unlock();
    other.join();
    EXPECT_EQ(copy.Value(), 1);
}

// The object lock is recursive: its holder takes it again at once (also from a
// method that locks it itself), another thread gets it only after the last of
// the holder's unlocks. Run on a thread of its own, so that a lock that does
// not admit its holder fails the test instead of hanging it.
TEST(SafeObject, HolderTakesItAgainAndOthersWaitForTheLastUnlock) {
    auto* guarded = new Guarded;  // left to a hung thread, never freed then
    std::atomic<bool> othersIncrement{false};
    auto holder = [guarded, &othersIncrement] {
        guarded->Lock();
        guarded->Lock();
        guarded->Increment();  // a third hold, inside the method
        EXPECT_EQ(2u, guarded->HoldsOfThisThread());
        std::thread other([guarded, &othersIncrement] {
            EXPECT_EQ(0u, guarded->HoldsOfThisThread());
            guarded->Increment();
            othersIncrement = true;
        });
        guarded->Unlock();
        EXPECT_EQ(1u, guarded->HoldsOfThisThread());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(othersIncrement.load()) << "another thread got the lock while it was still held";
        guarded->Unlock();
        EXPECT_EQ(0u, guarded->HoldsOfThisThread());
        other.join();
    };
    if (!ReturnsInTime(holder)) {
        ADD_FAILURE() << "the holder of the object lock could not take it again";
        return;
    }
    EXPECT_TRUE(othersIncrement.load());
    EXPECT_EQ(guarded->Value(), 2);
    delete guarded;
}

// A wait that releases the lock for the thread that ends it needs the lock
// held once: held twice, the release would keep it and the wait never end.
// That is the contract check, at once, instead of a hang.
TEST(SafeObjectDeathTest, AWaitWithTheLockHeldTwiceIsTheContractCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            PromiseSource<int> promise(true);
            promise.Lock();
            (void)promise.Wait(-1L);
        },
        "held 2 times by the waiting thread would never end.*"
        "Condition <HoldsOfThisThread\\(\\) <= 1> violed in "
        "<references/VivedOzuzoveDezezazud/sources/Object> module");
    // Held once, the same wait ends when another thread resolves the promise.
    PromiseSource<int> promise(true);
    std::thread resolver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        (void)promise.MarkResolved(5);
    });
    EXPECT_EQ(promise.Wait(20'000'000L), PromiseWaitResult::Resolved);
    resolver.join();
}

// The mutex is made at the first Lock. Threads that lock a fresh object at
// once must all end up on one mutex: each round releases the threads together
// on a new object and checks that no two of them ever hold it at the same time.
TEST(SafeObjectLazyLock, ConcurrentFirstLocksShareOneMutex) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    struct Round {
        Guarded object;
        std::atomic<int> inside{0};
    };
    // Shared with the threads: two mutexes for one object can also deadlock
    // them, and a hung run is left behind with what it uses.
    struct Shared {
        std::vector<std::unique_ptr<Round>> rounds;
        std::atomic<int> arrived{0};
        std::atomic<int> overlaps{0};
    };
    auto shared = std::make_shared<Shared>();
    for (int r = 0; r < kRounds; ++r) {
        shared->rounds.push_back(std::make_unique<Round>());
    }
    const bool finished = ReturnsInTime([shared] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([shared] {
                for (int r = 0; r < kRounds; ++r) {
                    // Every thread arrives at round r before any locks its object.
                    shared->arrived.fetch_add(1);
                    while (shared->arrived.load() < (r + 1) * kThreads) {
                        std::this_thread::yield();
                    }
                    Round& round = *shared->rounds[r];
                    round.object.Lock();
                    if (round.inside.fetch_add(1) != 0) {
                        shared->overlaps.fetch_add(1);
                    }
                    std::this_thread::yield();
                    round.inside.fetch_sub(1);
                    round.object.Unlock();
                    round.object.Increment();
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    ASSERT_TRUE(finished) << "threads locking fresh objects at once deadlocked";
    EXPECT_EQ(shared->overlaps.load(), 0) << "two threads held a freshly locked object at once";
    for (const auto& round : shared->rounds) {
        EXPECT_EQ(round->object.Value(), kThreads);
    }
}

// Objects that are never locked have no mutex to destroy; destroying one must
// neither crash nor make the layer report a destroy error. Neither must the
// destruction of an observable, whose destructor waits out any holder.
TEST(SafeObjectLazyLock, ObjectsNeverLockedDestroyCleanly) {
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"never locked", [] { Guarded object; }},
        {"locked once", [] {
             Guarded object;
             object.Increment();
         }},
        {"disposed, never locked", [] {
             Guarded object;
             object.Dispose();
         }},
        {"copy of a disposed object", [] {
             Guarded original;
             original.Dispose();
             Guarded copy(original);
         }},
        {"observable never locked", [] { EventObservable observable; }},
        {"observable locked", [] {
             EventObservable observable;
             EXPECT_EQ(observable.Count(), 0);
         }},
        {"many on the heap", [] {
             std::vector<std::unique_ptr<Guarded>> objects;
             for (int i = 0; i < 1000; ++i) {
                 objects.push_back(std::make_unique<Guarded>());
                 if (i % 3 == 0) {
                     objects.back()->Increment();
                 }
             }
         }},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        c.run();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    }
}

// A copy makes its own mutex at its own first lock, whatever the state of the
// original's: another thread takes the copy's lock while this one holds the
// original's.
TEST(SafeObjectLazyLock, CopyThenLockGivesIndependentLocks) {
    enum class Original { NeverLocked, LockedBefore, LockedAfterTheCopy };
    for (Original state : {Original::NeverLocked, Original::LockedBefore, Original::LockedAfterTheCopy}) {
        SCOPED_TRACE(static_cast<int>(state));
        Guarded original;
        if (state == Original::LockedBefore) {
            original.Increment();
        }
        Guarded copy(original);
        original.Lock();
        std::atomic<bool> done{false};
        std::thread other([&] {
            copy.Increment();
            EXPECT_EQ(0u, copy.HoldsOfThisThread());
            done = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return done.load(); })) << "the copy shares the original's lock";
        EXPECT_EQ(1u, original.HoldsOfThisThread());
        original.Unlock();
        other.join();
        // And the other way round: the copy held, the original free for another thread.
        copy.Lock();
        done = false;
        std::thread again([&] {
            original.Increment();
            done = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return done.load(); })) << "the original shares the copy's lock";
        copy.Unlock();
        again.join();
    }
}

// An unlock of an object never locked is refused as an unlock by a thread that
// does not hold the lock is, with the same report; the object stays usable.
TEST(SafeObjectLazyLock, UnlockOfANeverLockedObjectIsReportedNotFatal) {
    Guarded object;
    testing::internal::CaptureStdout();
    object.Unlock();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("Unlock failed! Mutex may already have been destroyed."), std::string::npos) << output;
    EXPECT_EQ(0u, object.HoldsOfThisThread());
    object.Increment();
    EXPECT_EQ(object.Value(), 1);
}

TEST(SafeObject, DisposedCopyIsBornNotInstanced) {
    Guarded original;
    original.Dispose();
    Guarded copy(original);
    EXPECT_FALSE(copy.IsInstanced());
}

TEST(MinimalString, HoldsAndComparesText) {
    String empty;
    EXPECT_EQ(empty.GetLength(), 0);
    EXPECT_EQ(empty.GetCapacity(), 15);
    String a("abc");
    String b("abd");
    String a2(a);
    EXPECT_EQ(a.ToString(), "abc");
    EXPECT_TRUE(a.IsEqualTo(a2));
    EXPECT_FALSE(a.IsEqualTo(b));
    EXPECT_EQ(a.CompareTo(&b), 0);   // orders first
    EXPECT_EQ(b.CompareTo(&a), 2);   // orders after
    EXPECT_EQ(a.CompareTo(&a2), 1);  // equal
    a2 = b;
    EXPECT_EQ(a2.ToString(), "abd");
    a.Dispose();
    EXPECT_EQ(a.ToString(), "");
    EXPECT_FALSE(a.IsEqualTo(a));
}

}  // namespace

}  // namespace object_test
