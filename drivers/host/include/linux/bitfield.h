/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: see shim_kernel.h. */
#include "shim_kernel.h"
