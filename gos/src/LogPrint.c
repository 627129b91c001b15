#include "LogPrint.h"
#include "TimerBio.h"
#include "GosInternal.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define PREFIX_LENGTH 23 /* "[" + 20 digits + "] " */

/* Tries of the stream's lock before the blocking wait: a line holds the lock for one short
   write, so a writer that finds it taken usually gets it within a few tries, without
   sleeping and being woken again. */
#define LOCK_TRIES 64

static void lockStandardOutput(void)
{
    for (int i = 0; i < LOCK_TRIES; ++i) {
        if (ftrylockfile(stdout) == 0) {
            return;
        }
        rtlibc_cpu_relax();
    }
    flockfile(stdout);
}

/* The whole text to the descriptor, resumed after a signal or a partial write; false when a
   write fails. */
static int writeWhole(int descriptor, const char *text, size_t size)
{
    while (size > 0) {
        ssize_t written = write(descriptor, text, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 0;
        }
        text += written;
        size -= (size_t)written;
    }
    return 1;
}

int LogPrint(const char *format, ...)
{
    char line[LOGPRINT_BUFFER_SIZE];
    snprintf(line, sizeof(line), "[%20lu] ", (unsigned long)TIMERBIO_GetTimeUs());

    va_list args;
    va_start(args, format);
    int length = vsnprintf(line + PREFIX_LENGTH, sizeof(line) - PREFIX_LENGTH, format, args);
    va_end(args);

    size_t total;
    if (length < 0) {
        /* Formatter error: the bare prefix, its final blank replaced by the newline. */
        line[PREFIX_LENGTH - 1] = '\n';
        total = PREFIX_LENGTH;
    } else {
        size_t room = sizeof(line) - PREFIX_LENGTH - 1;
        size_t message = (size_t)length < room ? (size_t)length : room;
        line[PREFIX_LENGTH + message] = '\n';
        total = PREFIX_LENGTH + message + 1;
    }

    /* A line up to the pipe's atomic size leaves in one write of its own, outside the
       stream's lock: one write() is never interleaved with another's on a pipe or a file,
       and threads that log at once (every service call logs) no longer wait while another
       one is in the system call. What other code left in the stream's buffer is flushed
       first, under the lock, so it keeps its place before the line. A longer line goes
       through the stream under its lock, which keeps it whole. */
    lockStandardOutput();
    if (total <= PIPE_BUF) {
        int flushed = fflush_unlocked(stdout);
        int descriptor = fileno_unlocked(stdout);
        funlockfile(stdout);
        if (!writeWhole(descriptor, line, total) || flushed != 0) {
            fsync(descriptor);
        }
        return length;
    }
    fwrite_unlocked(line, 1, total, stdout);
    if (fflush_unlocked(stdout) != 0) {
        fsync(fileno(stdout));
    }
    funlockfile(stdout);
    return length;
}

void RaiseConditionViolation(const char *condition, const char *module, int line)
{
    LogPrint("Condition <%s> violed in <%s> module and <%d> line", condition ? condition : "(null)",
             module ? module : "(null)", line);
    abort();
}
