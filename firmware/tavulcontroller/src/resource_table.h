/* Resource table read by the Linux remote-processor framework before start. */
#ifndef TAVUL_RESOURCE_TABLE_H
#define TAVUL_RESOURCE_TABLE_H

#include <stdint.h>

#include "tavul_records.h"

#define RSC_VDEV 3u
#define VIRTIO_ID_RPMSG 7u
#define VIRTIO_RPMSG_F_NS 1u
#define VRING_ALIGN 0x1000u
#define VRING_BUFFERS 256u
#define VRING0_ADDRESS 0x58000000u
/* Ring 1 starts 0x8000 bytes after ring 0. A virtio ring of 256 buffers aligned to 0x1000 takes
   10246 bytes (0x2000 before its used ring, 2054 for that), so the two do not overlap. */
#define VRING1_ADDRESS 0x58008000u

struct fw_rsc_vdev_vring {
    uint32_t da;
    uint32_t align;
    uint32_t num;
    uint32_t notifyid;
    uint32_t reserved;
};

struct fw_rsc_vdev {
    uint32_t type;
    uint32_t id;
    uint32_t notifyid;
    uint32_t dfeatures;
    uint32_t gfeatures;
    uint32_t config_len;
    uint8_t status;
    uint8_t num_of_vrings;
    uint8_t reserved[2];
    struct fw_rsc_vdev_vring vring[2];
};

struct remote_resource_table {
    uint32_t version;
    uint32_t num;
    uint32_t reserved[2];
    uint32_t offset[1];
    struct fw_rsc_vdev rpmsg_vdev;
};

/* 20 bytes up to the end of offset, 28 for the device and two vrings of 20 make 88; padding or an
   added field would shift what Linux reads. */
TAVUL_STATIC_ASSERT(sizeof(struct remote_resource_table) == 88, "resource table layout");

extern const struct remote_resource_table resources;

#endif
