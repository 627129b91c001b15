/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: the C library's string functions. */
#include <string.h>
