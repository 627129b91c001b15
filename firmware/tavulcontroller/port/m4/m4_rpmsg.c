/* RPMsg remote side on the shared-memory vrings that the resource table announces.
 * Linux (the virtio driver) offers empty buffers on vring 0 and filled ones on vring 1;
 * this side takes them from the avail rings and gives them back on the used rings,
 * kicking Linux through messaging-unit channel 1. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "m4_regs.h"
#include "port.h"
#include "resource_table.h"

/* The bit of the virtio status byte that the driver sets once it is ready to use the device. */
#define VIRTIO_DRIVER_OK 4u
#define RPMSG_HEADER 16u
/* The ring numbers index link.ring and are also the queue numbers that kick() sends to Linux. */
#define TX_RING 0u
#define RX_RING 1u

/* A descriptor lies in memory shared with Linux, so field order and widths are fixed by the virtio
   ring layout. Only addr and len are read here, because one descriptor stands for one whole
   buffer. */
struct vring_desc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;
};

struct vring_used_elem {
    uint32_t id;
    uint32_t len;
};

/* Pointers into one shared ring plus last_avail, this side's private count of the avail entries it
   has already taken. */
struct vring {
    volatile struct vring_desc *desc;
    volatile uint16_t *avail; /* flags, idx, ring[] */
    volatile uint16_t *used;  /* flags, idx, then elements */
    uint16_t last_avail;
};

struct rpmsg_hdr {
    uint32_t src;
    uint32_t dst;
    uint32_t reserved;
    uint16_t len;
    uint16_t flags;
} __attribute__((packed));

struct rpmsg_lite_instance {
    struct vring ring[2];
    struct rpmsg_lite_endpoint ept;
    int have_ept;
    /* Transmit buffers reserved and given back unsent, reused first. */
    uint16_t spare[8];
    /* The spare array works as a stack: release_tx_buffer pushes an index and alloc_tx_buffer pops
       the newest one. */
    unsigned spare_count;
};

/* The single instance; the interrupt handler reaches it directly, without the handle that the API
   functions take. */
static struct rpmsg_lite_instance link;

static void dmb(void)
{
    __asm volatile("dmb" ::: "memory");
}

static void ring_init(struct vring *r, uintptr_t base)
{
    /* The avail ring follows the descriptors directly; the used ring starts at the next multiple
       of VRING_ALIGN, which must be a power of two. If there were 256 buffers and an alignment of
       4096, avail would begin at base + 4096, take 518 bytes, and used would begin at base + 8192. */
    uintptr_t avail = base + VRING_BUFFERS * sizeof(struct vring_desc);
    uintptr_t used = (avail + 4u + 2u * VRING_BUFFERS + 2u + VRING_ALIGN - 1u) & ~(uintptr_t)(VRING_ALIGN - 1u);
    r->desc = (volatile struct vring_desc *)base;
    r->avail = (volatile uint16_t *)avail;
    r->used = (volatile uint16_t *)used;
    r->last_avail = 0;
}

static void kick(uint32_t queue)
{
    /* The wait for an empty transmit register is bounded, so a Linux side that does not read its
       messages cannot hang the caller. The queue number goes in the upper half: ring 1 is sent as
       0x10000. */
    for (unsigned i = 0; i < 100000u && !(REG(MU_SR) & MU_SR_TE1); i++) {
    }
    REG(MU_TR1) = queue << 16;
}

static int take_avail(struct vring *r, uint16_t *index)
{
    dmb();
    /* Both counters run freely over 16 bits, so equality means empty even after they wrap; only
       the slot number is reduced modulo VRING_BUFFERS. */
    if (r->last_avail == r->avail[1])
        return 0;
    *index = r->avail[2u + (r->last_avail % VRING_BUFFERS)];
    r->last_avail++;
    return 1;
}

/* Gives a buffer to Linux. The used index is read, then written back plus one, so task code calls
   this inside a critical section to keep the receive interrupt out. */
static void put_used(struct vring *r, uint16_t index, uint32_t len)
{
    uint16_t idx = r->used[1];
    volatile struct vring_used_elem *e =
        (volatile struct vring_used_elem *)(r->used + 2) + (idx % VRING_BUFFERS);
    e->id = index;
    e->len = len;
    /* The element must be visible before the index that announces it, or Linux could read a stale
       entry. */
    dmb();
    r->used[1] = (uint16_t)(idx + 1u);
    dmb();
}

static uint8_t *buffer_of(struct vring *r, uint16_t index)
{
    return (uint8_t *)(uintptr_t)r->desc[index % VRING_BUFFERS].addr;
}

/* Finds the descriptor that a payload pointer belongs to by stepping back over the header and
   comparing buffer addresses. The pointer must be exactly the one handed out; one moved past a
   message header is not found. */
static int index_of(struct vring *r, const void *payload, uint16_t *index)
{
    const uint8_t *buf = (const uint8_t *)payload - RPMSG_HEADER;
    for (uint16_t i = 0; i < VRING_BUFFERS; i++) {
        if ((const uint8_t *)(uintptr_t)r->desc[i].addr == buf) {
            *index = i;
            return 1;
        }
    }
    return 0;
}

static uint32_t buffer_payload_size(struct vring *r, uint16_t index)
{
    uint32_t len = r->desc[index % VRING_BUFFERS].len;
    /* A descriptor no longer than the header yields 0 instead of wrapping round: 512 gives 496, 10
       gives 0. */
    return len > RPMSG_HEADER ? len - RPMSG_HEADER : 0;
}

/* Link receive path: hands every filled buffer to the endpoint. */
static void receive_pending(void)
{
    struct vring *r = &link.ring[RX_RING];
    uint16_t index;
    int returned = 0;
    while (take_avail(r, &index)) {
        uint8_t *buf = buffer_of(r, index);
        const struct rpmsg_hdr *h = (const struct rpmsg_hdr *)buf;
        int keep = 0;
        /* A message for another address, or one whose stated length exceeds its buffer, skips the
           callback and goes straight back to Linux. */
        if (link.have_ept && h->dst == link.ept.addr && h->len <= buffer_payload_size(r, index))
            keep = link.ept.cb(buf + RPMSG_HEADER, h->len, h->src, link.ept.priv) == RL_HOLD;
        if (!keep) {
            put_used(r, index, r->desc[index].len);
            returned = 1;
        }
    }
    /* One kick covers the whole batch of returned buffers; held ones are announced later by
       rpmsg_lite_release_rx_buffer. */
    if (returned)
        kick(RX_RING);
}

void MU_M4_IRQHandler(void)
{
    /* Reading the receive register clears its full flag, which would otherwise raise the interrupt
       again. The value is not needed, since the ring itself shows what is pending. */
    if (REG(MU_SR) & MU_SR_RF1)
        (void)REG(MU_RR1);
    receive_pending();
}

struct rpmsg_lite_instance *rpmsg_lite_remote_init(uintptr_t shmem_addr, uint32_t link_id, uint32_t flags)
{
    (void)shmem_addr;
    (void)link_id;
    (void)flags;
    memset(&link, 0, sizeof link);
    ring_init(&link.ring[TX_RING], resources.rpmsg_vdev.vring[0].da);
    ring_init(&link.ring[RX_RING], resources.rpmsg_vdev.vring[1].da);
    return &link;
}

/* The volatile read matters because MAILBOX_init polls this in a loop and Linux changes the byte
   behind the compiler's back. */
int rpmsg_lite_is_link_up(struct rpmsg_lite_instance *rl)
{
    (void)rl;
    /* Linux writes the virtio status into the loaded table. */
    return (*(volatile const uint8_t *)&resources.rpmsg_vdev.status & VIRTIO_DRIVER_OK) != 0;
}

struct rpmsg_lite_endpoint *rpmsg_lite_create_ept(struct rpmsg_lite_instance *rl, uint32_t addr, rl_ept_rx_cb_t cb,
                                                  void *priv)
{
    if (!rl || !cb)
        return NULL;
    port_enter_critical();
    rpmsg_ept_setup(&rl->ept, addr, cb, priv);
    rl->have_ept = 1;
    port_exit_critical();
    /* The interrupt is enabled only after the endpoint is in place; a message handled earlier
       would be returned to Linux undelivered. */
    REG(MU_CR) |= MU_CR_RIE1;
    REG(NVIC_ISER(MU_M4_IRQn / 32u)) = 1u << (MU_M4_IRQn % 32u);
    return &rl->ept;
}

/* Ends the hold that the callback took with RL_HOLD. Call it once for each held buffer, because
   each call adds a used entry. */
int rpmsg_lite_release_rx_buffer(struct rpmsg_lite_instance *rl, void *payload)
{
    uint16_t index;
    if (!rl || !index_of(&rl->ring[RX_RING], payload, &index))
        return -1;
    port_enter_critical();
    put_used(&rl->ring[RX_RING], index, rl->ring[RX_RING].desc[index].len);
    port_exit_critical();
    kick(RX_RING);
    return RL_SUCCESS;
}

void *rpmsg_lite_alloc_tx_buffer(struct rpmsg_lite_instance *rl, uint32_t *size, uint32_t timeout_ms)
{
    if (!rl)
        return NULL;
    uint32_t start = port_gpt1_count();
    uint16_t index;
    for (;;) {
        int got = 0;
        port_enter_critical();
        if (rl->spare_count) {
            index = rl->spare[--rl->spare_count];
            got = 1;
        } else {
            got = take_avail(&rl->ring[TX_RING], &index);
        }
        port_exit_critical();
        if (got) {
            *size = buffer_payload_size(&rl->ring[TX_RING], index);
            if (*size > RPMSG_BUFFER_PAYLOAD)
                *size = RPMSG_BUFFER_PAYLOAD;
            return buffer_of(&rl->ring[TX_RING], index) + RPMSG_HEADER;
        }
        /* The unsigned difference stays right when the counter wraps. A timeout of 0 gives up
           after one failed try; a finite timeout must not exceed 42949 ms, the largest quotient
           that 32 bits of ticks can give. */
        if (timeout_ms != RL_BLOCK && (uint32_t)(port_gpt1_count() - start) / GPT1_TICKS_PER_MS >= timeout_ms)
            return NULL;
    }
}

/* An unsent buffer is kept in the spare list, since putting it on the used ring would deliver it
   to Linux as a message. */
int rpmsg_lite_release_tx_buffer(struct rpmsg_lite_instance *rl, void *payload)
{
    uint16_t index;
    if (!rl || !index_of(&rl->ring[TX_RING], payload, &index))
        return -1;
    int r = -1;
    port_enter_critical();
    if (rl->spare_count < sizeof rl->spare / sizeof rl->spare[0]) {
        rl->spare[rl->spare_count++] = index;
        r = RL_SUCCESS;
    }
    port_exit_critical();
    return r;
}

/* Fills in the header before the payload and passes the buffer to Linux. After success the caller
   must not touch it again; on -1 nothing was written and the caller still owns it. */
int rpmsg_lite_send_nocopy(struct rpmsg_lite_instance *rl, struct rpmsg_lite_endpoint *ept, uint32_t dst,
                           void *payload, uint32_t len)
{
    uint16_t index;
    if (!rl || !ept || !index_of(&rl->ring[TX_RING], payload, &index) ||
        len > buffer_payload_size(&rl->ring[TX_RING], index))
        return -1;
    struct rpmsg_hdr *h = (struct rpmsg_hdr *)((uint8_t *)payload - RPMSG_HEADER);
    h->src = ept->addr;
    h->dst = dst;
    h->reserved = 0;
    h->len = (uint16_t)len;
    h->flags = 0;
    port_enter_critical();
    /* The used length counts the header too, so a 2-byte payload is announced as 18. */
    put_used(&rl->ring[TX_RING], index, len + RPMSG_HEADER);
    port_exit_critical();
    kick(TX_RING);
    return RL_SUCCESS;
}
