/* TAVUL frame encoding and parsing: pure functions over byte buffers. */
#ifndef TAVUL_FRAME_H
#define TAVUL_FRAME_H

#include <stddef.h>
#include <stdint.h>

#define TAVUL_MASTER_START 0x16u
#define TAVUL_SLAVE_START 0x02u
#define TAVUL_POLL 0x01u
#define TAVUL_REPEAT 0x15u
#define TAVUL_SELECT 0x05u
#define TAVUL_ACK 0x06u
#define TAVUL_ETX 0x03u
#define TAVUL_ESC 0x10u

/* Longest payloads: a slave answer's length byte holds n + 2. */
#define TAVUL_MASTER_PAYLOAD_MAX 255u
#define TAVUL_SLAVE_PAYLOAD_MAX 253u
/* Longest valid frame: master data with every payload byte escaped (3 + 2n + 3 bytes; a slave
 * answer takes at most 2n + 7). Transmit buffers and receive slots hold this much. */
#define TAVUL_FRAME_MAX (2u * TAVUL_MASTER_PAYLOAD_MAX + 6u)

enum tavul_answer {
    TAVUL_ANSWER_DATA,
    TAVUL_ANSWER_NULL,
    TAVUL_ANSWER_CHECK_ERROR,
    TAVUL_ANSWER_MALFORMED,
    TAVUL_ANSWER_TIMEOUT,
};

enum tavul_master_data {
    TAVUL_MDATA_ACCEPTED,
    TAVUL_MDATA_CHECK_ERROR,
    TAVUL_MDATA_MALFORMED,
};

/* parse_master_poll results below 0; 0..255 is the control byte. */
#define TAVUL_POLL_CHECK_ERROR (-1)
#define TAVUL_POLL_FORMAT_ERROR (-2)

extern const uint8_t special_char_table[256];
static inline int is_special_char(uint8_t b) { return special_char_table[b]; }

uint8_t tavul_rotl(uint8_t v, unsigned bits);
uint8_t tavul_hash(const uint8_t *p, size_t n);
uint8_t tavul_xor(const uint8_t *p, size_t n);
uint8_t tavul_address_to_wire(uint8_t address);
uint8_t tavul_wire_to_address(uint8_t wire);

/* Builders return the frame length, 0 when the frame would not fit cap bytes. */
size_t tavul_build_poll(uint8_t *out, uint8_t address, uint8_t control);
size_t tavul_build_select(uint8_t *out, uint8_t address);
size_t tavul_build_master_data(uint8_t *out, size_t cap, uint8_t address, const uint8_t *payload, size_t n);
size_t tavul_build_ack(uint8_t *out);
size_t tavul_build_null_answer(uint8_t *out);
size_t tavul_build_slave_data(uint8_t *out, size_t cap, const uint8_t *payload, size_t n, uint8_t seq);

/* payload may be NULL: a data answer is then accepted unread. accept_all takes
 * any frame that starts like a slave frame as a null answer. */
enum tavul_answer parse_slave_poll_answer(const uint8_t *f, size_t len, uint8_t *payload, uint8_t *n,
                                          int accept_all);
int parse_master_poll(const uint8_t *f, size_t len, uint8_t *address);
/* payload may be NULL: the checks are made and the bytes not kept. */
enum tavul_master_data parse_master_message(const uint8_t *f, size_t len, uint8_t *address,
                                            uint8_t *payload, uint8_t *n);

#endif
