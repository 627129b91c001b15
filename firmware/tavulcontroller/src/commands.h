/* Commands from Linux: configure, statistics and status. */
#ifndef TAVUL_COMMANDS_H
#define TAVUL_COMMANDS_H

#include <stdint.h>

#define TAVUL_CMD_CONFIGURE 0u
#define TAVUL_CMD_GET_STATS 1u
#define TAVUL_CMD_RESET_STATS 2u
#define TAVUL_CMD_GET_STATUS 3u

void write_u32_le(uint8_t *p, uint32_t v);
uint32_t read_u32_le(const uint8_t *p);
/* Writes the eleven counters, 44 bytes little-endian. */
void get_tavul_stats(uint8_t *out);
void reset_tavul_stats(void);
void hanlde_hps_commands(void);

#endif
