/* Helpers of the pixel kernels. */
#ifndef MV_KERNEL_H
#define MV_KERNEL_H

#include <stddef.h>
#include <stdint.h>

/* Elements per step of the kernels' inner loops: a block is loaded whole before any of it is
 * stored (so a kernel may run in place when the element sizes are equal), and its fixed
 * length lets the compiler turn the step into vector instructions without an alias check.
 * The last partial block runs element by element with the same formula, so no result
 * depends on the vector width. */
#define MV_BLOCK 16

/* Row y of an array given its first row and step in bytes. */
#define MV_ROW(T, base, step, y) ((T*)(void*)((uint8_t*)(base) + (ptrdiff_t)(y) * (step)))
#define MV_CROW(T, base, step, y)                                                             \
    ((const T*)(const void*)((const uint8_t*)(base) + (ptrdiff_t)(y) * (step)))

#endif /* MV_KERNEL_H */
