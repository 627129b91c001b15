/*
 * Builds and parses the bus frames, working only on the caller's buffers. put_escaped escapes data
 * payloads on the way out and take_payload undoes it, with both check bytes computed over the
 * unescaped bytes on either side. The data builders return 0 when a frame does not fit. The
 * parsers tell a malformed frame from one that is whole but fails its check, because the callers
 * react differently to the two.
 */
#include "tavul_frame.h"

#include "tavul_records.h"

const uint8_t special_char_table[256] = {
    [0x00] = 1, [0x01] = 1, [0x05] = 1, [0x10] = 1, [0x15] = 1,
};

uint8_t tavul_rotl(uint8_t v, unsigned bits)
{
    bits &= 7u;
    /* The second mask turns a right shift of 8 into 0 when bits is 0. Example: 0x81 rotated by 1
       gives 0x03. */
    return (uint8_t)((uint8_t)(v << bits) | (uint8_t)(v >> ((8u - bits) & 7u)));
}

/* The rotation makes the result depend on byte order, which the plain xor does not: 01 02 gives
   0x00 and 02 01 gives 0x05, while both xor to 0x03. */
uint8_t tavul_hash(const uint8_t *p, size_t n)
{
    uint8_t h = 0;
    for (size_t i = 0; i < n; i++)
        h = (uint8_t)(tavul_rotl(h, 1) ^ p[i]);
    return h;
}

uint8_t tavul_xor(const uint8_t *p, size_t n)
{
    uint8_t x = 0;
    for (size_t i = 0; i < n; i++)
        x ^= p[i];
    return x;
}

uint8_t tavul_address_to_wire(uint8_t address)
{
    /* Address 5 becomes 0x45. The sum is cut to eight bits, so callers must keep addresses above
       the broadcast address out. */
    return address == TAVUL_BROADCAST ? 0x20u : (uint8_t)(0x40u + address);
}

uint8_t tavul_wire_to_address(uint8_t wire)
{
    return wire == 0x20u ? TAVUL_BROADCAST : (uint8_t)(wire - 0x40u);
}

size_t tavul_build_poll(uint8_t *out, uint8_t address, uint8_t control)
{
    uint8_t a = tavul_address_to_wire(address);
    out[0] = TAVUL_MASTER_START;
    out[1] = a;
    out[2] = control;
    out[3] = (uint8_t)(a ^ control);
    return 4;
}

size_t tavul_build_select(uint8_t *out, uint8_t address)
{
    return tavul_build_poll(out, address, TAVUL_SELECT);
}

/* Appends the escaped payload at out[pos]; returns the new position, 0 if cap is exceeded. */
static size_t put_escaped(uint8_t *out, size_t pos, size_t cap, const uint8_t *payload, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (is_special_char(payload[i])) {
            if (pos >= cap)
                return 0;
            out[pos++] = TAVUL_ESC;
        }
        if (pos >= cap)
            return 0;
        out[pos++] = payload[i];
    }
    return pos;
}

size_t tavul_build_master_data(uint8_t *out, size_t cap, uint8_t address, const uint8_t *payload, size_t n)
{
    if (n > TAVUL_MASTER_PAYLOAD_MAX || cap < 3)
        return 0;
    out[0] = TAVUL_MASTER_START;
    out[1] = tavul_address_to_wire(address);
    /* Counts the payload before escaping, so more bytes than this may follow. */
    out[2] = (uint8_t)n;
    size_t pos = put_escaped(out, 3, cap, payload, n);
    /* pos starts at 3, so 0 can only mean that the space ran out; the trailer needs three more
       bytes. */
    if (pos == 0 || pos + 3 > cap)
        return 0;
    out[pos++] = TAVUL_ETX;
    out[pos++] = tavul_xor(payload, n);
    out[pos++] = tavul_hash(payload, n);
    return pos;
}

size_t tavul_build_ack(uint8_t *out)
{
    out[0] = TAVUL_SLAVE_START;
    out[1] = TAVUL_ACK;
    return 2;
}

size_t tavul_build_null_answer(uint8_t *out)
{
    out[0] = TAVUL_SLAVE_START;
    out[1] = 0x00;
    out[2] = TAVUL_ETX;
    return 3;
}

size_t tavul_build_slave_data(uint8_t *out, size_t cap, const uint8_t *payload, size_t n, uint8_t seq)
{
    if (n > TAVUL_SLAVE_PAYLOAD_MAX || cap < 2)
        return 0;
    out[0] = TAVUL_SLAVE_START;
    /* Includes the 0x00 and seq bytes after the payload: 10 payload bytes give 12. An empty
       payload gives 2, which keeps it apart from the null answer's 0x00. */
    out[1] = (uint8_t)(n + 2);
    size_t pos = put_escaped(out, 2, cap, payload, n);
    if (pos == 0 || pos + 5 > cap)
        return 0;
    out[pos++] = 0x00;
    out[pos++] = seq;
    out[pos++] = TAVUL_ETX;
    /* seq goes into both check bytes, so a damaged counter fails the check too. */
    out[pos++] = (uint8_t)(tavul_xor(payload, n) ^ seq);
    out[pos++] = (uint8_t)(tavul_rotl(tavul_hash(payload, n), 2) ^ seq);
    return pos;
}

/* Reads n unescaped payload bytes from f[*pos]; keeps them in payload when given.
 * Returns 0 when the frame ends first. */
static int take_payload(const uint8_t *f, size_t len, size_t *pos, uint8_t n, uint8_t *payload,
                        uint8_t *xor_out, uint8_t *hash_out)
{
    uint8_t x = 0, h = 0;
    size_t p = *pos;
    for (unsigned stored = 0; stored < n; stored++) {
        if (p >= len)
            return 0;
        /* The byte after an escape is taken as it is, without a look at special_char_table; the
           escape itself does not count towards n. */
        if (f[p] == TAVUL_ESC) {
            p++;
            if (p >= len)
                return 0;
        }
        uint8_t b = f[p++];
        if (payload)
            payload[stored] = b;
        x ^= b;
        h = (uint8_t)(tavul_rotl(h, 1) ^ b);
    }
    *pos = p;
    *xor_out = x;
    *hash_out = h;
    return 1;
}

enum tavul_answer parse_slave_poll_answer(const uint8_t *f, size_t len, uint8_t *payload, uint8_t *n,
                                          int accept_all)
{
    if (len == 0 || f[0] != TAVUL_SLAVE_START)
        return TAVUL_ANSWER_MALFORMED;
    /* The start byte alone decides here; the rest may be data or damaged, and n and payload stay
       untouched. */
    if (accept_all)
        return TAVUL_ANSWER_NULL;
    if (len == 1)
        return TAVUL_ANSWER_MALFORMED;
    if (f[1] == 0x00)
        return (len >= 3 && f[2] == TAVUL_ETX) ? TAVUL_ANSWER_NULL : TAVUL_ANSWER_MALFORMED;
    if (f[1] < 2)
        return TAVUL_ANSWER_MALFORMED;
    uint8_t count = (uint8_t)(f[1] - 2);
    /* Without a buffer the rest goes unchecked and n is not written, so the caller must set n
       beforehand. */
    if (!payload)
        return TAVUL_ANSWER_DATA;
    size_t pos = 2;
    uint8_t x, h;
    if (!take_payload(f, len, &pos, count, payload, &x, &h))
        return TAVUL_ANSWER_MALFORMED;
    /* The trailer is 0x00, seq, end byte, xor and hash; bytes beyond it are ignored. */
    if (pos + 5 > len || f[pos] != 0x00 || f[pos + 2] != TAVUL_ETX)
        return TAVUL_ANSWER_MALFORMED;
    uint8_t seq = f[pos + 1];
    /* On failure n is left alone, but payload has already been overwritten. */
    if (f[pos + 3] != (uint8_t)(x ^ seq) || f[pos + 4] != (uint8_t)(tavul_rotl(h, 2) ^ seq))
        return TAVUL_ANSWER_CHECK_ERROR;
    *n = count;
    return TAVUL_ANSWER_DATA;
}

int parse_master_poll(const uint8_t *f, size_t len, uint8_t *address)
{
    if (len != 4 || f[0] != TAVUL_MASTER_START)
        return TAVUL_POLL_FORMAT_ERROR;
    *address = tavul_wire_to_address(f[1]);
    /* The address is already stored when this check fails, so the caller must look at the result
       first. */
    if ((uint8_t)(f[1] ^ f[2]) != f[3])
        return TAVUL_POLL_CHECK_ERROR;
    return f[2];
}

enum tavul_master_data parse_master_message(const uint8_t *f, size_t len, uint8_t *address,
                                            uint8_t *payload, uint8_t *n)
{
    if (len < 3 || f[0] != TAVUL_MASTER_START)
        return TAVUL_MDATA_MALFORMED;
    *address = tavul_wire_to_address(f[1]);
    uint8_t count = f[2];
    size_t pos = 3;
    uint8_t x, h;
    /* Unlike parse_slave_poll_answer, this checks the whole frame even with a null payload. */
    if (!take_payload(f, len, &pos, count, payload, &x, &h))
        return TAVUL_MDATA_MALFORMED;
    if (pos + 3 > len || f[pos] != TAVUL_ETX)
        return TAVUL_MDATA_MALFORMED;
    if (f[pos + 1] != x || f[pos + 2] != h)
        return TAVUL_MDATA_CHECK_ERROR;
    *n = count;
    return TAVUL_MDATA_ACCEPTED;
}
