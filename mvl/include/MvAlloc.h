/*
 * Vision library: debug allocator.
 *
 * Every block of the library is taken and given back here together with the source file
 * and line of the call. Live blocks are kept in an address-ordered map; the statistics
 * follow bytes in use, the peak since initialisation and a window peak that callers reset.
 */
#ifndef MV_ALLOC_H
#define MV_ALLOC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest request MvAllocDeb passes to the system allocator (2^62). */
#define MV_ALLOC_MAX_SIZE ((uint64_t)1 << 62)

typedef struct MvAllocRecord {
    int64_t size;     /* bytes */
    const char* file; /* source of the allocating call (caller's text) */
    int32_t line;
} MvAllocRecord;

typedef struct MvAllocStats {
    int64_t bytesInUse;  /* sum of the sizes of the recorded blocks */
    int64_t allocations; /* blocks handed out */
    int64_t frees;       /* blocks given back, recorded or not */
    int64_t peak;        /* highest bytes in use since the initialisation */
    int64_t windowPeak;  /* highest bytes in use since MvResetAllocWindowPeak */
} MvAllocStats;

/* Takes a block of size bytes; raises -211 above 2^62 and -4 when the system refuses. */
void* MvAllocDeb(uint64_t size, const char* file, int32_t line);

/* Takes a zero-filled block of count * elemSize bytes; raises -211 for a negative count or
 * element size and -4 when the system refuses. */
void* MvCallocDeb(int32_t count, int32_t elemSize, const char* file, int32_t line);

/* Gives a block back; null is ignored. A block without record is reported and still freed. */
void MvFreeDeb(void* block, const char* file, int32_t line);

/* Tracked cores of the three operations above; they raise nothing. */
void* icvDebugAlloc(uint64_t size, const char* file, int32_t line);
void* icvDebugCalloc(int32_t count, int32_t elemSize, const char* file, int32_t line);
void icvDebugFree(void* block, const char* file, int32_t line);

void MvGetAllocStats(MvAllocStats* stats);
void MvResetAllocWindowPeak(void);

/* Record of a live block; answers 1 and fills *record when the block is recorded, else 0. */
int MvFindAllocRecord(const void* block, MvAllocRecord* record);
/* Number of live recorded blocks. */
size_t MvGetAllocRecordCount(void);

#define MvAlloc(size) MvAllocDeb((uint64_t)(size), __FILE__, __LINE__)
#define MvCalloc(count, elemSize) MvCallocDeb((count), (elemSize), __FILE__, __LINE__)
#define MvFree(block) MvFreeDeb((block), __FILE__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif /* MV_ALLOC_H */
