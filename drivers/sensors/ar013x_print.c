// SPDX-License-Identifier: GPL-2.0
/*
 * AR013x sensor manager: the register print and dump for diagnosis, with the
 * table of the registers and fields the print decodes.
 */
#include "ar013x.h"

// One printed row: the address handed to the register read and the label shown beside its value.
// The label takes no part in the access, so changing it alters only the output.
struct ar013x_reg_name {
	u16 addr;
	const char *name;
};

// Rows stand in ascending address order and the print follows the table as it is, so a new entry
// shows up where it is inserted. Gaps in the addresses are registers the print leaves out; the
// dump still visits those within its range.
static const struct ar013x_reg_name printedRegisters[] = {
	{ 0x3000, "CHIP_VERSION_REG" },
	{ 0x3002, "Y_ADDR_START" },
	{ 0x3004, "X_ADDR_START" },
	{ 0x3006, "Y_ADDR_END" },
	{ 0x3008, "X_ADDR_END" },
	{ 0x300A, "FRAME_LENGTH_LINES" },
	{ 0x300C, "LINE_LENGTH_PCK" },
	{ 0x300E, "REVISION_NUMBER" },
	{ 0x3010, "LOCK_CONTROL" },
	{ 0x3012, "COARSE_INTEGRATION_TIME" },
	{ 0x3014, "FINE_INTEGRATION_TIME" },
	{ 0x3016, "COARSE_INTEGRATION_TIME_CB" },
	{ 0x3018, "FINE_INTEGRATION_TIME_CB" },
	{ 0x301A, "RESET_REGISTER" },
	{ 0x301E, "DATA_PEDESTAL" },
	{ 0x3026, "GPI_STATUS" },
	{ 0x3028, "ROW_SPEED" },
	{ 0x302A, "VT_PIX_CLK_DIV" },
	{ 0x302C, "VT_SYS_CLK_DIV" },
	{ 0x302E, "PRE_PLL_CLK_DIV" },
	{ 0x3030, "PLL_MULTIPLIER" },
	{ 0x3032, "DIGITAL_BINNING" },
	{ 0x303A, "FRAME_COUNT" },
	{ 0x303C, "FRAME_STATUS" },
	{ 0x3040, "READ_MODE" },
	{ 0x3044, "DARK_CONTROL" },
	{ 0x3046, "FLASH" },
	{ 0x3056, "GREEN1_GAIN" },
	{ 0x3058, "BLUE_GAIN" },
	{ 0x305A, "RED_GAIN" },
	{ 0x305C, "GREEN2_GAIN" },
	{ 0x305E, "GLOBAL_GAIN" },
	{ 0x3064, "EMBEDDED_DATA_CTRL" },
	{ 0x306E, "DATAPATH_SELECT" },
	{ 0x3070, "TEST_PATTERN_MODE" },
	{ 0x3072, "TEST_DATA_RED" },
	{ 0x3074, "TEST_DATA_GREENR" },
	{ 0x3076, "TEST_DATA_BLUE" },
	{ 0x3078, "TEST_DATA_GREENB" },
	{ 0x307A, "TEST_RAW_MODE" },
	{ 0x3086, "SEQ_DATA_PORT" },
	{ 0x3088, "SEQ_CTRL_PORT" },
	{ 0x308A, "X_ADDR_START_CB" },
	{ 0x308C, "Y_ADDR_START_CB" },
	{ 0x308E, "X_ADDR_END_CB" },
	{ 0x3090, "Y_ADDR_END_CB" },
	{ 0x30A0, "X_EVEN_INC" },
	{ 0x30A2, "X_ODD_INC" },
	{ 0x30A4, "Y_EVEN_INC" },
	{ 0x30A6, "Y_ODD_INC" },
	{ 0x30A8, "Y_ODD_INC_CB" },
	{ 0x30AA, "FRAME_LENGTH_LINES_CB" },
	{ 0x30AC, "FRAME_EXPOSURE" },
	{ 0x30B0, "DIGITAL_TEST" },
	{ 0x30B2, "TEMPSENS_DATA" },
	{ 0x30B4, "TEMPSENS_CTRL" },
	{ 0x30BC, "GREEN1_GAIN_CB" },
	{ 0x30BE, "BLUE_GAIN_CB" },
	{ 0x30C0, "RED_GAIN_CB" },
	{ 0x30C2, "GREEN2_GAIN_CB" },
	{ 0x30C4, "GLOBAL_GAIN_CB" },
	{ 0x30C6, "TEMPSENS_CALIB1" },
	{ 0x30C8, "TEMPSENS_CALIB2" },
	{ 0x30CA, "TEMPSENS_CALIB3" },
	{ 0x30CC, "TEMPSENS_CALIB4" },
	{ 0x30D4, "COLUMN_CORRECTION" },
	{ 0x3100, "AE_CTRL_REG" },
	{ 0x3102, "AE_LUMA_TARGET_REG" },
	{ 0x3108, "AE_MIN_EV_STEP_REG" },
	{ 0x310A, "AE_MAX_EV_STEP_REG" },
	{ 0x310C, "AE_DAMP_OFFSET_REG" },
	{ 0x310E, "AE_DAMP_GAIN_REG" },
	{ 0x3110, "AE_DAMP_MAX_REG" },
	{ 0x311C, "AE_MAX_EXPOSURE_REG" },
	{ 0x311E, "AE_MIN_EXPOSURE_REG" },
	{ 0x3124, "AE_DARK_CUR_THRESH_REG" },
	{ 0x312A, "AE_CURRENT_GAINS" },
	{ 0x3140, "AE_ROI_X_START_OFFSET" },
	{ 0x3142, "AE_ROI_Y_START_OFFSET" },
	{ 0x3144, "AE_ROI_X_SIZE" },
	{ 0x3146, "AE_ROI_Y_SIZE" },
	{ 0x3152, "AE_MEAN_L" },
	{ 0x3164, "AE_COARSE_INTEGRATION_TIME" },
	{ 0x3166, "AE_AG_EXPOSURE_HI" },
	{ 0x3168, "AE_AG_EXPOSURE_LO" },
	{ 0x3188, "DELTA_DK_LEVEL" },
	{ 0x31C0, "HISPI_TIMING" },
	{ 0x31C6, "HISPI_CONTROL_STATUS" },
	{ 0x31C8, "HISPI_CRC_0" },
	{ 0x31CA, "HISPI_CRC_1" },
	{ 0x31CC, "HISPI_CRC_2" },
	{ 0x31CE, "HISPI_CRC_3" },
	{ 0x31D2, "STAT_FRAME_ID" },
	{ 0x31D6, "I2C_WRT_CHECKSUM" },
	{ 0x31E8, "HORIZONTAL_CURSOR_POSITION" },
	{ 0x31EA, "VERTICAL_CURSOR_POSITION" },
	{ 0x31EC, "HORIZONTAL_CURSOR_WIDTH" },
	{ 0x31EE, "VERTICAL_CURSOR_WIDTH" },
	{ 0x31FC, "I2C_IDS" },
};

// Reads the table's registers one at a time, each with its own call, rather than as one burst. The
// values are therefore not a snapshot: a register that changes while the print runs, such as a
// frame counter, may not match the rows printed before it.
void AR013X_PrintSensorRegisters(struct ar013x_manager *st, const char *title, struct seq_file *s)
{
	size_t i;

	sensor_seq_header(s, "AR013X", title);
	for (i = 0; i < ARRAY_SIZE(printedRegisters); i++) {
		u16 value;

		/* A failed read shows 0; the access already logged it. */
		AR013X_ReadRegisterValue(st, printedRegisters[i].addr, &value);
		// The name is left-aligned and padded to 37 columns so that the values line up; the
		// longest names here have 26 characters. A longer name than 37 would not be cut but would
		// push its value to the right. A value of 0x2406 at 0x3000 ends its row with 0x2406.
		seq_printf(s, "| reg@0x%04x : %-37s 0x%04x\n", printedRegisters[i].addr,
			   printedRegisters[i].name, value);
	}
}

// Walks a fixed address range instead of the table, so it also shows addresses that have no name
// there, and prints bare numbers.
void AR013X_DumpAllSensorRegisters(struct ar013x_manager *st, const char *title, struct seq_file *s)
{
	u32 addr;

	sensor_seq_header(s, "AR013X", title);
	// Registers are 16 bits wide at even addresses, hence the step of 2. Both ends are included:
	// (0x31FE - 0x3000) / 2 + 1 gives 256 reads, each a separate access, so a dump takes far
	// longer than a single operation.
	for (addr = 0x3000; addr <= 0x31FE; addr += 2) {
		u16 value;

		// An address whose read fails gets no row, so a gap in the dump means a failed access and
		// not a zero register. The loop carries on with the next address.
		if (AR013X_ReadRegisterValue(st, (u16)addr, &value) == 0)
			seq_printf(s, "| reg@0x%04x : 0x%04x\n", addr, value);
	}
	sensor_seq_footer(s);
}
