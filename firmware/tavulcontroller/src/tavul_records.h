/* Configuration, status and statistics records shared with Linux. */
#ifndef TAVUL_RECORDS_H
#define TAVUL_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
#define TAVUL_STATIC_ASSERT static_assert
#else
#define TAVUL_STATIC_ASSERT _Static_assert
#endif

#define TAVUL_VERSION "3.0.2"
#define TAVUL_SLAVES 32
#define TAVUL_BROADCAST 32
#define TAVUL_MASTER_ADDRESS 255
#define TAVUL_MONITOR_ADDRESS 254

#define TAVUL_MODE_SLAVE 0
#define TAVUL_MODE_MASTER 1
#define TAVUL_MODE_MONITOR 2

struct tavul_cfg {
    uint8_t enable;
    uint8_t mode;
    uint8_t baud_index;
    uint8_t own_address;
    uint8_t slave_enabled[TAVUL_SLAVES];
    uint8_t null_answer;
    uint8_t skip_silent;
};
TAVUL_STATIC_ASSERT(sizeof(struct tavul_cfg) == 38, "tavul_cfg is 38 bytes");

struct tavul_status {
    char version[32];
    uint8_t polled;
    uint8_t slave_online[TAVUL_SLAVES];
};
TAVUL_STATIC_ASSERT(sizeof(struct tavul_status) == 65, "tavul_status is 65 bytes");

/* Counters in the order they are reported. */
struct tavul_stats {
    uint32_t uart_overflow;
    uint32_t frame_drop;
    uint32_t message_drop;
    uint32_t wait_recv_slot;
    uint32_t protocol_send_errors;
    uint32_t protocol_recv_errors;
    uint32_t protocol_recv_crc_errors;
    uint32_t protocol_recv_unexpected_message;
    uint32_t drop_outgoing;
    uint32_t frame_busy;
    uint32_t frame_too_long;
};
#define TAVUL_STATS_COUNT 11
TAVUL_STATIC_ASSERT(sizeof(struct tavul_stats) == TAVUL_STATS_COUNT * 4, "eleven counters");

extern struct tavul_cfg tavul_cfg;
extern struct tavul_status tavul_status;
extern struct tavul_stats tavul_stats;

/* A network message inside an RPMsg buffer: the payload starts 4 bytes after the
 * buffer so that the message header can be written in front of it in place. */
struct tavul_message {
    uint8_t *buffer;
    uint8_t len;
};
static inline uint8_t *tavul_message_payload(const struct tavul_message *m) { return m->buffer + 4; }

#endif
