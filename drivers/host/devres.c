// SPDX-License-Identifier: GPL-2.0
/* Host stand-in: device-managed memory and actions. */
#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>

#include "shim_internal.h"


// Tracks what a device owns as records in one list shared by all devices, each holding either
// memory or an action. New records go to the front, so a walk from the head releases the latest
// first, and later resources may depend on earlier ones. shim_devres_release() takes out one
// device's records, while shim_devres_reset() empties the list.
struct shim_devres {
	struct device *dev;
	void *mem;                  /* memory, or */
	void (*action)(void *data); /* an action with its data */
	void *data;
	struct shim_devres *next;
};

static struct shim_devres *shim_devres_list; /* newest first */

void shim_devres_push(struct device *dev, void *mem, void (*action)(void *), void *data)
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
	p = calloc(1, size);
	shim_devres_push(dev, p, NULL, NULL);
	return p;
}

void devm_kfree(struct device *dev, const void *p)
{
	struct shim_devres **pp;

	for (pp = &shim_devres_list; *pp; pp = &(*pp)->next) {
		// Both device and pointer must match; a pointer that is not on the list is left alone.
		if ((*pp)->dev == dev && (*pp)->mem == p) {
			struct shim_devres *r = *pp;

			*pp = r->next;
			free(r->mem);
			free(r);
			return;
		}
	}
}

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

		if (r->dev != dev) {
			// Steps over another device's record by moving the link pointer, so unlinking below
			// works alike for the head and for inner records.
			pp = &r->next;
			continue;
		}
		*pp = r->next;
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

// Frees the records without running their actions, unlike shim_devres_release().
void shim_devres_reset(void)
{
	while (shim_devres_list) {
		struct shim_devres *r = shim_devres_list;

		shim_devres_list = r->next;
		free(r->mem);
		free(r);
	}
}
