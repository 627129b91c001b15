// SPDX-License-Identifier: GPL-2.0
/*
 * Timing-generator tables of the Vararo sensors, 6328 bytes each: a text
 * header (version, date, program name; at offset 112 a 16-bit word, 320),
 * then from byte 128 the timing program as 16-bit little-endian words, of
 * which the manager uploads the first 152.
 */
#include "vararo.h"

/* One 16-bit program word, little-endian. */
#define TW(w) (u8)((w) & 0xFF), (u8)(((w) >> 8) & 0xFF)

/*
 * PLACEHOLDER for the sensor vendor's timing data: program words 15 to 151
 * of both tables. The real words come from Teledyne e2v with the sensor and
 * are not part of this tree; a real Vararo sensor needs them in place of
 * these zeros (one list per family) before it delivers images.
 */
#define VARARO_VENDOR_TIMING_PLACEHOLDER \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), TW(0x0000), \
	TW(0x0000)

/* The first 15 program words, common to both families. */
#define VARARO_TIMING_PROLOGUE \
	TW(0xF311), TW(0xF311), TW(0xF311), TW(0xF311), TW(0xF311), TW(0xF311), TW(0xF311), TW(0xF311), \
	TW(0xF311), TW(0xF311), TW(0xF311), TW(0xF311), TW(0xF311), TW(0xF311), TW(0xF311)

const u8 vararo2MPixelTiming[VARARO_TIMING_TABLE_SIZE] = {
	/* "7.1.0", "31/10/2018", "no vlresph" */
	'7', '.', '1', '.', '0', '\r', '3', '1', '/', '1', '0', '/',
	'2', '0', '1', '8', '\r', 'n', 'o', ' ', 'v', 'l', 'r', 'e',
	's', 'p', 'h', '\r',
	[112] = TW(320),
	[VARARO_TIMING_PROGRAM_OFFSET] = VARARO_TIMING_PROLOGUE,
	VARARO_VENDOR_TIMING_PLACEHOLDER
};

const u8 vararo5MPixelTiming[VARARO_TIMING_TABLE_SIZE] = {
	/* "7.1.0", "20/09/2019", "S5M_no_resph_end_GS" */
	'7', '.', '1', '.', '0', '\r', '2', '0', '/', '0', '9', '/',
	'2', '0', '1', '9', '\r', 'S', '5', 'M', '_', 'n', 'o', '_',
	'r', 'e', 's', 'p', 'h', '_', 'e', 'n', 'd', '_', 'G', 'S',
	'\r',
	[112] = TW(320),
	[VARARO_TIMING_PROGRAM_OFFSET] = VARARO_TIMING_PROLOGUE,
	VARARO_VENDOR_TIMING_PLACEHOLDER
};
