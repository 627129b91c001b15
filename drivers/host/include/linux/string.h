/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: the kernel's string helpers beside the C library's. */
#ifndef HOST_LINUX_STRING_H
#define HOST_LINUX_STRING_H

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline const char *kbasename(const char *path)
{
	const char *tail = strrchr(path, '/');

	return tail ? tail + 1 : path;
}

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_STRING_H */
