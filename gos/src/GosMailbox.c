/* Prioritized mailbox: fixed-size messages in one ring per priority level. */
#include "GosMailboxInternal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* Gatekeeper for the public calls. The magic is stored as the last step of creation and cleared as
   the first step of destruction, so a mailbox passes only while it is completely built. The null
   test comes first because the magic is read through the pointer. */
static int validMailbox(const GosPrioritizedMailbox *mailbox)
{
    return mailbox != NULL && mailbox->magic == MAILBOX_MAGIC;
}

/* Releases what a (partial) creation built. */
static void releaseMailbox(GosPrioritizedMailbox *mailbox)
{
    /* Relies on the zeroed allocations in create: flags and pointers not reached yet are still 0.
       If the ring of level 2 cannot be allocated, levels 0 and 1 have their semaphores destroyed,
       level 2 and later ones are skipped by their flag, and free(NULL) does nothing. */
    if (mailbox->levels != NULL) {
        for (int i = 0; i < mailbox->priorityCount; ++i) {
            GosMailboxQueue *level = &mailbox->levels[i];
            if (level->freeSlotsReady) {
                sem_destroy(&level->freeSlots);
            }
            free(level->ring);
        }
        free(mailbox->levels);
    }
    if (mailbox->semaphoresReady) {
        sem_destroy(&mailbox->messages);
    }
    if (mailbox->mutexReady) {
        pthread_mutex_destroy(&mailbox->mutex);
    }
    free(mailbox);
}

/* Builds the mailbox in steps, setting a ready flag after each synchronisation object so that a
   failure can undo just what exists. The caller's pointer is written only on success. Priorities
   run from 0, the most urgent, to priorityCount - 1. */
int GOS_prioritized_mailbox_create(const char *name, uint8_t priorityCount, int32_t messageSize,
                                   int32_t depth, GosPrioritizedMailbox **mailbox)
{
    static const char op[] = "GOS_prioritized_mailbox_create";
    if (name == NULL || mailbox == NULL || priorityCount == 0 || messageSize <= 0 || depth <= 0) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }
    GosPrioritizedMailbox *created = calloc(1, sizeof(*created));
    if (created == NULL) {
        GOS_LOG_ERROR(op, "Prioritized mailbox handler memory allocation error!");
        return GOS_ERROR;
    }
    created->priorityCount = priorityCount;
    created->messageSize = messageSize;
    created->depth = depth;
    /* A name longer than GOS_OBJECT_NAME_MAX is cut, but is still terminated. */
    snprintf(created->name, sizeof(created->name), "%s", name);

    if (gos_platform_mutex_init(&created->mutex) != 0) {
        GOS_LOG_ERROR(op, "Init error!");
        releaseMailbox(created);
        return GOS_ERROR;
    }
    created->mutexReady = 1;
    created->levels = calloc(priorityCount, sizeof(*created->levels));
    if (created->levels == NULL) {
        GOS_LOG_ERROR(op, "Memory problem!");
        releaseMailbox(created);
        return GOS_ERROR;
    }
    /* Starts at 0 because no message is waiting; readers block here until a put posts. */
    if (sem_init(&created->messages, 0, 0) != 0) {
        GOS_LOG_ERROR(op, "Semaphore init error");
        releaseMailbox(created);
        return GOS_ERROR;
    }
    created->semaphoresReady = 1;
    /* Depth applies to each level separately: with 3 priorities and a depth of 8 the mailbox holds
       up to 24 messages, and a full level does not hold up producers of another one. */
    for (int i = 0; i < priorityCount; ++i) {
        GosMailboxQueue *level = &created->levels[i];
        level->ring = calloc((size_t)depth, (size_t)messageSize);
        if (level->ring == NULL) {
            GOS_LOG_ERROR(op, "Memory problem!");
            releaseMailbox(created);
            return GOS_ERROR;
        }
        if (sem_init(&level->freeSlots, 0, (unsigned)depth) != 0) {
            GOS_LOG_ERROR(op, "Semaphore init error");
            releaseMailbox(created);
            return GOS_ERROR;
        }
        level->freeSlotsReady = 1;
    }
    created->magic = MAILBOX_MAGIC;
    *mailbox = created;
    return GOS_OK;
}

/* Waits for (or, when tryOnly, takes if available) a free slot of a level.
 * 0, EAGAIN when the level is full (tryOnly), or the error number. */
static int takeFreeSlot(GosMailboxQueue *level, int tryOnly)
{
    /* A signal handler can interrupt the wait with EINTR; that is no result for the caller, so the
       wait starts again. */
    for (;;) {
        int rc = tryOnly ? sem_trywait(&level->freeSlots) : sem_wait(&level->freeSlots);
        if (rc == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
        errno = 0;
    }
}

/* Copies a message into its level; call with the mutex held and a free slot taken. */
static void store(GosPrioritizedMailbox *mailbox, GosMailboxQueue *level, const void *message)
{
    /* Byte offset of the slot: index 2 with 12-byte messages starts at byte 24. The factors are
       widened to size_t first, so the product is not computed in 32-bit int. */
    memcpy(level->ring + (size_t)level->writeIndex * (size_t)mailbox->messageSize, message,
           (size_t)mailbox->messageSize);
    level->count++;
    /* Wraps at the end of the ring: with a depth of 4, index 3 is followed by 0. The slot taken
       beforehand ensures that an unread message is not overwritten. */
    level->writeIndex = (level->writeIndex + 1) % mailbox->depth;
}

/*
 * Discards every message whose count still sits on the message semaphore, lowest
 * priority first; call with the mutex held. Messages already claimed by readers
 * (count taken, message not yet removed) stay, so each such reader still finds one.
 * Free-slot counts are given back one per discarded message, keeping them exact.
 */
static void purge(GosPrioritizedMailbox *mailbox)
{
    /* Draining the semaphore both counts the unclaimed messages and keeps new readers from
       claiming them. Example: levels 0 and 1 hold two messages each and one reader has already
       claimed a count, so pending is 3. Level 1 loses two, level 0 loses one, and one message
       remains for that reader. */
    int pending = 0;
    while (sem_trywait(&mailbox->messages) == 0) {
        ++pending;
    }
    for (int p = mailbox->priorityCount - 1; p >= 0 && pending > 0; --p) {
        GosMailboxQueue *level = &mailbox->levels[p];
        int discard = level->count < pending ? level->count : pending;
        if (discard == 0) {
            continue;
        }
        /* Moving the read index forward drops the oldest messages of the level; their bytes stay
           until overwritten. */
        level->readIndex = (level->readIndex + discard) % mailbox->depth;
        level->count -= discard;
        if (level->count == 0) {
            level->readIndex = 0;
            level->writeIndex = 0;
        }
        pending -= discard;
        sem_post_np(&level->freeSlots, discard);
    }
}

/* Common body of both puts. A slot of the level is taken first, then the message is stored under
   the mutex, then the message semaphore is posted. A reader that gets a count must already find a
   message, so the post cannot come before the store. */
static int put(const char *op, GosPrioritizedMailbox *mailbox, const void *message, uint8_t priority,
               int purgeFirst, int tryOnly)
{
    if (!validMailbox(mailbox) || message == NULL || priority >= mailbox->priorityCount) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }
    GosMailboxQueue *level = &mailbox->levels[priority];
    int haveSlot = 0;

    if (purgeFirst) {
        if (pthread_mutex_lock(&mailbox->mutex) != 0) {
            GOS_LOG_ERROR(op, "Lock error!");
            return GOS_ERROR;
        }
        purge(mailbox);
        /* The slot is taken under the same lock as the purge, so no other producer
         * can fill the freed room first. */
        haveSlot = takeFreeSlot(level, 1) == 0;
        if (haveSlot) {
            store(mailbox, level, message);
            /* The result is checked only after unlocking, so a failed post does not return with
               the mutex held. */
            int posted = sem_post(&mailbox->messages);
            if (pthread_mutex_unlock(&mailbox->mutex) != 0) {
                GOS_LOG_ERROR(op, "Unlock error!");
                return GOS_ERROR;
            }
            if (posted != 0) {
                GOS_LOG_ERROR(op, "Signal error!");
                return GOS_ERROR;
            }
            return GOS_OK;
        }
        /* Readers still hold this level full: fall back to an ordinary put. */
        if (pthread_mutex_unlock(&mailbox->mutex) != 0) {
            GOS_LOG_ERROR(op, "Unlock error!");
            return GOS_ERROR;
        }
    }

    /* Waiting happens without the mutex, because a reader needs that mutex to remove a message and
       free the slot. */
    int rc = takeFreeSlot(level, tryOnly);
    /* A full level is an ordinary outcome for a non-blocking put, so without a purge it is
       returned without a log line. */
    if (rc == EAGAIN && tryOnly) {
        if (purgeFirst) {
            /* Readers that took their counts before the purge still hold the level full. */
            GOS_LOG_ERROR_F(op, "Wait error! (%s)", strerror(rc));
        }
        return GOS_ERROR;
    }
    if (rc != 0) {
        GOS_LOG_ERROR_F(op, "Wait error! (%s)", strerror(rc));
        return GOS_ERROR;
    }
    if (pthread_mutex_lock(&mailbox->mutex) != 0) {
        /* Nothing was stored, so the slot goes back; otherwise the level would lose one place for
           good. */
        sem_post(&level->freeSlots);
        GOS_LOG_ERROR(op, "Lock error!");
        return GOS_ERROR;
    }
    store(mailbox, level, message);
    if (tryOnly) {
        /* Posted under the mutex; a failed post leaves the message unannounced. */
        if (sem_post(&mailbox->messages) != 0) {
            pthread_mutex_unlock(&mailbox->mutex);
            return GOS_ERROR;
        }
    }
    if (pthread_mutex_unlock(&mailbox->mutex) != 0) {
        GOS_LOG_ERROR(op, "Unlock error!");
        return GOS_ERROR;
    }
    /* The blocking variant posts after unlocking, so the reader it wakes does not run straight
       into a mutex still held here. */
    if (!tryOnly && sem_post(&mailbox->messages) != 0) {
        GOS_LOG_ERROR(op, "Signal error!");
        return GOS_ERROR;
    }
    return GOS_OK;
}

/* Blocks while the level is full. A nonzero purge first discards unclaimed messages of all levels,
   not just those of the given priority. */
int prioritized_mailbox_put(GosPrioritizedMailbox *mailbox, const void *message, uint8_t priority, int purge)
{
    return put("prioritized_mailbox_put", mailbox, message, priority, purge, 0);
}

/* Does not wait for a free slot, though it can still wait briefly for the mutex. */
int prioritized_mailbox_unblocking_put(GosPrioritizedMailbox *mailbox, const void *message, uint8_t priority,
                                       int purge)
{
    return put("prioritized_mailbox_unblocking_put", mailbox, message, priority, purge, 1);
}

/* Mirror image of put: claim a count, remove a message under the mutex, then give the slot back.
   The destination must have room for messageSize bytes. */
static int get(const char *op, GosPrioritizedMailbox *mailbox, void *destination, int tryOnly)
{
    if (!validMailbox(mailbox) || destination == NULL) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }
    for (;;) {
        int rc = tryOnly ? sem_trywait(&mailbox->messages) : sem_wait(&mailbox->messages);
        if (rc == 0) {
            break;
        }
        if (errno == EINTR) {
            errno = 0;
            continue;
        }
        if (tryOnly && errno == EAGAIN) {
            return GOS_ERROR;
        }
        GOS_LOG_ERROR_F(op, "Wait error! (%s)", strerror(errno));
        return GOS_ERROR;
    }
    if (pthread_mutex_lock(&mailbox->mutex) != 0) {
        /* Returns the claim so that another reader can still fetch the message. */
        sem_post(&mailbox->messages);
        GOS_LOG_ERROR(op, "Lock error!");
        return GOS_ERROR;
    }
    GosMailboxQueue *level = NULL;
    /* A count stands for some message, not a particular one. If a level 2 message wakes the reader
       and a level 0 message is stored before it gets the mutex, it takes level 0 and leaves level
       2 to the next claim. */
    for (int p = 0; p < mailbox->priorityCount; ++p) {
        if (mailbox->levels[p].count > 0) {
            level = &mailbox->levels[p];
            break;
        }
    }
    if (level == NULL) {
        pthread_mutex_unlock(&mailbox->mutex);
        GOS_LOG_ERROR(op, "Msg not found!");
        return GOS_ERROR;
    }
    memcpy(destination, level->ring + (size_t)level->readIndex * (size_t)mailbox->messageSize,
           (size_t)mailbox->messageSize);
    level->readIndex = (level->readIndex + 1) % mailbox->depth;
    level->count--;
    if (pthread_mutex_unlock(&mailbox->mutex) != 0) {
        GOS_LOG_ERROR(op, "Unlock error!");
        return GOS_ERROR;
    }
    /* Posted only after the copy and the index update, so a producer cannot reuse the slot while
       it is being read. */
    if (sem_post(&level->freeSlots) != 0) {
        GOS_LOG_ERROR(op, "Signal error!");
        return GOS_ERROR;
    }
    return GOS_OK;
}

int GOS_prioritized_mailbox_get(GosPrioritizedMailbox *mailbox, void *destination)
{
    return get("GOS_prioritized_mailbox_get", mailbox, destination, 0);
}

/* An empty mailbox gives GOS_ERROR without a log line. */
int GOS_prioritized_mailbox_unblocking_get(GosPrioritizedMailbox *mailbox, void *destination)
{
    return get("GOS_prioritized_mailbox_unblocking_get", mailbox, destination, 1);
}

/* Counts stored messages, including those a reader has claimed but not yet removed. The value is a
   snapshot and may be outdated on return. */
int GOS_prioritized_mailbox_get_count(GosPrioritizedMailbox *mailbox, uint8_t priority)
{
    if (!validMailbox(mailbox) || priority >= mailbox->priorityCount) {
        return GOS_ERROR;
    }
    if (pthread_mutex_lock(&mailbox->mutex) != 0) {
        return GOS_ERROR;
    }
    int count = mailbox->levels[priority].count;
    pthread_mutex_unlock(&mailbox->mutex);
    return count;
}

/* Queued messages are dropped. Callers must make sure that no thread is still inside put or get,
   since destroying a semaphore with waiters is undefined and the rings are freed here. */
void GOS_prioritized_mailbox_destroy(GosPrioritizedMailbox *mailbox)
{
    static const char op[] = "GOS_prioritized_mailbox_destroy";
    if (!validMailbox(mailbox)) {
        GOS_LOG_ERROR(op, "Input params error!");
        return;
    }
    /* Cleared before anything is torn down, so later calls fail the validity check. */
    mailbox->magic = 0;
    if (mailbox->mutexReady && pthread_mutex_lock(&mailbox->mutex) != 0) {
        GOS_LOG_ERROR(op, "Mutex lock error!");
        return;
    }
    if (mailbox->levels != NULL && mailbox->semaphoresReady) {
        for (int i = 0; i < mailbox->priorityCount; ++i) {
            GosMailboxQueue *level = &mailbox->levels[i];
            if (level->ring == NULL) {
                continue;
            }
            free(level->ring);
            level->ring = NULL;
            if (level->freeSlotsReady) {
                if (sem_destroy(&level->freeSlots) != 0) {
                    GOS_LOG_ERROR(op, "Prod sema destroy error!");
                    pthread_mutex_unlock(&mailbox->mutex);
                    return;
                }
                level->freeSlotsReady = 0;
            }
        }
        if (sem_destroy(&mailbox->messages) != 0) {
            GOS_LOG_ERROR(op, "Cons sema destroy error!");
            pthread_mutex_unlock(&mailbox->mutex);
            return;
        }
        mailbox->semaphoresReady = 0;
    }
    free(mailbox->levels);
    mailbox->levels = NULL;
    if (mailbox->mutexReady) {
        /* POSIX leaves destroying a locked mutex undefined, so it is unlocked first; the struct is
           freed last because the mutex lives inside it. */
        if (pthread_mutex_unlock(&mailbox->mutex) != 0) {
            GOS_LOG_ERROR(op, "Unlock error!");
            return;
        }
        if (pthread_mutex_destroy(&mailbox->mutex) != 0) {
            GOS_LOG_ERROR(op, "Mutex destroy error!");
            return;
        }
    }
    free(mailbox);
}
