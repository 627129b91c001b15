/* SPDX-License-Identifier: GPL-2.0 */
/*
 * AR013x sensor manager: identification, reset with the default register
 * set, exposure, gain, readout window, binning, data pedestal, test pattern
 * and junction temperature of an onsemi AR0134 / AR0135 sensor over I2C.
 *
 * Every function takes the manager's state first. Operations answer 0 or -1;
 * the caller serialises all calls that write the sensor or the state.
 */
#ifndef SENSORS_AR013X_H
#define SENSORS_AR013X_H

#include "sensor_bus.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AR013X_SENSOR_ID_AR0134 0x2406
#define AR013X_SENSOR_ID_AR0135 0x0754
#define AR013X_WINDOW_UNKNOWN 0xFFFFFFFFu

struct ar013x_manager {
	u8 opened;
	u32 sensorId;
	u32 siliconId;
	u32 stageId;
	u32 sensorWidth;
	u32 sensorHeight;
	u32 firstCol;
	u32 firstRow;
	u32 lastCol;
	u32 lastRow;
	u32 exposureTime; /* microseconds */
	u32 analogGain;   /* eighths */
	u32 greyLevelOffset;
	u32 minWidth;
	u32 minHeight;
	u32 widthStep;
	u32 heightStep;
	u32 xStep;
	u32 yStep;
	u8 vFlip;
	u8 hFlip;
	u32 hBinning;
	u32 vBinning;
	u32 allowedHBinningMask;
	u32 allowedVBinningMask;
	/*
	 * Window values last written to this sensor, so that an unchanged ROI
	 * writes nothing; AR013X_WINDOW_UNKNOWN when the sensor's value is not
	 * known (after open, reset or a failed write).
	 */
	u32 lastHeight;
	u32 lastXStart;
	u32 lastXEnd;
	u32 lastYStart;
	u32 lastYEnd;
	/* The sensor's I2C client, bound by the framework before open. */
	struct sensor_bus bus;
};

int AR013X_OpenSensorManager(struct ar013x_manager *st);
int AR013X_CloseSensorManager(struct ar013x_manager *st);
int AR013X_ResetSensor(struct ar013x_manager *st);
int AR013X_PutSensorIdle(struct ar013x_manager *st);
int AR013X_PrepareSensorForAcquisition(struct ar013x_manager *st);
void AR013X_SetTriggerMode(struct ar013x_manager *st, u32 freeRunning);
int AR013X_SetExposureTime(struct ar013x_manager *st, u32 microSeconds);
int AR013X_SetAnalogGain(struct ar013x_manager *st, u32 eighths);
int AR013X_SetGreyLevelOffset(struct ar013x_manager *st, u32 offset);
int AR013X_SetRoi(struct ar013x_manager *st, u32 x, u32 y, u32 width, u32 height);
int AR013X_SetBinning(struct ar013x_manager *st, u32 hFactor, u32 vFactor);
int AR013X_GetBinning(const struct ar013x_manager *st, u32 *hFactor, u32 *vFactor);
int AR013X_GetAllowedBinningMasks(const struct ar013x_manager *st, u32 *hMask, u32 *vMask);
int AR013X_SetTestPatternEnable(struct ar013x_manager *st, u32 enable);
int AR013X_ReadJuctionTemperature(struct ar013x_manager *st, s32 *milliCelsius);
int AR013X_ReadRegisterValue(struct ar013x_manager *st, u16 address, u16 *value);
int AR013X_WriteRegisterValue(struct ar013x_manager *st, u16 address, u16 value);
void AR013X_PrintSensorRegisters(struct ar013x_manager *st, const char *title, struct seq_file *s);
void AR013X_DumpAllSensorRegisters(struct ar013x_manager *st, const char *title, struct seq_file *s);

u32 AR013X_GetExposureTime(const struct ar013x_manager *st);
u32 AR013X_GetAnalogGain(const struct ar013x_manager *st);
u32 AR013X_GetGreyLevelOffset(const struct ar013x_manager *st);
u32 AR013X_GetColorEnable(const struct ar013x_manager *st);
u32 AR013X_GetFirstCol(const struct ar013x_manager *st);
u32 AR013X_GetLastCol(const struct ar013x_manager *st);
u32 AR013X_GetFirstRow(const struct ar013x_manager *st);
u32 AR013X_GetLastRow(const struct ar013x_manager *st);
u32 AR013X_GetSensorWidth(const struct ar013x_manager *st);
u32 AR013X_GetSensorHeight(const struct ar013x_manager *st);
s32 AR013X_GetSensorIdSize(const struct ar013x_manager *st);
u32 AR013X_GetSensorPnPartNumber(const struct ar013x_manager *st);
u32 AR013X_GetSensorMinWidth(const struct ar013x_manager *st);
u32 AR013X_GetSensorMinHeight(const struct ar013x_manager *st);
u32 AR013X_GetSensorWidthStep(const struct ar013x_manager *st);
u32 AR013X_GetSensorHeightStep(const struct ar013x_manager *st);
u32 AR013X_GetSensorXStep(const struct ar013x_manager *st);
u32 AR013X_GetSensorYStep(const struct ar013x_manager *st);

u32 AR013X_GetSensorMinExpTime(void);
u32 AR013X_GetSensorMaxExpTime(void);
u32 AR013X_GetSensorDefExpTime(void);
u32 AR013X_GetSensorMinAnlGain(void);
u32 AR013X_GetSensorMaxAnlGain(void);
u32 AR013X_GetSensorDefAnlGain(void);
u32 AR013X_GetSensorMinGreyLevelOffset(void);
u32 AR013X_GetSensorMaxGreyLevelOffset(void);
u32 AR013X_GetSensorDefGreyLevelOffset(void);

#ifdef __cplusplus
}
#endif

#endif /* SENSORS_AR013X_H */
