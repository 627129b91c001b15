/* Platform services the firmware relies on: the RTOS task and critical sections,
 * the RPMsg remote side, register access, UART4 and the two general-purpose timers.
 * port/m4 implements them on the Cortex-M4, port/host on a PC.
 *
 * Neither port carries FreeRTOS: the firmware has one task that never blocks, so port/m4
 * runs it on the main stack after start-up (xTaskCreate only records it and
 * vTaskStartScheduler calls it), and port/host runs it as a thread. Only the calls below
 * exist, with the meaning the firmware needs of them. */
#ifndef TAVUL_PORT_H
#define TAVUL_PORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef TAVUL_HOST
/* The host C library has a usleep of its own; the firmware's busy delay takes another symbol there. */
#define usleep tavul_busy_usleep
#endif

/* ---- RTOS ---- */
typedef void (*port_task_fn)(void *param);
#define PORT_PASS 1
int xTaskCreate(port_task_fn fn, const char *name, uint32_t stack_words, void *param,
                uint32_t priority, void **handle);
void vTaskStartScheduler(void);
void vTaskDelete(void *handle);
/* End of one round of the task's endless loop: nothing on the camera; on a PC, simulated time passes. */
void port_task_round(void);
/* Interrupts off (nesting allowed); the interrupt handlers never run inside. */
void port_enter_critical(void);
void port_exit_critical(void);

/* ---- registers ---- */
void port_reg_write32(uint32_t addr, uint32_t value);
uint32_t port_reg_read32(uint32_t addr);

/* ---- RPMsg remote side ---- */
#define RL_ADDR_ANY 0xFFFFFFFFu
#define RL_RELEASE 0
#define RL_HOLD 1
#define RL_SUCCESS 0
#define RL_BLOCK 0xFFFFFFFFu
#define RL_NS_CREATE 0
#define RPMSG_BUFFER_PAYLOAD 496u
#define RL_NS_EPT_ADDR 53u          /* the Linux side's name service */
#define RL_RESERVED_ADDRESSES 1024u /* the first address an endpoint may take */
#define RL_NS_NAME_SIZE 32u

struct rpmsg_lite_instance;
typedef int (*rl_ept_rx_cb_t)(void *payload, uint32_t payload_len, uint32_t src, void *priv);
struct rpmsg_lite_endpoint {
    uint32_t addr;
    rl_ept_rx_cb_t cb;
    void *priv;
};

struct rpmsg_lite_instance *rpmsg_lite_remote_init(uintptr_t shmem_addr, uint32_t link_id, uint32_t flags);
int rpmsg_lite_is_link_up(struct rpmsg_lite_instance *rl);
struct rpmsg_lite_endpoint *rpmsg_lite_create_ept(struct rpmsg_lite_instance *rl, uint32_t addr,
                                                  rl_ept_rx_cb_t cb, void *priv);
/* Gives a buffer that a receive callback held back to the link. */
int rpmsg_lite_release_rx_buffer(struct rpmsg_lite_instance *rl, void *payload);
/* Reserves a transmit buffer, waiting up to timeout_ms (RL_BLOCK: for ever); NULL when none. */
void *rpmsg_lite_alloc_tx_buffer(struct rpmsg_lite_instance *rl, uint32_t *size, uint32_t timeout_ms);
/* Gives back a reserved transmit buffer that was not sent. */
int rpmsg_lite_release_tx_buffer(struct rpmsg_lite_instance *rl, void *payload);
/* Sends a reserved buffer in place; on success it belongs to the link. */
int rpmsg_lite_send_nocopy(struct rpmsg_lite_instance *rl, struct rpmsg_lite_endpoint *ept,
                           uint32_t dst, void *payload, uint32_t len);

/* The same for both ports, in src/rpmsg_link.c: */
/* Fills in an endpoint; RL_ADDR_ANY takes the first address outside the reserved range. */
void rpmsg_ept_setup(struct rpmsg_lite_endpoint *ept, uint32_t addr, rl_ept_rx_cb_t cb, void *priv);
uint32_t rpmsg_lite_ept_addr(const struct rpmsg_lite_endpoint *ept);
/* Sends a copy of len bytes, waiting up to timeout_ms for a transmit buffer. */
int rpmsg_lite_send(struct rpmsg_lite_instance *rl, struct rpmsg_lite_endpoint *ept, uint32_t dst,
                    const void *data, uint32_t len, uint32_t timeout_ms);
int rpmsg_ns_announce(struct rpmsg_lite_instance *rl, struct rpmsg_lite_endpoint *ept,
                      const char *name, uint32_t flags);

/* ---- UART4 ---- */
#define PORT_UART_ERR_FRAMING 0x01u
#define PORT_UART_ERR_PARITY 0x02u
#define PORT_UART_ERR_OVERRUN 0x04u
/* 8 data bits, no parity, 1 stop bit, transmitter on, no flow control, receive interrupt on. */
void port_uart_init(uint32_t bps);
int port_uart_rx_ready(void);
uint8_t port_uart_read(uint8_t *errors);
int port_uart_tx_ready(void);
void port_uart_write(uint8_t byte);
int port_uart_tx_complete(void);
/* Receiver and CTS control bit on or off. */
void port_uart_rx_enable(int on);

/* ---- GPT1 (free-running, 100 ticks per us) and GPT2 (idle timer) ---- */
void port_gpt1_start(void);
uint32_t port_gpt1_count(void);
void port_gpt2_init(uint32_t compare_ticks);
void port_gpt2_restart(void);
void port_gpt2_stop(void);
void port_gpt2_clear_flag(void);

#endif
