/* Host stand-in for the firmware's platform: what tests and the host program set up and inspect. */
#ifndef TAVUL_HOST_PORT_H
#define TAVUL_HOST_PORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One byte on the simulated bus: the simulated time its stop bit ends, and line errors. */
struct port_bus_byte {
    uint64_t t_ns;
    uint8_t byte;
    uint8_t errors; /* PORT_UART_ERR_* */
    uint8_t pad[6];
};

/* A station sends each frame as one packet of at most this many bytes. */
#define PORT_BUS_PACKET_MAX 1024u

/* Messages on the RPMsg socket: 32-bit source and destination address, little-endian, then the payload. */
#define PORT_RPMSG_HEADER 8u

struct port_host_params {
    int rpmsg_fd;        /* SOCK_SEQPACKET end towards Linux, -1 none */
    int bus_fd;          /* SOCK_SEQPACKET end towards the bus, -1 none */
    int clock_fd;        /* shared clock segment (port_host_clock_create), -1 none */
    uint32_t time_scale; /* real ns per simulated ns (a shared clock brings its own) */
    uint64_t epoch_ns;   /* CLOCK_MONOTONIC time of simulated 0 without a shared clock */
    uint32_t tx_buffers; /* RPMsg transmit buffers */
};

/* Sets the parameters; without a call they come from TAVUL_RPMSG_FD, TAVUL_BUS_FD, TAVUL_CLOCK_FD,
 * TAVUL_TIME_SCALE, TAVUL_EPOCH_NS and TAVUL_TX_BUFFERS. */
void port_host_configure(const struct port_host_params *p);
const struct port_host_params *port_host_params(void);
uint64_t port_host_monotonic_ns(void);
uint64_t port_host_sim_now_ns(void);
/* Sleeps until the given simulated time. */
void port_host_sleep_until(uint64_t sim_ns);

/* A clock that several stations on one bus share (see host_clock.c): creates it, uses it in
 * this process and returns the descriptor to hand to the stations; -1 on failure. */
int port_host_clock_create(uint32_t time_scale);
/* Stops using the shared clock in this process. */
void port_host_clock_release(void);
/* Packets on their way between stations hold the shared clock: +1 before a packet is sent,
 * -1 once it is taken in or lost. Nothing without a shared clock. */
void port_host_bus_transit(int delta);

/* Wakes a task that waits in a counter read: an interrupt handler ran. */
void port_host_interrupt_event(void);

/* Stops the simulator and link threads and forgets their state (tests run several starts in one process). */
void port_host_shutdown(void);

/* RPMsg buffer accounting: receive buffers the firmware kept after its callback returned. */
unsigned port_host_rpmsg_rx_held(void);
unsigned port_host_rpmsg_tx_free(void);

/* Register writes of the board bring-up, in order. */
struct port_reg_write {
    uint32_t addr;
    uint32_t value;
};
size_t port_host_reg_log(const struct port_reg_write **log);
void port_host_reg_reset(void);
/* Value a register reads before anything is written to it. */
void port_host_reg_preset(uint32_t addr, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
