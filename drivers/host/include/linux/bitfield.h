/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: fields of constant masks. */
#include "shim_base.h"
