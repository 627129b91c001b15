// SPDX-License-Identifier: GPL-2.0
/*
 * Vararo sensor manager. Registers have 8-bit addresses and 16-bit values;
 * fields are changed by read-modify-write. A failed transfer is logged where
 * it happens and marks the operation failed (the bus's io_failed); a field
 * whose read failed is not written, so that unknown bits are never written
 * back.
 */
#include <linux/bitfield.h>

#include "vararo.h"

/* Register fields: address, mask. */
#define F_ACQUISITIONMODE 0x02, GENMASK(3, 0)
#define F_CLKDIGEN 0x03, GENMASK(0, 0)
#define F_VIDEOEN 0x03, GENMASK(1, 1)
#define F_HDREN 0x03, GENMASK(2, 2)
#define F_SERIALEN 0x03, GENMASK(3, 3)
#define F_SIMRNB 0x03, GENMASK(5, 4)
#define F_MIMREN 0x03, GENMASK(6, 6)
#define F_MIMRSTOPEOF 0x03, GENMASK(7, 7)
#define F_TRIGMODE 0x03, GENMASK(9, 8)
#define F_ROIEXTENDEDEN 0x03, GENMASK(10, 10)
#define F_FEXPEN 0x03, GENMASK(11, 11)
#define F_CLKCTRLDIV 0x03, GENMASK(13, 12)
#define F_SUBSH 0x03, GENMASK(14, 14)
#define F_SMARTROIEN 0x03, GENMASK(15, 15)
#define F_PATTERNEN 0x04, GENMASK(0, 0)
#define F_CLAMPMODE 0x04, GENMASK(3, 1)
#define F_DGAINEN 0x04, GENMASK(4, 4)
#define F_DEFCOREN 0x04, GENMASK(5, 5)
#define F_HDRRECEN 0x04, GENMASK(6, 6)
#define F_LUTEN 0x04, GENMASK(8, 8)
#define F_CTXEN 0x04, GENMASK(9, 9)
#define F_ROWBINNINGEN 0x04, GENMASK(10, 10)
#define F_COLBINNINGEN 0x04, GENMASK(11, 11)
#define F_BINNINGSEL 0x04, GENMASK(12, 12)
#define F_COLOREN 0x04, GENMASK(13, 13)
#define F_VFPNMODE 0x04, GENMASK(15, 14)
#define F_CONVRESOL 0x05, GENMASK(1, 0)
#define F_DATAFORMATPROC 0x05, GENMASK(3, 2)
#define F_NBLANES 0x05, GENMASK(5, 4)
#define F_ROI1ANALOGGAIN 0x18, GENMASK(3, 0)
#define F_ROI1DIGITALGAIN 0x18, GENMASK(15, 4)
#define F_ROI1HEIGHT 0x19, GENMASK(10, 0)
#define F_ROI1WIDTH 0x1A, GENMASK(11, 0)
#define F_ROI1OFFSETLIN 0x1B, GENMASK(10, 0)
#define F_ROI1OFFSETCOL 0x1C, GENMASK(11, 0)
#define F_ROI1FLIPV 0x1D, GENMASK(0, 0)
#define F_ROI1FLIPH 0x1D, GENMASK(1, 1)
#define F_ROI1SUBSV 0x1D, GENMASK(4, 2)
#define F_ROI1NB 0x1D, GENMASK(12, 5)
#define F_CLAMPMANUALOFFSET0 0x2D, GENMASK(11, 0)
#define F_CLAMPMANUALOFFSET1 0x2E, GENMASK(11, 0)
// This is a mask alone, with no address, because mySetColorDigitalGain picks one of four registers
// at run time and passes it beside the mask. The two-part F_ macros fill both the reg and mask
// arguments of regField in one word.
#define F_RELATIVEGAIN GENMASK(9, 0)
#define F_MIPIOVERHEAD 0xF0, GENMASK(6, 0)

/* Read-only fields: chip id, part numbers, fed-back errors. */
#define CHIPID_ANALOGVERSION GENMASK(3, 0)
#define CHIPID_DIGITALVERSION GENMASK(7, 4)
#define CHIPID_SENSORSIZE GENMASK(11, 8)
#define CHIPID_SENSORFAMILY GENMASK(15, 12)
#define PARTNUMBER2MP GENMASK(7, 5)
#define PARTNUMBER2MP_LOW BIT(5)
#define PARTNUMBER3AND5MP GENMASK(7, 0)
#define PARTNUMBER3AND5MP_LOW BIT(0)
#define FBERROR_FRAME GENMASK(2, 0)
#define FBERROR_LINE GENMASK(5, 3)
#define FBERROR_FEXP GENMASK(7, 6)
#define FBERROR_UNCONNECTED GENMASK(8, 8)

#define REG_RESET_PULSE 0x01
#define REG_CHIPID 0x7F
#define REG_PARTNUMBER2MP 0xFE
#define REG_PARTNUMBER3AND5MP 0xFF
#define REG_PLLMIPI1 0x08
#define REG_TWAIT 0x09
#define REG_LINELENGTH 0x06
#define REG_TINT1LL 0x16
#define REG_TINT1CK 0x17
#define REG_ROI1GAIN 0x18
#define REG_CLAMP1 0x2C
#define REG_TEST1 0x38
#define REG_TEST2 0x39
#define REG_MIPI3 0x4B
#define REG_TIMINGADDRESS 0x4F
#define REG_TIMINGRAMWRITE 0x50
#define REG_TIMINGRAMREAD 0x51
#define REG_FBLINELENGTH 0x73
#define REG_FBERROR 0x75
#define REG_UNKNOWN_BF 0xBF
#define REG_MISSINGCODERECOVERY 0xC2
#define REG_TEST3 0xC3
#define REG_TEST4 0xE6

#define ACQ_MODE_RESET 1
#define ACQ_MODE_IDLE 4
#define ACQ_MODE_ACQUISITION 8

#define VARARO_MIN_EXP_US 100
// The upper limit also keeps the nanosecond arithmetic within 32 bits: 1000000 us * 1000 is 10^9,
// below the u32 maximum of 4294967295.
#define VARARO_MAX_EXP_US 1000000
#define VARARO_DEF_EXP_US 100
#define VARARO_MAX_ANL_GAIN_INDEX 5
#define VARARO_MIN_DGT_GAIN 256
// The largest value the 12-bit field F_ROI1DIGITALGAIN can hold. The unit is 1/256, so 256 is a
// gain of 1.0 and 4095 is just under 16.
#define VARARO_MAX_DGT_GAIN 4095
// mySetGreyLevelOffset doubles the module before writing it, so 2047 becomes 4094, which still
// fits in 12 bits.
#define VARARO_MAX_GREY_OFFSET 2047

/* ---------------------------------------------------------------- access */

static bool i2cWriteData(struct vararo_manager *st, u8 reg, const u16 *words, u32 count)
{
	if (!sensor_bus_write_words(&st->bus, reg, 1, words, count)) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "i2cWriteData: failed writing register 0x%04x (0x%04x)!\n", reg, reg);
		return false;
	}
	return true;
}

static bool i2cReadData(struct vararo_manager *st, u8 reg, u16 *words, u32 count)
{
	if (!sensor_bus_read_words(&st->bus, reg, 1, words, count)) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR, "Failed reading register 0x%04x (0x%04x)!\n",
			       reg, reg);
		return false;
	}
	return true;
}

static bool regWrite(struct vararo_manager *st, u8 reg, u16 value)
{
	return i2cWriteData(st, reg, &value, 1);
}

static bool regRead(struct vararo_manager *st, u8 reg, u16 *value)
{
	return i2cReadData(st, reg, value, 1);
}

/* Read-modify-write: value & keep | set. */
static bool regUpdate(struct vararo_manager *st, u8 reg, u16 keep, u16 set)
{
	// A caller may ignore the result: a failed transfer also sets io_failed, which the public
	// operations look at before they report success.
	u16 old;

	if (!regRead(st, reg, &old))
		return false;
	return regWrite(st, reg, (u16)((old & keep) | set));
}

// Changes one field and leaves the rest of the register alone. The shift is the position of the
// mask's lowest set bit: F_TRIGMODE has mask 0x0300, so value 1 is shifted by 8 and written as
// 0x0100. Bits too wide for the field are cut off by the mask rather than spilling into its
// neighbours. The mask must not be zero, since __ffs has no defined result for it.
static bool regField(struct vararo_manager *st, u8 reg, u16 mask, u32 value)
{
	return regUpdate(st, reg, (u16)~mask, (u16)((value << __ffs(mask)) & mask));
}

/* Reads and writes back unchanged (a setting whose value was refused). */
static void regRewrite(struct vararo_manager *st, u8 reg)
{
	regUpdate(st, reg, 0xFFFF, 0);
}

/* ---------------------------------------------------------- clocks, tables */

static bool myGetInputClockFrequencyKHz(struct vararo_manager *st, u32 *khz)
{
	// inputClockFrequency is a code, not a frequency: 0 means 50 MHz and 1 means 100 MHz.
	// mySetDefaults leaves it at 0. For another code *khz is not written, so callers must test the
	// result.
	switch (st->inputClockFrequency) {
	case 0:
		*khz = 50000;
		return true;
	case 1:
		*khz = 100000;
		return true;
	default:
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "[myGetInputClockFrequencyKHz] Invalid inputClockFrequency.\n");
		return false;
	}
}

// The period is the unit of line_length and of the integration clocks. 50000 kHz gives 1000000 /
// 50000 = 20 ns, and 100000 kHz gives 10 ns. On failure *ns is left unset.
static bool myGetInputClockPeriodNanoSeconds(struct vararo_manager *st, u32 *ns)
{
	u32 khz;

	if (!myGetInputClockFrequencyKHz(st, &khz)) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "[myGetInputClockPeriodNanoSeconds] myGetInputClockFrequencyKHz() failed.\n");
		return false;
	}
	*ns = 1000000 / khz;
	return true;
}

// Accepts the twelve values 100, 200 up to 1200, which are the ones pllMipiSetting has an entry
// for. Zero is refused, so an accepted clock can be used as a divisor.
static bool outputClockValid(u32 mhz)
{
	return mhz >= 100 && mhz <= 1200 && mhz % 100 == 0;
}

// Indexed by MHz / 100 - 1, so 400 MHz picks entry 3, 0x3800. The length must stay in step with
// the range in outputClockValid.
static const u16 pllMipiSetting[12] = {
	0x7800, 0x5800, 0x5A00, 0x3800, 0x3900, 0x3A00,
	0x1D80, 0x1800, 0x1880, 0x1900, 0x1980, 0x1A00,
};

/* [id size - 1][lane code][data format code] */
static const u8 mipiOverheadTable[2][4][3] = {
	{ { 12, 12, 16 }, { 18, 22, 28 }, { 26, 12, 12 }, { 12, 12, 12 } },
	{ { 12, 12, 12 }, { 16, 18, 22 }, { 22, 12, 12 }, { 12, 12, 12 } },
};

// The bounds are tested before indexing because sensorIdSize - 1 would wrap for a size of 0. The
// lanes field holds the lane count less one: size 1, code 3 (four lanes) and format 2 (8 bits)
// give 12. An unknown combination gives 0, meaning no overhead is added to the line time.
static u32 myGetMipiOverhead(const struct vararo_manager *st)
{
	if (st->sensorIdSize < 1 || st->sensorIdSize > 2 || st->lanes > 3 || st->dataFormat > 2)
		return 0;
	return mipiOverheadTable[st->sensorIdSize - 1][st->lanes][st->dataFormat];
}

/* Minimum row time in ns: [id size - 1][ADC resolution code]. */
static const u32 minRowTimeNs[2][3] = {
	{ 15500, 11600, 8100 },
	{ 12300, 8900, 7900 },
};

// For an unknown size or resolution the result is 0. In myComputeMinimumLineLength that turns this
// bound into a single clock period, so the other bounds decide.
static u32 myGetMinRowTime(const struct vararo_manager *st)
{
	if (st->sensorIdSize < 1 || st->sensorIdSize > 2 || st->adcResolution > 2)
		return 0;
	return minRowTimeNs[st->sensorIdSize - 1][st->adcResolution];
}

// The inverse of bitsToCode. An unknown code gives 0 bits.
static u32 bitsOfCode(u32 code)
{
	switch (code) {
	case 0:
		return 12;
	case 1:
		return 10;
	case 2:
		return 8;
	default:
		return 0;
	}
}

/* The settings whose values are range-checked. */
enum vararo_par {
	// The limits for this one change at run time, because mySetLineLength recomputes minExpTime.
	// That is why myCheckParRange handles it before looking at parRanges, where its entry is left
	// zero.
	PAR_EXPTIME, /* the state's exposure limits */
	PAR_ANALOGGAIN,
	PAR_DIGITALGAIN,
	PAR_COLORENABLE,
	PAR_COLORDIGITALGAIN,
	PAR_COLORCHANNEL,
	PAR_GREYLEVELOFFSETMODULE,
	PAR_GREYLEVELOFFSETSIGN,
	PAR_COUNT,
};

static const struct {
	u32 min;
	u32 max;
} parRanges[PAR_COUNT] = {
	[PAR_ANALOGGAIN] = { 0, VARARO_MAX_ANL_GAIN_INDEX },
	[PAR_DIGITALGAIN] = { VARARO_MIN_DGT_GAIN, VARARO_MAX_DGT_GAIN },
	[PAR_COLORENABLE] = { 0, 1 },
	[PAR_COLORDIGITALGAIN] = { 25, 399 },
	[PAR_COLORCHANNEL] = { 0, 2 },
	[PAR_GREYLEVELOFFSETMODULE] = { 0, VARARO_MAX_GREY_OFFSET },
	[PAR_GREYLEVELOFFSETSIGN] = { 0, 1 },
};

// Both ends of a range are included. The public setters call this before mySettingBegin, so a
// refused value neither takes the sensor out of acquisition nor changes the state.
static bool myCheckParRange(const struct vararo_manager *st, enum vararo_par par, u32 value)
{
	if (par == PAR_EXPTIME)
		return value >= st->minExpTime && value <= st->maxExpTime;
	if (par >= PAR_COUNT)
		return false;
	return value >= parRanges[par].min && value <= parRanges[par].max;
}

/* ------------------------------------------------------------ defaults */

static void mySetDefaults(struct vararo_manager *st)
{
	// The bus is the one member that must outlive the memset, since it is the connection the
	// caller set up. It is copied out and put back.
	struct sensor_bus bus = st->bus;

	memset(st, 0, sizeof(*st));
	st->bus = bus;
	// The identity and geometry set here are provisional: VARARO_OpenSensorManager replaces them
	// with what the chip reports. The gains, flips, limits and steps stay until a setter changes
	// them.
	st->sensorIdFamily = 5;
	st->sensorIdSize = 1;
	st->sensorWidth = 1920;
	st->sensorHeight = 1080;
	st->outputClockFrequency = 400;
	st->adcResolution = 2;
	st->dataFormat = 2;
	st->lanes = 3;
	st->mipiOverhead = 12;
	st->line_length = 1000;
	st->exposureTime = VARARO_DEF_EXP_US;
	// Both gains start at 1.0, in their own units: 10 tenths and 256 of 256ths.
	st->analogGainTenths = 10;
	st->gain256ths = 256;
	st->redGainPercent = 100;
	st->greenGainPercent = 100;
	st->blueGainPercent = 100;
	st->hFlip = 1;
	st->vFlip = 1;
	// The last column and row are inclusive, so a width of 1920 ends at 1919.
	st->lastCol = 1919;
	st->lastRow = 1079;
	st->minExpTime = VARARO_MIN_EXP_US;
	st->maxExpTime = VARARO_MAX_EXP_US;
	st->expectedFps = 1;
	// The steps below are divisors in myCheckRoi and must never be zero.
	st->minWidth = 256;
	st->minHeight = 64;
	st->widthStep = 16;
	st->heightStep = 8;
	st->xStep = 8;
	st->yStep = 8;
}

/* --------------------------------------------------------------- open */

static int myCheckSensorIdAndPn(struct vararo_manager *st)
{
	u32 pn = st->partNumber;

	if (st->sensorIdFamily != 5) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "myCheckSensorIdAndPn: wrong sensor id family (0x%02x)\n", st->sensorIdFamily);
		return -1;
	}
	if (st->sensorIdSize != 1 && st->sensorIdSize != 2) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "myCheckSensorIdAndPn: wrong sensor id size (0x%02x)\n", st->sensorIdSize);
		return -1;
	}
	if (st->sensorIdAnalogVersion != 1 && st->sensorIdAnalogVersion != 2) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "myCheckSensorIdAndPn: wrong sensor id analog version (0x%02x)\n",
			       st->sensorIdAnalogVersion);
		return -1;
	}
	if (st->sensorIdDigitalVersion != 1) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "myCheckSensorIdAndPn: wrong sensor id digital version (0x%02x)\n",
			       st->sensorIdDigitalVersion);
		return -1;
	}
	if (st->sensorIdSize == 1) {
		if (pn > 6) {
			sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
				       "myCheckSensorIdAndPn: wrong sensor 2Mp part number (0x%02x)\n", pn);
			return -1;
		}
		st->sensorWidth = 1920;
		st->sensorHeight = 1080;
		// Part number 0 is accepted as well; it counts as monochrome and is later marked as an
		// engineering sample.
		st->colorEnable = (pn == 2 || pn == 4 || pn == 6);
	} else {
		// The 5Mp part numbers lie in two blocks, 0 to 12 and 25 to 36. In both, the even ones
		// other than 0 are colour parts, so 26 is colour and 25 is not.
		if (!(pn <= 12 || (pn >= 25 && pn <= 36))) {
			sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
				       "myCheckSensorIdAndPn: wrong sensor 5Mp part number (0x%02x)\n", pn);
			return -1;
		}
		st->sensorWidth = 2560;
		st->sensorHeight = 1936;
		st->colorEnable = (pn != 0 && pn % 2 == 0);
	}
	st->lastCol = st->sensorWidth - 1;
	st->lastRow = st->sensorHeight - 1;
	return 0;
}

// Resets the state, pulses the sensor's reset register and identifies the chip. It does not
// program the sensor; VARARO_ResetSensor does that and needs the opened flag set here. Opening
// again discards earlier settings, including those from VARARO_SetHardwareInfo.
int VARARO_OpenSensorManager(struct vararo_manager *st)
{
	u16 chipId = 0;
	u16 pnReg = 0;

	// This also clears opened, so if identification fails below, the functions that test that flag
	// refuse to run.
	mySetDefaults(st);
	sensor_bus_io_begin(&st->bus);
	regWrite(st, REG_RESET_PULSE, 0xFFFF);
	regWrite(st, REG_RESET_PULSE, 0x0000);
	regRead(st, REG_CHIPID, &chipId);
	// The chip id packs four 4-bit values. 0x5111, for example, gives analog version 1, digital
	// version 1, size 1 and family 5, which passes the identity check.
	st->sensorIdAnalogVersion = FIELD_GET(CHIPID_ANALOGVERSION, chipId);
	st->sensorIdDigitalVersion = FIELD_GET(CHIPID_DIGITALVERSION, chipId);
	st->sensorIdSize = FIELD_GET(CHIPID_SENSORSIZE, chipId);
	st->sensorIdFamily = FIELD_GET(CHIPID_SENSORFAMILY, chipId);
	// The part number is in a different register for each size: bits 5 to 7 of 0xFE for size 1,
	// and the low byte of 0xFF for size 2. With another size neither is read, and
	// myCheckSensorIdAndPn refuses the chip.
	if (st->sensorIdSize == 1) {
		regRead(st, REG_PARTNUMBER2MP, &pnReg);
		st->partNumber = FIELD_GET(PARTNUMBER2MP, pnReg);
		st->partNumberLowBit = FIELD_GET(PARTNUMBER2MP_LOW, pnReg);
	} else if (st->sensorIdSize == 2) {
		regRead(st, REG_PARTNUMBER3AND5MP, &pnReg);
		st->partNumber = FIELD_GET(PARTNUMBER3AND5MP, pnReg);
		st->partNumberLowBit = FIELD_GET(PARTNUMBER3AND5MP_LOW, pnReg);
	}
	/* An identification read that failed says nothing about the chip. */
	if (st->bus.io_failed || myCheckSensorIdAndPn(st) != 0)
		return -1;
	st->engineeringSample = (st->partNumber == 0);
	st->firstCol = 0;
	st->firstRow = 0;
	// Set last, so an opened manager has an identified sensor with a known frame size.
	st->opened = 1;
	return 0;
}

// Makes no bus transfer: the sensor keeps the mode it is in. Put it idle first if it should stop.
int VARARO_CloseSensorManager(struct vararo_manager *st)
{
	st->opened = 0;
	return 0;
}

// Turns a bit count into the code used by the register fields and by the format-indexed tables: 12
// becomes 0, 10 becomes 1 and 8 becomes 2. For other counts *code is left unset.
static bool bitsToCode(u32 bits, u32 *code)
{
	switch (bits) {
	case 12:
		*code = 0;
		return true;
	case 10:
		*code = 1;
		return true;
	case 8:
		*code = 2;
		return true;
	default:
		return false;
	}
}

int VARARO_SetHardwareInfo(struct vararo_manager *st, u32 outputClock, u32 adcBits, u32 dataBits,
			   u32 lanes)
{
	// The arguments are all checked before the first one is stored, so a refused call changes
	// nothing. The values go into the state alone; the clock, resolution, format and lane
	// registers are written by the next VARARO_ResetSensor.
	u32 adcCode, dataCode;

	if (!st->opened)
		return -1;
	if (!outputClockValid(outputClock) || !bitsToCode(adcBits, &adcCode) ||
	    !bitsToCode(dataBits, &dataCode) || lanes < 1 || lanes > 4)
		return -1;
	st->outputClockFrequency = outputClock;
	st->adcResolution = adcCode;
	st->dataFormat = dataCode;
	// Stored as the register code, the count less one: four lanes become 3.
	// myComputeMinimumLineLength adds the one back.
	st->lanes = lanes - 1;
	return 0;
}

/* ------------------------------------------------------ unknown registers */

struct vararo_reg_value {
	u8 reg;
	u16 value[3]; /* by data format code 0, 1, 2 (12, 10, 8 bits) */
};

// For registers whose value does not depend on the data format.
#define SAME(v) { v, v, v }

static const struct vararo_reg_value unknownRegs2MpCommon[] = {
	{ 0x1C, SAME(0x0008) }, { 0x34, SAME(0x9000) }, { 0x86, SAME(0x092C) },
	{ 0x88, SAME(0x0011) }, { 0x89, SAME(0xEBF2) }, { 0x8A, SAME(0x10AA) },
	{ 0x8B, SAME(0x2660) }, { 0x8C, SAME(0x62FC) }, { 0xBA, SAME(0x03E8) },
	{ 0xBB, SAME(0x0161) }, { 0xBD, SAME(0x3820) }, { 0xC7, SAME(0x1304) },
	{ 0xD8, SAME(0x000A) }, { 0xD9, SAME(0x0006) }, { 0xDA, SAME(0x001C) },
	{ 0xDB, SAME(0x0041) }, { 0xDC, SAME(0x0140) }, { 0xDD, SAME(0x0398) },
	{ 0xDE, SAME(0x03FF) },
};

static const struct vararo_reg_value unknownRegs2MpFormat[] = {
	{ 0x05, { 0x30, 0x35, 0x3A } },
	{ 0x06, { 0x300, 0x240, 0x190 } },
	{ 0x08, { 0x1800, 0x1800, 0x1A00 } },
	{ REG_UNKNOWN_BF, { 0x2008, 0x0008, 0x0008 } },
	{ 0xD7, { 0x0C08, 0x0C08, 0x0A08 } },
};

static const struct vararo_reg_value unknownRegs5Mp[] = {
	{ 0x04, SAME(0x8008) },
	{ 0x05, { 0x30, 0x35, 0x3A } },
	{ 0x06, { 0x262, 0x1C7, 0x1C7 } },
	{ 0x08, SAME(0x1A00) },
	{ 0x2C, { 0x80, 0x20, 0x10 } },
	{ 0x34, SAME(0x9000) }, { 0x86, SAME(0x092C) }, { 0x88, SAME(0x0011) },
	{ 0x89, SAME(0xEBE2) }, { 0x8A, SAME(0x10AA) }, { 0x8B, SAME(0x2660) },
	{ 0x8C, SAME(0x7AFC) }, { 0xBA, SAME(0x03E8) }, { 0xBB, SAME(0x0161) },
	{ 0xBD, SAME(0x3920) },
	{ REG_UNKNOWN_BF, { 0x2008, 0x0008, 0x0008 } },
	{ 0xC7, SAME(0x0B24) }, { 0xD7, SAME(0x0C0A) }, { 0xD8, SAME(0x000A) },
	{ 0xD9, SAME(0x0014) }, { 0xDA, SAME(0x0026) }, { 0xDB, SAME(0x0041) },
	{ 0xDC, SAME(0x0190) }, { 0xDD, SAME(0x0190) }, { 0xDE, SAME(0x0320) },
};

// Writes the entries in table order, taking the column for the given format. The format indexes
// value directly, so the caller must make sure it is at most 2.
static void writeRegList(struct vararo_manager *st, const struct vararo_reg_value *list, size_t n,
			 u32 format)
{
	size_t i;

	for (i = 0; i < n; i++) {
		u16 value = list[i].value[format];

		regWrite(st, list[i].reg, value);
		// The value is remembered because the test pattern overrides this register for 12-bit
		// data, and mySetTestPatternEnable needs it to put the register back.
		if (list[i].reg == REG_UNKNOWN_BF)
			st->savedRegBF = value;
	}
}

// This must come before the other register settings of the reset. The lists write whole registers,
// among them 0x05, 0x06 and 0x08, whose fields are later set to the chosen lanes, line length and
// clock. Run afterwards, it would overwrite them.
static void mySetUnknownRegisters(struct vararo_manager *st)
{
	bool formatKnown = st->dataFormat <= 2;

	if (st->sensorIdSize == 1) {
		// Format 0 serves here because each entry of this list has the same value in all three
		// columns.
		writeRegList(st, unknownRegs2MpCommon, ARRAY_SIZE(unknownRegs2MpCommon), 0);
		if (formatKnown)
			writeRegList(st, unknownRegs2MpFormat, ARRAY_SIZE(unknownRegs2MpFormat),
				     st->dataFormat);
	} else if (st->sensorIdSize == 2 && formatKnown) {
		writeRegList(st, unknownRegs5Mp, ARRAY_SIZE(unknownRegs5Mp), st->dataFormat);
	}
}

/* -------------------------------------------------------- field settings */

static void mySetOutputClockFrequency(struct vararo_manager *st)
{
	// pllMipiSetting is used for the 50 MHz input alone. On either refusal nothing is written, and
	// the PLL register keeps the value from the register lists.
	if (st->inputClockFrequency != 0) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "mySetOutputClockFrequency: Invalid inputClockFrequency.\n");
		return;
	}
	if (!outputClockValid(st->outputClockFrequency)) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "mySetOutputClockFrequency: Invalid outputClockFrequency.\n");
		return;
	}
	regWrite(st, REG_PLLMIPI1, pllMipiSetting[st->outputClockFrequency / 100 - 1]);
}

// Size 1 uses mode 1 and size 2 uses mode 2. The mode is also kept in the state because
// myUpdateExpectedFrameRate derives the extra rows of a frame from it.
static void mySetDefaultVFPN(struct vararo_manager *st)
{
	u32 mode = st->sensorIdSize == 1 ? 1 : st->sensorIdSize == 2 ? 2 : 0;

	regField(st, F_VFPNMODE, mode);
	st->vfpnMode = mode;
}

static void mySetROI1AnalogGain(struct vararo_manager *st, u32 tenths)
{
	// The register codes are not proportional to the gain, so they are looked up: 1.5 is code 3,
	// while 6.0 is code 12 and 8.0 is code 14. A gain that is not listed is logged and the
	// register is written back as it was.
	static const struct {
		u32 tenths;
		u32 code;
	} codes[] = { { 10, 2 }, { 15, 3 }, { 20, 4 }, { 30, 6 }, { 40, 8 }, { 60, 12 }, { 80, 14 } };
	size_t i;

	for (i = 0; i < ARRAY_SIZE(codes); i++) {
		if (codes[i].tenths == tenths) {
			regField(st, F_ROI1ANALOGGAIN, codes[i].code);
			return;
		}
	}
	sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
		       "mySetROI1AnalogGain: Invalid analogGainTenths value.\n");
	regRewrite(st, REG_ROI1GAIN);
}

static void mySetROI1DigitalGain(struct vararo_manager *st, u32 gain256ths)
{
	if (gain256ths > VARARO_MAX_DGT_GAIN) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "mySetROI1DigitalGain: Invalid gain256ths value.\n");
		regRewrite(st, REG_ROI1GAIN);
		return;
	}
	regField(st, F_ROI1DIGITALGAIN, gain256ths);
}

// Selectors 0 and 2 are red and blue, and 3 and 4 are the two green gains, as myApplyColorGains
// uses them. There is no selector 1. An unknown selector or a gain outside 64 to 1023 is logged
// and nothing is written.
static void mySetColorDigitalGain(struct vararo_manager *st, u32 selector, u32 gain256ths)
{
	u8 reg;

	switch (selector) {
	case 0:
		reg = 0x31;
		break;
	case 2:
		reg = 0x2F;
		break;
	case 3:
		reg = 0x30;
		break;
	case 4:
		reg = 0x32;
		break;
	default:
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "mySetColorAnalogGain: Invalid colorChannelSelector value.\n");
		return;
	}
	// The percent range the public setter allows falls inside these limits: 25 % becomes 64 and
	// 399 % becomes 1021. The top, 1023, is what the 10-bit field can hold.
	if (gain256ths < 64 || gain256ths > 1023) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "mySetColorAnalogGain: Invalid gain256ths value.\n");
		return;
	}
	regField(st, reg, F_RELATIVEGAIN, gain256ths);
}

static u32 percentTo256ths(u32 percent)
{
	// Adding 50 before the division rounds to the nearest unit: 150 % gives (38400 + 50) / 100 =
	// 384, and 33 % gives 8498 / 100 = 84.
	return (percent * 256 + 50) / 100;
}

static void myApplyColorGains(struct vararo_manager *st)
{
	mySetColorDigitalGain(st, 0, percentTo256ths(st->redGainPercent));
	mySetColorDigitalGain(st, 4, percentTo256ths(st->greenGainPercent));
	mySetColorDigitalGain(st, 3, percentTo256ths(st->greenGainPercent));
	mySetColorDigitalGain(st, 2, percentTo256ths(st->blueGainPercent));
}

/* ------------------------------------------------- clamp and grey offset */

static void mySetClampMode(struct vararo_manager *st)
{
	u32 mode = 0;

	if (!st->testPattern) {
		if (st->sensorIdSize == 1) {
			if (st->sensorIdAnalogVersion == 1) {
				mode = 1;
			} else {
				if (st->sensorIdAnalogVersion != 2)
					sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
						       "myComputeGreyLevelOffset: Invalid sensorIdAnalogVersion (do like REV B).\n");
				mode = 2;
			}
		} else if (st->sensorIdSize == 2) {
			mode = 4;
		}
	}
	regField(st, F_CLAMPMODE, mode);
	st->clampMode = mode;
}

// Works out the default offset as a magnitude and a sign, where sign 1 means negative. Size 1 gets
// -17 or -1 by analog version; size 2 gets +64, +16 or +8 for 12, 10 or 8 bits.
static void myComputeGreyLevelOffset(struct vararo_manager *st, u32 *module, u32 *sign)
{
	*module = 0;
	*sign = 0;
	if (st->sensorIdSize == 1) {
		if (st->sensorIdAnalogVersion == 1) {
			*module = 17;
		} else {
			if (st->sensorIdAnalogVersion != 2)
				sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
					       "myComputeGreyLevelOffset: Invalid sensorIdAnalogVersion (do like REV B).\n");
			*module = 1;
		}
		*sign = 1;
	} else if (st->sensorIdSize == 2) {
		static const u32 modules[3] = { 64, 16, 8 };

		if (st->dataFormat <= 2)
			*module = modules[st->dataFormat];
	}
}

/* CLAMPADDOFFSET := +-2 x module (16-bit two's complement), bits 12-15 kept. */
static void mySetGreyLevelOffset(struct vararo_manager *st, u32 module, u32 sign)
{
	u16 value;

	// A running test pattern forces the offset to zero. The zero is also what gets stored, so the
	// requested offset is not remembered and the getter reports 0.
	if (st->testPattern) {
		module = 0;
		sign = 0;
	}
	// Module 64 with sign 0 gives 128, 0x0080. Module 17 with sign 1 gives 0 - 34, which is 0xFFDE
	// as a 16-bit two's complement number.
	value = sign ? (u16)(0u - 2 * module) : (u16)(2 * module);
	regUpdate(st, REG_CLAMP1, 0xF000, value);
	st->greyLevelOffsetModule = module;
	st->greyLevelOffsetSign = sign;
}

static void mySetClampManualOffset(struct vararo_manager *st)
{
	regField(st, F_CLAMPMANUALOFFSET0, 0);
	regField(st, F_CLAMPMANUALOFFSET1, 0);
}

// Brings the clamp mode and the offset back to the defaults for this sensor, so an offset set
// through VARARO_SetGreyLevelOffset is replaced. testPattern must already hold its new value, as
// both steps read it.
static void myApplyClampAndOffset(struct vararo_manager *st)
{
	u32 module, sign;

	mySetClampMode(st);
	myComputeGreyLevelOffset(st, &module, &sign);
	mySetGreyLevelOffset(st, module, sign);
	mySetClampManualOffset(st);
}

/* ------------------------------------------------------------ test pattern */

static void mySetTestPatternFeatures(struct vararo_manager *st, u32 initial, u32 colIncr, u32 rowIncr)
{
	u16 v;

	// The low 12 bits are cleared and the start value goes into the lowest 8; the top four bits
	// stay.
	regUpdate(st, REG_TEST2, 0xF000, (u16)(initial & 0xFF));
	if (regRead(st, REG_TEST1, &v)) {
		// The two increments share one register, the column's from bit 0 and the row's from bit 3.
		// With 4 and 4 they contribute 0x0004 and 4 << 3 = 0x0020, together 0x0024. Both are
		// merged in memory so that the register is written once.
		v = (u16)((v & 0xFE38) | colIncr);
		v = (u16)((v & 0xFFC7) | (rowIncr << 3));
		regWrite(st, REG_TEST1, v);
	}
}

// Switches the pattern together with the processing that would alter it. The overrides used while
// it is on go to the registers, and gain256ths and savedRegBF are left untouched, so that
// switching off can restore both from the state.
static void mySetTestPatternEnable(struct vararo_manager *st, bool on)
{
	if (on) {
		if (st->dataFormat == 0)
			regWrite(st, REG_UNKNOWN_BF, 0x0008);
		regWrite(st, REG_MISSINGCODERECOVERY, 0);
		regField(st, F_VFPNMODE, 0);
		st->vfpnMode = 0;
		// Keeps the analog gain in bits 0 to 3 and sets the digital gain field to 0x100, which is
		// 256, a gain of 1.0.
		regUpdate(st, REG_ROI1GAIN, 0x000F, 0x1000);
		regField(st, F_PATTERNEN, 1);
	} else {
		if (st->dataFormat == 0)
			regWrite(st, REG_UNKNOWN_BF, (u16)st->savedRegBF);
		regWrite(st, REG_MISSINGCODERECOVERY, 0x0100);
		mySetDefaultVFPN(st);
		mySetROI1DigitalGain(st, st->gain256ths);
		regField(st, F_PATTERNEN, 0);
	}
}

/* ------------------------------------------------ exposure and line length */

static u32 myComputeMinimumLineLength(struct vararo_manager *st)
{
	u32 p, w, wEff, outClk, bits, lanes, r, a, b, c, d, best;

	if (!myGetInputClockPeriodNanoSeconds(st, &p)) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "myComputeMinimumLineLength: Invalid inputClockFrequency.\n");
		// Reached when the input clock code is unknown. mySetLineLength refuses that code too, so
		// this value serves just to keep the divisions below defined.
		p = 50;
	}
	outClk = outputClockValid(st->outputClockFrequency) ? st->outputClockFrequency : 100;
	w = st->lastCol - st->firstCol + 1;
	wEff = w;
	// The width is halved for binning or subsampling in clamp modes 0 and 4 alone. In the other
	// modes, or with both features on, a warning is logged and the full width is used, which gives
	// the longer line.
	if (st->hBinning && st->hSubsampling) {
		sensor_bus_log(&st->bus, SENSOR_LOG_WARN,
			       "myComputeMinimumLineLength: hBinning and hSubsampling are both enabled, user guide doesn't say how to compute the ROI width.\n");
	} else if (st->hBinning || st->hSubsampling) {
		if (st->clampMode == 0 || st->clampMode == 4)
			wEff = w / 2;
		else
			sensor_bus_log(&st->bus, SENSOR_LOG_WARN,
				       "myComputeMinimumLineLength: float not admitted!\n");
	}
	bits = bitsOfCode(st->dataFormat);
	lanes = st->lanes <= 3 ? st->lanes + 1 : 1;

	// The + 1 in each of the four limits makes up for the fraction the integer divisions drop, so
	// the line is never too short: 8100 / 20 + 1 = 406.
	a = myGetMinRowTime(st) / p + 1;
	b = ((wEff * 4000 + 552000) / outClk) / p + 1;
	// The overhead is a fraction in 128ths, scaled by a million to avoid floating point. An
	// overhead of 12 gives 1.09375, and 1.09375 * (1920 + 64) = 2170. The product before the
	// division is 2170000000, which still fits in 32 bits.
	r = ((1000000 + st->mipiOverhead * 1000000 / 128) * (w + 64)) / 1000000;
	// The inner division rounds up the bits each lane carries for one pixel: 10 bits over four
	// lanes take (10 + 3) / 4 = 3.
	c = (r * 1000 * ((bits + lanes - 1) / lanes) / outClk) / p + 1;
	// 16 * 3125 is 50000, so an exposure never spans 50000 rows or more and the row count fits the
	// 16-bit register. The longest exposure, 1000000 us, needs 1001 periods of 20 ns here.
	d = ((st->exposureTime * 1000 / 16) / 3125) / p + 1;

	best = a;
	if (b > best)
		best = b;
	if (c > best)
		best = c;
	if (d > best)
		best = d;
	return best;
}

// Programs the row length and moves the lower exposure limit with it. If the clock period is
// unknown, neither the register nor the state changes.
static void mySetLineLength(struct vararo_manager *st, u32 lineLength)
{
	u32 p;
	u16 discard;

	if (!myGetInputClockPeriodNanoSeconds(st, &p)) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "[mySetLineLength] myGetInputClockPeriodNanoSeconds() failed.\n");
		return;
	}
	regRead(st, REG_LINELENGTH, &discard);
	regWrite(st, REG_LINELENGTH, (u16)lineLength);
	st->line_length = lineLength;
	// The shortest exposure is two rows, rounded up to whole microseconds: 2 * 20 ns * 1030 is
	// 41200 ns, which gives 42. myCheckParRange uses it for the next exposure request.
	st->minExpTime = (2 * p * lineLength + 999) / 1000;
}

// Splits the exposure into whole rows and a rest in clock periods. 100 us with rows of 1030
// periods of 20 ns is 100000 / 20600 = 4 rows, and the remaining 17600 ns are 880 periods. Both
// results stay 0 if the clock is unknown or the row length is 0.
static void myComputeIntegrationTimeParameters(struct vararo_manager *st, u32 *lines, u32 *clocks)
{
	u32 p, t, lineNs;

	*lines = 0;
	*clocks = 0;
	if (!myGetInputClockPeriodNanoSeconds(st, &p)) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "[myComputeIntegrationTimeParameters] myGetInputClockPeriodNanoSeconds() failed.\n");
		return;
	}
	t = st->exposureTime * 1000;
	lineNs = p * st->line_length;
	if (lineNs == 0)
		return;
	*lines = t / lineNs;
	*clocks = (t % lineNs) / p;
}

static void mySetROI1IntegrationTime(struct vararo_manager *st, u32 lines, u32 clocks)
{
	u16 discard;

	regRead(st, REG_TINT1LL, &discard);
	regWrite(st, REG_TINT1LL, (u16)lines);
	regRead(st, REG_TINT1CK, &discard);
	regWrite(st, REG_TINT1CK, (u16)clocks);
}

// Estimates the frame rate from the row count, the row time and the exposure. After a reset at
// 1920x1080 with 8 bits, four lanes and 400 MHz on a size 1 sensor there are 1080 + 6 + 85 = 1171
// rows of 20600 ns plus 100000 ns of exposure, 24222600 ns in all. 10^9 divided by that is 41, and
// the + 1 makes it 42.
static void myUpdateExpectedFrameRate(struct vararo_manager *st)
{
	u32 p, lines, extra = 0;
	u64 frameNs;

	if (!myGetInputClockPeriodNanoSeconds(st, &p))
		p = 0;
	if (st->sensorIdSize == 1 || st->sensorIdSize == 2) {
		bool big = st->sensorIdSize == 2;

		// An active VFPN mode decides the extra rows first; the clamp mode counts just when VFPN
		// is off.
		if (st->vfpnMode == 1 || st->vfpnMode == 2)
			extra = big ? 89 : 85;
		else if (st->clampMode == 0 || st->clampMode == 4)
			extra = big ? 9 : 7;
		else if (st->clampMode <= 3)
			extra = big ? 25 : 22;
	}
	lines = (st->lastRow - st->firstRow + 1) / ((u32)st->vBinning + 1) + st->defectCorrection +
		st->context + (st->triggerMode ? 6 : 0) + extra;
	// The casts come before the multiplications, so the products are formed in 64 bits.
	frameNs = (u64)lines * st->line_length * p + (u64)st->exposureTime * 1000;
	/* A frame of a second or more gives 1; no 64-bit division is needed. */
	if (frameNs == 0 || frameNs > 1000000000ULL)
		st->expectedFps = 1;
	else
		st->expectedFps = 1000000000U / (u32)frameNs + 1;
}

/* Line length, integration time and expected frame rate from exposure and ROI. */
static void myApplyExposure(struct vararo_manager *st)
{
	u32 lines, clocks;

	// The order matters: the integration time and the frame rate are both computed from the
	// line_length stored by this step. The caller must have stored the new exposure or region
	// already.
	mySetLineLength(st, myComputeMinimumLineLength(st));
	myComputeIntegrationTimeParameters(st, &lines, &clocks);
	mySetROI1IntegrationTime(st, lines, clocks);
	myUpdateExpectedFrameRate(st);
}

/* ------------------------------------------------------------------ ROI */

static void mySetROI1Region(struct vararo_manager *st, u32 x, u32 y, u32 width, u32 height)
{
	regField(st, F_ROI1OFFSETCOL, 12);
	regField(st, F_ROI1OFFSETLIN, 12);
	regField(st, F_ROI1WIDTH, st->sensorWidth);
	regField(st, F_ROI1HEIGHT, st->sensorHeight);
	// With a flip on, the offset is counted from the opposite edge: x = 0 and width 1280 in a 1920
	// frame become 1920 - 0 - 1280 = 640. Just the local copy changes; the state keeps the
	// caller's coordinates.
	if (st->hFlip)
		x = st->sensorWidth - x - width;
	if (st->vFlip)
		y = st->sensorHeight - y - height;
	regField(st, F_ROI1OFFSETCOL, x);
	regField(st, F_ROI1OFFSETLIN, y);
	regField(st, F_ROI1WIDTH, width);
	regField(st, F_ROI1HEIGHT, height);
}

static void myStoreRoi(struct vararo_manager *st, u32 x, u32 y, u32 width, u32 height)
{
	st->firstCol = x;
	st->firstRow = y;
	st->lastCol = x + width - 1;
	st->lastRow = y + height - 1;
}

static int myCheckRoi(struct vararo_manager *st, u32 x, u32 y, u32 width, u32 height)
{
	/* Compared without sums, so that no large x or y wraps into the frame. */
	if (y > st->sensorHeight || height > st->sensorHeight - y || x > st->sensorWidth ||
	    width > st->sensorWidth - x) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "myCheckRoi: ROI has to be within the frame (%dx%d).\n", st->sensorWidth,
			       st->sensorHeight);
		return -1;
	}
	// A width or height of 0 passes this test, as 0 is a multiple of everything; the minimum size
	// below refuses it.
	if (y % st->yStep || x % st->xStep || height % st->heightStep || width % st->widthStep) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "myCheckRoi: All ROI parameters have to be multiple of a given value.\n");
		return -1;
	}
	if (width < st->minWidth || height < st->minHeight) {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "myCheckRoi: ROI has to be greater or equal than %dx%d.\n", st->minWidth,
			       st->minHeight);
		return -1;
	}
	return 0;
}

/* ------------------------------------------------------------ timing RAM */

static void mySetTimingGeneratorRam(struct vararo_manager *st)
{
	u16 words[VARARO_TIMING_WORDS];
	u16 readBack[VARARO_TIMING_WORDS];
	const u8 *table;
	u32 i;

	if (st->sensorIdSize == 1) {
		table = vararo2MPixelTiming;
	} else if (st->sensorIdSize == 2) {
		table = vararo5MPixelTiming;
	} else {
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "mySetTimingGeneratorRam: invalid sensor size id.\n");
		return;
	}
	for (i = 0; i < VARARO_TIMING_WORDS; i++) {
		const u8 *w = table + VARARO_TIMING_PROGRAM_OFFSET + 2 * i;

		// The table holds each word low byte first, so the bytes 0x11 0xF3 become 0xF311.
		// Assembling them by hand keeps this independent of the processor's byte order.
		words[i] = (u16)(w[0] | (w[1] << 8));
	}
	regWrite(st, REG_TIMINGADDRESS, 0);
	i2cWriteData(st, REG_TIMINGRAMWRITE, words, VARARO_TIMING_WORDS);
	// The address goes back to 0 so that the read-back starts at the same word as the upload.
	regWrite(st, REG_TIMINGADDRESS, 0);
	if (!i2cReadData(st, REG_TIMINGRAMREAD, readBack, VARARO_TIMING_WORDS))
		return;
	for (i = 0; i < VARARO_TIMING_WORDS; i++) {
		// A differing word is logged and does not set io_failed; the result of the reset depends
		// on the transfers alone.
		if (readBack[i] != words[i])
			sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
				       "mySetTimingGeneratorRam: read pixelTimingDataWord[%d] = 0x%04x==%d, expected value is 0x%04x==%d.\n",
				       i, readBack[i], readBack[i], words[i], words[i]);
	}
}

/* ----------------------------------------------------------------- reset */

int VARARO_ResetSensor(struct vararo_manager *st)
{
	u16 discard;

	// Programs the whole sensor from the state, in groups. After each group io_failed is tested
	// and the function returns at the first failure, leaving prepared cleared. The sensor is in
	// reset mode throughout and goes to idle as the last step. Region, binning and trigger go back
	// to their defaults, while the gains, the exposure and the hardware settings are applied from
	// the state.
	if (!st->opened)
		return -1;
	sensor_bus_io_begin(&st->bus);
	st->prepared = 0;
	st->feedbackWaitDone = 0;

	regField(st, F_ACQUISITIONMODE, ACQ_MODE_RESET);
	regField(st, F_CLKDIGEN, 1);
	if (st->bus.io_failed)
		return -1;

	// It comes first so that the field settings below have the last word, and it also saves the
	// value that the test pattern step restores.
	mySetUnknownRegisters(st);
	if (st->bus.io_failed)
		return -1;

	regWrite(st, REG_MISSINGCODERECOVERY, 0x0100);
	regField(st, F_SUBSH, 0);
	st->hSubsampling = 0;
	if (st->sensorIdSize == 2)
		regField(st, F_SMARTROIEN, 0);
	if (st->bus.io_failed)
		return -1;

	regField(st, F_CLKCTRLDIV, st->inputClockFrequency);
	mySetOutputClockFrequency(st);
	regField(st, F_FEXPEN, 0);
	regField(st, F_ROIEXTENDEDEN, 0);
	regField(st, F_TRIGMODE, 1);
	// Besides mirroring the register, this adds six rows to the expected frame in
	// myUpdateExpectedFrameRate.
	st->triggerMode = 1;
	regField(st, F_CTXEN, 0);
	st->context = 0;
	if (st->bus.io_failed)
		return -1;

	regField(st, F_SIMRNB, 0);
	regField(st, F_MIMREN, 0);
	regField(st, F_MIMRSTOPEOF, 0);
	regField(st, F_SIMRNB, 0);
	regField(st, F_SERIALEN, 1);
	regField(st, F_HDREN, 0);
	regField(st, F_HDRRECEN, 0);
	regField(st, F_VIDEOEN, 0);
	mySetDefaultVFPN(st);
	if (st->bus.io_failed)
		return -1;

	regField(st, F_COLBINNINGEN, 0);
	st->hBinning = 0;
	regField(st, F_ROWBINNINGEN, 0);
	st->vBinning = 0;
	regField(st, F_BINNINGSEL, 0);
	regField(st, F_DEFCOREN, 0);
	st->defectCorrection = 0;
	regField(st, F_LUTEN, 0);
	regField(st, F_DGAINEN, 1);
	if (st->bus.io_failed)
		return -1;

	mySetTestPatternFeatures(st, 1, 1, 1);
	// Switching the pattern off also restores the default VFPN mode and the digital gain. For
	// 12-bit data it writes savedRegBF, so mySetUnknownRegisters must have run.
	mySetTestPatternEnable(st, false);
	if (st->bus.io_failed)
		return -1;

	regField(st, F_CONVRESOL, st->adcResolution);
	regField(st, F_DATAFORMATPROC, st->dataFormat);
	regField(st, F_NBLANES, st->lanes);
	// Clears bit 0 and bits 4 to 11 and keeps the others.
	regUpdate(st, REG_MIPI3, (u16)~0x0FF1, 0);
	// Stored before it is needed by myApplyExposure, whose line length depends on it.
	st->mipiOverhead = myGetMipiOverhead(st);
	regField(st, F_MIPIOVERHEAD, st->mipiOverhead);
	regRead(st, REG_TWAIT, &discard);
	regWrite(st, REG_TWAIT, 0);
	regRead(st, REG_TEST3, &discard);
	regWrite(st, REG_TEST3, 0x0302);
	if (st->bus.io_failed)
		return -1;

	myApplyClampAndOffset(st);
	myApplyColorGains(st);
	regField(st, F_COLOREN, st->colorEnable);
	mySetROI1DigitalGain(st, st->gain256ths);
	mySetROI1AnalogGain(st, st->analogGainTenths);
	regField(st, F_ROI1FLIPH, st->hFlip);
	regField(st, F_ROI1FLIPV, st->vFlip);
	if (st->bus.io_failed)
		return -1;

	mySetROI1Region(st, 0, 0, st->sensorWidth, st->sensorHeight);
	myStoreRoi(st, 0, 0, st->sensorWidth, st->sensorHeight);
	regField(st, F_ROI1SUBSV, 0);
	regField(st, F_ROI1NB, 0);
	if (st->bus.io_failed)
		return -1;

	// This comes late because the line length depends on the format, lanes, overhead, clamp mode
	// and region set above.
	myApplyExposure(st);
	if (st->bus.io_failed)
		return -1;

	mySetTimingGeneratorRam(st);
	if (st->bus.io_failed)
		return -1;

	regField(st, F_ACQUISITIONMODE, ACQ_MODE_IDLE);
	return sensor_bus_io_result(&st->bus);
}

/* ------------------------------------------------- idle, prepare, feedback */

static void mySettingBegin(struct vararo_manager *st)
{
	sensor_bus_io_begin(&st->bus);
	st->prepared = 0;
	st->feedbackWaitDone = 0;
	regField(st, F_ACQUISITIONMODE, ACQ_MODE_IDLE);
}

int VARARO_PutSensorIdle(struct vararo_manager *st)
{
	if (!st->opened)
		return -1;
	sensor_bus_io_begin(&st->bus);
	st->prepared = 0;
	regField(st, F_ACQUISITIONMODE, ACQ_MODE_IDLE);
	return sensor_bus_io_result(&st->bus);
}

int VARARO_PrepareSensorForAcquisition(struct vararo_manager *st)
{
	u16 v;

	if (!st->opened)
		return -1;
	// Calling this again without a change in between costs no transfers.
	if (st->prepared)
		return 0;
	sensor_bus_io_begin(&st->bus);
	// Bit 7 is raised and lowered again before acquisition starts. Both writes use the value read
	// once, so the other bits stay the same.
	if (regRead(st, REG_TEST4, &v)) {
		regWrite(st, REG_TEST4, v | 0x0080);
		regWrite(st, REG_TEST4, v & (u16)~0x0080);
	}
	regField(st, F_ACQUISITIONMODE, ACQ_MODE_ACQUISITION);
	/* Only a sensor that took every write counts as prepared. */
	if (st->bus.io_failed)
		return -1;
	st->prepared = 1;
	return 0;
}

static void myCheckError(struct vararo_manager *st)
{
	u16 v;
	u32 frameError;

	if (!regRead(st, REG_FBERROR, &v))
		return;
	frameError = FIELD_GET(FBERROR_FRAME, v);
	if (frameError) {
		// All three messages together take 50 characters and the terminator, so 64 bytes are
		// enough. An error value of 5, for example, gives " trigger-error frame-period-error".
		char text[64];

		snprintf(text, sizeof(text), "%s%s%s", (frameError & 1) ? " trigger-error" : "",
			 (frameError & 2) ? " unused-bit-error" : "",
			 (frameError & 4) ? " frame-period-error" : "");
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR, "myCheckError: frame_error is %s.\n", text);
	}
	if (FIELD_GET(FBERROR_LINE, v))
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR, "myCheckError: frame_error is %s.\n", "");
	if (FIELD_GET(FBERROR_FEXP, v))
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR, "myCheckError: frame_error is %s.\n", "");
	if (FIELD_GET(FBERROR_UNCONNECTED, v))
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR, "myCheckError: frame_error is %s.\n", "");
}

// Compares the row length the sensor reports with the one that was set, and logs the error flags.
// What it finds goes to the log; the return value tells whether the transfers worked.
int VARARO_CheckSensorFeedbackRegisters(struct vararo_manager *st)
{
	u16 fbLineLength;

	if (!st->opened)
		return -1;
	sensor_bus_io_begin(&st->bus);
	// The 10 ms wait is needed once after a reset or a setting, so repeated checks do not sleep
	// again.
	if (!st->feedbackWaitDone) {
		sensor_bus_sleep_ms(&st->bus, 10);
		st->feedbackWaitDone = 1;
	}
	if (regRead(st, REG_FBLINELENGTH, &fbLineLength) && fbLineLength != st->line_length)
		sensor_bus_log(&st->bus, SENSOR_LOG_ERR,
			       "myCheckLineLength: line_length was set to %d but fb_line_length is %d.\n",
			       st->line_length, fbLineLength);
	myCheckError(st);
	return sensor_bus_io_result(&st->bus);
}

/* --------------------------------------------------------------- settings */

int VARARO_SetExposureTime(struct vararo_manager *st, u32 microSeconds)
{
	if (!st->opened || !myCheckParRange(st, PAR_EXPTIME, microSeconds))
		return -1;
	mySettingBegin(st);
	// Stored first because myApplyExposure takes the exposure from the state.
	st->exposureTime = microSeconds;
	myApplyExposure(st);
	return sensor_bus_io_result(&st->bus);
}

// Indexed by the public gain index. Each value must also be in the code list of
// mySetROI1AnalogGain: index 4 is 60 tenths, which becomes code 12.
static const u32 analogGainStepsTenths[VARARO_MAX_ANL_GAIN_INDEX + 1] = { 10, 15, 20, 30, 60, 80 };

int VARARO_SetAnalogGain(struct vararo_manager *st, u32 index)
{
	if (!st->opened || !myCheckParRange(st, PAR_ANALOGGAIN, index))
		return -1;
	mySettingBegin(st);
	mySetROI1AnalogGain(st, analogGainStepsTenths[index]);
	st->analogGainTenths = analogGainStepsTenths[index];
	return sensor_bus_io_result(&st->bus);
}

int VARARO_SetDigitalGain(struct vararo_manager *st, u32 gain256ths)
{
	if (!st->opened || !myCheckParRange(st, PAR_DIGITALGAIN, gain256ths))
		return -1;
	mySettingBegin(st);
	mySetROI1DigitalGain(st, gain256ths);
	st->gain256ths = gain256ths;
	return sensor_bus_io_result(&st->bus);
}

int VARARO_SetColorEnable(struct vararo_manager *st, u32 enable)
{
	if (!st->opened || !myCheckParRange(st, PAR_COLORENABLE, enable))
		return -1;
	mySettingBegin(st);
	regField(st, F_COLOREN, enable);
	st->colorEnable = (u8)enable;
	return sensor_bus_io_result(&st->bus);
}

int VARARO_SetColorDigitalGain(struct vararo_manager *st, u32 percent, u32 channel)
{
	u32 gain;

	if (!st->opened || !myCheckParRange(st, PAR_COLORDIGITALGAIN, percent) ||
	    !myCheckParRange(st, PAR_COLORCHANNEL, channel))
		return -1;
	mySettingBegin(st);
	gain = percentTo256ths(percent);
	switch (channel) {
	case 0:
		mySetColorDigitalGain(st, 0, gain);
		st->redGainPercent = percent;
		break;
	// Green has two gain registers, and both get the same value.
	case 1:
		mySetColorDigitalGain(st, 4, gain);
		mySetColorDigitalGain(st, 3, gain);
		st->greenGainPercent = percent;
		break;
	default:
		mySetColorDigitalGain(st, 2, gain);
		st->blueGainPercent = percent;
		break;
	}
	return sensor_bus_io_result(&st->bus);
}

int VARARO_SetRoi(struct vararo_manager *st, u32 x, u32 y, u32 width, u32 height)
{
	if (!st->opened)
		return -1;
	// Checked before mySettingBegin, so a refused region leaves a running acquisition alone.
	if (myCheckRoi(st, x, y, width, height) != 0)
		return -1;
	mySettingBegin(st);
	mySetROI1Region(st, x, y, width, height);
	// Has to come before myApplyExposure, which takes the width and the row count from the stored
	// region.
	myStoreRoi(st, x, y, width, height);
	myApplyExposure(st);
	return sensor_bus_io_result(&st->bus);
}

int VARARO_SetGreyLevelOffset(struct vararo_manager *st, u32 module, u32 sign)
{
	if (!st->opened || !myCheckParRange(st, PAR_GREYLEVELOFFSETMODULE, module) ||
	    !myCheckParRange(st, PAR_GREYLEVELOFFSETSIGN, sign))
		return -1;
	mySettingBegin(st);
	mySetGreyLevelOffset(st, module, sign);
	return sensor_bus_io_result(&st->bus);
}

int VARARO_SetTestPatternEnable(struct vararo_manager *st, u32 enable)
{
	if (!st->opened)
		return -1;
	mySettingBegin(st);
	if (st->dataFormat == 0)
		mySetTestPatternFeatures(st, 0, 16, 16);
	else if (st->dataFormat == 1)
		mySetTestPatternFeatures(st, 1, 4, 4);
	else
		mySetTestPatternFeatures(st, 1, 1, 1);
	mySetTestPatternEnable(st, enable != 0);
	// Stored before the clamp step, which reads it. Switching on gives clamp mode 0 and no offset;
	// switching off brings back the sensor's defaults.
	st->testPattern = enable != 0;
	myApplyClampAndOffset(st);
	return sensor_bus_io_result(&st->bus);
}

/* ------------------------------------------- trigger, VFPN, register access */

void VARARO_SetTriggerMode(struct vararo_manager *st, u32 freeRunning)
{
	// The argument is the reverse of the register value: free running is mode 0 and triggered is
	// mode 1. The expected frame rate takes up the change the next time myApplyExposure runs.
	u8 mode = freeRunning ? 0 : 1;

	sensor_bus_io_begin(&st->bus);
	regField(st, F_TRIGMODE, mode);
	st->triggerMode = mode;
}

int VARARO_EnableVFPN(struct vararo_manager *st, u32 enable)
{
	u32 mode = enable ? 2 : 0;

	sensor_bus_io_begin(&st->bus);
	regField(st, F_VFPNMODE, mode);
	st->vfpnMode = mode;
	return sensor_bus_io_result(&st->bus);
}

/* The sensor's register addresses have 8 bits; a wider one names no register. */
int VARARO_ReadRegisterValue(struct vararo_manager *st, u16 address, u16 *value)
{
	sensor_bus_io_begin(&st->bus);
	if (address > 0xFF)
		return -1;
	return regRead(st, (u8)address, value) ? 0 : -1;
}

int VARARO_WriteRegisterValue(struct vararo_manager *st, u16 address, u16 value)
{
	// Replaces all 16 bits of the register. The state is not updated, so the getters go on
	// reporting the values set through the other functions.
	sensor_bus_io_begin(&st->bus);
	if (address > 0xFF)
		return -1;
	return regWrite(st, (u8)address, value) ? 0 : -1;
}

/* ---------------------------------------------------------------- getters */

u32 VARARO_GetExposureTime(const struct vararo_manager *st) { return st->exposureTime; }
// Returns tenths, while VARARO_SetAnalogGain takes an index: after index 1 this gives 15.
u32 VARARO_GetAnalogGain(const struct vararo_manager *st) { return st->analogGainTenths; }
u32 VARARO_GetDigitalGain(const struct vararo_manager *st) { return st->gain256ths; }
u32 VARARO_GetColorEnable(const struct vararo_manager *st) { return st->colorEnable; }
u32 VARARO_GetRedDigitalGain(const struct vararo_manager *st) { return st->redGainPercent; }
u32 VARARO_GetGreenDigitalGain(const struct vararo_manager *st) { return st->greenGainPercent; }
u32 VARARO_GetBlueDigitalGain(const struct vararo_manager *st) { return st->blueGainPercent; }
u32 VARARO_GetFirstCol(const struct vararo_manager *st) { return st->firstCol; }
// Inclusive, so the width of the region is the last column less the first, plus 1.
u32 VARARO_GetLastCol(const struct vararo_manager *st) { return st->lastCol; }
u32 VARARO_GetFirstRow(const struct vararo_manager *st) { return st->firstRow; }
u32 VARARO_GetLastRow(const struct vararo_manager *st) { return st->lastRow; }
u32 VARARO_GetSensorWidth(const struct vararo_manager *st) { return st->sensorWidth; }
u32 VARARO_GetSensorHeight(const struct vararo_manager *st) { return st->sensorHeight; }

int VARARO_GetGreyLevelOffset(const struct vararo_manager *st, u32 *module, u32 *sign)
{
	*module = st->greyLevelOffsetModule;
	*sign = st->greyLevelOffsetSign;
	return 0;
}

u32 VARARO_GetExpectedFps(const struct vararo_manager *st) { return st->expectedFps; }
// This limit follows the current row length and can be lower than the fixed value of
// VARARO_GetSensorMinExpTime: 42 against 100 in the case of rows of 1030 periods.
u32 VARARO_GetMinExpTimeMicroSeconds(const struct vararo_manager *st) { return st->minExpTime; }
u32 VARARO_GetMaxExpTimeMicroSeconds(const struct vararo_manager *st) { return st->maxExpTime; }
u32 VARARO_GetSensorIdFamily(const struct vararo_manager *st) { return st->sensorIdFamily; }

// The returned numbers differ from the chip's own codes: size 1 gives 0, size 2 gives 2, and an
// unknown size gives -1.
s32 VARARO_GetSensorIdSize(const struct vararo_manager *st)
{
	if (st->sensorIdSize == 1)
		return 0;
	if (st->sensorIdSize == 2)
		return 2;
	return -1;
}

u32 VARARO_GetSensorPnPartNumber(const struct vararo_manager *st) { return st->partNumber; }
u32 VARARO_GetEngineeringSample(const struct vararo_manager *st) { return st->engineeringSample; }
u32 VARARO_GetSensorMinWidth(const struct vararo_manager *st) { return st->minWidth; }
u32 VARARO_GetSensorMinHeight(const struct vararo_manager *st) { return st->minHeight; }
u32 VARARO_GetSensorWidthStep(const struct vararo_manager *st) { return st->widthStep; }
u32 VARARO_GetSensorHeightStep(const struct vararo_manager *st) { return st->heightStep; }
u32 VARARO_GetSensorXStep(const struct vararo_manager *st) { return st->xStep; }
u32 VARARO_GetSensorYStep(const struct vararo_manager *st) { return st->yStep; }

u32 VARARO_GetSensorMinExpTime(void) { return VARARO_MIN_EXP_US; }
u32 VARARO_GetSensorMaxExpTime(void) { return VARARO_MAX_EXP_US; }
u32 VARARO_GetSensorDefExpTime(void) { return VARARO_DEF_EXP_US; }
u32 VARARO_GetSensorMinAnlGain(void) { return 0; }
// An index into the gain steps, not a gain: the highest index, 5, stands for 8.0.
u32 VARARO_GetSensorMaxAnlGain(void) { return VARARO_MAX_ANL_GAIN_INDEX; }
u32 VARARO_GetSensorDefAnlGain(void) { return 0; }
u32 VARARO_GetSensorMinDgtGain(void) { return VARARO_MIN_DGT_GAIN; }
u32 VARARO_GetSensorMaxDgtGain(void) { return VARARO_MAX_DGT_GAIN; }
u32 VARARO_GetSensorDefDgtGain(void) { return VARARO_MIN_DGT_GAIN; }
u32 VARARO_GetSensorMinGreyLevelOffset(void) { return 0; }
u32 VARARO_GetSensorMaxGreyLevelOffset(void) { return VARARO_MAX_GREY_OFFSET; }
u32 VARARO_GetSensorDefGreyLevelOffset(void) { return 0; }
u32 VARARO_GetSensorMinGreyLevelOffsetSign(void) { return 0; }
u32 VARARO_GetSensorMaxGreyLevelOffsetSign(void) { return 1; }
u32 VARARO_GetSensorDefGreyLevelOffsetSign(void) { return 0; }
