/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: bit masks. */
#include "shim_base.h"
