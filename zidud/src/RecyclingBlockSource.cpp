// The block source that keeps freed blocks of one size for reuse.
#include <cstdlib>

#include "ZIDUD.SmartPtr.hpp"

#if defined(__SANITIZE_ADDRESS__)
// A kept block still looks allocated to the sanitizer, so reuse would hide a use after Deallocate;
// sanitized builds therefore keep nothing.
#define ZIDUD_KEEPS_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZIDUD_KEEPS_BLOCKS 0
#endif
#endif
#ifndef ZIDUD_KEEPS_BLOCKS
#define ZIDUD_KEEPS_BLOCKS 1
#endif

namespace VivedOzuzoveDezezazudNs {

namespace recycling_block_source {
namespace {

// Under the address sanitizer every block goes back to the C library.
constexpr int KeptAtMost = ZIDUD_KEEPS_BLOCKS ? RecyclingBlockSource::Capacity : 0;

}  // namespace
}  // namespace recycling_block_source

RecyclingBlockSource::~RecyclingBlockSource() {
    if (TryLock()) {
        for (int i = 0; i < kept_; ++i) {
            std::free(blocks_[i]);
        }
        kept_ = 0;
        Unlock();
    }
}

bool RecyclingBlockSource::TryLock() const noexcept {
    // The mutex is made on first use. If it cannot be made or locked, TryLock answers false, and
    // Allocate and Deallocate fall back to the C library.
    GosMutex* const mutex =
        mutex_.Get([](GosMutex* made) { return GOS_mutex_create(made, "RecyclingBlocks"); });
    return mutex != nullptr && GOS_mutex_lock(mutex) == GOS_OK;
}

void RecyclingBlockSource::Unlock() const noexcept { (void)GOS_mutex_unlock(mutex_.IfMade()); }

void* RecyclingBlockSource::Allocate() noexcept {
    void* block = nullptr;
    if (TryLock()) {
        if (kept_ > 0) {
            block = blocks_[--kept_];
        }
        Unlock();
    }
    // The C library is called after Unlock, so a slow allocation holds up no other thread; its
    // null on exhaustion reaches the caller.
    return block != nullptr ? block : std::aligned_alloc(alignment_, size_);
}

void RecyclingBlockSource::Deallocate(void* allocationStart) {
    if (TryLock()) {
        if (kept_ < recycling_block_source::KeptAtMost) {
            blocks_[kept_++] = allocationStart;
            // Clearing the pointer marks the block as kept: std::free then gets null and does
            // nothing. With a full store or a failed lock it stays set, and the block is freed.
            allocationStart = nullptr;
        }
        Unlock();
    }
    std::free(allocationStart);
}

bool RecyclingBlockSource::KeepsBlocks() noexcept {
    return recycling_block_source::KeptAtMost > 0;
}

int RecyclingBlockSource::KeptCount() const noexcept {
    int kept = 0;
    if (TryLock()) {
        kept = kept_;
        Unlock();
    }
    return kept;
}

}  // namespace VivedOzuzoveDezezazudNs

#undef ZIDUD_KEEPS_BLOCKS
