// SPDX-License-Identifier: GPL-2.0
/*
 * Focus motor in the check VM: the bus stand-in "zentrel" with its simulated
 * motor controller and "torvane" on top. Device node, class and sysfs files,
 * the ioctl table, homing, moves, the verified move, the step-loss check and
 * the self-test against the rotor and encoder model, the open limit, a
 * remove while a file is open, and reloading the modules.
 */
#include <stddef.h>
#include <sys/ioctl.h>

#include "check.h"
#include "smotor.h"

// Loads the bus module and the motor driver, works the motor through its device node and its sysfs
// files, and compares the answers with fixed expected values. main() runs the checks in a set
// order on one shared motor state, so later checks build on the direction, step count and log
// lines that earlier ones left. A failed check does not stop the run but raises check_failures,
// which decides the exit status; a single alarm ends a run that hangs.
#define NODE "/dev/smotor0"
#define CLASSDEV "/sys/class/smotor/smotor0"
#define BUSDRV "/sys/bus/zentrel/drivers/smotor"
#define BUSDEV "zentrel-motor0"

// The address of a local copy is passed, so anything written back is lost; requests that return a
// value call ioctl() directly.
static long req(int fd, unsigned long cmd, __u32 arg)
{
	return SYSRES(ioctl(fd, cmd, &arg));
}

static int status(int fd, struct smotor_status *st)
{
	// The 0xA5 fill makes a field that was never written show up as nonzero, which gives the later
	// test of reserved0 its meaning.
	memset(st, 0xA5, sizeof(*st));
	return SYSRES(ioctl(fd, SMOTOR_IOCTL_GET_STATUS, st));
}

// The result points into the shared text_buf and holds only until the next READ, so use it before
// calling this again.
static const char *attr(const char *group, const char *name)
{
	static char path[256];

	snprintf(path, sizeof(path), CLASSDEV "/%s/%s", group, name);
	return READ(path);
}

// Returns the bytes written, newline included, or -errno: a successful store of "1\n" gives 2.
static long store(const char *group, const char *name, const char *text)
{
	char path[256];

	snprintf(path, sizeof(path), CLASSDEV "/%s/%s", group, name);
	return write_text(path, text);
}

static void load(void)
{
	// The bus module comes first because the motor driver binds to a device on that bus.
	CHECK_RUN("modprobe zentrel motor=1");
	CHECK_RUN("modprobe torvane");
	// Nothing waits for the node, so it has to exist as soon as modprobe returns.
	CHECK(exists(NODE));
}

static void check_group(const char *group, const char *const *names, size_t count)
{
	char path[256];
	size_t i;

	// Goes on after a missing file, so one run names all that are absent.
	for (i = 0; i < count; i++) {
		snprintf(path, sizeof(path), CLASSDEV "/%s/%s", group, names[i]);
		if (!exists(path))
			check_fail(__FILE__, __LINE__, "missing %s", path);
	}
}

static void check_files(void)
{
	static const char *const settings[] = { "status", "direction", "step_period", "steps",
		"home_steps", "phase", "mechanical_number", "encoder_working", "focus_error_detected",
		"focus_error_before_warning", "test" };
	static const char *const actions[] = { "reset", "move", "move_secure", "homing", "check_steps" };
	unsigned int v;

	CHECK(strstr(READ(CLASSDEV "/uevent"), "DEVNAME=smotor0\n") != NULL);
	CHECK(strchr(READ(CLASSDEV "/dev"), ':') != NULL);
	check_group("settings", settings, sizeof(settings) / sizeof(*settings));
	check_group("actions", actions, sizeof(actions) / sizeof(*actions));
	CHECK_STR("5\n", attr("settings", "focus_error_before_warning"));
	// Expects the period from before any request, so this must run ahead of the ioctl table, which
	// changes it.
	CHECK_STR("5000\n", attr("settings", "step_period"));
	// text_buf still holds the status text that attr() has just read; 11 is "0x", eight digits and
	// the newline.
	CHECK(sscanf(attr("settings", "status"), "0x%08X\n", &v) == 1 && strlen(text_buf) == 11);
}

/* The ioctl arguments that are refused or taken, as in the host tests. */
static void check_ioctl_table(int fd)
{
	// err is a positive errno, 0 for success, and a NULL log skips the log check. The rows run in
	// order on one device, so an accepted value stays set for what follows.
	static const struct {
		unsigned long cmd;
		__u32 arg;
		int err;
		const char *log;
	} cases[] = {
		{ SMOTOR_IOCTL_SET_DIRECTION, 0x101, 0, NULL },
		{ SMOTOR_IOCTL_SET_DIRECTION, 2, EIO, "<deviceUnlockedIoctl> Failed while setting direction!" },
		{ SMOTOR_IOCTL_SET_STEP_PERIOD, 0, EIO, "Failed while setting step period!" },
		{ SMOTOR_IOCTL_SET_STEP_PERIOD, 20001, EIO, "Failed while setting step period!" },
		{ SMOTOR_IOCTL_SET_STEP_PERIOD, 20000, 0, NULL },
		{ SMOTOR_IOCTL_SET_STEP_PERIOD, 1000, 0, NULL },
		{ SMOTOR_IOCTL_SET_RESET, 2, EIO, "Failed while reset motor!" },
		{ SMOTOR_IOCTL_SET_HOMING, 0, EIO, "Failed while homing motor!" },
		{ SMOTOR_IOCTL_SET_RESET_TC, 3, EIO, "Failed while reset transition counter!" },
		{ SMOTOR_IOCTL_SET_CAPTURE_POS, 2, EIO, "Failed while setting capture pos!" },
		{ SMOTOR_IOCTL_SET_CAPTURE_POS, 1, 0, NULL },
		{ SMOTOR_IOCTL_SET_CAPTURE_NEG, 0x100, 0, NULL },
		{ SMOTOR_IOCTL_SET_TSTABLE, 2048, EIO, "Failed while setting TStable!" },
		{ SMOTOR_IOCTL_SET_TSTABLE, 2047, 0, NULL },
		{ SMOTOR_IOCTL_SET_RESET_STEPS, 0, EIO, "Failed while reset motor!" },
		{ SMOTOR_IOCTL_SET_MECH_CHECK, 2, EIO, "Failed while executing step loss test!" },
		/* The kernel turns the driver's ENOIOCTLCMD into ENOTTY. */
		{ 0x4004642A, 1, ENOTTY, "<deviceUnlockedIoctl> Command unknown (cmd:1074029610)!" },
	};
	size_t i;

	for (i = 0; i < sizeof(cases) / sizeof(*cases); i++) {
		// Counted before and after because rows share texts: step periods 0 and 20001 log the same
		// line, so only a rise of exactly one proves that this request logged it.
		int before = cases[i].log ? klog_count(cases[i].log) : 0;
		long ret = req(fd, cases[i].cmd, cases[i].arg);

		if (ret != -cases[i].err)
			check_fail(__FILE__, __LINE__, "ioctl 0x%lx(%u): %ld, expected %d", cases[i].cmd,
				   cases[i].arg, ret, -cases[i].err);
		if (cases[i].log && klog_count(cases[i].log) != before + 1)
			check_fail(__FILE__, __LINE__, "ioctl 0x%lx(%u): no log line \"%s\"", cases[i].cmd,
				   cases[i].arg, cases[i].log);
	}
	// 0x101 was taken by its low byte, 1, and the refused 2 after it must not have changed the
	// direction.
	CHECK_STR("forward\n", attr("settings", "direction"));
	/* A record that cannot be copied out: "copy_to_user() error!" and EACCES. */
	CHECK_EQ(-EACCES, SYSRES(ioctl(fd, SMOTOR_IOCTL_GET_STATUS, (void *)8)));
}

/* Homing, moves, the verified move and the step-loss check run to success. */
static void check_motion(int fd)
{
	struct smotor_status st;
	__u32 moves = 1;

	CHECK_EQ(0, req(fd, SMOTOR_IOCTL_SET_HOMING, 1));
	CHECK_EQ(0, status(fd, &st));
	CHECK_EQ(0, st.steps);
	CHECK_EQ(1, st.encoder_working);
	CHECK_EQ(0, st.reserved0);
	CHECK_STR("0\n", attr("settings", "steps"));

	// Empties the move counter first, so that the 30 expected below comes from the next move
	// alone.
	CHECK_EQ(0, SYSRES(ioctl(fd, SMOTOR_IOCTL_GET_MOVES_AND_RESET, &moves)));
	CHECK_EQ(0, req(fd, SMOTOR_IOCTL_SET_DIRECTION, 1));
	CHECK_EQ(0, req(fd, SMOTOR_IOCTL_SET_MOVE, 30));
	CHECK_EQ(0, status(fd, &st));
	CHECK_EQ(30, st.steps);
	CHECK_EQ(0, SYSRES(ioctl(fd, SMOTOR_IOCTL_GET_MOVES_AND_RESET, &moves)));
	CHECK_EQ(30, moves);
	// A second read without a move in between must give 0, which shows that the first one reset
	// the counter.
	CHECK_EQ(0, SYSRES(ioctl(fd, SMOTOR_IOCTL_GET_MOVES_AND_RESET, &moves)));
	CHECK_EQ(0, moves);

	/* Only the count: the rotor stays where it is. */
	CHECK_EQ(0, req(fd, SMOTOR_IOCTL_SET_RESET_STEPS, 1));
	CHECK_STR("0\n", attr("settings", "steps"));
	// Homes again because resetting the count left the rotor 30 steps away from where homing had
	// put it.
	CHECK_EQ(0, req(fd, SMOTOR_IOCTL_SET_HOMING, 1));

	CHECK_EQ(0, req(fd, SMOTOR_IOCTL_SET_MOVE_SECURE, 12));
	CHECK_STR("12\n", attr("settings", "steps"));
	CHECK_EQ(1, status(fd, &st) == 0 && st.encoder_working);
	// Searches the whole log buffer, so a failed verified move from an earlier check would count
	// too.
	CHECK_EQ(0, klog_count("_step_motor_drv_move_secure_with_retry() failed"));

	CHECK_EQ(0, req(fd, SMOTOR_IOCTL_SET_HOMING, 1));
	CHECK_EQ(0, req(fd, SMOTOR_IOCTL_SET_MECH_CHECK, 1));
	CHECK_STR("8\n", attr("settings", "mechanical_number"));
	CHECK_STR("0\n", attr("settings", "steps"));
	CHECK_EQ(0, req(fd, SMOTOR_IOCTL_SET_RESET_TC, 1));
	CHECK_EQ(0, req(fd, SMOTOR_IOCTL_SET_RESET, 1));

	/* The same through the sysfs actions. */
	CHECK_EQ(-EINVAL, store("actions", "reset", "2\n"));
	CHECK_EQ(-EINVAL, store("actions", "homing", "2\n"));
	CHECK_EQ(-EINVAL, store("actions", "check_steps", "2\n"));
	// The expected values of successful stores are text lengths: 2 for "1\n", 9 for "backward\n".
	CHECK_EQ(2, store("actions", "homing", "1\n"));
	CHECK_EQ(9, store("settings", "direction", "backward\n"));
	CHECK_STR("backward\n", attr("settings", "direction"));
	// The start of a keyword is enough, so this selects forward again and the next moves count
	// upwards.
	CHECK_EQ(2, store("settings", "direction", "f\n"));
	CHECK_EQ(3, store("actions", "move", "10\n"));
	CHECK_STR("10\n", attr("settings", "steps"));
	CHECK_EQ(2, store("actions", "move_secure", "5\n"));
	// No homing lies between the two moves, so the count adds up: 10 + 5 = 15.
	CHECK_STR("15\n", attr("settings", "steps"));
	CHECK_EQ(-EINVAL, store("settings", "direction", "sideways\n"));
	CHECK_EQ(2, store("actions", "homing", "1\n"));
	CHECK_EQ(2, store("actions", "check_steps", "1\n"));
	CHECK_EQ(5, store("settings", "step_period", "2000\n"));
	CHECK_STR("2000\n", attr("settings", "step_period"));
}

/* The self-test thread runs to its end without failing. */
static void check_self_test(int fd)
{
	struct smotor_status st;
	int i;

	// Refused while the text is parsed, so no thread is started by it.
	CHECK_EQ(-EINVAL, store("settings", "test", "-4\n"));
	CHECK_EQ(3, store("settings", "test", "on\n"));
	// 1200 polls with 50 ms of sleep allow about 60 s, which fits within the 150 s alarm set in
	// main().
	for (i = 0; i < 1200; i++) {
		if (status(fd, &st) == 0 && st.test_state == 2)
			break;
		usleep(50000);
	}
	// If the loop ran out, st still holds the last record, and this line reports the state it had
	// reached.
	CHECK_EQ(2, st.test_state);
	CHECK_EQ(1, st.encoder_working);
	CHECK_EQ(0, klog_count("Motor test failed"));
	CHECK_STR("1\n", attr("settings", "encoder_working"));
}

// Expects exactly two files to be open at once, so it must run before main() opens its own.
static void check_open_limit(void)
{
	int a = open(NODE, O_RDWR), b = open(NODE, O_RDWR), c;

	CHECK(a >= 0 && b >= 0);
	c = open(NODE, O_RDWR);
	CHECK_EQ(-EBUSY, c < 0 ? -errno : 0);
	if (c >= 0)
		close(c);
	// Closing one file has to free its place at once for the open that follows.
	close(b);
	b = open(NODE, O_RDWR);
	CHECK(b >= 0);
	close(a);
	close(b);
}

/* The bus device goes while a file is open: requests fail, the close frees cleanly. */
static void check_remove_while_open(void)
{
	struct smotor_status st;
	int fd = open(NODE, O_RDWR);

	CHECK(fd >= 0);
	// The name is written without a newline, so a full write returns exactly its length.
	CHECK_EQ((long)strlen(BUSDEV), write_text(BUSDRV "/unbind", BUSDEV));
	CHECK(!exists(CLASSDEV));
	// The file opened before the unbind stays a valid descriptor, but its requests must now report
	// that the device is gone.
	CHECK_EQ(-ENODEV, status(fd, &st));
	CHECK_EQ(-ENODEV, req(fd, SMOTOR_IOCTL_SET_RESET, 1));
	close(fd);
	CHECK_EQ((long)strlen(BUSDEV), write_text(BUSDRV "/bind", BUSDEV));
	CHECK(exists(NODE));
	// Opens the node anew, since the old file belonged to the device that was removed.
	fd = open(NODE, O_RDWR);
	CHECK(fd >= 0);
	CHECK_EQ(0, status(fd, &st));
	close(fd);
}

int main(void)
{
	struct smotor_status st;
	int fd;

	// Set once, so the 150 s cover the entire run, reload included, and not each check.
	check_deadline(150);
	load();
	check_files();
	check_open_limit();
	fd = open(NODE, O_RDWR);
	CHECK(fd >= 0);
	check_ioctl_table(fd);
	check_motion(fd);
	check_self_test(fd);
	// Closed here because the next check opens the node itself and expects its old file to be the
	// one left without a device.
	close(fd);
	check_remove_while_open();

	/* Reload: the module goes with its files and comes back. */
	CHECK_RUN("rmmod torvane");
	CHECK(!exists(NODE) && !exists("/sys/class/smotor"));
	// Unloads in the reverse order of load().
	CHECK_RUN("rmmod zentrel");
	load();
	fd = open(NODE, O_RDWR);
	CHECK(fd >= 0);
	CHECK_EQ(0, status(fd, &st));
	// Homing after the reload shows that the motor can be driven again, not merely that the node
	// is back.
	CHECK_EQ(0, req(fd, SMOTOR_IOCTL_SET_HOMING, 1));
	close(fd);
	CHECK_RUN("rmmod torvane");
	CHECK_RUN("rmmod zentrel");

	printf("motor_check: %d failed checks\n", check_failures);
	return check_failures ? 1 : 0;
}
