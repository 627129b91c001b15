/*
 * Replaces the C allocation functions with versions that raise one shared counter while a switch
 * is on, then forward to the C library's own allocator. Requests are counted, not live blocks: the
 * count rises before the forwarded call, so failed requests are included and frees subtract
 * nothing. Switches and counter are independent, so a reset neither starts nor stops counting.
 */
#include "AllocationCount.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ZUL_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZUL_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef ZUL_COUNTS_ALLOCATIONS
#define ZUL_COUNTS_ALLOCATIONS 1
#endif

namespace {

std::atomic<bool> everywhere{false};
thread_local bool inThisThread = false;
std::atomic<uint64_t> allocations{0};

inline void Count() {
    // With both switches on, an allocation still adds 1, not 2.
    if (inThisThread || everywhere.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

namespace ZulTest {

bool CountsAllocations() { return ZUL_COUNTS_ALLOCATIONS != 0; }
void ResetAllocationCount() { allocations.store(0); }
uint64_t AllocationCount() { return allocations.load(); }
void CountAllocationsEverywhere(bool on) { everywhere.store(on); }
void CountAllocationsInThisThread(bool on) { inThisThread = on; }

}  // namespace ZulTest

#if ZUL_COUNTS_ALLOCATIONS
extern "C" {
// These glibc entry points bypass the replacements below; forwarding to plain malloc would recurse
// without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
// The C library's obsolete allocator, declared only by <malloc.h>.
void* memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
    Count();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    Count();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    Count();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    Count();
    void* p = __libc_memalign(alignment, size);
    // Failure is reported by the return value, and the caller's pointer stays unwritten.
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}
}
#endif
