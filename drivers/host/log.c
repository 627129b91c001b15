// SPDX-License-Identifier: GPL-2.0
/* Host stand-in: kernel log of the devices, kept for the tests. */
#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>

#include "shim_internal.h"


// Collects device messages in one fixed text buffer, which the tests search or clear. Each message
// is formatted on its own first, then appended with its level and device name.
static char shim_log_buf[1 << 16];
static size_t shim_log_len;

void shim_dev_log(const struct device *dev, const char *level, const char *fmt, ...)
{
	char text[512];
	va_list ap;
	int n;

	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	n = snprintf(shim_log_buf + shim_log_len, sizeof(shim_log_buf) - shim_log_len, "%s %s: %s%s",
		     level, dev ? dev->name : "(null)", text,
		     text[0] && text[strlen(text) - 1] == '\n' ? "" : "\n");
	// The length advances only when the whole line fitted, so the remaining size stays above zero
	// and the next message overwrites a cut one.
	if (n > 0 && (size_t)n < sizeof(shim_log_buf) - shim_log_len)
		shim_log_len += (size_t)n;
}

const char *shim_log(void) { return shim_log_buf; }
bool shim_log_contains(const char *text) { return strstr(shim_log_buf, text) != NULL; }

void shim_log_clear(void)
{
	shim_log_len = 0;
	shim_log_buf[0] = '\0';
}
