/* Layout of the prioritized mailbox, shared by its source and the tests that set up
 * states only concurrent readers reach (a count taken, the message not yet removed). */
#ifndef GOS_MAILBOX_INTERNAL_H
#define GOS_MAILBOX_INTERNAL_H

#include "GosInternal.h"

#include <semaphore.h>

#define MAILBOX_MAGIC 0x44556677u

typedef struct GosMailboxQueue {
    sem_t freeSlots;  /* one count per free slot of the ring */
    int32_t freeSlotsReady;
    unsigned char *ring;
    int32_t writeIndex;
    int32_t readIndex;
    int32_t count;
} GosMailboxQueue;

struct GosPrioritizedMailbox {
    uint32_t magic;
    char name[GOS_OBJECT_NAME_MAX + 1];
    uint8_t priorityCount;
    int32_t messageSize;
    int32_t depth;
    sem_t messages; /* one count per message waiting in any level */
    int32_t semaphoresReady;
    pthread_mutex_t mutex;
    int32_t mutexReady;
    GosMailboxQueue *levels;
};

#endif /* GOS_MAILBOX_INTERNAL_H */
