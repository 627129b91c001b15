/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: debugfs folders and sequence files. */
#ifndef HOST_LINUX_DEBUGFS_H
#define HOST_LINUX_DEBUGFS_H

#include <linux/device.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dentry {
	char name[32];
	struct dentry *parent;
	bool removed;
};

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
void debugfs_create_devm_seqfile(struct device *dev, const char *name, struct dentry *parent,
				 int (*read_fn)(struct seq_file *s, void *data));
void debugfs_remove_recursive(struct dentry *dentry);
/* The sequence file of shim_base.h has no private pointer; the shim keeps it aside. */
void *shim_seq_private(struct seq_file *s);
#define localdrv_seq_private(s) shim_seq_private(s)

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_DEBUGFS_H */
