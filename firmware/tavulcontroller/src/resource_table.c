/*
 * Describes to Linux one RPMsg virtio device with two vrings. The remote-processor loader finds
 * the table by the section name .resource_table, and the used attribute keeps the compiler from
 * dropping it when no code refers to it.
 */
#include "resource_table.h"

#include <stddef.h>

__attribute__((section(".resource_table"), used)) const struct remote_resource_table resources = {
    .version = 1,
    .num = 1,
    .reserved = {0, 0},
    .offset = {offsetof(struct remote_resource_table, rpmsg_vdev)},
    .rpmsg_vdev = {
        .type = RSC_VDEV,
        .id = VIRTIO_ID_RPMSG,
        .notifyid = 0,
        .dfeatures = VIRTIO_RPMSG_F_NS,
        .gfeatures = 0,
        .config_len = 0,
        .status = 0,
        .num_of_vrings = 2,
        .reserved = {0, 0},
        .vring = {
            {VRING0_ADDRESS, VRING_ALIGN, VRING_BUFFERS, 0, 0},
            {VRING1_ADDRESS, VRING_ALIGN, VRING_BUFFERS, 1, 0},
        },
    },
};
