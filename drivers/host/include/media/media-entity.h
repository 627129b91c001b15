/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: media entities and pads. */
#ifndef HOST_MEDIA_MEDIA_ENTITY_H
#define HOST_MEDIA_MEDIA_ENTITY_H

#include <linux/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Describes media entities and the pads through which they are linked, with a hook for link
   changes. */
#define MEDIA_ENT_F_CAM_SENSOR 0x00020001
#define MEDIA_PAD_FL_SINK (1U << 0)
#define MEDIA_PAD_FL_SOURCE (1U << 1)

struct media_entity;

struct media_pad {
	struct media_entity *entity;
	u16 index;
	unsigned long flags;
};

struct media_entity_operations {
	int (*link_setup)(struct media_entity *entity, const struct media_pad *local,
			  const struct media_pad *remote, u32 flags);
};

struct media_entity {
	const char *name;
	u32 function;
	unsigned long flags;
	u16 num_pads;
	/* Points to an array kept outside the entity, with num_pads entries, which must live as long
	   as the entity uses it. */
	struct media_pad *pads;
	const struct media_entity_operations *ops;
};

int media_entity_pads_init(struct media_entity *entity, u16 num_pads, struct media_pad *pads);
/* Frees nothing, so the pads array remains its owner's to release. */
static inline void media_entity_cleanup(struct media_entity *entity) { (void)entity; }

#ifdef __cplusplus
}
#endif

#endif /* HOST_MEDIA_MEDIA_ENTITY_H */
