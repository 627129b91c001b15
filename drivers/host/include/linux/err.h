/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: error values in pointers. */
#ifndef HOST_LINUX_ERR_H
#define HOST_LINUX_ERR_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Carries negative error numbers inside pointers, using the top 4095 address values. */
#define MAX_ERRNO 4095
static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
/* ERR_PTR(-19) tests true; NULL tests false, so callers must check for it separately. */
static inline bool IS_ERR(const void *ptr) { return (unsigned long)ptr >= (unsigned long)-MAX_ERRNO; }

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_ERR_H */
