// SPDX-License-Identifier: GPL-2.0
/* Host stand-in: debugfs folders and sequence files. */
#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>

#include "shim_internal.h"


// Keeps folders and sequence files in two fixed tables, filled in order of creation, so that a
// caller can look them up by name. Removing a folder only marks it, and both lookups skip marked
// folders. A read finds the file's entry, runs its read_fn and lends it the device through two
// statics while the call lasts. Slots come free again only through shim_debugfs_reset().
#define SHIM_MAX_DENTRIES 8
#define SHIM_MAX_SEQFILES 16

static struct dentry shim_dirs[SHIM_MAX_DENTRIES];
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

	// Callers can meet two kinds of failure: 1 gives an error pointer, while 2 or a full table
	// gives NULL.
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

	// A NULL parent passes this check and takes up a slot, but shim_debugfs_read() skips such
	// entries.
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
	dentry->removed = true;
}

void *shim_seq_private(struct seq_file *s)
{
	// Answers only for the file being read right now, so read_fn must fetch the device before it
	// returns.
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

		// The first match in creation order wins, so of two files with the same folder and name
		// the older one answers.
		if (!f->parent || f->parent->removed || strcmp(f->parent->name, dir) ||
		    strcmp(f->name, file))
			continue;
		buf[0] = '\0';
		shim_seq_current = &s;
		shim_seq_current_private = f->dev;
		ret = f->read_fn(&s, NULL);
		shim_seq_current = NULL;
		return ret;
	}
	return -ENOENT;
}

void shim_debugfs_reset(void)
{
	memset(shim_dirs, 0, sizeof(shim_dirs));
	shim_dir_count = 0;
	memset(shim_seqfiles, 0, sizeof(shim_seqfiles));
	shim_seqfile_count = 0;
}
