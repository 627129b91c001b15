/*
 * Vision library: the process-wide error context, error codes and kernel status mapping.
 *
 * Every failure of the library is raised through MvError(). The context is created on
 * first use and holds the last error; its mode decides whether a raise terminates the
 * process (0, the default), reports and continues (1) or only records (2).
 */
#ifndef MV_ERROR_H
#define MV_ERROR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. Negative: array, data-structure, persistence and kernel layers;
 * positive: region-of-interest, run-length region, photometry and focus functions. */
enum {
    MV_OK = 0,
    MV_ERR_INNER = -1,
    MV_ERR_UNSPECIFIED = -2,
    MV_ERR_ASSERTION = -3,
    MV_ERR_NO_MEMORY = -4,
    MV_ERR_BAD_ARG = -5,
    MV_ERR_NULL_HEADER = -9,
    MV_ERR_BAD_STEP = -13,
    MV_ERR_BAD_CHANNELS = -15,
    MV_ERR_BAD_DEPTH = -17,
    MV_ERR_BAD_COI = -24,
    MV_ERR_BAD_ROI = -25,
    MV_ERR_NULL_POINTER = -27,
    MV_ERR_BAD_SIZE = -201,
    MV_ERR_UNMATCHED_FORMATS = -205,
    MV_ERR_BAD_FLAG = -206,
    MV_ERR_BAD_MASK = -208,
    MV_ERR_UNMATCHED_SIZES = -209,
    MV_ERR_UNSUPPORTED_FORMAT = -210,
    MV_ERR_OUT_OF_RANGE = -211,
    MV_ERR_PARSE = -212,

    MV_ERR_ALLOC_FAILURE = 1,
    MV_ERR_PIXEL_DEPTH = 2,
    MV_ERR_ROI_ORIGIN_MODE = 5,
    MV_ERR_INVALID_POINTER = 6,
    MV_ERR_IMAGE_DEPTH = 11
};

/* Error modes of the context. */
enum {
    MV_ERRMODE_TERMINATE = 0, /* report, then abort the process */
    MV_ERRMODE_CONTINUE = 1,  /* report and return to the caller */
    MV_ERRMODE_SILENT = 2     /* record only */
};

#define MV_ERR_MSG_SIZE 256

/* Result of the pixel kernels: 0 = success, negative = failure. */
typedef int32_t MvStatus;

/* Error callback: a non-zero result makes the raise abort the process. */
typedef int32_t (*MvErrorCallback)(int32_t code, const char* func, const char* msg,
                                   const char* file, int32_t line, void* userdata);

typedef struct MvErrorContext {
    int32_t code;                  /* last error raised, 0 = none */
    int32_t mode;                  /* MV_ERRMODE_* */
    MvErrorCallback callback;      /* called on every raise unless silent */
    char message[MV_ERR_MSG_SIZE]; /* message of the last raise */
    const char* file;              /* source path of the last raise (caller's text) */
    int32_t line;                  /* source line of the last raise */
} MvErrorContext;

/* Code of the last error; 0 when none. Creates the context on first use. */
int32_t MvGetErrStatus(void);

/* Raises an error. Code 0 clears the status; code -1 ("Inner function failed.") keeps the
 * earlier failure recorded and only reports. */
void MvError(int32_t code, const char* func, const char* msg, const char* file, int32_t line);

/* Creates the context (code 0, mode 0, default callback) and sets the floating-point
 * mode the library's results rely on: round to nearest, subnormals flushed to zero. */
void icvCreateContext(void);

/* Prints the "MvError" line; in mode 0 also the termination line, and answers -1. */
int32_t icvDefaultErrorCallback(int32_t code, const char* func, const char* msg,
                                const char* file, int32_t line, void* userdata);

/* Error code to raise for a kernel status. */
int32_t MvErrorStr(MvStatus status);

/* Sets the error mode (0, 1 or 2) and answers the previous one; other values change nothing. */
int32_t MvSetErrMode(int32_t mode);
int32_t MvGetErrMode(void);

/* Installs an error callback (null restores the default) and answers the previous one. */
MvErrorCallback MvRedirectError(MvErrorCallback callback);

/* The context itself, for diagnostics (created on first use). */
const MvErrorContext* MvGetErrorContext(void);

/* Raise with the caller's source location. */
#define MV_ERROR(code, func, msg) MvError((code), (func), (msg), __FILE__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif /* MV_ERROR_H */
