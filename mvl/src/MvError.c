/* Process-wide error context and the raise. */
#include "MvError.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "MvInternal.h"

/* The one context of the process. It lives in static storage, so creating it cannot fail. */
static MvErrorContext g_context;
/* Zero-initialised, so the first icvGetContext call sees 0 and creates the context on demand. */
static int g_contextCreated;

static MvErrorContext* icvGetContext(void)
{
    if (!g_contextCreated) {
        icvCreateContext();
    }
    return &g_context;
}

/* Calling this again resets the mode and callback as well as the last error. The flag is set
   before icvSetFloatMode, so a context lookup made during that call would not start creation
   again. */
void icvCreateContext(void)
{
    g_context.code = MV_OK;
    g_context.mode = MV_ERRMODE_TERMINATE;
    g_context.callback = icvDefaultErrorCallback;
    g_context.message[0] = '\0';
    g_context.file = NULL;
    g_context.line = 0;
    g_contextCreated = 1;
    icvSetFloatMode();
}

int32_t MvGetErrStatus(void)
{
    return icvGetContext()->code;
}

void MvError(int32_t code, const char* func, const char* msg, const char* file, int32_t line)
{
    MvErrorContext* ctx = icvGetContext();
    /* MV_OK clears the status and message but leaves mode, callback, file and line as they are. */
    if (code == MV_OK) {
        ctx->code = MV_OK;
        ctx->message[0] = '\0';
        return;
    }
    /* MV_ERR_INNER keeps the code, message and place of the original error. The callback below
       still receives the inner report, which gives a trace through the calling functions. */
    if (code != MV_ERR_INNER) {
        ctx->code = code;
        snprintf(ctx->message, sizeof ctx->message, "%s", msg ? msg : "");
        ctx->file = file;
        ctx->line = line;
    }
    if (ctx->mode == MV_ERRMODE_SILENT) {
        return;
    }
    /* A non-zero answer ends the process. The streams are flushed first because abort need not do
       it. */
    if (ctx->callback(code, func, msg, file, line, NULL) != 0) {
        fflush(NULL);
        abort();
    }
}

int32_t icvDefaultErrorCallback(int32_t code, const char* func, const char* msg,
                                const char* file, int32_t line, void* userdata)
{
    (void)userdata;
    icvPrint("MvError %s(%d) - %s (id:%d) %s \n", file ? file : "", line, func ? func : "",
             code, msg ? msg : "");
    if (icvGetContext()->mode != MV_ERRMODE_TERMINATE) {
        return 0;
    }
    icvPrint("Terminating the application...\n");
    return -1;
}

int32_t MvErrorStr(MvStatus status)
{
    /* Several statuses share a result, such as -49 and -7, which both give -5. An unlisted status,
       zero included, gives -2. */
    switch (status) {
    case -113: return -214;
    case -112: return -203;
    case -110: return -204;
    case -109: return -7;
    case -107: return -17;
    case -104: return -205;
    case -103: return -24;
    case -102: return -15;
    case -49: return -5;
    case -44: return -5;
    case -29: return -13;
    case -12: return -206;
    case -11: return -202;
    case -10: return -5;
    case -7: return -5;
    case -6: return -207;
    case -3: return -4;
    case -2: return -27;
    case -1: return -201;
    default: return -2;
    }
}

int32_t MvSetErrMode(int32_t mode)
{
    MvErrorContext* ctx = icvGetContext();
    int32_t previous = ctx->mode;
    /* An out-of-range mode changes nothing, yet the current mode is still returned. */
    if (mode >= MV_ERRMODE_TERMINATE && mode <= MV_ERRMODE_SILENT) {
        ctx->mode = mode;
    }
    return previous;
}

int32_t MvGetErrMode(void)
{
    return icvGetContext()->mode;
}

MvErrorCallback MvRedirectError(MvErrorCallback callback)
{
    MvErrorContext* ctx = icvGetContext();
    MvErrorCallback previous = ctx->callback;
    /* NULL restores the default, so MvError can call the pointer unchecked. */
    ctx->callback = callback ? callback : icvDefaultErrorCallback;
    return previous;
}

const MvErrorContext* MvGetErrorContext(void)
{
    return icvGetContext();
}
