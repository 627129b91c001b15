/* Helpers of the pixel kernels. */
#ifndef MV_KERNEL_H
#define MV_KERNEL_H

#include <stddef.h>
#include <stdint.h>

/* Elements per step of the kernels' inner loops: a block is read whole before any of it is
 * written (so a kernel may run in place when the element sizes are equal), and its fixed
 * length lets the compiler turn the step into vector instructions without an alias check.
 * The last partial block runs element by element with the same formula, so no result
 * depends on the vector width. */
#define MV_BLOCK 16
/* The channel kernels only move elements; twice the block fills the widest vectors. */
#define MV_BLOCK_MOVE 32

/* On x86-64 the kernels are compiled a second time for AVX2 and the faster copy is picked
 * when the process starts; the baseline leaves byte shuffles, which the channel kernels
 * need, out of reach of the vectorizer. The source stays the same portable C, and no FMA is
 * enabled, so both copies give the same results. AArch64 vectorizes the baseline as it is. */
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
/* clang leaves some clone resolvers of instrumented kernels unresolved at link time */
#define MV_NO_KERNEL_CLONES 1
#endif
#endif
/* The clones' resolvers run before the thread sanitizer's runtime is up: no clones under it. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) &&            \
    !defined(__SANITIZE_THREAD__) && !defined(MV_NO_KERNEL_CLONES)
#define MV_KERNEL __attribute__((target_clones("default", "avx2")))
#else
#define MV_KERNEL
#endif

/* Row functions are inlined into each compiled copy of their kernel. */
#define MV_ROW_FN static inline __attribute__((always_inline))

/* Row y of an array given its first row and step in bytes. */
#define MV_ROW(T, base, step, y) ((T*)(void*)((uint8_t*)(base) + (ptrdiff_t)(y) * (step)))
#define MV_CROW(T, base, step, y)                                                             \
    ((const T*)(const void*)((const uint8_t*)(base) + (ptrdiff_t)(y) * (step)))

#endif /* MV_KERNEL_H */
