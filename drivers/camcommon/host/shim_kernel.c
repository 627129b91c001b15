// SPDX-License-Identifier: GPL-2.0
/* Host stand-in for the kernel services used by the sensor module framework. */
#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>

#include "shim_test.h"
#include "sensor_bus.h"

// Answers the kernel calls of an I2C sensor driver in a user-space process and records their
// effects in static tables and text buffers, which a test reads back through the shim_ functions.
// A test sets fields of shim_faults to make chosen calls fail, runs shim_i2c_probe, inspects or
// drives the sysfs, debugfs, hwmon, GPIO and control state, and ends with shim_i2c_remove. Bus
// traffic goes from the sensor_bus callbacks through i2c_transfer to the adapter's own xfer
// function. The tables outlive a device, so shim_reset has to run between independent tests. They
// are not locked, so callers must not use them from several threads at once.
struct shim_faults shim_faults;

/* ---- log --------------------------------------------------------------- */

static char shim_log_buf[1 << 16];
// Offset of the terminating NUL in shim_log_buf, where the next message starts.
static size_t shim_log_len;

// Formats the message first and then appends it as "level device: text". The two steps let the
// code look at the finished text and add a newline only where the message has none. A message
// longer than 511 characters is cut.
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
	// The offset moves only when the whole line fitted. A line cut at the end of the buffer leaves
	// the offset where it was, so the next message overwrites it.
	if (n > 0 && (size_t)n < sizeof(shim_log_buf) - shim_log_len)
		shim_log_len += (size_t)n;
}

const char *shim_log(void) { return shim_log_buf; }
bool shim_log_contains(const char *text) { return strstr(shim_log_buf, text) != NULL; }

void shim_log_clear(void)
{
	// Both steps are needed: the offset restarts the appending, and the NUL makes shim_log and
	// shim_log_contains see an empty string at once.
	shim_log_len = 0;
	shim_log_buf[0] = '\0';
}

/* ---- number parsing, as the kernel's strict parsers ------------------- */

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long value = 0;
	bool any = false;

	if (*s == '+')
		s++;
	// Base 0 takes the base from the prefix: "0x1f" is hexadecimal, "017" octal and "17" decimal.
	// A hex digit must follow the "0x", so a bare "0x" is read as octal, stops at the 'x' and ends
	// in -EINVAL.
	if (base == 0) {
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
		// A digit outside the base ends the number instead of failing here; the check for trailing
		// characters below then rejects it. "08" with base 0 stops at the 8 this way and gives
		// -EINVAL.
		if (digit >= base)
			break;
		// Tests for overflow before multiplying, since the unsigned product would wrap silently.
		// The division rounds down, so the test passes exactly when value * base + digit still
		// fits.
		if (value > (ULLONG_MAX - digit) / base)
			return -ERANGE;
		value = value * base + digit;
		any = true;
	}
	// Catches an empty string, a lone sign and a leading '-', none of which supplies a digit.
	if (!any)
		return -EINVAL;
	// One trailing newline is accepted, as left by echo into a sysfs file. Anything after it is an
	// error: "31\n" gives 31, while "31 \n" fails. The result is written only on success.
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
	// kstrtoull accepts 64-bit values, so 4294967296 parses there and is refused here instead of
	// being cut to 0.
	if (v > UINT_MAX)
		return -ERANGE;
	*res = (unsigned int)v;
	return 0;
}

// Decides on the first character alone, so "yes", "1" and "10" all give true. Only a leading 'o'
// needs the second character, to tell "on" from "off"; a lone "o" gives -EINVAL, and *res stays
// untouched on failure.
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
	// vsnprintf returns the length the full text would have had. The cap turns it into the number
	// of characters really stored, which a show function returns as its byte count.
	if (n >= PAGE_SIZE)
		n = PAGE_SIZE - 1;
	return n;
}

/* ---- device-managed resources ----------------------------------------- */

struct shim_devres {
	// Owner of the record. The list is shared by all devices, so release, free and count compare
	// this field.
	struct device *dev;
	void *mem;                  /* memory, or */
	void (*action)(void *data); /* an action with its data */
	void *data;
	struct shim_devres *next;
};

// Pushing at the head makes shim_devres_release undo things in the reverse order of their set-up,
// so an action runs before memory allocated earlier is freed.
static struct shim_devres *shim_devres_list; /* newest first */

static void shim_devres_push(struct device *dev, void *mem, void (*action)(void *), void *data)
{
	struct shim_devres *r = calloc(1, sizeof(*r));

	r->dev = dev;
	r->mem = mem;
	r->action = action;
	r->data = data;
	r->next = shim_devres_list;
	shim_devres_list = r;
}

void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp)
{
	void *p;

	(void)gfp;
	if (shim_faults.kzalloc)
		return NULL;
	// The memory comes zeroed and belongs to the list from here on. The caller must give it back
	// with devm_kfree or leave it to the release, never with a plain free.
	p = calloc(1, size);
	shim_devres_push(dev, p, NULL, NULL);
	return p;
}

void devm_kfree(struct device *dev, const void *p)
{
	struct shim_devres **pp;

	// Walks with a pointer to the link, not to the record, so unlinking the head and unlinking a
	// middle record are the same assignment. A pointer that is not on the list for this device is
	// ignored.
	for (pp = &shim_devres_list; *pp; pp = &(*pp)->next) {
		if ((*pp)->dev == dev && (*pp)->mem == p) {
			struct shim_devres *r = *pp;

			*pp = r->next;
			free(r->mem);
			free(r);
			return;
		}
	}
}

// On failure the action is neither recorded nor run, so the caller must undo its own step.
int devm_add_action(struct device *dev, void (*action)(void *), void *data)
{
	if (shim_faults.add_action)
		return -ENOMEM;
	shim_devres_push(dev, NULL, action, data);
	return 0;
}

void shim_devres_release(struct device *dev)
{
	struct shim_devres **pp = &shim_devres_list;

	while (*pp) {
		struct shim_devres *r = *pp;

		// Records of other devices stay linked; only the link pointer moves on. After a removal it
		// stays put, because the link already leads to the next record.
		if (r->dev != dev) {
			pp = &r->next;
			continue;
		}
		*pp = r->next;
		// A record holds memory, an action or neither. The action is therefore optional, and free
		// accepts the NULL of a record without memory.
		if (r->action)
			r->action(r->data);
		free(r->mem);
		free(r);
	}
}

size_t shim_devres_count(const struct device *dev)
{
	size_t n = 0;

	for (struct shim_devres *r = shim_devres_list; r; r = r->next)
		n += r->dev == dev;
	return n;
}

/* ---- mutex, delays ----------------------------------------------------- */

void mutex_init(struct mutex *m)
{
	pthread_mutex_init(&m->lock, NULL);
	m->held = 0;
}

void mutex_destroy(struct mutex *m) { pthread_mutex_destroy(&m->lock); }

void mutex_lock(struct mutex *m)
{
	pthread_mutex_lock(&m->lock);
	// Set after the lock is taken and cleared before it is given up, so an unlocking thread can't
	// wipe the mark of the next owner. WRITE_ONCE keeps the store whole for a reader that doesn't
	// hold the lock.
	WRITE_ONCE(m->held, 1);
}

void mutex_unlock(struct mutex *m)
{
	WRITE_ONCE(m->held, 0);
	pthread_mutex_unlock(&m->lock);
}

static char shim_gpio_trace_buf[4096];

static void shim_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void shim_trace(const char *fmt, ...)
{
	size_t len = strlen(shim_gpio_trace_buf);
	va_list ap;

	if (len && len + 2 < sizeof(shim_gpio_trace_buf)) {
		strcat(shim_gpio_trace_buf, "; ");
		len += 2;
	}
	va_start(ap, fmt);
	vsnprintf(shim_gpio_trace_buf + len, sizeof(shim_gpio_trace_buf) - len, fmt, ap);
	va_end(ap);
}

// Does not wait; it only notes the lower bound in the trace. msleep neither waits nor leaves a
// trace entry.
void usleep_range(unsigned long min, unsigned long max)
{
	(void)max;
	shim_trace("sleep %lu", min);
}

void msleep(unsigned int ms) { (void)ms; }

/* ---- I2C --------------------------------------------------------------- */

int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	if (!adap->xfer)
		return -EIO;
	return adap->xfer(adap->ctx, msgs, num);
}

static int shim_bus_transfer(void *ctx, struct i2c_msg *msgs, int num)
{
	struct i2c_client *client = ctx;

	return i2c_transfer(client->adapter, msgs, num);
}

static void shim_bus_sleep(void *ctx, unsigned int ms)
{
	(void)ctx;
	msleep(ms);
}

static void shim_bus_log(void *ctx, enum sensor_log_level level, const char *text)
{
	static const char *const names[] = { "err", "warn", "info", "dbg" };
	struct i2c_client *client = ctx;

	// A level above debug is reported as "dbg" so that it can't index past the names. The text
	// goes through "%s" because it is already formatted and may contain percent signs.
	shim_dev_log(&client->dev, names[level <= SENSOR_LOG_DEBUG ? level : SENSOR_LOG_DEBUG],
		     "%s", text);
}

static const struct sensor_bus_ops shim_bus_ops = {
	.transfer = shim_bus_transfer,
	.sleep_ms = shim_bus_sleep,
	.log = shim_bus_log,
};

// Binds the bus to the client. The callbacks get the client back as their context, so it must
// outlive the bus. Address and flags are copied, and later changes to the client's do not reach
// the bus.
void sensor_bus_init_i2c(struct sensor_bus *bus, struct i2c_client *client)
{
	bus->ops = &shim_bus_ops;
	bus->ctx = client;
	bus->addr = client->addr;
	bus->flags = client->flags;
}

int shim_i2c_probe(struct i2c_driver *drv, struct i2c_client *client)
{
	// The driver gets the first entry of its id table whatever the client's name is.
	int ret = drv->probe(client, &drv->id_table[0]);

	// A failed probe gives back its managed resources here, as the driver core does, so the
	// driver's error path must not free them itself.
	if (ret)
		shim_devres_release(&client->dev);
	return ret;
}

void shim_i2c_remove(struct i2c_driver *drv, struct i2c_client *client)
{
	// The order matters: the driver's remove may still use managed memory, which is released only
	// afterwards. The driver data is cleared last, as it may point into that memory.
	drv->remove(client);
	shim_devres_release(&client->dev);
	dev_set_drvdata(&client->dev, NULL);
}

/* ---- sysfs ------------------------------------------------------------- */

#define SHIM_MAX_GROUPS 16

static struct shim_group {
	struct kobject *kobj;
	const struct attribute_group *grp;
} shim_groups[SHIM_MAX_GROUPS];

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	// Only the group named in shim_faults fails, which lets a test stop a driver halfway through
	// creating several groups.
	if (shim_faults.sysfs_group && grp->name && !strcmp(shim_faults.sysfs_group, grp->name))
		return -ENOMEM;
	// Looks for a duplicate in the whole table before a slot is taken. Two groups clash only when
	// both are named, have the same name and belong to the same object.
	for (int i = 0; i < SHIM_MAX_GROUPS; i++) {
		if (shim_groups[i].kobj == kobj && shim_groups[i].grp->name && grp->name &&
		    !strcmp(shim_groups[i].grp->name, grp->name))
			return -EEXIST;
	}
	for (int i = 0; i < SHIM_MAX_GROUPS; i++) {
		if (!shim_groups[i].kobj) {
			shim_groups[i].kobj = kobj;
			shim_groups[i].grp = grp;
			return 0;
		}
	}
	return -ENOMEM;
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	for (int i = 0; i < SHIM_MAX_GROUPS; i++) {
		if (shim_groups[i].kobj == kobj && shim_groups[i].grp == grp) {
			/* keep the creation order of the others */
			memmove(&shim_groups[i], &shim_groups[i + 1],
				(SHIM_MAX_GROUPS - i - 1) * sizeof(shim_groups[0]));
			// Moving the rest down leaves a copy of the last entry in the final slot; clearing its
			// object marks the slot free. Used slots thus stay contiguous, and new groups are
			// added behind them.
			shim_groups[SHIM_MAX_GROUPS - 1].kobj = NULL;
			return;
		}
	}
}

static const struct attribute_group *shim_group_find(struct device *dev, const char *group)
{
	for (int i = 0; i < SHIM_MAX_GROUPS; i++)
		if (shim_groups[i].kobj == &dev->kobj && !strcmp(shim_groups[i].grp->name, group))
			return shim_groups[i].grp;
	return NULL;
}

/* Whether a file of a group exists, as sysfs decides it at group creation. */
static bool shim_attr_visible(struct device *dev, const struct attribute_group *grp, int n)
{
	return !grp->is_visible || grp->is_visible(&dev->kobj, grp->attrs[n], n) != 0;
}

// Returns NULL alike for a missing group, a missing file and a hidden file. Each attribute must be
// embedded in a struct device_attribute, since container_of steps back from the attribute to that
// structure.
struct device_attribute *shim_sysfs_find(struct device *dev, const char *group, const char *name)
{
	const struct attribute_group *grp = shim_group_find(dev, group);

	if (!grp)
		return NULL;
	for (int n = 0; grp->attrs[n]; n++)
		if (!strcmp(grp->attrs[n]->name, name) && shim_attr_visible(dev, grp, n))
			return container_of(grp->attrs[n], struct device_attribute, attr);
	return NULL;
}

size_t shim_sysfs_group_count(struct device *dev)
{
	size_t n = 0;

	for (int i = 0; i < SHIM_MAX_GROUPS; i++)
		n += shim_groups[i].kobj == &dev->kobj;
	return n;
}

const char *shim_sysfs_group_names(struct device *dev)
{
	// The static buffer is reused, so the returned names are valid only until the next call. The
	// same holds for shim_sysfs_file_names.
	static char names[256];

	names[0] = '\0';
	for (int i = 0; i < SHIM_MAX_GROUPS; i++) {
		if (shim_groups[i].kobj != &dev->kobj)
			continue;
		if (names[0])
			strcat(names, " ");
		strcat(names, shim_groups[i].grp->name);
	}
	return names;
}

const char *shim_sysfs_file_names(struct device *dev, const char *group)
{
	static char names[512];
	const struct attribute_group *grp = shim_group_find(dev, group);

	names[0] = '\0';
	if (!grp)
		return names;
	for (int n = 0; grp->attrs[n]; n++) {
		if (!shim_attr_visible(dev, grp, n))
			continue;
		if (names[0])
			strcat(names, " ");
		strcat(names, grp->attrs[n]->name);
	}
	return names;
}

ssize_t shim_sysfs_show(struct device *dev, const char *group, const char *name, char *buf)
{
	struct device_attribute *attr = shim_sysfs_find(dev, group, name);

	if (!attr || !attr->show)
		return -EIO;
	// buf must have room for PAGE_SIZE bytes. Clearing all of it leaves no text from an earlier
	// read behind the new output.
	memset(buf, 0, PAGE_SIZE);
	return attr->show(dev, attr, buf);
}

ssize_t shim_sysfs_store(struct device *dev, const char *group, const char *name, const char *text)
{
	struct device_attribute *attr = shim_sysfs_find(dev, group, name);
	char page[PAGE_SIZE];
	size_t len = strlen(text);

	if (!attr || !attr->store)
		return -EIO;
	/* sysfs hands the store a NUL-terminated copy of what was written */
	if (len >= sizeof(page))
		return -EINVAL;
	// Copies the terminator too, while the length passed on leaves it out: for "1\n" the store
	// sees a count of 2.
	memcpy(page, text, len + 1);
	return attr->store(dev, attr, page, len);
}

/* ---- debugfs ----------------------------------------------------------- */

#define SHIM_MAX_DENTRIES 8
#define SHIM_MAX_SEQFILES 16

static struct dentry shim_dirs[SHIM_MAX_DENTRIES];
// Grows only, up to the table size: removed directories keep their slot until shim_reset, so
// dentry pointers already handed out stay valid.
static int shim_dir_count;

static struct shim_seqfile {
	struct device *dev;
	char name[32];
	struct dentry *parent;
	int (*read_fn)(struct seq_file *s, void *data);
} shim_seqfiles[SHIM_MAX_SEQFILES];
static int shim_seqfile_count;

static struct seq_file *shim_seq_current;
static void *shim_seq_current_private;

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	struct dentry *d;

	// The two fault values cover both ways of failing a caller may have to handle: 1 gives an
	// error pointer and 2 gives NULL. A full table also gives NULL.
	if (shim_faults.debugfs_dir == 1)
		return ERR_PTR(-ENODEV);
	if (shim_faults.debugfs_dir == 2 || shim_dir_count == SHIM_MAX_DENTRIES)
		return NULL;
	d = &shim_dirs[shim_dir_count++];
	snprintf(d->name, sizeof(d->name), "%s", name);
	d->parent = parent;
	d->removed = false;
	return d;
}

void debugfs_create_devm_seqfile(struct device *dev, const char *name, struct dentry *parent,
				 int (*read_fn)(struct seq_file *s, void *data))
{
	struct shim_seqfile *f;

	// Returns nothing, so a caller can't tell that the file was dropped. A NULL parent is
	// recorded, but shim_debugfs_read skips files without a parent.
	if (IS_ERR(parent) || shim_seqfile_count == SHIM_MAX_SEQFILES)
		return;
	f = &shim_seqfiles[shim_seqfile_count++];
	f->dev = dev;
	snprintf(f->name, sizeof(f->name), "%s", name);
	f->parent = parent;
	f->read_fn = read_fn;
}

void debugfs_remove_recursive(struct dentry *dentry)
{
	if (!dentry || IS_ERR(dentry))
		return;
	// Flags the directory only. Its files become unreadable because shim_debugfs_read checks the
	// flag of the parent.
	dentry->removed = true;
}

void *shim_seq_private(struct seq_file *s)
{
	// Finds the device through the read in progress, so it answers only for the seq_file that
	// shim_debugfs_read is passing to a read function.
	return s == shim_seq_current ? shim_seq_current_private : NULL;
}

bool shim_debugfs_dir_exists(const char *dir)
{
	for (int i = 0; i < shim_dir_count; i++)
		if (!shim_dirs[i].removed && !strcmp(shim_dirs[i].name, dir))
			return true;
	return false;
}

int shim_debugfs_read(const char *dir, const char *file, char *buf, size_t size)
{
	for (int i = 0; i < shim_seqfile_count; i++) {
		struct shim_seqfile *f = &shim_seqfiles[i];
		struct seq_file s = { .buf = buf, .size = size, .count = 0, .overflow = false };
		int ret;

		if (!f->parent || f->parent->removed || strcmp(f->parent->name, dir) ||
		    strcmp(f->name, file))
			continue;
		buf[0] = '\0';
		// Publishes the local seq_file for shim_seq_private during the callback. It is cleared
		// right after, because the structure goes away with this loop pass. Reads therefore can't
		// be nested.
		shim_seq_current = &s;
		shim_seq_current_private = f->dev;
		ret = f->read_fn(&s, NULL);
		shim_seq_current = NULL;
		return ret;
	}
	return -ENOENT;
}

/* ---- hwmon ------------------------------------------------------------- */

static struct device shim_hwmon_dev;
static const struct hwmon_chip_info *shim_hwmon_info;
static char shim_hwmon_name_buf[32];
static bool shim_hwmon_registered;

struct device *devm_hwmon_device_register_with_info(struct device *dev, const char *name,
						     void *drvdata,
						     const struct hwmon_chip_info *info,
						     const void *extra_groups)
{
	(void)extra_groups;
	if (shim_faults.hwmon)
		return ERR_PTR(-ENOMEM);
	// There is one static hwmon device, so a second registration replaces the first and both
	// callers hold the same pointer.
	memset(&shim_hwmon_dev, 0, sizeof(shim_hwmon_dev));
	snprintf(shim_hwmon_dev.name, sizeof(shim_hwmon_dev.name), "hwmon0");
	shim_hwmon_dev.parent = dev;
	shim_hwmon_dev.driver_data = drvdata;
	shim_hwmon_info = info;
	snprintf(shim_hwmon_name_buf, sizeof(shim_hwmon_name_buf), "%s", name);
	shim_hwmon_registered = true;
	return &shim_hwmon_dev;
}

struct device *shim_hwmon_device(void) { return shim_hwmon_registered ? &shim_hwmon_dev : NULL; }
const struct hwmon_chip_info *shim_hwmon_chip(void) { return shim_hwmon_info; }
const char *shim_hwmon_name(void) { return shim_hwmon_name_buf; }

/* ---- GPIO -------------------------------------------------------------- */

#define SHIM_MAX_GPIO 512

static int shim_gpio_levels[SHIM_MAX_GPIO];
static unsigned long shim_gpio_req_flags[SHIM_MAX_GPIO];
static bool shim_gpio_requested[SHIM_MAX_GPIO];

int of_get_named_gpio(const struct device_node *np, const char *propname, int index)
{
	(void)index;
	if (!np)
		return -ENOENT;
	// Matches the full property name and returns the GPIO number stored with it. The index is
	// ignored, so a property stands for one line.
	for (size_t i = 0; i < ARRAY_SIZE(np->props); i++)
		if (np->props[i].name && !strcmp(np->props[i].name, propname))
			return np->props[i].gpio;
	return -ENOENT;
}

int devm_gpio_request_one(struct device *dev, unsigned int gpio, unsigned long flags,
			  const char *label)
{
	(void)dev;
	if (gpio >= SHIM_MAX_GPIO)
		return -EINVAL;
	// A fault is chosen by label, so one line of several can be made to fail. A line already
	// claimed also gives -EBUSY.
	if ((shim_faults.gpio_label && !strcmp(shim_faults.gpio_label, label)) ||
	    shim_gpio_requested[gpio])
		return -EBUSY;
	shim_gpio_requested[gpio] = true;
	shim_gpio_req_flags[gpio] = flags;
	// Only an output gets a level from its flags; an input keeps whatever the table holds.
	if (!(flags & GPIOF_DIR_IN))
		shim_gpio_levels[gpio] = (flags & GPIOF_INIT_HIGH) ? 1 : 0;
	/* device-managed: freed with the device */
	shim_devres_push(dev, NULL, NULL, NULL);
	return 0;
}

void gpio_set_value_cansleep(unsigned int gpio, int value)
{
	if (gpio < SHIM_MAX_GPIO)
		shim_gpio_levels[gpio] = value ? 1 : 0;
	shim_trace("gpio %u=%d", gpio, value ? 1 : 0);
}

int shim_gpio_level(unsigned int gpio) { return gpio < SHIM_MAX_GPIO ? shim_gpio_levels[gpio] : -1; }
unsigned long shim_gpio_flags(unsigned int gpio) { return gpio < SHIM_MAX_GPIO ? shim_gpio_req_flags[gpio] : 0; }
const char *shim_gpio_trace(void) { return shim_gpio_trace_buf; }

/* ---- media entity and sub-device --------------------------------------- */

int media_entity_pads_init(struct media_entity *entity, u16 num_pads, struct media_pad *pads)
{
	if (shim_faults.pads_init)
		return -EINVAL;
	entity->num_pads = num_pads;
	entity->pads = pads;
	for (u16 i = 0; i < num_pads; i++) {
		pads[i].entity = entity;
		pads[i].index = i;
	}
	return 0;
}

void v4l2_i2c_subdev_init(struct v4l2_subdev *sd, struct i2c_client *client,
			  const struct v4l2_subdev_ops *ops)
{
	sd->ops = ops;
	sd->flags |= V4L2_SUBDEV_FL_IS_I2C;
	sd->dev = &client->dev;
	// The entity shares the sub-device's name buffer, so the name formatted next shows up in both.
	// A client "cam" at address 0x10 becomes "cam 0-0010".
	sd->entity.name = sd->name;
	snprintf(sd->name, sizeof(sd->name), "%s %d-%04x", client->name, 0, client->addr);
	// From here on the client's driver data is the sub-device, and a driver reaches its private
	// state from there.
	i2c_set_clientdata(client, sd);
}

int v4l2_async_register_subdev_sensor(struct v4l2_subdev *sd)
{
	if (shim_faults.async_register)
		return -ENOMEM;
	sd->async_registered = true;
	return 0;
}

void v4l2_async_unregister_subdev(struct v4l2_subdev *sd) { sd->async_registered = false; }

/* ---- controls ---------------------------------------------------------- */

int v4l2_ctrl_handler_init(struct v4l2_ctrl_handler *hdl, unsigned int nr_of_controls_hint)
{
	(void)nr_of_controls_hint;
	// Forgets any controls already in the handler, so a handler in use must be freed before it is
	// set up again.
	memset(hdl, 0, sizeof(*hdl));
	if (shim_faults.ctrl_handler_init)
		hdl->error = -ENOMEM;
	return hdl->error;
}

void v4l2_ctrl_handler_free(struct v4l2_ctrl_handler *hdl)
{
	for (int i = 0; i < hdl->nr_of_ctrls; i++)
		free(hdl->ctrls[i]);
	// With the count at zero a second call frees nothing. Pointers to the controls that a driver
	// kept are dangling from here on.
	hdl->nr_of_ctrls = 0;
}

static struct v4l2_ctrl *shim_ctrl_add(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops,
				       u32 id, const char *name, s64 min, s64 max, u64 step,
				       s64 def, u32 flags)
{
	struct v4l2_ctrl *ctrl;

	// The first error sticks and later additions do nothing. A driver can thus create its controls
	// in a row and check hdl->error once at the end, but must expect NULL pointers until then.
	if (hdl->error)
		return NULL;
	if (shim_faults.ctrl_new_id == id) {
		hdl->error = -ENOMEM;
		return NULL;
	}
	// Refuses an empty range, a default outside it, a zero step, a full handler and an id already
	// present. All of them report -ERANGE through the handler.
	if (min > max || def < min || def > max || step == 0 || hdl->nr_of_ctrls == SHIM_MAX_CTRLS ||
	    shim_ctrl_find(hdl, id)) {
		hdl->error = -ERANGE;
		return NULL;
	}
	ctrl = calloc(1, sizeof(*ctrl));
	ctrl->handler = hdl;
	ctrl->ops = ops;
	ctrl->id = id;
	ctrl->name = name;
	ctrl->type = V4L2_CTRL_TYPE_INTEGER;
	ctrl->minimum = min;
	ctrl->maximum = max;
	ctrl->step = step;
	ctrl->default_value = def;
	ctrl->flags = flags;
	// The new value and the current value both start at the default; nothing is sent to the driver
	// until the set-up or a set call.
	ctrl->val = ctrl->cur_val = (s32)def;
	hdl->ctrls[hdl->nr_of_ctrls++] = ctrl;
	return ctrl;
}

struct v4l2_ctrl *v4l2_ctrl_new_std(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops,
				    u32 id, s64 min, s64 max, u64 step, s64 def)
{
	const char *name;

	switch (id) {
	case V4L2_CID_EXPOSURE: name = "Exposure"; break;
	case V4L2_CID_ANALOGUE_GAIN: name = "Analogue Gain"; break;
	case V4L2_CID_DIGITAL_GAIN: name = "Digital Gain"; break;
	default:
		// Keeps an earlier error, so the handler reports the first cause.
		if (!hdl->error)
			hdl->error = -EINVAL;
		return NULL;
	}
	return shim_ctrl_add(hdl, ops, id, name, min, max, step, def, 0);
}

struct v4l2_ctrl *v4l2_ctrl_new_custom(struct v4l2_ctrl_handler *hdl,
				       const struct v4l2_ctrl_config *cfg, void *priv)
{
	(void)priv;
	if (cfg->type != V4L2_CTRL_TYPE_INTEGER || !cfg->name) {
		if (!hdl->error)
			hdl->error = -EINVAL;
		return NULL;
	}
	return shim_ctrl_add(hdl, cfg->ops, cfg->id, cfg->name, cfg->min, cfg->max, cfg->step,
			     cfg->def, cfg->flags);
}

/* Like the kernel's, the set-up does not look at the handler's error. */
int v4l2_ctrl_handler_setup(struct v4l2_ctrl_handler *hdl)
{
	for (int i = 0; i < hdl->nr_of_ctrls; i++) {
		struct v4l2_ctrl *ctrl = hdl->ctrls[i];
		int ret;

		if (!ctrl->ops || !ctrl->ops->s_ctrl)
			continue;
		// Starts from the last accepted value, so a value the driver refused in shim_ctrl_set is
		// not sent again. Controls are applied in the order of creation, and the first failure
		// ends the loop.
		ctrl->val = ctrl->cur_val;
		ret = ctrl->ops->s_ctrl(ctrl);
		if (ret)
			return ret;
	}
	return 0;
}

struct v4l2_ctrl *shim_ctrl_find(struct v4l2_ctrl_handler *hdl, u32 id)
{
	for (int i = 0; i < hdl->nr_of_ctrls; i++)
		if (hdl->ctrls[i]->id == id)
			return hdl->ctrls[i];
	return NULL;
}

int shim_ctrl_set(struct v4l2_ctrl_handler *hdl, u32 id, s32 value)
{
	struct v4l2_ctrl *ctrl = shim_ctrl_find(hdl, id);
	int ret;

	if (!ctrl)
		return -EINVAL;
	// A value out of range is clamped, not refused: with limits 1 to 100, a request for 500 sets
	// 100. The step is not applied.
	if (value < ctrl->minimum)
		value = (s32)ctrl->minimum;
	if (value > ctrl->maximum)
		value = (s32)ctrl->maximum;
	ctrl->val = value;
	if (!ctrl->ops || !ctrl->ops->s_ctrl)
		return -EACCES;
	ret = ctrl->ops->s_ctrl(ctrl);
	// The current value follows only when the driver accepted the new one. After a failure a plain
	// read still returns the old value.
	if (!ret)
		ctrl->cur_val = value;
	return ret;
}

int shim_ctrl_get(struct v4l2_ctrl_handler *hdl, u32 id, s32 *value)
{
	struct v4l2_ctrl *ctrl = shim_ctrl_find(hdl, id);

	if (!ctrl)
		return -EINVAL;
	// The driver puts a fresh reading into ctrl->val, and cur_val is left alone. A volatile
	// control without the callback falls back to the stored value.
	if ((ctrl->flags & V4L2_CTRL_FLAG_VOLATILE) && ctrl->ops && ctrl->ops->g_volatile_ctrl) {
		int ret = ctrl->ops->g_volatile_ctrl(ctrl);

		if (ret)
			return ret;
		*value = ctrl->val;
		return 0;
	}
	*value = ctrl->cur_val;
	return 0;
}

/* ---- reset ------------------------------------------------------------- */

void shim_reset(void)
{
	// Clears the faults as well, so a test has to set them after the reset.
	memset(&shim_faults, 0, sizeof(shim_faults));
	shim_log_clear();
	// Drops the records of every device without running their actions, unlike shim_devres_release,
	// because the data of an action may no longer exist. Managed memory still held by a test is
	// invalid afterwards.
	while (shim_devres_list) {
		struct shim_devres *r = shim_devres_list;

		shim_devres_list = r->next;
		free(r->mem);
		free(r);
	}
	memset(shim_groups, 0, sizeof(shim_groups));
	memset(shim_dirs, 0, sizeof(shim_dirs));
	shim_dir_count = 0;
	memset(shim_seqfiles, 0, sizeof(shim_seqfiles));
	shim_seqfile_count = 0;
	shim_hwmon_registered = false;
	shim_hwmon_info = NULL;
	shim_hwmon_name_buf[0] = '\0';
	memset(shim_gpio_levels, 0, sizeof(shim_gpio_levels));
	memset(shim_gpio_req_flags, 0, sizeof(shim_gpio_req_flags));
	// Without this, a line claimed in one test would give -EBUSY in the next.
	memset(shim_gpio_requested, 0, sizeof(shim_gpio_requested));
	shim_gpio_trace_buf[0] = '\0';
}
