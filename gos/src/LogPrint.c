#include "LogPrint.h"
#include "TimerBio.h"
#include "GosInternal.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define PREFIX_LENGTH 23 /* "[" + 20 digits + "] " */

/* Tries of the stream's lock before the blocking wait: a short line to a pipe or a file
   holds the lock only to flush the stream, so a writer that finds it taken usually gets it
   within a few tries, without sleeping and being woken again. */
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

/* Held shared by each line written outside the stream's lock, for its write, and exclusively
   by a line written under it: that one waits for the lines already on their way and is then
   alone on the descriptor until it is whole. Taken only while the stream's lock is held, so
   a shared hold never waits. */
static pthread_rwlock_t lineWrites = PTHREAD_RWLOCK_INITIALIZER;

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

/* Whether one write() of up to PIPE_BUF bytes reaches the descriptor's sink in one piece,
   whatever other threads write to it meanwhile, and is never cut short by a signal: so it
   is to a pipe, a regular file and the null device. A terminal or a socket may take a
   write in pieces, with another's in between, or end it early on a signal. */
static int shortWritesWhole(int descriptor)
{
    struct stat sink;
    if (fstat(descriptor, &sink) != 0) {
        return 0;
    }
    return S_ISFIFO(sink.st_mode) || S_ISREG(sink.st_mode) ||
           (S_ISCHR(sink.st_mode) && sink.st_rdev == makedev(1, 3));
}

/* What the calling thread last found standard output to be, and the lines it writes before
   it looks again: the look is a system call as dear as the write, and standard output is
   pointed elsewhere rarely (tests capture it). Until the next look, a short line to a
   terminal or a socket that standard output was just pointed at may still go at once. */
#define SINK_LOOK_LINES 32
static _Thread_local int sinkLookIn;
static _Thread_local int sinkTakesShortLines;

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

    /* Every line passes the stream's lock, which flushes what other code left in the
       stream's buffer so that it keeps its place before the line. A line up to PIPE_BUF
       bytes to a sink that takes such a write whole leaves in that one write outside the
       stream's lock, so that threads that log at once (every service call logs) do not wait
       while another one is in the system call. Any other line is written whole under the
       stream's lock, after the lines already on their way: no other line's bytes land
       between its writes. */
    int descriptor = fileno(stdout);
    if (sinkLookIn-- <= 0) {
        sinkTakesShortLines = shortWritesWhole(descriptor);
        sinkLookIn = SINK_LOOK_LINES;
    }
    int atOnce = total <= PIPE_BUF && sinkTakesShortLines;
    lockStandardOutput();
    int flushed;
    int written;
    if (atOnce) {
        flushed = fflush_unlocked(stdout);
        pthread_rwlock_rdlock(&lineWrites);
        funlockfile(stdout);
        written = writeWhole(descriptor, line, total);
        pthread_rwlock_unlock(&lineWrites);
    } else {
        pthread_rwlock_wrlock(&lineWrites);
        flushed = fflush_unlocked(stdout);
        written = writeWhole(descriptor, line, total);
        pthread_rwlock_unlock(&lineWrites);
        funlockfile(stdout);
    }
    if (!written || flushed != 0) {
        fsync(descriptor);
    }
    return length;
}

void RaiseConditionViolation(const char *condition, const char *module, int line)
{
    LogPrint("Condition <%s> violed in <%s> module and <%d> line", condition ? condition : "(null)",
             module ? module : "(null)", line);
    abort();
}
