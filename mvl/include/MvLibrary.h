/*
 * Vision library: initialisation and the process-wide lookup tables.
 */
#ifndef MV_LIBRARY_H
#define MV_LIBRARY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sine and cosine per whole degree 0..360 (entry 360 equals entry 0), scaled by 1024. */
#define MV_TRIG_TABLE_SIZE 361
/* Arctangent of k * 0.0175 in whole degrees, k = 0..1142. */
#define MV_ATAN_TABLE_SIZE 1143

typedef struct MvLibraryState {
    int32_t initCount;                    /* calls of MvInitLibrary */
    int32_t budget;                       /* memory budget of the initialisation, bytes */
    int32_t cosTable[MV_TRIG_TABLE_SIZE];
    int32_t sinTable[MV_TRIG_TABLE_SIZE];
    uint8_t atanTable[MV_ATAN_TABLE_SIZE];
    int32_t atanCount;                    /* entries filled, 1143 */
} MvLibraryState;

/* Initialises the library: resets the allocator's map and statistics on the first call (or
 * on a call with a larger budget) and fills the tables. Answers MvGetErrStatus(). */
int32_t MvInitLibrary(int32_t budget);

/* Sets the calling thread's floating-point mode that the kernels rely on: rounding to nearest,
 * subnormal inputs and results flushed to zero. Threads created afterwards inherit it. */
void MvSetFloatMode(void);

/* The library state; the tables are filled on first use even before MvInitLibrary. */
const MvLibraryState* MvGetLibraryState(void);

#ifdef __cplusplus
}
#endif

#endif /* MV_LIBRARY_H */
