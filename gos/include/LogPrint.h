#ifndef GOS_LOGPRINT_H
#define GOS_LOGPRINT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the stack buffer of one log line: 23-character prefix, message, newline. */
#define LOGPRINT_BUFFER_SIZE 8192

/*
 * Writes one line "[<board time in us, 20 wide>] <message>\n" to standard output
 * with a single block write and flushes it. Messages longer than 8168 characters
 * are cut. Returns the length the formatter reported (may exceed what was written).
 */
int LogPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));

/*
 * Contract check: logs "Condition <cond> violed in <module> module and <line> line"
 * and aborts the process. Never returns.
 */
void RaiseConditionViolation(const char *condition, const char *module, int line)
    __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif /* GOS_LOGPRINT_H */
