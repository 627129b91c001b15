/* Debug allocator: every live block recorded by address with its size and source location. */
#include "MvAlloc.h"

#include <stdlib.h>
#include <string.h>

#include "MvError.h"
#include "MvInternal.h"

/* Address-ordered map of the live blocks: an AVL tree whose nodes come from the system
 * allocator, so the map never shows up in its own statistics. */
typedef struct icvAllocNode {
    /* The address is held as an integer because ordering pointers to unrelated blocks with < is
       undefined in C. */
    uintptr_t key;
    MvAllocRecord record;
    struct icvAllocNode* left;
    struct icvAllocNode* right;
    /* 1 for a leaf; an empty subtree counts as 0. */
    int height;
} icvAllocNode;

static icvAllocNode* g_root;
/* Changed together with the tree on insert and removal, so reading the count needs no walk. */
static size_t g_recordCount;
static MvAllocStats g_stats;

static int icvNodeHeight(const icvAllocNode* node) { return node ? node->height : 0; }

/* Looks only one level down, so the heights of both children must already be right. */
static void icvNodeUpdate(icvAllocNode* node)
{
    int l = icvNodeHeight(node->left);
    int r = icvNodeHeight(node->right);
    node->height = (l > r ? l : r) + 1;
}

/* Needs a left child. The caller must store the returned pivot in the link that held node, or the
   pivot and its left subtree are lost. */
static icvAllocNode* icvRotateRight(icvAllocNode* node)
{
    icvAllocNode* pivot = node->left;
    node->left = pivot->right;
    pivot->right = node;
    /* The order matters: node is now a child of pivot, so its height has to be settled first. */
    icvNodeUpdate(node);
    icvNodeUpdate(pivot);
    return pivot;
}

static icvAllocNode* icvRotateLeft(icvAllocNode* node)
{
    icvAllocNode* pivot = node->right;
    node->right = pivot->left;
    pivot->left = node;
    icvNodeUpdate(node);
    icvNodeUpdate(pivot);
    return pivot;
}

/* Restores the rule that sibling heights differ by at most 1. Insert and removal call it on the
   way back up the recursion, so the subtrees below are already balanced. */
static icvAllocNode* icvRebalance(icvAllocNode* node)
{
    icvNodeUpdate(node);
    int balance = icvNodeHeight(node->left) - icvNodeHeight(node->right);
    if (balance > 1) {
        /* A left child that leans right needs two rotations. With 30 on top, 10 to its left and 20
           to the right of 10, a right turn alone puts 10 on top and stays three levels high;
           turning 10 left first brings 20 to the top with two levels. Equal heights take the
           single rotation. */
        if (icvNodeHeight(node->left->left) < icvNodeHeight(node->left->right)) {
            node->left = icvRotateLeft(node->left);
        }
        return icvRotateRight(node);
    }
    if (balance < -1) {
        if (icvNodeHeight(node->right->right) < icvNodeHeight(node->right->left)) {
            node->right = icvRotateRight(node->right);
        }
        return icvRotateLeft(node);
    }
    return node;
}

/* Inserts or overwrites; *replaced receives the overwritten record's size (or -1). */
static icvAllocNode* icvMapInsert(icvAllocNode* node, icvAllocNode* fresh, int64_t* replaced)
{
    /* The empty link reached by the search is where the new leaf goes; an overwrite never gets
       here, so it leaves the count alone. */
    if (!node) {
        g_recordCount++;
        return fresh;
    }
    if (fresh->key < node->key) {
        node->left = icvMapInsert(node->left, fresh, replaced);
    } else if (fresh->key > node->key) {
        node->right = icvMapInsert(node->right, fresh, replaced);
    } else {
        *replaced = node->record.size;
        /* Only the record is copied. The node keeps its children and height, so nothing needs
           rebalancing, and the spare node is freed. */
        node->record = fresh->record;
        free(fresh);
        return node;
    }
    return icvRebalance(node);
}

/* Detaches the leftmost node without freeing it; node must not be null. */
static icvAllocNode* icvMapRemoveMin(icvAllocNode* node, icvAllocNode** min)
{
    if (!node->left) {
        *min = node;
        return node->right;
    }
    node->left = icvMapRemoveMin(node->left, min);
    return icvRebalance(node);
}

/* Removes the record of key; *found receives it (size -1 when there was none). */
static icvAllocNode* icvMapRemove(icvAllocNode* node, uintptr_t key, MvAllocRecord* found)
{
    if (!node) {
        return NULL;
    }
    if (key < node->key) {
        node->left = icvMapRemove(node->left, key, found);
    } else if (key > node->key) {
        node->right = icvMapRemove(node->right, key, found);
    } else {
        /* Both links are saved because the node is freed before they are used. */
        icvAllocNode* left = node->left;
        icvAllocNode* right = node->right;
        *found = node->record;
        free(node);
        g_recordCount--;
        if (!right) {
            return left;
        }
        /* The smallest key on the right is above everything on the left and below the rest of the
           right, so that node can take the freed place without breaking the order. */
        icvAllocNode* min = NULL;
        right = icvMapRemoveMin(right, &min);
        min->left = left;
        min->right = right;
        return icvRebalance(min);
    }
    return icvRebalance(node);
}

static void icvMapClear(icvAllocNode* node)
{
    /* Recurses to the left and loops to the right, reading the right link before its node is
       freed. */
    while (node) {
        icvMapClear(node->left);
        icvAllocNode* right = node->right;
        free(node);
        node = right;
    }
}

/* Forgets the records but does not free the blocks they describe; freeing such a block later is
   reported as invalid. */
void icvResetAllocator(void)
{
    icvMapClear(g_root);
    g_root = NULL;
    g_recordCount = 0;
    memset(&g_stats, 0, sizeof g_stats);
}

void* icvDebugAlloc(uint64_t size, const char* file, int32_t line)
{
    /* Where size_t has 32 bits, the cast below would otherwise cut a larger request down to a
       small block. */
    if (size > SIZE_MAX) {
        return NULL;
    }
    /* A request of 0 bytes still gets a block of its own. */
    void* block = malloc(size ? (size_t)size : 1);
    if (!block) {
        return NULL;
    }
    icvAllocNode* node = malloc(sizeof *node);
    /* The block is given back when it cannot be recorded, so no block is handed out without a
       record. */
    if (!node) {
        free(block);
        return NULL;
    }
    node->key = (uintptr_t)block;
    node->record.size = (int64_t)size;
    node->record.file = file;
    node->record.line = line;
    node->left = node->right = NULL;
    node->height = 1;

    int64_t replaced = -1;
    g_root = icvMapInsert(g_root, node, &replaced);
    /* Sizes are never negative here, so -1 still means nothing was overwritten, while 0 is a real
       old size. */
    if (replaced >= 0) {
        g_stats.bytesInUse -= replaced;
    }
    g_stats.bytesInUse += (int64_t)size;
    g_stats.allocations++;
    if (g_stats.peak < g_stats.bytesInUse) {
        g_stats.peak = g_stats.bytesInUse;
    }
    if (g_stats.windowPeak < g_stats.bytesInUse) {
        g_stats.windowPeak = g_stats.bytesInUse;
    }
    return block;
}

void* icvDebugCalloc(int32_t count, int32_t elemSize, const char* file, int32_t line)
{
    if (count < 0 || elemSize < 0) {
        return NULL;
    }
    /* Two non-negative int32 values multiply without overflow in 64 bits. */
    uint64_t size = (uint64_t)count * (uint64_t)elemSize;
    void* block = icvDebugAlloc(size, file, line);
    if (block) {
        memset(block, 0, (size_t)size);
    }
    return block;
}

void icvDebugFree(void* block, const char* file, int32_t line)
{
    /* The size of -1 survives only when the key is not in the map. */
    MvAllocRecord found = {-1, NULL, 0};
    g_root = icvMapRemove(g_root, (uintptr_t)block, &found);
    if (found.size >= 0) {
        g_stats.bytesInUse -= found.size;
    } else {
        icvPrint("invalid free of memory %p from %s:%d\n", block, file ? file : "", line);
    }
    g_stats.frees++;
    free(block);
}

void* MvAllocDeb(uint64_t size, const char* file, int32_t line)
{
    if (size > MV_ALLOC_MAX_SIZE) {
        MvError(MV_ERR_OUT_OF_RANGE, "MvAllocDeb",
                "Negative or too large argument of MvAlloc function", __FILE__, __LINE__);
        return NULL;
    }
    void* block = icvDebugAlloc(size, file, line);
    if (!block) {
        MvError(MV_ERR_NO_MEMORY, "MvAllocDeb", "Out of memory", __FILE__, __LINE__);
    }
    return block;
}

void* MvCallocDeb(int32_t count, int32_t elemSize, const char* file, int32_t line)
{
    /* Checked here as well because icvDebugCalloc answers just null, which would be raised as out
       of memory. */
    if (count < 0 || elemSize < 0) {
        MvError(MV_ERR_OUT_OF_RANGE, "MvCallocDeb",
                "Negative or too large argument of MvAlloc function", __FILE__, __LINE__);
        return NULL;
    }
    void* block = icvDebugCalloc(count, elemSize, file, line);
    if (!block) {
        MvError(MV_ERR_NO_MEMORY, "MvCallocDeb", "Out of memory", __FILE__, __LINE__);
    }
    return block;
}

void MvFreeDeb(void* block, const char* file, int32_t line)
{
    /* Null is dropped here, since icvDebugFree would report it as invalid and count it as a free. */
    if (block) {
        icvDebugFree(block, file, line);
    }
}

void MvGetAllocStats(MvAllocStats* stats)
{
    if (stats) {
        *stats = g_stats;
    }
}

/* The next allocation lifts the window peak to all bytes then in use, not just its own size: with
   100 bytes live, allocating 40 gives 140. */
void MvResetAllocWindowPeak(void)
{
    g_stats.windowPeak = 0;
}

int MvFindAllocRecord(const void* block, MvAllocRecord* record)
{
    uintptr_t key = (uintptr_t)block;
    /* Matches only the exact start address of a block; a pointer into its middle is not found. */
    for (const icvAllocNode* node = g_root; node;) {
        if (key < node->key) {
            node = node->left;
        } else if (key > node->key) {
            node = node->right;
        } else {
            if (record) {
                *record = node->record;
            }
            return 1;
        }
    }
    return 0;
}

size_t MvGetAllocRecordCount(void)
{
    return g_recordCount;
}
