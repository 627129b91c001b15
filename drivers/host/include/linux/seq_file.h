/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: the sequence file of the managers' host shim. */
#include "shim_base.h"
