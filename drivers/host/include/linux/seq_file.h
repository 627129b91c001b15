/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: sequence files. */
#include "shim_base.h"
