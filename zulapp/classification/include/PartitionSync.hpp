// The partition synchronisations of the classification stages: the serial
// one, and the lock-free pair through which two threads share a stage's
// partitions from opposite ends and elect the one that arrives last.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

namespace ORK710_NS {

// A run's cancellation: nonzero stops the stages before their next partition.
using CancelFlag = std::atomic<uint8_t>;

// The nonzero flag of cancel, or 0 when there is none or it is clear.
inline uint8_t CancelRequested(const CancelFlag* cancel) noexcept {
    return cancel != nullptr ? cancel->load(std::memory_order_acquire) : 0;
}

class IPartitionSync {
public:
    virtual ~IPartitionSync() = default;
    virtual const std::string& GetName() const = 0;
};

// A serial run: one thread takes every partition in order, nothing to claim.
class SingleThreadSync : public virtual IPartitionSync {
public:
    const std::string& GetName() const override;
    ~SingleThreadSync() override = default;
};

// One thread's side of a stage shared by two threads. The straight side
// takes partitions upward from the first, the reverse side downward from
// the last. cursor holds the partner's furthest claim (the straight side:
// the lowest index the reverse thread took; the reverse side: the highest
// the straight thread took), or Closed once the owner takes nothing more.
// cursor and arrivalWord sit on cache lines of their own.
// Every access is sequentially consistent: each claim writes one word and
// then reads the other thread's, and only a total order over both words
// keeps the two threads from reading each other's stale values. On both
// targets these loads compile to the same instructions as acquire loads.
class alignas(64) LockLessSync : public virtual IPartitionSync {
public:
    static constexpr int64_t Closed = std::numeric_limits<int64_t>::max();

    // Called by each thread once after it stopped taking partitions; true
    // for exactly one of the two, the one that arrived last (or, when both
    // arrive together, the one whose context lies at the lower address).
    bool Arrive() noexcept {
        const int64_t own = arrivalWord.exchange(-1);
        const int64_t seen = partner->arrivalWord.exchange(own + 1);
        return own == 1 || (seen == -1 && partner >= this);
    }
    // After an Arrive that answered false: true once the partner has arrived.
    bool PartnerArrived() const noexcept { return arrivalWord.load() != -1; }

    // Asks for the two words the next Claim touches: the own cursor, and the
    // partner's for writing. Each claim finds both in the other thread's
    // cache (the partner wrote the one and read the other at its last
    // claim); issued a little before the claim, the transfers overlap the
    // caller's work instead of stalling the claim.
    void PrepareClaim() const noexcept {
        if (partner != nullptr) {
            RequestForWrite(partner->cursor);
        }
        __builtin_prefetch(&cursor, 0);
    }

    void Link(LockLessSync& other) noexcept { partner = &other; }
    LockLessSync* Partner() const noexcept { return partner; }
    int64_t Cursor() const noexcept { return cursor.load(); }

protected:
    explicit LockLessSync(int64_t initialCursor) noexcept : cursor(initialCursor) {}

    alignas(64) std::atomic<int64_t> cursor;
    LockLessSync* partner = nullptr;
    // The class's alignment rounds its size up, so whatever follows the
    // object starts on a line of its own.
    alignas(64) std::atomic<int64_t> arrivalWord{0};

    std::atomic<int64_t>& PartnerCursor() const noexcept { return partner->cursor; }
    static bool Swap(std::atomic<int64_t>& word, int64_t from, int64_t to) noexcept {
        return word.compare_exchange_strong(from, to);
    }
    // A write prefetch of word's line. A claim's load of the own cursor and
    // its compare-and-swap of the partner's would otherwise wait for their
    // two line transfers one after the other.
    static void RequestForWrite(const std::atomic<int64_t>& word) noexcept {
#if defined(__x86_64__)
        // prefetchw (executed as a no-op by x86-64 processors without it):
        // the builtin falls back to a read prefetch without -mprfchw.
        asm volatile("prefetchw %0" : : "m"(word));
#else
        __builtin_prefetch(&word, 1);
#endif
    }
};

class LockLessSyncStright : public LockLessSync {
public:
    explicit LockLessSyncStright(int64_t initialCursor) noexcept : LockLessSync(initialCursor) {}
    const std::string& GetName() const override;

    // True when the caller owns partition index and must process it; false
    // when it must stop taking partitions of this stage.
    bool Claim(int64_t index, int64_t step) noexcept {
        PrepareClaim();
        const int64_t c = cursor.load();
        if (c == Closed || c <= index) {
            return false;
        }
        if (c - step == index) {
            // The last free partition below the reverse thread's claims:
            // close our side first, so that the partner cannot slip past.
            if (!Swap(cursor, c, Closed)) {
                return false;
            }
            return Swap(PartnerCursor(), index - step, index) || partner <= this;
        }
        return Swap(PartnerCursor(), index - step, index);
    }
};

class LockLessSyncReverse : public LockLessSync {
public:
    explicit LockLessSyncReverse(int64_t initialCursor) noexcept : LockLessSync(initialCursor) {}
    const std::string& GetName() const override;

    bool Claim(int64_t index, int64_t step) noexcept {
        PrepareClaim();
        const int64_t c = cursor.load();
        if (index <= c) {
            return false;
        }
        if (c + step == index) {
            if (!Swap(cursor, c, Closed)) {
                return false;
            }
            return Swap(PartnerCursor(), index + step, index) || partner <= this;
        }
        return Swap(PartnerCursor(), index + step, index);
    }
};

// Links the two sides of a stage to each other.
inline void LinkPair(LockLessSync& a, LockLessSync& b) noexcept {
    a.Link(b);
    b.Link(a);
}

}  // namespace ORK710_NS
