// SPDX-License-Identifier: GPL-2.0
/* Host stand-in: sequence files that write into a caller-supplied buffer. */
#include "shim_base.h"

// Appends each piece of text whole or drops it and marks the overflow, keeping the buffer
// terminated after each successful append.
static void seq_append(struct seq_file *m, const char *text, size_t len)
{
	size_t room = m->count < m->size ? m->size - m->count : 0;

	// Equality fails too, because the NUL needs a byte: with size 8 and count 5, two characters
	// fit and three do not.
	if (len >= room) {
		m->overflow = true;
		return;
	}
	memcpy(m->buf + m->count, text, len);
	m->count += len;
	m->buf[m->count] = '\0';
}

void seq_printf(struct seq_file *m, const char *fmt, ...)
{
	char line[256];
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	if ((size_t)n >= sizeof(line)) {
		m->overflow = true;
		n = sizeof(line) - 1;
	}
	seq_append(m, line, (size_t)n);
}

void seq_puts(struct seq_file *m, const char *s)
{
	seq_append(m, s, strlen(s));
}
