// SPDX-License-Identifier: GPL-2.0
/*
 * AR013x sensor manager. Registers have 16-bit addresses and 16-bit values,
 * both sent most significant byte first. The sensor runs from its register
 * set: idle, prepare and trigger mode have nothing to do.
 */
#include <linux/bitfield.h>

#include "ar013x.h"

// These names cover only the registers the code addresses singly; the default set below spells its
// addresses as numbers, so a changed address must be changed in both places.
#define CHIP_VERSION_REG 0x3000
#define Y_ADDR_START 0x3002
#define X_ADDR_START 0x3004
#define Y_ADDR_END 0x3006
#define X_ADDR_END 0x3008
#define FRAME_LENGTH_LINES 0x300A
#define REVISION_NUMBER 0x300E
#define COARSE_INTEGRATION_TIME 0x3012
#define FINE_INTEGRATION_TIME 0x3014
#define RESET_REGISTER 0x301A
#define DATA_PEDESTAL 0x301E
#define DIGITAL_BINNING 0x3032
#define GLOBAL_GAIN 0x305E
#define TEST_PATTERN_MODE 0x3070
#define DIGITAL_TEST 0x30B0
#define TEMPSENS_DATA 0x30B2
#define TEMPSENS_CALIB2 0x30C8

// FIELD_GET masks and shifts with these: a revision of 0x1234 gives silicon 1 and stage 2.
#define REVISION_SILICON GENMASK(15, 12)
#define REVISION_STAGE GENMASK(11, 8)
#define TEMPSENS_VALUE GENMASK(10, 0)

// The maximum keeps the nanosecond arithmetic of the exposure setter within 32 bits: 1000000 us is
// 1000000000 ns, and anything above 4294967 us would wrap.
#define AR013X_MIN_EXP_US 1
#define AR013X_MAX_EXP_US 1000000
#define AR013X_DEF_EXP_US 500
// Gains are in eighths, so 8 to 64 stands for 1x to 8x.
#define AR013X_MIN_GAIN 8
#define AR013X_MAX_GAIN 64
#define AR013X_DEF_GAIN 8
#define AR013X_MAX_OFFSET 4095

/* Frame length beyond the window's rows. */
#define AR013X_FRAME_BLANK_LINES 35
/* Line time and pixel clock period (13.64 ns = 1705 / 125). */
#define AR013X_LINE_NS 18932

// One entry of the default register set, in the byte order of the CPU.
struct ar013x_reg_value {
	u16 addr;
	u16 value;
};

/* ---------------------------------------------------------------- access */

static bool i2cWriteData(struct ar013x_manager *st, u16 reg, u16 value)
{
	// The 2 is the number of address bytes and the 1 the number of 16-bit values to send.
	if (!sensor_bus_write_words(&st->bus, reg, 2, &value, 1)) {
		// The second number in the message is the address with its bytes swapped, for example
		// 0x1230 for register 0x3012.
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "i2cWriteData: failed writing register 0x%04x (0x%04x)!\n", reg,
			       (u16)((reg << 8) | (reg >> 8)));
		return false;
	}
	return true;
}

static bool i2cReadData(struct ar013x_manager *st, u16 reg, u16 *value)
{
	// After a failure the caller must not rely on *value; AR013X_OpenSensorManager, for one, puts
	// 0 in its place.
	if (!sensor_bus_read_words(&st->bus, reg, 2, value, 1)) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR, "Failed reading register 0x%04x (0x%04x)!\n",
			       reg, (u16)((reg << 8) | (reg >> 8)));
		return false;
	}
	return true;
}

/* The settings whose values are range-checked. */
enum ar013x_par { PAR_EXPTIME, PAR_ANALOGGAIN, PAR_OFFSET, PAR_COUNT };

// Indexed by enum ar013x_par. Both limits belong to the permitted range.
static const struct {
	u32 min;
	u32 max;
} parRanges[PAR_COUNT] = {
	[PAR_EXPTIME] = { AR013X_MIN_EXP_US, AR013X_MAX_EXP_US },
	[PAR_ANALOGGAIN] = { AR013X_MIN_GAIN, AR013X_MAX_GAIN },
	[PAR_OFFSET] = { 0, AR013X_MAX_OFFSET },
};

static bool myCheckParRange(enum ar013x_par par, u32 value)
{
	// Keeps a bad index from reading beyond parRanges; such a setting counts as out of range.
	if (par >= PAR_COUNT)
		return false;
	return value >= parRanges[par].min && value <= parRanges[par].max;
}

/* ------------------------------------------------------ default registers */

static const struct ar013x_reg_value defaultRegisters[] = {
	{ 0x301A, 0x10D8 }, /* RESET_REGISTER */
	{ 0x3000, 0x0754 }, /* CHIP_VERSION_REG */
	{ 0x3002, 0x0000 }, /* Y_ADDR_START */
	{ 0x3004, 0x0000 }, /* X_ADDR_START */
	{ 0x3006, 0x03BF }, /* Y_ADDR_END */
	{ 0x3008, 0x04FF }, /* X_ADDR_END */
	{ 0x300A, 0x03E3 }, /* FRAME_LENGTH_LINES */
	{ 0x300C, 0x056C }, /* LINE_LENGTH_PCK */
	{ 0x300E, 0x0024 }, /* REVISION_NUMBER */
	{ 0x3010, 0xBEEF }, /* LOCK_CONTROL */
	{ 0x3012, 0x0064 }, /* COARSE_INTEGRATION_TIME */
	{ 0x3014, 0x0000 }, /* FINE_INTEGRATION_TIME */
	{ 0x3016, 0x0010 }, /* COARSE_INTEGRATION_TIME_CB */
	{ 0x3018, 0x0000 }, /* FINE_INTEGRATION_TIME_CB */
	{ 0x301E, 0x00A8 }, /* DATA_PEDESTAL */
	{ 0x3026, 0x0000 }, /* GPI_STATUS */
	{ 0x3028, 0x0010 }, /* ROW_SPEED */
	{ 0x302A, 0x0008 }, /* VT_PIX_CLK_DIV */
	{ 0x302C, 0x0001 }, /* VT_SYS_CLK_DIV */
	{ 0x302E, 0x0002 }, /* PRE_PLL_CLK_DIV */
	{ 0x3030, 0x002C }, /* PLL_MULTIPLIER */
	{ 0x3032, 0x0000 }, /* DIGITAL_BINNING */
	{ 0x303A, 0x0000 }, /* FRAME_COUNT */
	{ 0x303C, 0x0000 }, /* FRAME_STATUS */
	{ 0x3040, 0xC000 }, /* READ_MODE */
	{ 0x3044, 0x0404 }, /* DARK_CONTROL */
	{ 0x3046, 0x0100 }, /* FLASH */
	{ 0x3056, 0x0020 }, /* GREEN1_GAIN */
	{ 0x3058, 0x0020 }, /* BLUE_GAIN */
	{ 0x305A, 0x0020 }, /* RED_GAIN */
	{ 0x305C, 0x0020 }, /* GREEN2_GAIN */
	{ 0x305E, 0x0020 }, /* GLOBAL_GAIN */
	{ 0x3064, 0x1802 }, /* EMBEDDED_DATA_CTRL */
	{ 0x306E, 0x9000 }, /* DATAPATH_SELECT */
	{ 0x3070, 0x0000 }, /* TEST_PATTERN_MODE */
	{ 0x3072, 0x0000 }, /* TEST_DATA_RED */
	{ 0x3074, 0x0000 }, /* TEST_DATA_GREENR */
	{ 0x3076, 0x0000 }, /* TEST_DATA_BLUE */
	{ 0x3078, 0x0000 }, /* TEST_DATA_GREENB */
	{ 0x307A, 0x0000 }, /* TEST_RAW_MODE */
	{ 0x3086, 0x0000 }, /* SEQ_DATA_PORT */
	{ 0x3088, 0xC000 }, /* SEQ_CTRL_PORT */
	{ 0x308A, 0x0002 }, /* X_ADDR_START_CB */
	{ 0x308C, 0x0004 }, /* Y_ADDR_START_CB */
	{ 0x308E, 0x0501 }, /* X_ADDR_END_CB */
	{ 0x3090, 0x03C3 }, /* Y_ADDR_END_CB */
	{ 0x30A0, 0x0001 }, /* X_EVEN_INC */
	{ 0x30A2, 0x0001 }, /* X_ODD_INC */
	{ 0x30A4, 0x0001 }, /* Y_EVEN_INC */
	{ 0x30A6, 0x0001 }, /* Y_ODD_INC */
	{ 0x30A8, 0x003F }, /* Y_ODD_INC_CB */
	{ 0x30AA, 0x005A }, /* FRAME_LENGTH_LINES_CB */
	{ 0x30AC, 0x0010 }, /* FRAME_EXPOSURE */
	{ 0x30B0, 0x0480 }, /* DIGITAL_TEST */
	{ 0x30B2, 0x0000 }, /* TEMPSENS_DATA */
	{ 0x30B4, 0x0011 }, /* TEMPSENS_CTRL */
	{ 0x30BC, 0x0020 }, /* GREEN1_GAIN_CB */
	{ 0x30BE, 0x0020 }, /* BLUE_GAIN_CB */
	{ 0x30C0, 0x0020 }, /* RED_GAIN_CB */
	{ 0x30C2, 0x0020 }, /* GREEN2_GAIN_CB */
	{ 0x30C4, 0x0020 }, /* GLOBAL_GAIN_CB */
	{ 0x30D4, 0xE007 }, /* COLUMN_CORRECTION */
	{ 0x3100, 0x0000 }, /* AE_CTRL_REG */
	{ 0x3102, 0x0500 }, /* AE_LUMA_TARGET_REG */
	{ 0x3108, 0x0070 }, /* AE_MIN_EV_STEP_REG */
	{ 0x310A, 0x0008 }, /* AE_MAX_EV_STEP_REG */
	{ 0x310C, 0x0200 }, /* AE_DAMP_OFFSET_REG */
	{ 0x310E, 0x2000 }, /* AE_DAMP_GAIN_REG */
	{ 0x3110, 0x0140 }, /* AE_DAMP_MAX_REG */
	{ 0x311C, 0x02A0 }, /* AE_MAX_EXPOSURE_REG */
	{ 0x311E, 0x0001 }, /* AE_MIN_EXPOSURE_REG */
	{ 0x3124, 0x7FFF }, /* AE_DARK_CUR_THRESH_REG */
	{ 0x312A, 0x0020 }, /* AE_CURRENT_GAINS */
	{ 0x3140, 0x0000 }, /* AE_ROI_X_START_OFFSET */
	{ 0x3142, 0x0000 }, /* AE_ROI_Y_START_OFFSET */
	{ 0x3144, 0x0500 }, /* AE_ROI_X_SIZE */
	{ 0x3146, 0x03C0 }, /* AE_ROI_Y_SIZE */
	{ 0x3152, 0x0000 }, /* AE_MEAN_L */
	{ 0x3164, 0x0000 }, /* AE_COARSE_INTEGRATION_TIME */
	{ 0x3166, 0x03DA }, /* AE_AG_EXPOSURE_HI */
	{ 0x3168, 0x01A3 }, /* AE_AG_EXPOSURE_LO */
	{ 0x3188, 0x0000 }, /* DELTA_DK_LEVEL */
	{ 0x31C0, 0x0000 }, /* HISPI_TIMING */
	{ 0x31C6, 0x8000 }, /* HISPI_CONTROL_STATUS */
	{ 0x31C8, 0xFFFF }, /* HISPI_CRC_0 */
	{ 0x31CA, 0xFFFF }, /* HISPI_CRC_1 */
	{ 0x31CC, 0xFFFF }, /* HISPI_CRC_2 */
	{ 0x31CE, 0xFFFF }, /* HISPI_CRC_3 */
	{ 0x31D2, 0x0000 }, /* STAT_FRAME_ID */
	{ 0x31D6, 0xFFFF }, /* I2C_WRT_CHECKSUM */
	{ 0x31E8, 0x0000 }, /* HORIZONTAL_CURSOR_POSITION */
	{ 0x31EA, 0x0000 }, /* VERTICAL_CURSOR_POSITION */
	{ 0x31EC, 0x0000 }, /* HORIZONTAL_CURSOR_WIDTH */
	{ 0x31EE, 0x0000 }, /* VERTICAL_CURSOR_WIDTH */
	{ 0x31FC, 0x3020 }, /* I2C_IDS */
	{ 0x301A, 0x19D8 }, /* RESET_REGISTER */
};

/* Writes the whole set; a failed write does not stop the others. */
static int mySetDefaultRegisters(struct ar013x_manager *st)
{
	size_t i;

	// The results of the single writes are dropped in the loop, so begin and result must enclose
	// it: the outcome of the whole run is taken from the bus.
	sensor_bus_io_begin(&st->bus);
	// The order of the table matters. RESET_REGISTER is written twice, with 0x10D8 as the first
	// entry and 0x19D8 as the last, so new entries belong between these two.
	for (i = 0; i < ARRAY_SIZE(defaultRegisters); i++)
		i2cWriteData(st, defaultRegisters[i].addr, defaultRegisters[i].value);
	return sensor_bus_io_result(&st->bus);
}

// Marks the remembered window as not known, so that the next AR013X_SetRoi writes height and both
// axes even if the request is unchanged. The marker must differ from every real height and edge.
static void forgetWindow(struct ar013x_manager *st)
{
	st->lastHeight = AR013X_WINDOW_UNKNOWN;
	st->lastXStart = AR013X_WINDOW_UNKNOWN;
	st->lastXEnd = AR013X_WINDOW_UNKNOWN;
	st->lastYStart = AR013X_WINDOW_UNKNOWN;
	st->lastYEnd = AR013X_WINDOW_UNKNOWN;
}

static void mySetDefaults(struct ar013x_manager *st)
{
	// The bus is the one part the caller has set up beforehand. It is saved across the memset,
	// since without it the register reads that follow in the open call could not reach the sensor.
	struct sensor_bus bus = st->bus;

	memset(st, 0, sizeof(*st));
	st->bus = bus;
	// A placeholder until AR013X_OpenSensorManager stores the id it has read.
	st->sensorId = AR013X_SENSOR_ID_AR0134;
	st->stageId = 2;
	st->sensorWidth = 1280;
	st->sensorHeight = 960;
	// Last column and row are inclusive, hence one less than width and height.
	st->lastCol = 1279;
	st->lastRow = 959;
	st->exposureTime = AR013X_DEF_EXP_US;
	st->analogGain = AR013X_DEF_GAIN;
	st->minWidth = 256;
	st->minHeight = 64;
	// The steps must never be 0, because myCheckRoi divides by them.
	st->widthStep = 16;
	st->heightStep = 8;
	st->xStep = 8;
	st->yStep = 8;
	// With both flips set, AR013X_SetRoi mirrors the requested window on both axes before it is
	// written.
	st->vFlip = 1;
	st->hFlip = 1;
	st->allowedHBinningMask = 1;
	st->allowedVBinningMask = 1;
	// Needed after the memset, as zeros would pass for a window whose edges are really known.
	forgetWindow(st);
}

/* ----------------------------------------------------------- life cycle */

int AR013X_OpenSensorManager(struct ar013x_manager *st)
{
	u16 chipVersion, revision;

	// Also clears opened, so a manager whose opening fails stays closed, even if it was open
	// before.
	mySetDefaults(st);
	/* A failed identification read leaves the sensor unknown, not the default id. */
	if (!i2cReadData(st, CHIP_VERSION_REG, &chipVersion))
		chipVersion = 0;
	st->sensorId = chipVersion;
	if (!i2cReadData(st, REVISION_NUMBER, &revision))
		revision = 0;
	st->siliconId = FIELD_GET(REVISION_SILICON, revision);
	st->stageId = FIELD_GET(REVISION_STAGE, revision);
	// Only the two known ids pass. Returning here leaves opened at 0, and the setters that check
	// it then refuse to work.
	if (st->sensorId != AR013X_SENSOR_ID_AR0135 && st->sensorId != AR013X_SENSOR_ID_AR0134) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "myCheckSensorIdAndPn: sensor is unknown (sensorId=0x%02x,siliconId=0x%02x,stageId=0x%02x).\n",
			       st->sensorId, st->siliconId, st->stageId);
		return -1;
	}
	st->sensorWidth = 1280;
	st->sensorHeight = 960;
	st->firstCol = 0;
	st->firstRow = 0;
	st->lastCol = 1279;
	st->lastRow = 959;
	// Set last, once the sensor is identified. Opening only reads from the sensor; the default
	// registers are not written until AR013X_ResetSensor.
	st->opened = 1;
	return 0;
}

int AR013X_CloseSensorManager(struct ar013x_manager *st)
{
	// Only blocks further settings. No register is touched and the remembered values stay
	// readable.
	st->opened = 0;
	return 0;
}

int AR013X_ResetSensor(struct ar013x_manager *st)
{
	int ret;

	if (!st->opened)
		return -1;
	// Same value as the first entry of the default set except for bit 0, which that entry clears
	// again.
	if (!i2cWriteData(st, RESET_REGISTER, 0x10D9))
		return -1;
	// The default set may follow only after this pause, which gives the sensor time to act on the
	// write above.
	sensor_bus_sleep_ms(&st->bus, 6);
	// The result is kept until after forgetWindow, so the window is forgotten even if some writes
	// failed and the sensor holds only part of the set.
	ret = mySetDefaultRegisters(st);
	/* The default set rewrote the window; what was remembered no longer holds. */
	forgetWindow(st);
	return ret;
}

int AR013X_PutSensorIdle(struct ar013x_manager *st)
{
	// Nothing to send; the open check is kept so that a closed manager reports the same error as
	// in the other calls.
	return st->opened ? 0 : -1;
}

int AR013X_PrepareSensorForAcquisition(struct ar013x_manager *st)
{
	return st->opened ? 0 : -1;
}

void AR013X_SetTriggerMode(struct ar013x_manager *st, u32 freeRunning)
{
	(void)st;
	(void)freeRunning;
}

/* -------------------------------------------------------- exposure, gain */

int AR013X_SetExposureTime(struct ar013x_manager *st, u32 microSeconds)
{
	u32 t, lines, rest, fine;

	if (!st->opened || !myCheckParRange(PAR_EXPTIME, microSeconds))
		return -1;
	// The range check above has to come first, as it is what keeps this product from overflowing.
	t = microSeconds * 1000;
	// Whole lines go to the coarse register, the rest to the fine one. The line time is 1388 pixel
	// clocks (0x056C, LINE_LENGTH_PCK in the default set) of 13.64 ns. The longest exposure gives
	// 52821 lines, which still fits 16 bits.
	lines = t / AR013X_LINE_NS;
	rest = t % AR013X_LINE_NS;
	// The rest is compared in picoseconds. The limit is just below 338 pixel clocks of 13640 ps,
	// so fine never exceeds 337; a longer rest becomes one more line. For 500 us there are 26
	// lines and 7768 ns left, which gives 27 lines and fine 0.
	if (rest * 1000 > 4610319) {
		lines++;
		fine = 0;
	} else {
		// Dividing by 8 and then by 1705 is a division by 13640 ps. For 60 us there are 3 lines
		// and 3204 ns left, and 3204000 / 8 / 1705 gives 234 clocks.
		fine = (rest * 1000 / 8) / 1705;
	}
	// A count of 9 is never sent, whether it came from the division or from rounding up. For 160
	// us, 8 lines and 8544 ns become 9 lines and then 10.
	if (lines == 9) {
		lines = 10;
		fine = 0;
	}
	if (!i2cWriteData(st, COARSE_INTEGRATION_TIME, (u16)lines))
		return -1;
	if (!i2cWriteData(st, FINE_INTEGRATION_TIME, (u16)fine))
		return -1;
	// Keeps the requested time, not the rounded one, and only after both writes succeeded.
	st->exposureTime = microSeconds;
	return 0;
}

int AR013X_SetAnalogGain(struct ar013x_manager *st, u32 g)
{
	u32 c, d, h;

	if (!st->opened || !myCheckParRange(PAR_ANALOGGAIN, g))
		return -1;
	// c picks a coarse step of 1x, 2x, 4x or 8x, d is the gain in eighths at which that step
	// begins, and h is half of d for rounding.
	if (g <= 15) {
		c = 0, d = 8, h = 4;
	} else if (g <= 31) {
		c = 1, d = 16, h = 8;
	} else if (g < 64) {
		c = 2, d = 32, h = 16;
	} else {
		c = 3, d = 64, h = 32;
	}
	// The remaining factor in 32nds, always 32 to 63. Gain 20 (2.5x) gives (640 + 8) / 16 = 40,
	// which is 1.25, and the 2x coarse step supplies the rest.
	if (!i2cWriteData(st, GLOBAL_GAIN, (u16)((g * 32 + h) / d)))
		return -1;
	// 0x0480 is the value of this register in the default set; only the coarse step in bits 4 and
	// 5 is added, so gain 20 sends 0x0490.
	if (!i2cWriteData(st, DIGITAL_TEST, (u16)(0x0480 | (c << 4))))
		return -1;
	st->analogGain = g;
	return 0;
}

int AR013X_SetGreyLevelOffset(struct ar013x_manager *st, u32 offset)
{
	if (!st->opened || !myCheckParRange(PAR_OFFSET, offset))
		return -1;
	// The range check keeps the offset within 12 bits, so the cast loses nothing.
	if (!i2cWriteData(st, DATA_PEDESTAL, (u16)offset))
		return -1;
	st->greyLevelOffset = offset;
	return 0;
}

/* ------------------------------------------------------------------ ROI */

static int myCheckRoi(struct ar013x_manager *st, u32 x, u32 y, u32 w, u32 h)
{
	/* Compared without sums, so that no large x or y wraps into the frame. */
	if (y > st->sensorHeight || h > st->sensorHeight - y || x > st->sensorWidth ||
	    w > st->sensorWidth - x) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "myCheckRoi: ROI has to be within the frame (%dx%d).\n", st->sensorWidth,
			       st->sensorHeight);
		return -1;
	}
	// 0 is a multiple of every step, so an empty window passes this test and is caught by the
	// minimum size below.
	if (y % st->yStep || x % st->xStep || h % st->heightStep || w % st->widthStep) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "myCheckRoi: All ROI parameters have to be multiple of the correspondent step (RoiTlx=%u, RoiTly=%u, RoiW=%u, RoiH=%u, xStep=%u, yStep=%u, widthStep=%u, heightStep=%u)\n",
			       x, y, w, h, st->xStep, st->yStep, st->widthStep, st->heightStep);
		return -1;
	}
	// Besides enforcing the minimum this rejects a width or height of 0, for which the edge
	// calculation, size minus one, would wrap around.
	if (w < st->minWidth || h < st->minHeight) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "myCheckRoi: ROI has to be greater or equal than %dx%d.\n", st->minWidth,
			       st->minHeight);
		return -1;
	}
	return 0;
}

/*
 * Moves one axis of the window: start..end of size pixels at offset pos,
 * mirrored when flipped. The start goes to 0 first when the new end would
 * otherwise lie before the current start. A failed write does not stop the
 * others, but leaves the axis unknown so that the next ROI writes it again.
 */
static bool mySetWindowAxis(struct ar013x_manager *st, u16 startReg, u16 endReg, u32 pos, u32 size,
			    u32 full, bool flip, u32 *lastStart, u32 *lastEnd)
{
	// The end is inclusive. With 1280 columns, pos 64 and size 640 the mirrored window is
	// 576..1215, the plain one 64..703.
	u32 end = flip ? full - pos - 1 : pos + size - 1;
	u32 start = end - size + 1;
	bool ok = true;

	// Nothing is sent for an axis already in place. Unknown edges never match, so they always lead
	// to a write.
	if (start == *lastStart && end == *lastEnd)
		return true;
	// Going from 640..1279 to 0..255, the new end 255 would lie before start 640, so start is set
	// to 0 first. In the other direction the end moves up before the start and no extra write is
	// needed.
	if (end <= *lastStart && !i2cWriteData(st, startReg, 0))
		ok = false;
	if (!i2cWriteData(st, endReg, (u16)end))
		ok = false;
	if (!i2cWriteData(st, startReg, (u16)start))
		ok = false;
	if (ok) {
		*lastStart = start;
		*lastEnd = end;
	} else {
		*lastStart = AR013X_WINDOW_UNKNOWN;
		*lastEnd = AR013X_WINDOW_UNKNOWN;
	}
	return ok;
}

int AR013X_SetRoi(struct ar013x_manager *st, u32 x, u32 y, u32 w, u32 h)
{
	bool ok = true;

	if (!st->opened)
		return -1;
	// All checks are done before anything is stored or sent, so a refused window changes neither
	// the manager nor the sensor.
	if (myCheckRoi(st, x, y, w, h) != 0)
		return -1;
	// These four hold the window as requested, not mirrored. They are stored before the writes and
	// stay even if one of them fails.
	st->firstCol = x;
	st->firstRow = y;
	st->lastCol = x + w - 1;
	st->lastRow = y + h - 1;

	if (h != st->lastHeight) {
		// The full 960 rows give 995, which is the 0x03E3 of the default set. A window with fewer
		// rows gets a shorter frame.
		if (i2cWriteData(st, FRAME_LENGTH_LINES, (u16)(h + AR013X_FRAME_BLANK_LINES))) {
			st->lastHeight = h;
		} else {
			// It is uncertain what the sensor holds after a failed write, so the next call must
			// send the length again.
			st->lastHeight = AR013X_WINDOW_UNKNOWN;
			ok = false;
		}
	}
	if (!mySetWindowAxis(st, X_ADDR_START, X_ADDR_END, x, w, st->sensorWidth, st->hFlip,
			     &st->lastXStart, &st->lastXEnd))
		ok = false;
	// The vertical axis is set even if the horizontal one failed; either failure makes the call
	// return -1, and repeating it sends the failed parts again.
	if (!mySetWindowAxis(st, Y_ADDR_START, Y_ADDR_END, y, h, st->sensorHeight, st->vFlip,
			     &st->lastYStart, &st->lastYEnd))
		ok = false;
	return ok ? 0 : -1;
}

/* --------------------------------------------------------------- binning */

int AR013X_SetBinning(struct ar013x_manager *st, u32 hFactor, u32 vFactor)
{
	u32 value;

	if (hFactor == st->hBinning && vFactor == st->vBinning)
		return 0;
	// The register has no value for vertical binning alone, so that pair is refused before
	// anything is sent.
	if (vFactor && !hFactor) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "myApplySensorBinning: Sensor does not support vertical binning only.\n");
		return -1;
	}
	// Any factor other than 0 counts as on: 2 bins both directions, 1 only the horizontal one, 0
	// none.
	value = vFactor ? 2 : hFactor ? 1 : 0;
	if (!i2cWriteData(st, DIGITAL_BINNING, (u16)value)) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "\n\r<AcqDriver_Sensor_AR013X> Failed setting binning [h:%d,v:%d,value;%u]",
			       hFactor, vFactor, value);
		return -1;
	}
	// Remembered only after the write succeeded, so repeating a failed request is not mistaken for
	// an unchanged one and is sent again.
	st->hBinning = hFactor;
	st->vBinning = vFactor;
	return 0;
}

int AR013X_GetBinning(const struct ar013x_manager *st, u32 *hFactor, u32 *vFactor)
{
	*hFactor = st->hBinning;
	*vFactor = st->vBinning;
	return 0;
}

int AR013X_GetAllowedBinningMasks(const struct ar013x_manager *st, u32 *hMask, u32 *vMask)
{
	*hMask = st->allowedHBinningMask;
	*vMask = st->allowedVBinningMask;
	return 0;
}

/* ------------------------------------------ test pattern, temperature, access */

int AR013X_SetTestPatternEnable(struct ar013x_manager *st, u32 enable)
{
	if (!st->opened)
		return -1;
	// Any enable value other than 0 selects pattern mode 3.
	return i2cWriteData(st, TEST_PATTERN_MODE, enable ? 3 : 0) ? 0 : -1;
}

int AR013X_ReadJuctionTemperature(struct ar013x_manager *st, s32 *milliCelsius)
{
	// The reading is the distance from the calibration value in steps of 714 millidegrees, with
	// 55000 where both are equal: data 400 and calib 430 give -30 * 714 + 55000 = 33580. The casts
	// to s32 let the difference go below zero.
	u16 data, calib;

	// If the first read fails the second is not tried, and neither value is used.
	if (!i2cReadData(st, TEMPSENS_DATA, &data) || !i2cReadData(st, TEMPSENS_CALIB2, &calib)) {
		*milliCelsius = 0;
		return -1;
	}
	*milliCelsius = ((s32)FIELD_GET(TEMPSENS_VALUE, data) - (s32)calib) * 714 + 55000;
	return 0;
}

int AR013X_ReadRegisterValue(struct ar013x_manager *st, u16 address, u16 *value)
{
	return i2cReadData(st, address, value) ? 0 : -1;
}

int AR013X_WriteRegisterValue(struct ar013x_manager *st, u16 address, u16 value)
{
	// Raw access that bypasses the remembered settings: the getters below do not show a value
	// written this way.
	return i2cWriteData(st, address, value) ? 0 : -1;
}

/* ---------------------------------------------------------------- getters */

u32 AR013X_GetExposureTime(const struct ar013x_manager *st) { return st->exposureTime; }
// The gain last accepted, in eighths; no register is read.
u32 AR013X_GetAnalogGain(const struct ar013x_manager *st) { return st->analogGain; }
u32 AR013X_GetGreyLevelOffset(const struct ar013x_manager *st) { return st->greyLevelOffset; }
// Both supported sensors are reported as grey.
u32 AR013X_GetColorEnable(const struct ar013x_manager *st)
{
	(void)st;
	return 0;
}
// First and last column and row describe the window before mirroring, so they can differ from the
// edges in the sensor's registers.
u32 AR013X_GetFirstCol(const struct ar013x_manager *st) { return st->firstCol; }
u32 AR013X_GetLastCol(const struct ar013x_manager *st) { return st->lastCol; }
u32 AR013X_GetFirstRow(const struct ar013x_manager *st) { return st->firstRow; }
u32 AR013X_GetLastRow(const struct ar013x_manager *st) { return st->lastRow; }
u32 AR013X_GetSensorWidth(const struct ar013x_manager *st) { return st->sensorWidth; }
u32 AR013X_GetSensorHeight(const struct ar013x_manager *st) { return st->sensorHeight; }

// The result is a code, not a size in pixels, and is signed so that -1 can stand for an unknown
// id.
s32 AR013X_GetSensorIdSize(const struct ar013x_manager *st)
{
	if (st->sensorId == AR013X_SENSOR_ID_AR0134)
		return 0;
	if (st->sensorId == AR013X_SENSOR_ID_AR0135)
		return 2;
	return -1;
}

u32 AR013X_GetSensorPnPartNumber(const struct ar013x_manager *st)
{
	(void)st;
	return 0;
}
// The minimums and steps are those that myCheckRoi enforces. They are 0 until the manager has been
// opened.
u32 AR013X_GetSensorMinWidth(const struct ar013x_manager *st) { return st->minWidth; }
u32 AR013X_GetSensorMinHeight(const struct ar013x_manager *st) { return st->minHeight; }
u32 AR013X_GetSensorWidthStep(const struct ar013x_manager *st) { return st->widthStep; }
u32 AR013X_GetSensorHeightStep(const struct ar013x_manager *st) { return st->heightStep; }
u32 AR013X_GetSensorXStep(const struct ar013x_manager *st) { return st->xStep; }
u32 AR013X_GetSensorYStep(const struct ar013x_manager *st) { return st->yStep; }

// The limits and defaults need no manager, so they can be asked for before a sensor is found. They
// come from the same constants as parRanges and so agree with what the setters accept.
u32 AR013X_GetSensorMinExpTime(void) { return AR013X_MIN_EXP_US; }
u32 AR013X_GetSensorMaxExpTime(void) { return AR013X_MAX_EXP_US; }
u32 AR013X_GetSensorDefExpTime(void) { return AR013X_DEF_EXP_US; }
u32 AR013X_GetSensorMinAnlGain(void) { return AR013X_MIN_GAIN; }
u32 AR013X_GetSensorMaxAnlGain(void) { return AR013X_MAX_GAIN; }
u32 AR013X_GetSensorDefAnlGain(void) { return AR013X_DEF_GAIN; }
u32 AR013X_GetSensorMinGreyLevelOffset(void) { return 0; }
u32 AR013X_GetSensorMaxGreyLevelOffset(void) { return AR013X_MAX_OFFSET; }
u32 AR013X_GetSensorDefGreyLevelOffset(void) { return 0; }
