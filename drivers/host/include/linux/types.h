/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: the system's __u32 family plus the kernel's u32 family. */
#include_next <linux/types.h>
#include "shim_base.h"
