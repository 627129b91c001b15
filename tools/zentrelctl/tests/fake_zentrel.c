/*
 * Stand-in for the FPGA bus driver's device node, loaded with LD_PRELOAD:
 * opening the path named by ZENTREL_FAKE_DEV gives a descriptor on which the
 * two register requests are answered from a register file (ZENTREL_FAKE_STATE,
 * lines "<addr> <value>" in hex). ZENTREL_FAKE_ERRNO makes every request fail
 * with that error; ZENTREL_FAKE_LOG records the opens and requests.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

/* Both must equal the request numbers the tool sends; any other request ends in ENOTTY. */
#define FAKE_READ 0xC008B601ul
#define FAKE_WRITE 0x4008B602ul
#define FAKE_MAX_REGS 256

struct reg_access {
	uint32_t address;
	uint32_t value;
};

/* The descriptor of the latest open of the fake device; -1 until there is one. */
static int fake_fd = -1;

/* Opens for appending and closes on each call, so the lines of successive tool runs add up in one
   file. */
static void fake_log(const char *fmt, ...)
{
	const char *path = getenv("ZENTREL_FAKE_LOG");
	FILE *f;
	va_list ap;

	if (!path || !(f = fopen(path, "a")))
		return;
	va_start(ap, fmt);
	vfprintf(f, fmt, ap);
	va_end(ap);
	fputc('\n', f);
	fclose(f);
}

/* Gives the number of pairs read: 0 without a file, and reading stops at the first text that is
   not a pair. */
static int load(uint32_t *addr, uint32_t *val)
{
	const char *path = getenv("ZENTREL_FAKE_STATE");
	FILE *f;
	int n = 0;

	if (!path || !(f = fopen(path, "r")))
		return 0;
	while (n < FAKE_MAX_REGS && fscanf(f, "%x %x", &addr[n], &val[n]) == 2)
		n++;
	fclose(f);
	return n;
}

/* Rewrites the whole file, so it needs the full set from load and not just the changed register. */
static void save(const uint32_t *addr, const uint32_t *val, int n)
{
	const char *path = getenv("ZENTREL_FAKE_STATE");
	FILE *f;
	int i;

	if (!path || !(f = fopen(path, "w")))
		return;
	for (i = 0; i < n; i++)
		fprintf(f, "%x %x\n", addr[i], val[i]);
	fclose(f);
}

static int open_fake(const char *path, int flags, mode_t mode)
{
	static int (*real_open)(const char *, int, ...);
	const char *dev = getenv("ZENTREL_FAKE_DEV");

	/* RTLD_NEXT finds the open that comes after this library; calling open by name would come back
	   here. */
	if (!real_open)
		real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
	if (dev && strcmp(path, dev) == 0) {
		/* Only the access mode is logged, so other flag bits do not alter the line; O_RDWR shows
		   as flags=2. */
		fake_log("open %s flags=%d", path, flags & O_ACCMODE);
		if ((flags & O_ACCMODE) != O_RDWR) {
			errno = EACCES;
			return -1;
		}
		/* A real descriptor, so the tool's close works without being replaced. */
		fake_fd = real_open("/dev/null", O_RDWR);
		return fake_fd;
	}
	return real_open(path, flags, mode);
}

static mode_t mode_arg(int flags, va_list ap)
{
	return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

int open(const char *path, int flags, ...)
{
	va_list ap;
	mode_t mode;

	va_start(ap, flags);
	mode = mode_arg(flags, ap);
	va_end(ap);
	return open_fake(path, flags, mode);
}

/* Large-file and fortified builds can turn a call of open into one of these other names, so each
   leads to open_fake. */
int open64(const char *path, int flags, ...)
{
	va_list ap;
	mode_t mode;

	va_start(ap, flags);
	mode = mode_arg(flags, ap);
	va_end(ap);
	return open_fake(path, flags, mode);
}

int __open_2(const char *path, int flags)
{
	return open_fake(path, flags, 0);
}

int __open64_2(const char *path, int flags)
{
	return open_fake(path, flags, 0);
}

int ioctl(int fd, unsigned long request, ...)
{
	static int (*real_ioctl)(int, unsigned long, ...);
	struct reg_access *acc;
	uint32_t addr[FAKE_MAX_REGS], val[FAKE_MAX_REGS];
	const char *fail;
	va_list ap;
	void *arg;
	int n, i;

	va_start(ap, request);
	arg = va_arg(ap, void *);
	va_end(ap);
	/* fake_fd starts as -1, so without the second test a request on descriptor -1 would be taken
	   for the fake device. */
	if (fd != fake_fd || fd < 0) {
		if (!real_ioctl)
			real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
		return real_ioctl(fd, request, arg);
	}
	acc = arg;
	/* Logged ahead of the checks, so failing requests are recorded as well. */
	fake_log("ioctl %lx %x %x", request, acc->address, acc->value);
	fail = getenv("ZENTREL_FAKE_ERRNO");
	if (fail) {
		errno = atoi(fail);
		return -1;
	}
	if (request != FAKE_READ && request != FAKE_WRITE) {
		errno = ENOTTY;
		return -1;
	}
	/* Loaded anew for each request, since each run of the tool is a process of its own and only
	   the file carries registers over. */
	n = load(addr, val);
	for (i = 0; i < n && addr[i] != acc->address; i++)
		;
	if (request == FAKE_READ) {
		acc->value = i < n ? val[i] : 0;
		return 0;
	}
	/* i == n means the register is not there yet. With two registers stored, a new one goes to
	   index 2: n becomes 3 while i stays 2, so the value below lands beside its address. */
	if (i == n) {
		if (n == FAKE_MAX_REGS) {
			errno = ENOSPC;
			return -1;
		}
		addr[n++] = acc->address;
	}
	val[i] = acc->value;
	save(addr, val, n);
	return 0;
}
