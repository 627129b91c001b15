// The lock-free partition claim and stage-end election: scripted
// interleavings of the two threads' steps, and a stress of many short
// stages claimed and closed by two real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "ClassificationChain.hpp"
#include "PartitionSync.hpp"
#include "SeparableConvolution.hpp"
#include "UBP.hpp"

namespace partition_sync_test {

using namespace ORK710_NS;

namespace {

// The two contexts of one stage in one array, so that a test chooses which
// of them lies at the lower address.
struct Pair {
    Pair(int64_t first, int64_t last, int64_t step, bool straightFirst)
        : first_(first), last_(last), step_(step) {
        straight = new (straightFirst ? &storage[0] : &storage[1]) UBP::StrightContext(last + step);
        reverse = new (straightFirst ? &storage[1] : &storage[0]) UBP::ReverseContext(first - step);
        LinkPair(*straight, *reverse);
    }
    ~Pair() {
        straight->~StrightContext();
        reverse->~ReverseContext();
    }
    union Storage {
        Storage() {}
        ~Storage() {}
        UBP::StrightContext s;
        UBP::ReverseContext r;
    } storage[2];
    UBP::StrightContext* straight;
    UBP::ReverseContext* reverse;
    int64_t first_, last_, step_;
};

TEST(PartitionSync, NamesOfTheThreeKinds) {
    Pair pair(0, 0, 1, true);
    EXPECT_EQ(pair.straight->GetName(), "StrightSync");
    EXPECT_EQ(pair.reverse->GetName(), "ReverseSync");
    EXPECT_EQ(UBP::SingleThreadContext().GetName(), "SingleThreadSync");
    EXPECT_EQ(GaussianSmoothing::StrightContext(1).GetName(), "StrightSync");
    EXPECT_EQ(ClassificationChain::ReverseContext(1).GetName(), "ReverseSync");
    // Each context's claim and arrival words lie on cache lines of their own.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pair.straight) % 64, 0u);
    EXPECT_GE(sizeof(UBP::StrightContext), 128u);
}

// Scripted interleavings: 'S' is one claim by the straight thread at its next
// index, 'R' one by the reverse thread; a thread whose claim failed (or whose
// index left the range) takes no further step. Expected: who processed each
// partition, in index order ('s', 'r').
TEST(PartitionSync, ScriptedInterleavingsGiveEachPartitionToOneThread) {
    struct Case {
        const char* what;
        int64_t first, last, step;
        bool straightFirst;
        const char* script;
        const char* owners;
    } cases[] = {
        {"one partition, straight first", 0, 0, 1, true, "SR", "s"},
        {"one partition, reverse first", 0, 0, 1, true, "RS", "r"},
        {"straight alone takes all", 0, 3, 1, true, "SSSSSR", "ssss"},
        {"reverse alone takes all", 0, 3, 1, true, "RRRRRS", "rrrr"},
        {"meet in the middle", 0, 3, 1, true, "SRSRSR", "ssrr"},
        {"meet with an odd count", 0, 4, 1, true, "SRSRSRSR", "sssrr"},
        {"pattern rows in steps of two", 1, 7, 2, false, "SRSRSR", "ssrr"},
        {"one pattern row", 1, 1, 2, true, "RS", "r"},
    };
    for (const Case& c : cases) {
        Pair pair(c.first, c.last, c.step, c.straightFirst);
        std::vector<char> owner(static_cast<size_t>(c.last + 1), '.');
        int64_t i = c.first, j = c.last;
        bool straightOn = true, reverseOn = true;
        for (const char* step = c.script; *step != '\0'; ++step) {
            if (*step == 'S' && straightOn) {
                straightOn = i <= c.last && pair.straight->Claim(i, c.step);
                if (straightOn) {
                    EXPECT_EQ(owner[i], '.') << c.what << " index " << i;
                    owner[i] = 's';
                    i += c.step;
                }
            } else if (*step == 'R' && reverseOn) {
                reverseOn = j >= c.first && pair.reverse->Claim(j, c.step);
                if (reverseOn) {
                    EXPECT_EQ(owner[j], '.') << c.what << " index " << j;
                    owner[j] = 'r';
                    j -= c.step;
                }
            }
        }
        std::string got;
        for (int64_t k = c.first; k <= c.last; k += c.step) {
            got += owner[k];
        }
        EXPECT_EQ(got, c.owners) << c.what;
    }
}

// Both threads go for the last free partition at the same moment: exactly
// one takes it, whichever context lies lower. (Every interleaving of the two
// claims' steps is checked by the spin model; this runs the real code.)
TEST(PartitionSync, RacingForTheLastPartitionGivesItToOneThread) {
    for (int round = 0; round < 400; ++round) {
        Pair pair(0, 2, 1, round % 2 == 0);
        ASSERT_TRUE(pair.straight->Claim(0, 1));
        ASSERT_TRUE(pair.reverse->Claim(2, 1));
        std::atomic<int> ready{0};
        std::atomic<int> taken{0};
        auto claim = [&](auto* side) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
                std::this_thread::yield();
            }
            taken += side->Claim(1, 1) ? 1 : 0;
        };
        std::thread a([&] { claim(pair.straight); });
        std::thread b([&] { claim(pair.reverse); });
        a.join();
        b.join();
        ASSERT_EQ(taken.load(), 1) << "round " << round;
    }
}

TEST(PartitionSync, NoSupportVectorsMeansNoClaim) {
    ClassificationChain::StrightContext straight(0);
    ClassificationChain::ReverseContext reverse(-1);
    LinkPair(straight, reverse);
    EXPECT_FALSE(straight.Claim(0, 1));
}

// Arrival orders: the second to arrive leads; together, the lower address.
TEST(PartitionSync, ExactlyOneLeaderAndTheWaitEndsWhenBothArrived) {
    for (bool straightFirst : {true, false}) {
        Pair sequential(0, 0, 1, straightFirst);
        EXPECT_FALSE(sequential.straight->Arrive());
        EXPECT_FALSE(sequential.straight->PartnerArrived());
        EXPECT_TRUE(sequential.reverse->Arrive());
        EXPECT_TRUE(sequential.straight->PartnerArrived());
    }
    for (int round = 0; round < 200; ++round) {
        Pair pair(0, 0, 1, round % 2 == 0);
        std::atomic<int> go{0};
        bool led[2] = {false, false};
        auto arrive = [&](LockLessSync& sync, bool& lead) {
            go.fetch_add(1);
            while (go.load() < 2) {
                std::this_thread::yield();
            }
            lead = sync.Arrive();
            if (!lead) {
                while (!sync.PartnerArrived()) {
                    std::this_thread::yield();
                }
            }
        };
        std::thread a([&] { arrive(*pair.straight, led[0]); });
        std::thread b([&] { arrive(*pair.reverse, led[1]); });
        a.join();
        b.join();
        ASSERT_NE(led[0], led[1]) << "round " << round;
    }
}

// Many short stages claimed by two real threads that start together, stop
// early now and then, and meet at the stage end; the leader checks that
// every partition was processed once (the other thread takes over the rest
// of one that stopped).
// The default build keeps it short; ZUL_CLAIM_STRESS_RUNS asks for more
// (the thread-sanitizer build runs it with 1000000). The hand-overs between
// runs block until notified and the wait for the partner yields, so that it
// also ends on a loaded machine with fewer free CPUs than threads.
TEST(PartitionSyncStress, ClaimAndArriveShortByDefault) {
    const char* asked = std::getenv("ZUL_CLAIM_STRESS_RUNS");
    const uint64_t runs = asked != nullptr ? std::strtoull(asked, nullptr, 10) : 20000;
    constexpr int MaxPartitions = 17;

    struct Run {
        int64_t first = 0, last = 0, step = 1;
        int64_t stopAt[2] = {-100, -100};  // index before which a thread stops
        int processed[MaxPartitions + 2] = {};
    };
    Run run;
    Pair* pair = nullptr;
    alignas(Pair) unsigned char pairStorage[sizeof(Pair)];
    std::atomic<uint64_t> generation{0};
    std::atomic<uint64_t> finished{0};
    std::atomic<uint64_t> failures{0};

    auto thread = [&](int side) {
        for (uint64_t k = 1; k <= runs; ++k) {
            for (uint64_t seen = generation.load(); seen < k; seen = generation.load()) {
                generation.wait(seen);
            }
            LockLessSync* sync = nullptr;
            if (side == 0) {
                sync = pair->straight;
                for (int64_t i = run.first; i <= run.last && i != run.stopAt[0]; i += run.step) {
                    if (!pair->straight->Claim(i, run.step)) {
                        break;
                    }
                    ++run.processed[i];
                }
            } else {
                sync = pair->reverse;
                for (int64_t j = run.last; j >= run.first && j != run.stopAt[1]; j -= run.step) {
                    if (!pair->reverse->Claim(j, run.step)) {
                        break;
                    }
                    ++run.processed[j];
                }
            }
            if (sync->Arrive()) {
                // One thread stopping leaves the rest to the other.
                const bool whole = run.stopAt[0] < run.first || run.stopAt[1] < run.first;
                for (int64_t i = run.first; i <= run.last; i += run.step) {
                    if (run.processed[i] > 1 || (whole && run.processed[i] != 1)) {
                        failures.fetch_add(1);
                    }
                }
            } else {
                while (!sync->PartnerArrived()) {
                    std::this_thread::yield();
                }
            }
            finished.fetch_add(1);
            finished.notify_all();
        }
    };

    std::mt19937_64 random(48);
    std::thread a(thread, 0);
    std::thread b(thread, 1);
    for (uint64_t k = 1; k <= runs; ++k) {
        for (uint64_t seen = finished.load(); seen < 2 * (k - 1); seen = finished.load()) {
            finished.wait(seen);
        }
        if (pair != nullptr) {
            pair->~Pair();
        }
        run = Run();
        run.step = (random() & 1) != 0 ? 2 : 1;
        run.first = run.step == 2 ? 1 : 0;
        run.last = run.first + run.step * static_cast<int64_t>(random() % 8);
        if (random() % 8 == 0) {
            run.stopAt[random() & 1] = run.first + run.step * static_cast<int64_t>(random() % 8);
        }
        pair = new (pairStorage) Pair(run.first, run.last, run.step, (random() & 1) != 0);
        generation.store(k);
        generation.notify_all();
    }
    a.join();
    b.join();
    if (pair != nullptr) {
        pair->~Pair();
    }
    EXPECT_EQ(failures.load(), 0u) << runs << " runs";
}

}  // namespace

}  // namespace partition_sync_test
