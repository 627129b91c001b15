/*
 * Takes at most one queued command per call, carries it out and sends back a fixed-size result: a
 * 32-bit answer code, then data. It also holds the statistics and status records that other
 * modules update. Numbers cross the link byte by byte in little-endian order, so alignment does
 * not matter.
 */
#include "commands.h"

#include <string.h>

#include "mailbox.h"
#include "port.h"
#include "tavul.h"
#include "tavul_records.h"

struct tavul_stats tavul_stats;
struct tavul_status tavul_status;

void write_u32_le(uint8_t *p, uint32_t v)
{
    /* 0x12345678 is stored as 78 56 34 12. */
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

uint32_t read_u32_le(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void get_tavul_stats(uint8_t *out)
{
    uint32_t c[TAVUL_STATS_COUNT];
    /* The interrupts count too: take one consistent copy. */
    port_enter_critical();
    /* Reads the struct as an array, so it must consist of exactly TAVUL_STATS_COUNT 32-bit
       counters in the order Linux expects. */
    memcpy(c, &tavul_stats, sizeof c);
    port_exit_critical();
    for (unsigned i = 0; i < TAVUL_STATS_COUNT; i++)
        write_u32_le(out + 4u * i, c[i]);
}

void reset_tavul_stats(void)
{
    port_enter_critical();
    memset(&tavul_stats, 0, sizeof tavul_stats);
    port_exit_critical();
}

void hanlde_hps_commands(void)
{
    uint8_t command[MAILBOX_COMMAND_MAX];
    uint32_t length = 0;
    if (MAILBOX_get_command(command, &length) != 0)
        return;

    uint8_t result[MAILBOX_RESULT_BYTES];
    memset(result, 0, sizeof result);
    uint8_t *data = result + 4;
    uint32_t code = read_u32_le(command);
    /* Failure is the default, so an unknown code or a short record is still answered, with 1. */
    uint32_t answer = 1;
    switch (code) {
    case TAVUL_CMD_CONFIGURE:
        /* A short record is refused and changes nothing. */
        if (length >= 4u + sizeof(struct tavul_cfg)) {
            answer = TAVUL_init(command + 4) == 0 ? 0u : 1u;
            /* The counters restart even if TAVUL_init refused the record. */
            reset_tavul_stats();
        }
        break;
    case TAVUL_CMD_GET_STATS:
        get_tavul_stats(data);
        answer = 0;
        break;
    case TAVUL_CMD_RESET_STATS:
        reset_tavul_stats();
        answer = 0;
        break;
    case TAVUL_CMD_GET_STATUS:
        memcpy(data, &tavul_status, sizeof tavul_status);
        answer = 0;
        break;
    default:
        break;
    }
    write_u32_le(result, answer);
    MAILBOX_send_command_result(result);
}
