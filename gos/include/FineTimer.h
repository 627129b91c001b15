/*
 * Fine timer: one-shot microsecond timers whose expiries are delivered as
 * thread-directed real-time signals to the single "FineTimerThread", which
 * runs each timer's callback.
 */
#ifndef FINETIMER_H
#define FINETIMER_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the fine-timer operations. */
#define FINETIMER_OK 0
#define FINETIMER_ERR_INVALID (-4) /* zero delay, or timer creation refused as invalid */
#define FINETIMER_ERR_RECORD (-5)  /* missing record, or creation failed */
#define FINETIMER_ERR_SYSTEM (-7)  /* a system timer call failed */

/* Record states. */
#define FINETIMER_STATE_IDLE 0u
#define FINETIMER_STATE_ARMED 1u
#define FINETIMER_STATE_FIRED 2u

typedef void (*FineTimerCallback)(void *argument);

/* One fine timer; the storage belongs to the owner (usually a member of the
 * owning object). Valid from FINETIMER_Create until FINETIMER_Delete. */
typedef struct FineTimerRecord {
    timer_t timer;              /* the POSIX timer */
    FineTimerCallback callback; /* may be empty */
    void *argument;             /* handed to the callback */
    uint8_t state;              /* FINETIMER_STATE_* */
    pthread_mutex_t lock;       /* adaptive kind, priority inheritance; guards state and arming */
    uint64_t id;                /* registration key carried by the expiry signal; 0 when not created */
} FineTimerRecord;

/* Starts the service: the "FineTimerThread" at the most urgent level of the
 * configured class, on the CPUs of timerCpuMask. Called once, after the Gos
 * initialisation. 0 on success, -1 on failure. */
int FINETIMER_Init(uint64_t timerCpuMask);

/* Body of the "FineTimerThread" task. */
void FINETIMER_TimerThread(void *argument);

/* Makes a fine timer in the given storage; state idle. 0, -4, -5. */
int FINETIMER_Create(FineTimerRecord *record, FineTimerCallback callback, void *argument);

/* Arms (or re-arms) the timer once, delayUs microseconds from now. 0, -4, -5, -7. */
int FINETIMER_Start(FineTimerRecord *record, uint32_t delayUs);

/* Disarms the timer; an expiry already queued is dropped. When the timer's
 * callback runs on the timer thread, waits until it has returned, unless
 * called from a callback itself; so the caller must not hold a lock that the
 * callback takes. A fired timer stays fired. 0, -5, -7. */
int FINETIMER_Stop(FineTimerRecord *record);

/* The record's state (FINETIMER_STATE_*), read under its lock, or -5 for a
 * missing or deleted record. An expiry callback that finds the state armed again
 * runs for an arming that has been replaced. */
int FINETIMER_GetState(FineTimerRecord *record);

/* Deletes the timer; an expiry already queued never reaches the record. Waits
 * for the timer's running callback as FINETIMER_Stop does. Afterwards the
 * storage may be freed or created again. 0, -5, -7. */
int FINETIMER_Delete(FineTimerRecord *record);

#ifdef __cplusplus
}
#endif

#endif /* FINETIMER_H */
