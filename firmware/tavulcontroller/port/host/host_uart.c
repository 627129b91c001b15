/* UART4 and the GPT2 idle timer on a simulated half-duplex bus.
 * Bytes travel as records stamped with the simulated time their stop bit ends; a reader
 * thread takes them off the bus, and a simulator thread hands each one to the receive
 * interrupt at that time and fires the idle timer when its compare time comes first. Both
 * run under the interrupt lock, and the timer is restarted at the byte's own time, so late
 * scheduling cannot split a frame. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_clock.h"
#include "host_port.h"
#include "port.h"
#include "uart.h"

#define RX_FIFO 32u
#define NEVER UINT64_MAX

struct rx_entry {
    uint8_t byte;
    uint8_t errors;
};

static struct {
    int started;
    int stop;
    pthread_t thread, reader;
    int stop_fd;   /* ends the reader */
    int sim_part;  /* the simulator thread's participant in a shared clock */
    int bus_fd;

    uint64_t char_ns;
    int rx_enabled;
    /* The receiver is off while this station transmits. The task switches it back on
     * a little late on a PC; bytes wait for that, and those on the wire during the
     * transmission (by their own time stamps) are lost as they would be on the line. */
    int transmitting;
    uint64_t rx_off_from_ns, rx_off_until_ns;
    struct rx_entry fifo[RX_FIFO];
    unsigned fifo_head, fifo_len;

    struct port_bus_byte *pending;
    size_t pending_head, pending_len, pending_cap;

    uint64_t gpt2_compare_ns;
    int gpt2_running;
    uint64_t gpt2_start_ns;

    struct port_bus_byte tx[PORT_BUS_PACKET_MAX];
    unsigned tx_len;
    uint64_t tx_last_ns;
} u = {.stop_fd = -1, .sim_part = -1, .bus_fd = -1};

static __thread int in_isr;
static __thread uint64_t isr_time_ns;

static void wake(void)
{
    port_host_clock_wake(u.sim_part);
}

static void pending_push(const struct port_bus_byte *b)
{
    if (u.pending_head == u.pending_len) {
        u.pending_head = u.pending_len = 0;
    }
    if (u.pending_len == u.pending_cap) {
        size_t live = u.pending_len - u.pending_head;
        if (u.pending_head > 0) {
            memmove(u.pending, u.pending + u.pending_head, live * sizeof *u.pending);
            u.pending_head = 0;
            u.pending_len = live;
        }
        if (u.pending_len == u.pending_cap) {
            size_t cap = u.pending_cap ? 2 * u.pending_cap : 1024;
            struct port_bus_byte *p = realloc(u.pending, cap * sizeof *p);
            if (!p)
                return;
            u.pending = p;
            u.pending_cap = cap;
        }
    }
    u.pending[u.pending_len++] = *b;
}

/* Takes the packets of the other stations off the bus as they come. */
static void *reader_main(void *arg)
{
    (void)arg;
    static struct port_bus_byte buf[PORT_BUS_PACKET_MAX];
    for (;;) {
        struct pollfd pfd[2] = {{u.stop_fd, POLLIN, 0}, {u.bus_fd, POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0 && errno != EINTR)
            return NULL;
        if (pfd[0].revents)
            return NULL;
        if (!(pfd[1].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = recv(u.bus_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return NULL; /* the bus is gone */
        if (n < 0)
            continue;
        port_enter_critical();
        for (size_t i = 0; i < (size_t)n / sizeof buf[0]; i++)
            pending_push(&buf[i]);
        port_exit_critical();
        /* The simulator is woken before the packet stops holding the shared clock. */
        wake();
        port_host_bus_transit(-1);
    }
}

static void deliver_byte(const struct port_bus_byte *b)
{
    if (!u.rx_enabled)
        return; /* receiver off: the byte is lost, as on the wire */
    if (b->t_ns > u.rx_off_from_ns && b->t_ns <= u.rx_off_until_ns)
        return;
    if (u.fifo_len == RX_FIFO) {
        u.fifo[(u.fifo_head + RX_FIFO - 1u) % RX_FIFO].errors |= PORT_UART_ERR_OVERRUN;
        return;
    }
    u.fifo[(u.fifo_head + u.fifo_len) % RX_FIFO] = (struct rx_entry){b->byte, b->errors};
    u.fifo_len++;
    in_isr = 1;
    isr_time_ns = b->t_ns;
    uart_rx_isr();
    in_isr = 0;
}

static void *sim_main(void *arg)
{
    (void)arg;
    port_host_clock_adopt(u.sim_part);
    for (;;) {
        port_enter_critical();
        if (u.stop) {
            port_exit_critical();
            break;
        }
        uint64_t now = port_host_sim_now_ns();
        uint64_t next_byte = u.pending_head < u.pending_len ? u.pending[u.pending_head].t_ns : NEVER;
        uint64_t deadline = u.gpt2_running ? u.gpt2_start_ns + u.gpt2_compare_ns : NEVER;
        if (u.transmitting)
            next_byte = NEVER; /* held until the receiver is back */
        if (next_byte != NEVER && next_byte <= deadline && next_byte <= now) {
            struct port_bus_byte b = u.pending[u.pending_head++];
            deliver_byte(&b);
            port_exit_critical();
            port_host_interrupt_event();
            continue;
        }
        if (deadline != NEVER && deadline < next_byte && deadline <= now) {
            in_isr = 1;
            isr_time_ns = deadline;
            GPT2_IRQHandler();
            in_isr = 0;
            port_exit_critical();
            port_host_interrupt_event();
            continue;
        }
        port_exit_critical();
        port_host_clock_wait(next_byte < deadline ? next_byte : deadline);
    }
    return NULL;
}

static void ensure_started(void)
{
    if (u.started)
        return;
    const struct port_host_params *p = port_host_params();
    u.bus_fd = p->bus_fd;
    u.stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    u.sim_part = port_host_clock_add();
    u.stop = 0;
    u.started = 1;
    pthread_create(&u.thread, NULL, sim_main, NULL);
    if (u.bus_fd >= 0)
        pthread_create(&u.reader, NULL, reader_main, NULL);
}

void port_host_uart_shutdown(void)
{
    if (!u.started)
        return;
    port_enter_critical();
    u.stop = 1;
    port_exit_critical();
    wake();
    pthread_join(u.thread, NULL);
    if (u.bus_fd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(u.stop_fd, &one, sizeof one);
        (void)r;
        pthread_join(u.reader, NULL);
    }
    port_host_clock_leave(u.sim_part);
    close(u.stop_fd);
    free(u.pending);
    memset(&u, 0, sizeof u);
    u.stop_fd = -1;
    u.sim_part = -1;
    u.bus_fd = -1;
}

void port_uart_init(uint32_t bps)
{
    ensure_started();
    port_enter_critical();
    u.char_ns = 10ull * 1000000000ull / bps;
    u.fifo_head = u.fifo_len = 0;
    u.tx_len = 0;
    port_exit_critical();
}

int port_uart_rx_ready(void)
{
    return u.fifo_len > 0;
}

uint8_t port_uart_read(uint8_t *errors)
{
    port_enter_critical();
    struct rx_entry e = {0, 0};
    if (u.fifo_len) {
        e = u.fifo[u.fifo_head];
        u.fifo_head = (u.fifo_head + 1u) % RX_FIFO;
        u.fifo_len--;
    }
    port_exit_critical();
    *errors = e.errors;
    return e.byte;
}

static void flush_tx(void)
{
    if (u.tx_len && u.bus_fd >= 0) {
        port_host_bus_transit(1);
        /* A bus nobody listens to loses the bytes, like an open line. */
        if (send(u.bus_fd, u.tx, u.tx_len * sizeof u.tx[0], MSG_NOSIGNAL) < 0)
            port_host_bus_transit(-1);
    }
    u.tx_len = 0;
}

int port_uart_tx_ready(void)
{
    return 1;
}

void port_uart_write(uint8_t byte)
{
    port_enter_critical();
    uint64_t now = port_host_sim_now_ns();
    uint64_t start = u.tx_last_ns > now ? u.tx_last_ns : now;
    u.tx_last_ns = start + u.char_ns;
    u.tx[u.tx_len++] = (struct port_bus_byte){.t_ns = u.tx_last_ns, .byte = byte};
    if (u.tx_len == PORT_BUS_PACKET_MAX)
        flush_tx();
    port_exit_critical();
}

int port_uart_tx_complete(void)
{
    port_enter_critical();
    flush_tx();
    uint64_t last = u.tx_last_ns;
    port_exit_critical();
    if (port_host_sim_now_ns() < last)
        port_host_sleep_until(last);
    return 1;
}

void port_uart_rx_enable(int on)
{
    port_enter_critical();
    uint64_t now = port_host_sim_now_ns();
    if (!on && u.rx_enabled) {
        u.transmitting = 1;
        u.rx_off_from_ns = now;
        u.rx_off_until_ns = now;
    } else if (on && u.transmitting) {
        /* On the wire the receiver is back when the last stop bit has left. */
        u.rx_off_until_ns = u.tx_last_ns > u.rx_off_from_ns ? u.tx_last_ns : u.rx_off_from_ns;
        u.transmitting = 0;
    }
    u.rx_enabled = on;
    port_exit_critical();
    wake();
}

void port_gpt2_init(uint32_t compare_ticks)
{
    ensure_started();
    port_enter_critical();
    u.gpt2_compare_ns = (uint64_t)compare_ticks * 10u;
    u.gpt2_running = 0;
    port_exit_critical();
    wake();
}

void port_gpt2_restart(void)
{
    port_enter_critical();
    u.gpt2_start_ns = in_isr ? isr_time_ns : port_host_sim_now_ns();
    u.gpt2_running = 1;
    port_exit_critical();
    if (!in_isr)
        wake();
}

void port_gpt2_stop(void)
{
    port_enter_critical();
    u.gpt2_running = 0;
    port_exit_critical();
}

void port_gpt2_clear_flag(void)
{
}
