/* Vision library: in-place sort of a sequence's elements. */
#ifndef MV_SEQ_SORT_H
#define MV_SEQ_SORT_H

#include <stdint.h>

#include "MvDataStructs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Negative when a goes before b, 0 when equal, positive otherwise. */
typedef int32_t (*MvCmpFunc)(const void* a, const void* b, void* userdata);

/* Sorts the elements of seq in place, across its blocks; not stable; allocates nothing. */
void MvSeqSort(MvSeq* seq, MvCmpFunc cmp, void* userdata);

/* Compares two pointers to int32 index tuples of *(int32_t*)userdata components. */
int32_t icvSortIdxCmp(const void* a, const void* b, void* userdata);

#ifdef __cplusplus
}
#endif

#endif /* MV_SEQ_SORT_H */
