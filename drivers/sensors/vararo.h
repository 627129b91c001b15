/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Vararo sensor manager: identification, reset and programming, exposure,
 * gains, ROI, grey level offset, test pattern, VFPN and trigger mode of a
 * Teledyne e2v Vararo sensor (2 MP and 3/5 MP families) over I2C.
 *
 * Every function takes the manager's state first. Operations answer 0 or -1;
 * the caller serialises all calls that write the sensor or the state.
 */
#ifndef SENSORS_VARARO_H
#define SENSORS_VARARO_H

#include "sensor_bus.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VARARO_TIMING_TABLE_SIZE 6328
#define VARARO_TIMING_PROGRAM_OFFSET 128
#define VARARO_TIMING_WORDS 152

/* Timing-generator tables of the 2 MP and of the 3 MP / 5 MP families. */
extern const u8 vararo2MPixelTiming[VARARO_TIMING_TABLE_SIZE];
extern const u8 vararo5MPixelTiming[VARARO_TIMING_TABLE_SIZE];

struct vararo_manager {
	u8 opened;
	u32 sensorIdFamily;
	u32 sensorIdSize; /* 1: 2 MP family, 2: 3 MP and 5 MP family */
	u32 sensorIdAnalogVersion;
	u32 sensorIdDigitalVersion;
	u32 partNumber;
	u32 partNumberLowBit;
	u8 colorEnable;
	u8 engineeringSample;
	u32 sensorWidth;
	u32 sensorHeight;
	u32 inputClockFrequency;  /* selector: 0 = 20 ns period, 1 = 10 ns */
	u32 outputClockFrequency; /* 100 .. 1200 */
	u32 adcResolution;        /* code: 0 = 12 bits, 1 = 10, 2 = 8 */
	u32 dataFormat;           /* coded like the ADC resolution */
	u32 lanes;                /* number of MIPI data lanes - 1 */
	u8 triggerMode;           /* last value written to TRIGMODE */
	u8 defectCorrection;
	u8 context;
	u8 testPattern;
	u32 savedRegBF;
	u32 clampMode;
	u32 vfpnMode;
	u32 mipiOverhead;
	u32 line_length; /* input clock periods */
	u32 exposureTime; /* microseconds */
	u32 analogGainTenths;
	u32 gain256ths;
	u32 redGainPercent;
	u32 greenGainPercent;
	u32 blueGainPercent;
	u32 greyLevelOffsetModule;
	u32 greyLevelOffsetSign;
	u8 hFlip;
	u8 vFlip;
	u8 hBinning;
	u8 vBinning;
	u8 hSubsampling;
	u32 firstCol;
	u32 firstRow;
	u32 lastCol;
	u32 lastRow;
	u32 minExpTime; /* microseconds */
	u32 maxExpTime;
	u32 expectedFps;
	u8 prepared;
	u8 feedbackWaitDone;
	u32 minWidth;
	u32 minHeight;
	u32 widthStep;
	u32 heightStep;
	u32 xStep;
	u32 yStep;
	/* The sensor's I2C client, bound by the framework before open; its
	 * io_failed flag carries the result of the running operation. */
	struct sensor_bus bus;
};

/* Life and set-up */
int VARARO_OpenSensorManager(struct vararo_manager *st);
int VARARO_CloseSensorManager(struct vararo_manager *st);
int VARARO_SetHardwareInfo(struct vararo_manager *st, u32 outputClock, u32 adcBits, u32 dataBits,
			   u32 lanes);
int VARARO_ResetSensor(struct vararo_manager *st);
int VARARO_PutSensorIdle(struct vararo_manager *st);
int VARARO_PrepareSensorForAcquisition(struct vararo_manager *st);
int VARARO_CheckSensorFeedbackRegisters(struct vararo_manager *st);

/* Settings: each leaves the sensor idle */
int VARARO_SetExposureTime(struct vararo_manager *st, u32 microSeconds);
int VARARO_SetAnalogGain(struct vararo_manager *st, u32 index);
int VARARO_SetDigitalGain(struct vararo_manager *st, u32 gain256ths);
int VARARO_SetColorEnable(struct vararo_manager *st, u32 enable);
int VARARO_SetColorDigitalGain(struct vararo_manager *st, u32 percent, u32 channel);
int VARARO_SetRoi(struct vararo_manager *st, u32 x, u32 y, u32 width, u32 height);
int VARARO_SetGreyLevelOffset(struct vararo_manager *st, u32 module, u32 sign);
int VARARO_SetTestPatternEnable(struct vararo_manager *st, u32 enable);

/* Without the opened check and without idling; 0, or -1 when a transfer failed */
void VARARO_SetTriggerMode(struct vararo_manager *st, u32 freeRunning);
int VARARO_EnableVFPN(struct vararo_manager *st, u32 enable);
int VARARO_ReadRegisterValue(struct vararo_manager *st, u16 address, u16 *value);
int VARARO_WriteRegisterValue(struct vararo_manager *st, u16 address, u16 value);
void VARARO_PrintSensorRegisters(struct vararo_manager *st, const char *title, struct seq_file *s);
void VARARO_DumpAllSensorRegisters(struct vararo_manager *st, const char *title, struct seq_file *s);

/* Getters of the state */
u32 VARARO_GetExposureTime(const struct vararo_manager *st);
u32 VARARO_GetAnalogGain(const struct vararo_manager *st);
u32 VARARO_GetDigitalGain(const struct vararo_manager *st);
u32 VARARO_GetColorEnable(const struct vararo_manager *st);
u32 VARARO_GetRedDigitalGain(const struct vararo_manager *st);
u32 VARARO_GetGreenDigitalGain(const struct vararo_manager *st);
u32 VARARO_GetBlueDigitalGain(const struct vararo_manager *st);
u32 VARARO_GetFirstCol(const struct vararo_manager *st);
u32 VARARO_GetLastCol(const struct vararo_manager *st);
u32 VARARO_GetFirstRow(const struct vararo_manager *st);
u32 VARARO_GetLastRow(const struct vararo_manager *st);
u32 VARARO_GetSensorWidth(const struct vararo_manager *st);
u32 VARARO_GetSensorHeight(const struct vararo_manager *st);
int VARARO_GetGreyLevelOffset(const struct vararo_manager *st, u32 *module, u32 *sign);
u32 VARARO_GetExpectedFps(const struct vararo_manager *st);
u32 VARARO_GetMinExpTimeMicroSeconds(const struct vararo_manager *st);
u32 VARARO_GetMaxExpTimeMicroSeconds(const struct vararo_manager *st);
u32 VARARO_GetSensorIdFamily(const struct vararo_manager *st);
s32 VARARO_GetSensorIdSize(const struct vararo_manager *st);
u32 VARARO_GetSensorPnPartNumber(const struct vararo_manager *st);
u32 VARARO_GetEngineeringSample(const struct vararo_manager *st);
u32 VARARO_GetSensorMinWidth(const struct vararo_manager *st);
u32 VARARO_GetSensorMinHeight(const struct vararo_manager *st);
u32 VARARO_GetSensorWidthStep(const struct vararo_manager *st);
u32 VARARO_GetSensorHeightStep(const struct vararo_manager *st);
u32 VARARO_GetSensorXStep(const struct vararo_manager *st);
u32 VARARO_GetSensorYStep(const struct vararo_manager *st);

/* Constant limits */
u32 VARARO_GetSensorMinExpTime(void);
u32 VARARO_GetSensorMaxExpTime(void);
u32 VARARO_GetSensorDefExpTime(void);
u32 VARARO_GetSensorMinAnlGain(void);
u32 VARARO_GetSensorMaxAnlGain(void);
u32 VARARO_GetSensorDefAnlGain(void);
u32 VARARO_GetSensorMinDgtGain(void);
u32 VARARO_GetSensorMaxDgtGain(void);
u32 VARARO_GetSensorDefDgtGain(void);
u32 VARARO_GetSensorMinGreyLevelOffset(void);
u32 VARARO_GetSensorMaxGreyLevelOffset(void);
u32 VARARO_GetSensorDefGreyLevelOffset(void);
u32 VARARO_GetSensorMinGreyLevelOffsetSign(void);
u32 VARARO_GetSensorMaxGreyLevelOffsetSign(void);
u32 VARARO_GetSensorDefGreyLevelOffsetSign(void);

#ifdef __cplusplus
}
#endif

#endif /* SENSORS_VARARO_H */
