/*
 * Carries messages between Linux and the network code without copying data payloads. The link's
 * receive interrupt calls rpmsg_rx_callback, which sorts messages by their first byte into two
 * queues of pointers; the task takes them out later and must release each buffer. In the other
 * direction a transmit buffer is reserved, filled and sent in place. MAILBOX_init has to succeed
 * before anything else here is used, and replies go to the sender of the last accepted command.
 */
#include "mailbox.h"

#include <string.h>

#include "port.h"
#include "tavul_frame.h"

/* Must be a power of two, so that slot numbers stay continuous when the 32-bit head and tail wrap. */
#define MAILBOX_QUEUE_LEN 256u

/* Holds a pointer into a shared receive buffer, which stays reserved until it is released. */
struct mailbox_item {
    uint8_t *data;
    uint32_t len;
    uint32_t src;
};

/* Filled by the link's receive path, emptied by the task. */
struct mailbox_queue {
    struct mailbox_item items[MAILBOX_QUEUE_LEN];
    volatile uint32_t head;
    volatile uint32_t tail;
};

static struct rpmsg_lite_instance *rl;
static struct rpmsg_lite_endpoint *ept;
static struct mailbox_queue data_queue;
static struct mailbox_queue command_queue;
/* Learned from the first accepted command; until then messages are sent to RL_ADDR_ANY. */
static uint32_t remote_address = RL_ADDR_ANY;

static int queue_put(struct mailbox_queue *q, uint8_t *data, uint32_t len, uint32_t src)
{
    /* The unsigned difference is the fill level even across a wrap: head 0xFFFFFFFE and tail 2
       mean four items. */
    if (q->tail - q->head >= MAILBOX_QUEUE_LEN)
        return 0;
    struct mailbox_item *it = &q->items[q->tail % MAILBOX_QUEUE_LEN];
    it->data = data;
    it->len = len;
    it->src = src;
    q->tail++;
    return 1;
}

static int queue_take(struct mailbox_queue *q, struct mailbox_item *out)
{
    int ok = 0;
    /* Masks the receive interrupt, which adds to the same queue, while the item is copied and head
       moves. */
    port_enter_critical();
    if (q->head != q->tail) {
        *out = q->items[q->head % MAILBOX_QUEUE_LEN];
        q->head++;
        ok = 1;
    }
    port_exit_critical();
    return ok;
}

/* Runs in the receive interrupt, so it only checks and queues. RL_HOLD keeps the buffer for the
   task; RL_RELEASE gives it back at once, which also drops a message when its queue is full. */
int rpmsg_rx_callback(void *payload, uint32_t payload_len, uint32_t src, void *priv)
{
    (void)priv;
    uint8_t *p = payload;
    if (payload_len == 0 || p[0] > MSG_TYPE_COMMAND)
        return RL_RELEASE;
    if (p[0] == MSG_TYPE_DATA) {
        /* Without its 4-byte header, or longer than the 8-bit length allows, a data message has no meaning. */
        if (payload_len < 4u || payload_len - 4u > TAVUL_MASTER_PAYLOAD_MAX)
            return RL_RELEASE;
        return queue_put(&data_queue, p, payload_len, src) ? RL_HOLD : RL_RELEASE;
    }
    return queue_put(&command_queue, p, payload_len, src) ? RL_HOLD : RL_RELEASE;
}

/* Reserves a transmit buffer towards Linux. A wait for one is counted in wait_recv_slot, and it is
 * bounded so that a Linux side that stopped reading cannot stop the network. */
static void *reserve_tx_buffer(uint32_t *size)
{
    /* The first try does not wait, so the counter rises only when no buffer was free at once. */
    void *buf = rpmsg_lite_alloc_tx_buffer(rl, size, 0);
    if (!buf) {
        tavul_stats.wait_recv_slot++;
        buf = rpmsg_lite_alloc_tx_buffer(rl, size, MAILBOX_TX_WAIT_MS);
    }
    return buf;
}

/* Sends a copy of a short message (receipt, command result); 0 or -1. */
static int send_copy(const uint8_t *data, uint32_t len)
{
    uint32_t size = 0;
    void *buf = reserve_tx_buffer(&size);
    if (!buf)
        return -1;
    if (size < len) {
        rpmsg_lite_release_tx_buffer(rl, buf);
        return -1;
    }
    memcpy(buf, data, len);
    if (rpmsg_lite_send_nocopy(rl, ept, remote_address, buf, len) != RL_SUCCESS) {
        rpmsg_lite_release_tx_buffer(rl, buf);
        return -1;
    }
    return 0;
}

int MAILBOX_init(void)
{
    memset(&data_queue, 0, sizeof data_queue);
    memset(&command_queue, 0, sizeof command_queue);
    remote_address = RL_ADDR_ANY;
    rl = rpmsg_lite_remote_init(TAVUL_SHMEM_BASE, TAVUL_LINK_ID, 0);
    if (!rl)
        return -1;
    /* Waits without limit for the Linux driver; the task goes no further until it is there. */
    while (!rpmsg_lite_is_link_up(rl)) {
    }
    /* The endpoint must exist before the channel is announced, since Linux may answer the
       announcement straight away. */
    ept = rpmsg_lite_create_ept(rl, RL_ADDR_ANY, rpmsg_rx_callback, NULL);
    if (!ept)
        return -1;
    if (rpmsg_ns_announce(rl, ept, TAVUL_CHANNEL_NAME, RL_NS_CREATE) != RL_SUCCESS)
        return -1;
    return 0;
}

uint32_t MAILBOX_remote_address(void)
{
    return remote_address;
}

/* Returns -2 when nothing is queued. On success the holder owns the receive buffer, with the
   payload starting 4 bytes in, until MAILBOX_free_message. */
int MAILBOX_get_message(uint8_t *destination, struct tavul_message *holder)
{
    struct mailbox_item it;
    if (!queue_take(&data_queue, &it))
        return -2;
    holder->buffer = it.data;
    /* The callback let through only lengths from 4 bytes up to the maximum payload plus header, so
       this neither wraps nor loses bits. */
    holder->len = (uint8_t)(it.len - 4u);
    *destination = it.data[2];
    /* A receipt that finds no transmit buffer in time is lost; its wait is counted in wait_recv_slot. */
    uint8_t receipt[2] = {MSG_TYPE_RECEIPT, it.data[1]};
    send_copy(receipt, sizeof receipt);
    return 0;
}

int MAILBOX_free_message(struct tavul_message *holder)
{
    /* A holder without a buffer counts as already freed, so a repeated call does no harm. */
    if (!holder->buffer)
        return 0;
    int r = rpmsg_lite_release_rx_buffer(rl, holder->buffer);
    holder->buffer = NULL;
    holder->len = 0;
    return r;
}

int MAILBOX_alloc_message(struct tavul_message *holder)
{
    uint32_t size = 0;
    void *buf = reserve_tx_buffer(&size);
    /* Insists on room for the header and the largest payload, so whoever fills the buffer need not
       check its size. */
    if (!buf || size < 4u + TAVUL_MASTER_PAYLOAD_MAX) {
        if (buf)
            rpmsg_lite_release_tx_buffer(rl, buf);
        return -1;
    }
    holder->buffer = buf;
    holder->len = 0;
    return 0;
}

/* Gives back a buffer from MAILBOX_alloc_message that was not sent. Receive buffers belong to the
   other ring and go through MAILBOX_free_message. */
int MAILBOX_release_alloc(struct tavul_message *holder)
{
    if (!holder->buffer)
        return 0;
    int r = rpmsg_lite_release_tx_buffer(rl, holder->buffer);
    holder->buffer = NULL;
    holder->len = 0;
    return r;
}

/* Writes the 4-byte header in front of the payload and sends the buffer. The holder is left
   unchanged either way; on success the caller must forget the pointer, as on_message_from_tavul
   does. */
int MAILBOX_put_message(uint8_t source, uint8_t destination, struct tavul_message *holder)
{
    if (!holder->buffer)
        return -1;
    uint8_t *p = holder->buffer;
    p[0] = MSG_TYPE_DATA;
    p[1] = source;
    p[2] = destination;
    p[3] = holder->len;
    if (rpmsg_lite_send_nocopy(rl, ept, remote_address, p, holder->len + 4u) != RL_SUCCESS)
        return -1;
    return 0;
}

int MAILBOX_get_command(uint8_t *buffer, uint32_t *length)
{
    struct mailbox_item it;
    if (!queue_take(&command_queue, &it))
        return -2;
    /* Leaves out the type byte. The callback refused empty messages, so this cannot wrap; the
       shortest accepted command has 5 bytes in all. */
    uint32_t n = it.len - 1u;
    int r = -2;
    /* Too long, or too short to hold its 32-bit code: ignored. */
    if (n <= MAILBOX_COMMAND_MAX && n >= 4u) {
        memcpy(buffer, it.data + 1, n);
        *length = n;
        remote_address = it.src;
        r = 0;
    }
    /* The command has been copied or ignored by now, so its buffer goes back in both cases. */
    rpmsg_lite_release_rx_buffer(rl, it.data);
    return r;
}

int MAILBOX_send_command_result(const uint8_t *result)
{
    uint8_t msg[1 + MAILBOX_RESULT_BYTES];
    msg[0] = MSG_TYPE_COMMAND;
    memcpy(msg + 1, result, MAILBOX_RESULT_BYTES);
    return send_copy(msg, sizeof msg);
}

/* On success the buffer belongs to Linux and the holder is emptied. On failure the loss is counted
   and the holder keeps its buffer, so the caller can reuse or release it. */
void on_message_from_tavul(uint8_t source, uint8_t destination, struct tavul_message *holder)
{
    if (MAILBOX_put_message(source, destination, holder) != 0) {
        tavul_stats.message_drop++;
        return;
    }
    holder->buffer = NULL;
    holder->len = 0;
}

/* Discards the oldest queued data message. Linux still gets a receipt for it, because
   MAILBOX_get_message sends one. */
void drop_outgoing_message(void)
{
    uint8_t destination;
    struct tavul_message m;
    if (MAILBOX_get_message(&destination, &m) != 0)
        return;
    tavul_stats.drop_outgoing++;
    MAILBOX_free_message(&m);
}
