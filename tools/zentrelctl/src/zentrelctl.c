/*
 * zentrelctl: reads or writes one 32-bit register of the FPGA bus through a
 * device node of the bus driver.
 *   zentrelctl <path_to_dev> r|w <addr> [<value>]
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "zentrel.h"

static void print_usage(void)
{
	printf("zentrelctl <path_to_dev> r|w <addr> [<value>]\n");
}

/*
 * Hexadecimal as strtoul takes it (leading blanks, sign, 0x prefix; stops at
 * the first non-digit), cut to 32 bits. Text without a hexadecimal number, or
 * one beyond 64 bits, is refused rather than taken as 0.
 */
static int parse_hex(const char *text, uint32_t *out)
{
	char *end = NULL;
	unsigned long long v;

	errno = 0;
	v = strtoull(text, &end, 16);
	if (end == text || errno == ERANGE)
		return -1;
	*out = (uint32_t)v;
	return 0;
}

int main(int argc, char **argv)
{
	struct zentrel_reg_access access;
	const char *path;
	uint32_t address, value;
	int fd, write_mode, err;

	if (argc < 4) {
		print_usage();
		return 1;
	}
	path = argv[1];
	fd = open(path, O_RDWR);
	if (fd < 0) {
		printf("cannot open %s\n", path);
		return 1;
	}
	if (strcmp(argv[2], "r") == 0) {
		write_mode = 0;
	} else if (strcmp(argv[2], "w") == 0) {
		write_mode = 1;
	} else {
		print_usage();
		close(fd);
		return 1;
	}
	if (parse_hex(argv[3], &address) != 0) {
		printf("invalid address: %s\n", argv[3]);
		close(fd);
		return 1;
	}

	if (!write_mode) {
		access.address = address;
		access.value = 0;
		if (ioctl(fd, ZENTREL_IOCTL_READ, &access) != 0) {
			err = errno;
			printf("read on %s failed: %s\n", path, strerror(err));
			close(fd);
			return 1;
		}
		printf("0x%08x: 0x%08x\n", address, access.value);
	} else {
		if (argc < 5) {
			print_usage();
			close(fd);
			return 1;
		}
		if (parse_hex(argv[4], &value) != 0) {
			printf("invalid value: %s\n", argv[4]);
			close(fd);
			return 1;
		}
		access.address = address;
		access.value = value;
		if (ioctl(fd, ZENTREL_IOCTL_WRITE, &access) != 0) {
			err = errno;
			printf("write on %s failed: %s\n", path, strerror(err));
			close(fd);
			return 1;
		}
	}
	close(fd);
	return 0;
}
