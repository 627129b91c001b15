/* Buffer pool: equal buffers on a free stack, handed out and taken back without allocation. */
#include "GosInternal.h"

#include <stdlib.h>
#include <string.h>

#define POOL_MARKER 0xc1a0c1a0u
#define BUFFER_ALIGNMENT 16u

struct GosPool {
    char name[GOS_OBJECT_NAME_MAX + 1];
    int32_t bufferCount;
    int32_t markerOffset; /* = message size; the marker follows the message */
    GosMutex lock;
    int32_t top;          /* free buffers on the stack */
    void **freeStack;
    unsigned char *buffers; /* bufferCount buffers of stride bytes each */
    size_t stride;
    unsigned char *onStack; /* per buffer: 1 while it is free on the stack */
};

static void releasePool(GosPool *pool)
{
    free(pool->onStack);
    free(pool->buffers);
    free(pool->freeStack);
    free(pool);
}

int GOS_pool_create(const char *name, int32_t bufferCount, int32_t messageSize, GosPool **pool)
{
    static const char op[] = "GOS_pool_create";
    if (name == NULL || pool == NULL || bufferCount <= 0 || messageSize < 0) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }
    GosPool *created = calloc(1, sizeof(*created));
    if (created == NULL) {
        GOS_LOG_ERROR(op, "Out of memory");
        return GOS_ERROR;
    }
    snprintf(created->name, sizeof(created->name), "%s", name);
    created->bufferCount = bufferCount;
    created->markerOffset = messageSize;
    created->stride = ((size_t)messageSize + sizeof(uint32_t) + BUFFER_ALIGNMENT - 1u) & ~(size_t)(BUFFER_ALIGNMENT - 1u);
    created->freeStack = calloc((size_t)bufferCount, sizeof(void *));
    created->onStack = calloc((size_t)bufferCount, 1);
    created->buffers = aligned_alloc(BUFFER_ALIGNMENT, created->stride * (size_t)bufferCount);
    if (created->freeStack == NULL || created->onStack == NULL || created->buffers == NULL) {
        GOS_LOG_ERROR(op, "Out of memory");
        releasePool(created);
        return GOS_ERROR;
    }
    const uint32_t marker = POOL_MARKER;
    for (int32_t i = 0; i < bufferCount; ++i) {
        unsigned char *buffer = created->buffers + (size_t)i * created->stride;
        memcpy(buffer + messageSize, &marker, sizeof(marker));
        created->freeStack[i] = buffer;
        created->onStack[i] = 1;
    }
    created->top = bufferCount;
    if (GOS_mutex_create(&created->lock, created->name) != GOS_OK) {
        releasePool(created);
        return GOS_ERROR;
    }
    *pool = created;
    return GOS_OK;
}

void *GOS_pool_unblocking_msg_get(GosPool *pool)
{
    if (pool == NULL) {
        GOS_LOG_ERROR("GOS_pool_unblocking_msg_get", "Input params error!");
        return NULL;
    }
    if (GOS_mutex_lock(&pool->lock) != GOS_OK) {
        return NULL;
    }
    void *buffer = NULL;
    if (pool->top > 0) {
        buffer = pool->freeStack[--pool->top];
        pool->onStack[((unsigned char *)buffer - pool->buffers) / pool->stride] = 0;
    }
    GOS_mutex_unlock(&pool->lock);
    return buffer;
}

/* Index of a buffer of this pool, -1 for any other address. Checks the address range
 * before reading the marker, so a foreign pointer is never read through. */
static int32_t bufferIndex(const GosPool *pool, const void *buffer)
{
    uintptr_t address = (uintptr_t)buffer;
    uintptr_t first = (uintptr_t)pool->buffers;
    if (address < first || address >= first + pool->stride * (size_t)pool->bufferCount) {
        return -1;
    }
    if ((address - first) % pool->stride != 0) {
        return -1;
    }
    uint32_t marker;
    memcpy(&marker, (const unsigned char *)buffer + pool->markerOffset, sizeof(marker));
    return marker == POOL_MARKER ? (int32_t)((address - first) / pool->stride) : -1;
}

int GOS_pool_unblocking_msg_free(GosPool *pool, void *buffer)
{
    static const char op[] = "GOS_pool_unblocking_msg_free";
    if (pool == NULL || buffer == NULL) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }
    int32_t index = bufferIndex(pool, buffer);
    if (GOS_mutex_lock(&pool->lock) != GOS_OK) {
        return GOS_ERROR;
    }
    /* A buffer already on the stack would be handed out twice: refuse it like a foreign one. */
    int accepted = index >= 0 && !pool->onStack[index] && pool->top < pool->bufferCount;
    if (accepted) {
        pool->freeStack[pool->top++] = buffer;
        pool->onStack[index] = 1;
    }
    int result = GOS_mutex_unlock(&pool->lock);
    if (!accepted) {
        GOS_LOG_ERROR(op, "Buffer just GOS_free!");
        return GOS_ERROR;
    }
    return result;
}

int GOS_pool_get_free_count(GosPool *pool)
{
    if (pool == NULL || GOS_mutex_lock(&pool->lock) != GOS_OK) {
        return GOS_ERROR;
    }
    int count = pool->top;
    GOS_mutex_unlock(&pool->lock);
    return count;
}

int GOS_pool_destroy(GosPool *pool)
{
    if (pool == NULL) {
        GOS_LOG_ERROR("GOS_pool_destroy", "Input params error!");
        return GOS_ERROR;
    }
    int rc = GOS_mutex_lock(&pool->lock);
    if (rc != GOS_OK) {
        return rc;
    }
    if (pool->top != pool->bufferCount) {
        /* Buffers still in use: nothing is destroyed. */
        GOS_mutex_unlock(&pool->lock);
        return GOS_ERROR;
    }
    GOS_mutex_unlock(&pool->lock);
    GOS_mutex_destroy(&pool->lock);
    releasePool(pool);
    return GOS_OK;
}
