/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: the system's error numbers (the C library reaches them here too). */
#include_next <linux/errno.h>
#ifndef ENOIOCTLCMD
#define ENOIOCTLCMD 515
#endif
