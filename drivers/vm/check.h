/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Small helpers of the static check programs that run in the check VM: checks
 * that report "vm-check: FAIL" with their place and go on, file access, and
 * module commands through busybox.
 */
#ifndef VM_CHECK_H
#define VM_CHECK_H

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int check_failures;

static inline void check_fail(const char *file, int line, const char *fmt, ...)
{
	va_list ap;

	printf("vm-check: FAIL %s:%d: ", file, line);
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n");
	fflush(stdout);
	check_failures++;
}

#define CHECK(cond) \
	do { if (!(cond)) check_fail(__FILE__, __LINE__, "%s", #cond); } while (0)
/* An integer result: shows both values when they differ. */
#define CHECK_EQ(expected, actual)                                                          \
	do {                                                                                \
		long long e_ = (long long)(expected), a_ = (long long)(actual);             \
		if (e_ != a_)                                                               \
			check_fail(__FILE__, __LINE__, "%s: expected %lld, got %lld", #actual, e_, a_); \
	} while (0)
#define CHECK_STR(expected, actual)                                                         \
	do {                                                                                \
		const char *e_ = (expected), *a_ = (actual);                                \
		if (strcmp(e_, a_))                                                         \
			check_fail(__FILE__, __LINE__, "%s: expected \"%s\", got \"%s\"", #actual, e_, a_); \
	} while (0)
/* A system call's result: 0 or more is success, else -errno. */
#define SYSRES(call) ((call) < 0 ? -errno : 0)

/* The whole file as text (at most size - 1 bytes); "" with errno set when unreadable. */
static inline const char *read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t n = -1;

	buf[0] = '\0';
	if (fd >= 0) {
		n = read(fd, buf, size - 1);
		int e = errno;
		close(fd);
		errno = e;
	}
	if (n >= 0)
		buf[n] = '\0';
	return buf;
}

static char text_buf[8192];
#define READ(path) read_text(path, text_buf, sizeof(text_buf))

/* One write of the text: the count written, or -errno. */
static inline long write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	long ret;

	if (fd < 0)
		return -errno;
	ret = write(fd, text, strlen(text));
	if (ret < 0)
		ret = -errno;
	close(fd);
	return ret;
}

static inline int exists(const char *path)
{
	struct stat st;

	return stat(path, &st) == 0;
}

/* A shell command (module loading and unloading); its exit status. */
static inline int run(const char *fmt, ...)
{
	char cmd[512];
	va_list ap;
	int st;

	va_start(ap, fmt);
	vsnprintf(cmd, sizeof(cmd), fmt, ap);
	va_end(ap);
	fflush(stdout);
	st = system(cmd);
	return st == -1 ? -1 : WEXITSTATUS(st);
}

#define CHECK_RUN(...) CHECK_EQ(0, run(__VA_ARGS__))

/* Kernel log lines holding the text, counted over the whole log buffer. */
static inline int klog_count(const char *needle)
{
	static char log[1 << 20];
	int n = klogctl(3 /* SYSLOG_ACTION_READ_ALL */, log, sizeof(log) - 1);
	int count = 0;
	const char *p;

	if (n < 0)
		return -1;
	log[n] = '\0';
	for (p = strstr(log, needle); p; p = strstr(p + 1, needle))
		count++;
	return count;
}

/* A hung request ends the program with SIGALRM, which the VM reports as a failure. */
static inline void check_deadline(unsigned int seconds)
{
	alarm(seconds);
}

#endif /* VM_CHECK_H */
