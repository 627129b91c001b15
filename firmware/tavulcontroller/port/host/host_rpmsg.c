/* RPMsg remote side over a SOCK_SEQPACKET socket towards the Linux side.
 * Buffers keep their link semantics: a fixed set of receive buffers that a callback may
 * hold until it releases them (no more messages are taken while none is free), and a
 * finite transmit pool whose buffers come back only once the Linux side has taken the
 * message off the socket (a writer thread blocks while Linux does not read). */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "commands.h"
#include "host_port.h"
#include "port.h"

/* Carries messages between the firmware's endpoint callback and a packet socket with two threads.
   The receive thread reads a message into a free buffer and calls the endpoint under the interrupt
   lock; the buffer stays taken until it is released. In the other direction a caller reserves a
   transmit buffer, fills it and queues it, and the transmit thread sends the queue in order and
   frees each buffer afterwards. One mutex and one condition variable cover the buffer states, the
   counts and the queue. */
#define BUF_BYTES 512u
/* The payload starts 16 bytes into a buffer, which leaves 496 bytes for it. The 8-byte socket
   header is received into bytes 8 to 15, so header and payload arrive in one read. */
#define BUF_HEADER 16u
#define RX_BUFFERS 256u
#define TX_MAX 256u

enum { TX_FREE, TX_RESERVED, TX_QUEUED };
/* A receive buffer is in use from the moment it takes a message; it counts as held by the
 * firmware only once the endpoint callback has returned and kept it. */
enum { RX_FREE, RX_IN_CALLBACK, RX_KEPT };

struct tx_item {
    unsigned index;
    uint32_t dst;
    uint32_t len;
};

struct rpmsg_lite_instance {
    int fd;
    int wake_fd;
    /* Set under the mutex. The condition variable wakes threads that wait for buffers or work,
       wake_fd those that sit in poll. */
    int stop;
    pthread_t rx_thread, tx_thread;
    pthread_mutex_t mutex;
    pthread_cond_t cond;

    uint8_t rx_buf[RX_BUFFERS][BUF_BYTES];
    uint8_t rx_held[RX_BUFFERS]; /* RX_FREE, RX_IN_CALLBACK or RX_KEPT */
    /* Counts each buffer that is not RX_FREE, also one still in its callback, so it can exceed
       what port_host_rpmsg_rx_held reports. */
    unsigned rx_held_count;

    unsigned tx_count;
    uint8_t tx_buf[TX_MAX][BUF_BYTES];
    uint8_t tx_state[TX_MAX];
    unsigned tx_free;
    struct tx_item queue[TX_MAX];
    /* Ring over queue. It cannot overflow: each entry stands for a different TX_QUEUED buffer, and
       there are at most TX_MAX of them. */
    unsigned q_head, q_len;

    struct rpmsg_lite_endpoint ept;
    int have_ept;
};

static struct rpmsg_lite_instance *instance;

static void *rx_main(void *arg)
{
    struct rpmsg_lite_instance *rl = arg;
    for (;;) {
        pthread_mutex_lock(&rl->mutex);
        /* With no buffer free, messages stay in the socket until a release signals the condition. */
        while (!rl->stop && rl->rx_held_count == RX_BUFFERS)
            pthread_cond_wait(&rl->cond, &rl->mutex);
        if (rl->stop) {
            pthread_mutex_unlock(&rl->mutex);
            return NULL;
        }
        unsigned idx = 0;
        /* Ends because the count above leaves at least one free slot. The slot can stay unmarked
           while the mutex is dropped, since only this thread takes receive buffers. */
        while (rl->rx_held[idx])
            idx++;
        pthread_mutex_unlock(&rl->mutex);

        struct pollfd pfd[2] = {{rl->wake_fd, POLLIN, 0}, {rl->fd, POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0 && errno != EINTR)
            return NULL;
        if (pfd[0].revents)
            continue; /* stop is checked above */
        if (!(pfd[1].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        uint8_t *buf = rl->rx_buf[idx];
        /* MSG_TRUNC makes recv return the full message length even when it was cut, so the check
           below catches messages over 504 bytes. */
        ssize_t n = recv(rl->fd, buf + BUF_HEADER - PORT_RPMSG_HEADER, BUF_BYTES - BUF_HEADER + PORT_RPMSG_HEADER,
                         MSG_DONTWAIT | MSG_TRUNC);
        if (n == 0)
            return NULL; /* Linux side gone */
        if (n < 0)
            continue;
        if ((size_t)n < PORT_RPMSG_HEADER || (size_t)n > BUF_BYTES - BUF_HEADER + PORT_RPMSG_HEADER)
            continue; /* not a link message */
        uint32_t src = read_u32_le(buf + BUF_HEADER - PORT_RPMSG_HEADER);
        uint32_t dst = read_u32_le(buf + BUF_HEADER - PORT_RPMSG_HEADER + 4);
        uint32_t len = (uint32_t)n - PORT_RPMSG_HEADER;

        pthread_mutex_lock(&rl->mutex);
        rl->rx_held[idx] = RX_IN_CALLBACK;
        rl->rx_held_count++;
        int have = rl->have_ept && dst == rl->ept.addr;
        /* The callback runs on a copy and without rl->mutex, because it may release or allocate
           buffers, and those calls lock the same non-recursive mutex. */
        struct rpmsg_lite_endpoint ept = rl->ept;
        pthread_mutex_unlock(&rl->mutex);

        int keep = 0;
        if (have) {
            port_enter_critical();
            keep = ept.cb(buf + BUF_HEADER, len, src, ept.priv) == RL_HOLD;
            port_exit_critical();
            port_host_interrupt_event();
        }
        if (!keep) {
            rpmsg_lite_release_rx_buffer(rl, buf + BUF_HEADER);
        } else {
            /* The firmware may already have released it from another task. */
            pthread_mutex_lock(&rl->mutex);
            /* Storing RX_KEPT without this check would block a slot that rx_held_count already
               counts as free. */
            if (rl->rx_held[idx] == RX_IN_CALLBACK)
                rl->rx_held[idx] = RX_KEPT;
            pthread_mutex_unlock(&rl->mutex);
        }
    }
}

static void *tx_main(void *arg)
{
    struct rpmsg_lite_instance *rl = arg;
    pthread_mutex_lock(&rl->mutex);
    for (;;) {
        while (!rl->stop && rl->q_len == 0)
            pthread_cond_wait(&rl->cond, &rl->mutex);
        if (rl->stop)
            break;
        /* The entry stays at the head during the send, and its buffer stays TX_QUEUED, so it
           cannot be handed out while the mutex is dropped. */
        struct tx_item it = rl->queue[rl->q_head];
        pthread_mutex_unlock(&rl->mutex);

        uint8_t hdr[PORT_RPMSG_HEADER];
        write_u32_le(hdr, rl->ept.addr);
        write_u32_le(hdr + 4, it.dst);
        struct iovec iov[2] = {{hdr, sizeof hdr}, {rl->tx_buf[it.index] + BUF_HEADER, it.len}};
        struct msghdr msg = {.msg_iov = iov, .msg_iovlen = 2};
        /* Blocks while the Linux side does not read; wakes on stop. */
        for (;;) {
            /* A full socket or a signal leads to another try; after any other error the message is
               dropped and its buffer freed as if it had been sent. */
            if (sendmsg(rl->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EINTR))
                break;
            struct pollfd pfd[2] = {{rl->wake_fd, POLLIN, 0}, {rl->fd, POLLOUT, 0}};
            poll(pfd, 2, -1);
            if (pfd[0].revents)
                break;
        }

        pthread_mutex_lock(&rl->mutex);
        if (rl->stop)
            break;
        rl->q_head = (rl->q_head + 1u) % TX_MAX;
        rl->q_len--;
        rl->tx_state[it.index] = TX_FREE;
        rl->tx_free++;
        /* Broadcast, because allocating callers and both threads wait on the same condition. */
        pthread_cond_broadcast(&rl->cond);
    }
    pthread_mutex_unlock(&rl->mutex);
    return NULL;
}

struct rpmsg_lite_instance *rpmsg_lite_remote_init(uintptr_t shmem_addr, uint32_t link_id, uint32_t flags)
{
    (void)shmem_addr;
    (void)link_id;
    (void)flags;
    const struct port_host_params *p = port_host_params();
    /* One instance at a time: a second init gives NULL until port_host_rpmsg_shutdown has run. */
    if (instance || p->rpmsg_fd < 0)
        return NULL;
    struct rpmsg_lite_instance *rl = calloc(1, sizeof *rl);
    if (!rl)
        return NULL;
    rl->fd = p->rpmsg_fd;
    rl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    rl->tx_count = p->tx_buffers < TX_MAX ? p->tx_buffers : TX_MAX;
    rl->tx_free = rl->tx_count;
    pthread_mutex_init(&rl->mutex, NULL);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    /* The deadline in rpmsg_lite_alloc_tx_buffer comes from port_host_monotonic_ns, so the timed
       wait must use the same clock. */
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&rl->cond, &ca);
    pthread_condattr_destroy(&ca);
    pthread_create(&rl->rx_thread, NULL, rx_main, rl);
    pthread_create(&rl->tx_thread, NULL, tx_main, rl);
    instance = rl;
    return rl;
}

int rpmsg_lite_is_link_up(struct rpmsg_lite_instance *rl)
{
    return rl != NULL;
}

struct rpmsg_lite_endpoint *rpmsg_lite_create_ept(struct rpmsg_lite_instance *rl, uint32_t addr, rl_ept_rx_cb_t cb,
                                                  void *priv)
{
    if (!rl || !cb)
        return NULL;
    pthread_mutex_lock(&rl->mutex);
    /* There is a single endpoint slot; another call replaces the address and callback of the
       previous one. */
    rpmsg_ept_setup(&rl->ept, addr, cb, priv);
    rl->have_ept = 1;
    pthread_mutex_unlock(&rl->mutex);
    return &rl->ept;
}

int rpmsg_lite_release_rx_buffer(struct rpmsg_lite_instance *rl, void *payload)
{
    uint8_t *p = payload;
    if (!rl || p < rl->rx_buf[0] + BUF_HEADER || p >= rl->rx_buf[RX_BUFFERS - 1] + BUF_BYTES)
        return -1;
    size_t idx = (size_t)(p - rl->rx_buf[0]) / BUF_BYTES;
    /* Only the exact payload start is accepted: offset 528 is buffer 1 (512 + 16), while offset
       530 also divides to 1 but is refused. */
    if (rl->rx_buf[idx] + BUF_HEADER != p)
        return -1;
    pthread_mutex_lock(&rl->mutex);
    int r = -1;
    /* A second release of the same buffer returns -1 and leaves the count alone. */
    if (rl->rx_held[idx] != RX_FREE) {
        rl->rx_held[idx] = RX_FREE;
        rl->rx_held_count--;
        pthread_cond_broadcast(&rl->cond);
        r = 0;
    }
    pthread_mutex_unlock(&rl->mutex);
    return r;
}

static int tx_index(struct rpmsg_lite_instance *rl, const void *payload)
{
    const uint8_t *p = payload;
    for (unsigned i = 0; i < rl->tx_count; i++)
        if (rl->tx_buf[i] + BUF_HEADER == p)
            return (int)i;
    return -1;
}

void *rpmsg_lite_alloc_tx_buffer(struct rpmsg_lite_instance *rl, uint32_t *size, uint32_t timeout_ms)
{
    if (!rl)
        return NULL;
    struct timespec deadline;
    if (timeout_ms != RL_BLOCK) {
        /* The timeout is in simulated milliseconds: 5 ms at a time scale of 10 waits 50,000,000
           real ns. */
        uint64_t real = port_host_monotonic_ns() + (uint64_t)timeout_ms * 1000000ull * port_host_params()->time_scale;
        deadline.tv_sec = (time_t)(real / 1000000000ull);
        deadline.tv_nsec = (long)(real % 1000000000ull);
    }
    pthread_mutex_lock(&rl->mutex);
    while (rl->tx_free == 0 && !rl->stop) {
        if (timeout_ms == 0)
            break;
        if (timeout_ms == RL_BLOCK)
            pthread_cond_wait(&rl->cond, &rl->mutex);
        else if (pthread_cond_timedwait(&rl->cond, &rl->mutex, &deadline) == ETIMEDOUT)
            break;
    }
    void *buf = NULL;
    /* Checked again after the wait, so a buffer freed just as the timeout expires is still handed
       out. */
    if (rl->tx_free && !rl->stop) {
        for (unsigned i = 0; i < rl->tx_count; i++) {
            if (rl->tx_state[i] == TX_FREE) {
                rl->tx_state[i] = TX_RESERVED;
                rl->tx_free--;
                buf = rl->tx_buf[i] + BUF_HEADER;
                *size = RPMSG_BUFFER_PAYLOAD;
                break;
            }
        }
    }
    pthread_mutex_unlock(&rl->mutex);
    return buf;
}

int rpmsg_lite_release_tx_buffer(struct rpmsg_lite_instance *rl, void *payload)
{
    int i = rl ? tx_index(rl, payload) : -1;
    if (i < 0)
        return -1;
    pthread_mutex_lock(&rl->mutex);
    int r = -1;
    /* A queued buffer belongs to the transmit thread and cannot be released here. */
    if (rl->tx_state[i] == TX_RESERVED) {
        rl->tx_state[i] = TX_FREE;
        rl->tx_free++;
        pthread_cond_broadcast(&rl->cond);
        r = 0;
    }
    pthread_mutex_unlock(&rl->mutex);
    return r;
}

int rpmsg_lite_send_nocopy(struct rpmsg_lite_instance *rl, struct rpmsg_lite_endpoint *ept, uint32_t dst,
                           void *payload, uint32_t len)
{
    int i = rl ? tx_index(rl, payload) : -1;
    /* On -1 nothing is queued, and a reserved buffer stays with the caller, who can send it again
       or release it. */
    if (i < 0 || !ept || len > RPMSG_BUFFER_PAYLOAD)
        return -1;
    pthread_mutex_lock(&rl->mutex);
    int r = -1;
    if (rl->tx_state[i] == TX_RESERVED && !rl->stop) {
        rl->tx_state[i] = TX_QUEUED;
        /* The slot wraps around: head 254 with 3 entries queued gives 257 % 256 = 1. */
        rl->queue[(rl->q_head + rl->q_len) % TX_MAX] = (struct tx_item){(unsigned)i, dst, len};
        rl->q_len++;
        pthread_cond_broadcast(&rl->cond);
        r = 0;
    }
    pthread_mutex_unlock(&rl->mutex);
    return r;
}

unsigned port_host_rpmsg_rx_held(void)
{
    if (!instance)
        return 0;
    pthread_mutex_lock(&instance->mutex);
    unsigned n = 0;
    for (unsigned i = 0; i < RX_BUFFERS; i++)
        n += instance->rx_held[i] == RX_KEPT;
    pthread_mutex_unlock(&instance->mutex);
    return n;
}

unsigned port_host_rpmsg_tx_free(void)
{
    if (!instance)
        return 0;
    pthread_mutex_lock(&instance->mutex);
    unsigned n = instance->tx_free;
    pthread_mutex_unlock(&instance->mutex);
    return n;
}

/* Must not be called with the interrupt lock held: the receive thread may be waiting for that lock
   and the join would never return. */
void port_host_rpmsg_shutdown(void)
{
    struct rpmsg_lite_instance *rl = instance;
    if (!rl)
        return;
    pthread_mutex_lock(&rl->mutex);
    rl->stop = 1;
    pthread_cond_broadcast(&rl->cond);
    pthread_mutex_unlock(&rl->mutex);
    uint64_t one = 1;
    /* The eventfd is not read anywhere, so it stays readable and ends the poll of both threads,
       even one that starts later. */
    ssize_t w = write(rl->wake_fd, &one, sizeof one);
    (void)w;
    pthread_join(rl->rx_thread, NULL);
    pthread_join(rl->tx_thread, NULL);
    /* Only the eventfd was created here; the socket came from the parameters and stays open. */
    close(rl->wake_fd);
    pthread_mutex_destroy(&rl->mutex);
    pthread_cond_destroy(&rl->cond);
    instance = NULL;
    free(rl);
}

void port_host_uart_shutdown(void);

void port_host_shutdown(void)
{
    port_host_uart_shutdown();
    port_host_rpmsg_shutdown();
}
