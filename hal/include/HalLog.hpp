// Log lines of the hardware layer: the reporting operation's signature and
// source line, then " - Error - " or " - Warn - " and the text.
#pragma once

#include "LogPrint.h"

#define HAL_LOG_ERROR(format, ...) LogPrint("%s:%d - Error - " format, __PRETTY_FUNCTION__, __LINE__, ##__VA_ARGS__)
#define HAL_LOG_WARN(format, ...) LogPrint("%s:%d - Warn - " format, __PRETTY_FUNCTION__, __LINE__, ##__VA_ARGS__)

// Device texts go on with the class name and the function in brackets.
#define HAL_DEVICE_ERROR(className, function, format, ...) \
    HAL_LOG_ERROR("[%s:%d] " format, className, static_cast<int>(function), ##__VA_ARGS__)
#define HAL_DEVICE_WARN(className, function, format, ...) \
    HAL_LOG_WARN("[%s:%d] " format, className, static_cast<int>(function), ##__VA_ARGS__)
