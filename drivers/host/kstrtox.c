// SPDX-License-Identifier: GPL-2.0
/* Host stand-in: number parsing as the kernel's strict parsers, and sysfs_emit. */
#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>

#include "shim_internal.h"


// Turns text into numbers and booleans by strict rules, and formats text for sysfs files.
// kstrtouint parses through kstrtoull and then narrows the result. The parsers return 0 or a
// negative error, and on an error they leave the caller's result untouched.
int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long value = 0;
	bool any = false;

	if (*s == '+')
		s++;
	if (base == 0) {
		// The prefix counts only with a hex digit behind it: "0x1f" gives 31, while "0xg" is read
		// as octal, stops at the x and ends in -EINVAL.
		if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit((unsigned char)s[2]))
			base = 16, s += 2;
		else if (s[0] == '0')
			base = 8;
		else
			base = 10;
	} else if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		s += 2;
	}
	for (; *s; s++) {
		unsigned int digit;

		if (isdigit((unsigned char)*s))
			digit = (unsigned int)(*s - '0');
		else if (isalpha((unsigned char)*s))
			digit = (unsigned int)(tolower((unsigned char)*s) - 'a' + 10);
		else
			break;
		if (digit >= base)
			break;
		// Tests before multiplying, since the product would wrap. In base 10 with value
		// 1844674407370955161, digit 5 still fits and digit 6 gives -ERANGE.
		if (value > (ULLONG_MAX - digit) / base)
			return -ERANGE;
		value = value * base + digit;
		any = true;
	}
	if (!any)
		return -EINVAL;
	// One trailing newline is accepted, as echo writes it.
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = value;
	return 0;
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	unsigned long long v;
	int ret = kstrtoull(s, base, &v);

	if (ret)
		return ret;
	if (v > UINT_MAX)
		return -ERANGE;
	*res = (unsigned int)v;
	return 0;
}

int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y': case 'Y': case 't': case 'T': case '1':
		*res = true;
		return 0;
	case 'n': case 'N': case 'f': case 'F': case '0':
		*res = false;
		return 0;
	case 'o': case 'O':
		switch (s[1]) {
		case 'n': case 'N':
			*res = true;
			return 0;
		case 'f': case 'F':
			*res = false;
			return 0;
		default:
			break;
		}
		break;
	default:
		break;
	}
	return -EINVAL;
}

int sysfs_emit(char *buf, const char *fmt, ...)
{
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(buf, PAGE_SIZE, fmt, ap);
	va_end(ap);
	// vsnprintf answers the untruncated length; the cap makes it the count really stored.
	if (n >= PAGE_SIZE)
		n = PAGE_SIZE - 1;
	return n;
}
