/* Block memory storages, sequences and sequence readers. */
#include "MvDataStructs.h"

#include <string.h>

#include "MvAlloc.h"
#include "MvArray.h"
#include "MvError.h"
#include "MvInternal.h"

#if UINTPTR_MAX == UINT64_MAX
/* The layouts are checked where pointers have 64 bits, as the headers contain pointers and change
   size with them. */
_Static_assert(sizeof(MvMemStorage) == 40, "storage header layout");
_Static_assert(sizeof(MvMemBlock) == 16, "memory block header layout");
_Static_assert(sizeof(MvSeq) == MV_SEQ_HEADER_SIZE, "sequence header layout");
_Static_assert(sizeof(MvSeqBlock) == MV_SEQ_BLOCK_HEADER_SIZE, "sequence block layout");
_Static_assert(sizeof(MvSeqReader) == 64, "sequence reader layout");
#endif

/* Rounds x down to a multiple of a, which must be a power of two: x = 45 with a = 8 gives 40. */
#define ICV_ALIGN_DOWN(x, a) ((x) & -(a))
/* Room a block keeps for the storage block header and a sequence block header. */
#define ICV_SEQ_BLOCK_OVERHEAD ((int32_t)(sizeof(MvMemBlock) + sizeof(MvSeqBlock)))
/* The smallest block worth having: its header and one unit of room. */
#define ICV_MIN_BLOCK_SIZE ((int32_t)sizeof(MvMemBlock) + MVL_STRUCT_ALIGN)

static const char* const icvInner = "Inner function failed.";

/* ------------------------------------------------------------------------------------------ */
/* Memory storage                                                                            */

static MvMemStorage* icvCreateStorage(int32_t block_size, MvMemStorage* parent,
                                      const char* func)
{
    /* Only the header is made here. The first block is obtained when something is allocated, so a
       new storage has NULL top and bottom and no free space. A size of 0 selects the default, and
       errors are reported under the public caller's name in func. */
    if (block_size == 0) {
        block_size = MV_STORAGE_BLOCK_SIZE;
    }
    /* A block must hold its own header, and rounding up must stay within int32. */
    if (block_size < ICV_MIN_BLOCK_SIZE || block_size > INT32_MAX - (MVL_STRUCT_ALIGN - 1)) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, func, "Bad storage block size");
        return NULL;
    }
    MvMemStorage* storage = MvAllocDeb(sizeof(MvMemStorage), __FILE__, __LINE__);
    if (!storage) {
        MV_ERROR(MV_ERR_NULL_POINTER, "icvInitMemStorage", "");
        MV_ERROR(MV_ERR_INNER, func, icvInner);
        return NULL;
    }
    memset(storage, 0, sizeof *storage);
    storage->signature = MV_STORAGE_MAGIC_VAL;
    /* With the block size a multiple of the alignment unit, free_space can stay one too, which
       keeps the offsets handed out aligned. */
    storage->block_size = (block_size + MVL_STRUCT_ALIGN - 1) & -MVL_STRUCT_ALIGN;
    storage->parent = parent;
    return storage;
}

MvMemStorage* MvCreateMemStorage(int32_t block_size)
{
    return icvCreateStorage(block_size, NULL, "MvCreateMemStorage");
}

/* The child takes the parent's block size because blocks travel between the two, and both compute
   positions from their own block_size. The child keeps a plain pointer to the parent, so the
   parent must be released after it. */
MvMemStorage* MvCreateChildMemStorage(MvMemStorage* parent)
{
    if (!parent) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvCreateChildMemStorage", "NULL storage pointer");
        return NULL;
    }
    return icvCreateStorage(parent->block_size, parent, "MvCreateChildMemStorage");
}

/* A storage without a parent frees its blocks. A child hands them to the parent, where later
   allocations can use them, and only its header is freed. In both cases pointers into the storage
   must no longer be used. */
void MvReleaseMemStorage(MvMemStorage** handle)
{
    if (!handle) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvReleaseMemStorage", "");
        return;
    }
    MvMemStorage* storage = *handle;
    *handle = NULL;
    if (!storage) {
        return;
    }
    MvMemStorage* parent = storage->parent;
    /* dstTop is the insertion point and advances with each block, while the parent's own top and
       free space stay put, so what the parent has allocated is not disturbed. */
    MvMemBlock* dstTop = parent ? parent->top : NULL;
    for (MvMemBlock* block = storage->bottom; block;) {
        MvMemBlock* temp = block;
        /* The link is read first because the block is freed or relinked below. */
        block = block->next;
        if (!parent) {
            MvFreeDeb(temp, __FILE__, __LINE__);
        } else if (dstTop) {
            /* Given back behind the parent's current block, in chain order. */
            temp->prev = dstTop;
            /* With a parent chain P, Q positioned at P and child blocks A, B, the result is P, A,
               B, Q. */
            temp->next = dstTop->next;
            if (temp->next) {
                temp->next->prev = temp;
            }
            dstTop = dstTop->next = temp;
        } else {
            /* A parent without blocks adopts the first one as its current block, entirely free
               apart from the block header. The following blocks then go behind it through the
               branch above. */
            dstTop = parent->bottom = parent->top = temp;
            temp->prev = temp->next = NULL;
            parent->free_space = parent->block_size - (int32_t)sizeof(MvMemBlock);
        }
    }
    storage->top = storage->bottom = NULL;
    storage->free_space = 0;
    MvFreeDeb(storage, __FILE__, __LINE__);
}

/* A position is just the current block and its free byte count; nothing is copied or locked. */
void MvSaveMemStoragePos(const MvMemStorage* storage, MvMemStoragePos* pos)
{
    if (!storage || !pos) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvSaveMemStoragePos", "");
        return;
    }
    pos->top = storage->top;
    pos->free_space = storage->free_space;
}

/* Rewinds the storage, so whatever was allocated after the save will be overwritten by later
   allocations. Blocks behind the restored one stay in the chain, and icvGoNextMemBlock takes them
   up again before asking for new memory. */
void MvRestoreMemStoragePos(MvMemStorage* storage, const MvMemStoragePos* pos)
{
    if (!storage || !pos) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvRestoreMemStoragePos", "");
        return;
    }
    if (pos->free_space > storage->block_size) {
        MV_ERROR(MV_ERR_BAD_SIZE, "MvRestoreMemStoragePos", "");
        return;
    }
    storage->top = pos->top;
    storage->free_space = pos->free_space;
    /* The position was saved before the storage had a block. The equivalent now is the start of
       the first block, or an empty storage if there is still none. */
    if (!storage->top) {
        storage->top = storage->bottom;
        storage->free_space =
            storage->top ? storage->block_size - (int32_t)sizeof(MvMemBlock) : 0;
    }
}

/* Makes the next block current with its whole room free, reusing one already chained behind top,
   else allocating it or borrowing it from the parent. The unused tail of the old block is given
   up. Failure shows in the error status, which callers check, since nothing is returned. */
void icvGoNextMemBlock(MvMemStorage* storage)
{
    if (!storage) {
        MV_ERROR(MV_ERR_NULL_POINTER, "icvGoNextMemBlock", "");
        return;
    }
    if (!storage->top || !storage->top->next) {
        MvMemBlock* block;
        MvMemStorage* parent = storage->parent;
        if (!parent) {
            block = MvAllocDeb((uint64_t)storage->block_size, __FILE__, __LINE__);
            if (!block) {
                MV_ERROR(MV_ERR_INNER, "icvGoNextMemBlock", icvInner);
                return;
            }
        } else {
            /* Borrow the parent's next block without moving the parent's position. */
            MvMemStoragePos pos;
            MvSaveMemStoragePos(parent, &pos);
            /* The parent may in turn borrow from its own parent, so the call recurses up to the
               storage that has none. */
            icvGoNextMemBlock(parent);
            if (MvGetErrStatus() < 0) {
                MV_ERROR(MV_ERR_INNER, "icvGoNextMemBlock", icvInner);
                return;
            }
            block = parent->top;
            MvRestoreMemStoragePos(parent, &pos);
            /* This happens when the parent had no blocks: restoring its empty position selects the
               first block, which is the very one being borrowed. The parent must then become empty
               again, or both storages would own the block. */
            if (block == parent->top) {
                if (!MV_ASSERT(parent->bottom == block, "icvGoNextMemBlock")) {
                    return;
                }
                parent->bottom = parent->top = NULL;
                parent->free_space = 0;
            } else {
                /* Otherwise the borrowed block sits directly behind the parent's current one and
                   is cut out of the chain there. */
                parent->top->next = block->next;
                if (block->next) {
                    block->next->prev = parent->top;
                }
            }
        }
        block->next = NULL;
        block->prev = storage->top;
        if (storage->top) {
            storage->top->next = block;
        } else {
            /* The first block becomes current at once. Its next is NULL, so the step below is
               skipped; in the other cases the block to use is top->next. */
            storage->top = storage->bottom = block;
        }
    }
    if (storage->top->next) {
        storage->top = storage->top->next;
    }
    storage->free_space = storage->block_size - (int32_t)sizeof(MvMemBlock);
}

/* Takes memory from the current block by moving its free position, and changes block when the room
   is too small. The memory is not initialized and cannot be returned piece by piece, just by
   restoring a position or releasing the storage. */
void* MvMemStorageAlloc(MvMemStorage* storage, uint64_t size)
{
    if (!storage) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvMemStorageAlloc", "NULL storage pointer");
        return NULL;
    }
    if (size > INT32_MAX) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvMemStorageAlloc", "Too large memory block is requested");
        return NULL;
    }
    MV_ASSERT(storage->free_space % MVL_STRUCT_ALIGN == 0, "MvMemStorageAlloc");
    /* A storage without blocks has no free position yet, even for an empty request. */
    if (size > (uint64_t)storage->free_space || !storage->top) {
        /* One allocation cannot span blocks, so a request larger than the room of an empty block
           is refused before the storage moves on. */
        int32_t maxFree =
            ICV_ALIGN_DOWN(storage->block_size - (int32_t)sizeof(MvMemBlock), MVL_STRUCT_ALIGN);
        if (size > (uint64_t)maxFree) {
            MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvMemStorageAlloc",
                     "requested size is negative or too big");
            return NULL;
        }
        icvGoNextMemBlock(storage);
        if (!storage->top || MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, "MvMemStorageAlloc", icvInner);
            return NULL;
        }
    }
    /* free_space counts back from the block end. In a 1024-byte block with 1008 free, a request of
       18 starts at offset 16; with an alignment unit of 4, the remaining 990 round down to 988, so
       the next one starts at offset 36. */
    uint8_t* ptr = (uint8_t*)storage->top + storage->block_size - storage->free_space;
    storage->free_space = ICV_ALIGN_DOWN(storage->free_space - (int32_t)size, MVL_STRUCT_ALIGN);
    return ptr;
}

/* Moves the free position of the current block to a pointer boundary. Offsets are counted
 * from the block start, which the system allocator aligns. */
static void icvAlignFreePos(MvMemStorage* storage)
{
    /* Skips one alignment unit when the offset is off a pointer boundary: offset 36 with 8-byte
       pointers and a unit of 4 becomes 40. When the block is full nothing is done, as the next
       allocation moves to another block. */
    if (storage->top && storage->free_space >= MVL_STRUCT_ALIGN &&
        ((storage->block_size - storage->free_space) & (int32_t)(sizeof(void*) - 1)) != 0) {
        storage->free_space -= MVL_STRUCT_ALIGN;
    }
}

/* Meant for structures that contain pointers. A NULL storage is passed on so that
   MvMemStorageAlloc reports it. */
void* icvMemStorageAllocStruct(MvMemStorage* storage, uint64_t size)
{
    if (storage) {
        icvAlignFreePos(storage);
    }
    return MvMemStorageAlloc(storage, size);
}

/* ------------------------------------------------------------------------------------------ */
/* Sequences                                                                                 */

MvSeq* MvCreateSeq(int32_t flags, int32_t header_size, int32_t elem_size,
                   MvMemStorage* storage)
{
    if (!storage) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvCreateSeq", "");
        return NULL;
    }
    /* header_size may exceed MvSeq, so a caller can put its own fields behind it; they start out
       zeroed. */
    if (header_size < (int32_t)sizeof(MvSeq) || elem_size <= 0) {
        MV_ERROR(MV_ERR_BAD_SIZE, "MvCreateSeq", "Bad size of sequence header or element");
        return NULL;
    }
    MvSeq* seq = icvMemStorageAllocStruct(storage, (uint64_t)header_size);
    if (!seq) {
        MV_ERROR(MV_ERR_INNER, "MvCreateSeq", icvInner);
        return NULL;
    }
    memset(seq, 0, (size_t)header_size);
    /* The low 16 bits of the caller's flags are kept and the high half is replaced by the
       signature that MV_IS_SEQ looks for. */
    seq->flags = (int32_t)(((uint32_t)flags & 0xFFFFu) | MV_SEQ_MAGIC_VAL);
    seq->header_size = header_size;
    /* Element type bits of 0 mean the type is unspecified, which skips the size comparison. */
    int32_t type = flags & MV_SEQ_ELTYPE_MASK;
    if (type != 0 && MV_ELEM_SIZE(type) != elem_size) {
        MV_ERROR(MV_ERR_BAD_SIZE, "MvCreateSeq",
                 "Specified element size doesn't match to the size of the specified element "
                 "type (try to use 0 for element type)");
        return seq;
    }
    seq->elem_size = elem_size;
    seq->storage = storage;
    /* Starts with about 1 KB per block: 85 elements of 12 bytes. Elements above 1024 bytes give 0
       here, which MvSetSeqBlockSize turns into one element per block. */
    MvSetSeqBlockSize(seq, 1024 / elem_size);
    return seq;
}

/* Sets how many elements icvGrowSeq asks for at a time, with 0 for the default. The number is cut
   to what fits in one storage block, which icvGrowSeq relies on after moving to a fresh block. */
void MvSetSeqBlockSize(MvSeq* seq, int32_t elems_per_block)
{
    if (!seq || !seq->storage) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvSetSeqBlockSize", "");
        return;
    }
    if (elems_per_block < 0) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvSetSeqBlockSize", "");
        return;
    }
    if (elems_per_block == 0) {
        elems_per_block = 1024 / seq->elem_size;
        if (elems_per_block < 1) {
            elems_per_block = 1;
        }
    }
    int64_t useful = ICV_ALIGN_DOWN(seq->storage->block_size - ICV_SEQ_BLOCK_OVERHEAD,
                                    MVL_STRUCT_ALIGN);
    /* With 1000 useful bytes and 12-byte elements, a request for 100 elements (1200 bytes) is cut
       to 83. If not even one element fits, the error is raised and block_growth keeps its former
       value. */
    if ((int64_t)elems_per_block * seq->elem_size > useful) {
        elems_per_block = useful > 0 ? (int32_t)(useful / seq->elem_size) : 0;
        if (elems_per_block == 0) {
            MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvSetSeqBlockSize",
                     "Storage block size is too small to fit the sequence elements");
            return;
        }
    }
    seq->block_growth = elems_per_block;
}

/* Bytes between two addresses of the same storage, computed without pointer arithmetic so
 * that null and unrelated addresses simply compare as far apart. */
static uintptr_t icvAddrDistance(const void* from, const void* to)
{
    return (uintptr_t)to - (uintptr_t)from;
}

/* Adds room at one end of the sequence without adding elements: from a spare block, by extending
   the last block, or with a new block. Until the last line, block->count is the room in bytes, not
   a number of elements; icvFreeSeqBlock leaves spare blocks in that form. */
void icvGrowSeq(MvSeq* seq, int32_t in_front)
{
    if (!seq) {
        MV_ERROR(MV_ERR_NULL_POINTER, "icvGrowSeq", "");
        return;
    }
    MvSeqBlock* block = seq->spare_blocks;
    if (block) {
        seq->spare_blocks = block->next;
    } else {
        /* Growth doubles as the sequence gets longer: at 256 elements per block, a sequence of
           1024 switches to 512. MvSetSeqBlockSize limits it to what a storage block holds. */
        if (seq->total >= 4 * (int64_t)seq->block_growth) {
            int64_t doubled = 2 * (int64_t)seq->block_growth;
            MvSetSeqBlockSize(seq, doubled > INT32_MAX ? INT32_MAX : (int32_t)doubled);
        }
        MvMemStorage* storage = seq->storage;
        if (!storage) {
            MV_ERROR(MV_ERR_NULL_POINTER, "icvGrowSeq", "The sequence has NULL storage pointer");
            return;
        }
        int32_t elemSize = seq->elem_size;
        /* The last block ends at the storage's free position: extend it in place. */
        if (!in_front && storage->top && seq->block_max &&
            icvAddrDistance(seq->block_max, (uint8_t*)storage->top + storage->block_size -
                                                storage->free_space) < MVL_STRUCT_ALIGN &&
            storage->free_space >= elemSize) {
            /* With 100 bytes free and 12-byte elements, block_max moves up by 8 elements, or 96
               bytes. No block is added and the write position stays where it is. */
            int32_t delta = storage->free_space / elemSize;
            if (delta > seq->block_growth) {
                delta = seq->block_growth;
            }
            seq->block_max += (ptrdiff_t)delta * elemSize;
            storage->free_space = ICV_ALIGN_DOWN(
                (int32_t)((uint8_t*)storage->top + storage->block_size - seq->block_max),
                MVL_STRUCT_ALIGN);
            return;
        }
        /* Block headers hold pointers. */
        icvAlignFreePos(storage);
        int64_t delta = (int64_t)elemSize * seq->block_growth + (int64_t)sizeof(MvSeqBlock);
        if (storage->free_space < delta) {
            /* The rest of the current storage block is still used if it holds at least a third of
               the wanted elements: for a growth of 90, room for 30. Below that, the rest is given
               up and the next block is taken. */
            int32_t smallBlock = seq->block_growth / 3;
            if (smallBlock < 1) {
                smallBlock = 1;
            }
            int64_t smallDelta = (int64_t)smallBlock * elemSize + (int64_t)sizeof(MvSeqBlock);
            if (storage->top && storage->free_space >= smallDelta + MVL_STRUCT_ALIGN) {
                /* Dividing and multiplying by elemSize leaves room for whole elements, which the
                   divisibility check below requires. */
                delta = (storage->free_space - (int64_t)sizeof(MvSeqBlock)) / elemSize * elemSize +
                        (int64_t)sizeof(MvSeqBlock);
            } else {
                icvGoNextMemBlock(storage);
                if (MvGetErrStatus() < 0) {
                    MV_ERROR(MV_ERR_INNER, "icvGrowSeq", icvInner);
                    return;
                }
                if (!MV_ASSERT(storage->free_space >= delta, "icvGrowSeq")) {
                    return;
                }
            }
        }
        block = MvMemStorageAlloc(storage, (uint64_t)delta);
        if (!block) {
            MV_ERROR(MV_ERR_INNER, "icvGrowSeq", icvInner);
            return;
        }
        block->data = (uint8_t*)(block + 1);
        block->count = (int32_t)delta - (int32_t)sizeof(MvSeqBlock);
        block->prev = block->next = NULL;
    }

    /* The blocks form a ring in which first->prev is the last block. Linking between last and
       first suits both ends: for growth in front, only seq->first has to move afterwards. */
    if (!seq->first) {
        seq->first = block;
        block->prev = block->next = block;
    } else {
        block->prev = seq->first->prev;
        block->next = seq->first;
        block->prev->next = block->next->prev = block;
    }
    MV_ASSERT(block->count % seq->elem_size == 0 && block->count > 0, "icvGrowSeq");

    if (!in_front) {
        /* ptr and block_max describe the last block: the next free slot and the end of its room. */
        seq->ptr = block->data;
        seq->block_max = block->data + block->count;
        block->start_index =
            block == block->prev ? 0 : block->prev->start_index + block->prev->count;
    } else {
        /* The block fills from its end; every start index moves up by its room. */
        int32_t delta = block->count / seq->elem_size;
        /* data starts at the end of the room, leaving the free slots before it. The start_index of
           the first block equals the number of those slots, and an element's index is counted
           relative to it. */
        block->data += block->count;
        if (block != block->prev) {
            MV_ASSERT(seq->first->start_index == 0, "icvGrowSeq");
            seq->first = block;
        } else {
            seq->block_max = seq->ptr = block->data;
        }
        /* With room for 10 elements in front of blocks starting at 0 and 50, the new block gets 10
           and the others become 10 and 60, so differences from the first block still give the
           right index. */
        block->start_index = 0;
        for (;;) {
            block->start_index += delta;
            block = block->next;
            if (block == seq->first) {
                break;
            }
        }
    }
    /* From here on count means elements, and the new block has none yet. */
    block->count = 0;
}

/* Moves the emptied first (in_front) or last block to the spare list. */
static void icvFreeSeqBlock(MvSeq* seq, int32_t in_front)
{
    /* Turns the block back into the form icvGrowSeq expects: data at the start of its room and
       count as that room in bytes. The memory stays with the sequence and does not return to the
       storage. */
    MvSeqBlock* block = seq->first;
    if (block == block->prev) {
        /* The only block: its whole room, also what a growth in front had used. */
        block->count = (int32_t)(seq->block_max - block->data) + block->start_index * seq->elem_size;
        block->data = seq->block_max - block->count;
        seq->first = NULL;
        /* A NULL ptr tells the push functions that there is no block to write to. */
        seq->ptr = seq->block_max = NULL;
        seq->total = 0;
    } else {
        if (!in_front) {
            block = block->prev;
            MV_ASSERT(seq->ptr == block->data, "icvFreeSeqBlock");
            block->count = (int32_t)(seq->block_max - seq->ptr);
            /* The previous block becomes the last one and counts as full, so the next push goes
               through icvGrowSeq and picks up the spare block. */
            seq->block_max = seq->ptr = block->prev->data + (ptrdiff_t)block->prev->count * seq->elem_size;
        } else {
            /* The slots before data are the ones removed from the front. */
            int32_t delta = block->start_index;
            block->count = delta * seq->elem_size;
            block->data -= block->count;
            for (;;) {
                block->start_index -= delta;
                block = block->next;
                if (block == seq->first) {
                    break;
                }
            }
            seq->first = block->next;
        }
        block->prev->next = block->next;
        block->next->prev = block->prev;
    }
    MV_ASSERT(block->count > 0 && block->count % seq->elem_size == 0, "icvFreeSeqBlock");
    /* next now links the spare list, which is why the block had to leave the ring first. */
    block->next = seq->spare_blocks;
    seq->spare_blocks = block;
}

/* Fills the room of the last block, grows the sequence and repeats: with room for 3 and 10
   elements to add, 3 are copied before the growth and 7 after it. NULL elements append
   uninitialized slots for the caller to fill. */
void MvSeqPushMulti(MvSeq* seq, const void* elements, int32_t count)
{
    if (!seq) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvSeqPushMulti", "NULL sequence pointer");
        return;
    }
    if (count < 0) {
        MV_ERROR(MV_ERR_BAD_SIZE, "MvSeqPushMulti", "number of removed elements is negative");
        return;
    }
    const uint8_t* src = elements;
    int32_t elemSize = seq->elem_size;
    while (count > 0) {
        int32_t room = seq->ptr ? (int32_t)((seq->block_max - seq->ptr) / elemSize) : 0;
        int32_t delta = room < count ? room : count;
        if (delta > 0) {
            seq->first->prev->count += delta;
            seq->total += delta;
            count -= delta;
            size_t bytes = (size_t)delta * (size_t)elemSize;
            if (src) {
                memcpy(seq->ptr, src, bytes);
                src += bytes;
            }
            seq->ptr += bytes;
        }
        if (count > 0) {
            icvGrowSeq(seq, 0);
            /* Elements copied before a failed growth stay in the sequence, so total may have risen
               by less than count. */
            if (MvGetErrStatus() < 0) {
                MV_ERROR(MV_ERR_INNER, "MvSeqPushMulti", icvInner);
                return;
            }
        }
    }
}

/* Appends one element, calling icvGrowSeq just when the last block is full or missing. A NULL
   element still takes a slot, whose contents are left as they were. */
void MvSeqPush(MvSeq* seq, const void* element)
{
    if (!seq) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvSeqPush", "");
        return;
    }
    int32_t elemSize = seq->elem_size;
    uint8_t* ptr = seq->ptr;
    if (!ptr || ptr >= seq->block_max) {
        icvGrowSeq(seq, 0);
        if (MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, "MvSeqPush", icvInner);
            return;
        }
        /* Growth may have moved the write position to another block, so it is read again. */
        ptr = seq->ptr;
        if (!MV_ASSERT(ptr + elemSize <= seq->block_max, "MvSeqPush")) {
            return;
        }
    }
    if (element) {
        /* Constant sizes let the compiler copy the common element sizes inline. */
        switch (elemSize) {
        case 4: memcpy(ptr, element, 4); break;
        case 8: memcpy(ptr, element, 8); break;
        case 16: memcpy(ptr, element, 16); break;
        default: memcpy(ptr, element, (size_t)elemSize); break;
        }
    }
    seq->first->prev->count++;
    seq->total++;
    seq->ptr = ptr + elemSize;
}

/* Removes up to count elements from either end and, if elements is given, copies them out in
   sequence order. A count above total is reduced without an error, so a caller that needs the
   number removed must look at total beforehand. */
void MvSeqPopMulti(MvSeq* seq, void* elements, int32_t count, int32_t in_front)
{
    if (!seq) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvSeqPopMulti", "");
        return;
    }
    if (count < 0) {
        MV_ERROR(MV_ERR_BAD_SIZE, "MvSeqPopMulti", "number of removed elements is negative");
        return;
    }
    if (count > seq->total) {
        count = seq->total;
    }
    int32_t elemSize = seq->elem_size;
    uint8_t* dst = elements;
    if (!in_front) {
        if (dst) {
            /* Removal at the end goes backwards through the blocks, so the output is filled from
               its end too. Popping 4 when the last block holds 2 writes output slots 2 and 3
               first, then 0 and 1 from the block before. */
            dst += (size_t)count * (size_t)elemSize;
        }
        while (count > 0) {
            MvSeqBlock* last = seq->first->prev;
            int32_t delta = last->count < count ? last->count : count;
            if (!MV_ASSERT(delta > 0, "MvSeqPopMulti")) {
                return;
            }
            last->count -= delta;
            seq->total -= delta;
            count -= delta;
            size_t bytes = (size_t)delta * (size_t)elemSize;
            seq->ptr -= bytes;
            if (dst) {
                dst -= bytes;
                memcpy(dst, seq->ptr, bytes);
            }
            /* The block is retired at once because icvFreeSeqBlock moves ptr to the end of the
               previous block, where the next round continues. */
            if (last->count == 0) {
                icvFreeSeqBlock(seq, 0);
            }
        }
    } else {
        while (count > 0) {
            MvSeqBlock* first = seq->first;
            if (first->count == 0) {
                /* A block added in front that never received an element. */
                icvFreeSeqBlock(seq, 1);
                continue;
            }
            int32_t delta = first->count < count ? first->count : count;
            first->count -= delta;
            /* The start index rises with the removed slots while the other blocks keep theirs, so
               removal does not touch the rest of the ring until the block is empty. */
            first->start_index += delta;
            seq->total -= delta;
            count -= delta;
            size_t bytes = (size_t)delta * (size_t)elemSize;
            if (dst) {
                memcpy(dst, first->data, bytes);
                dst += bytes;
            }
            first->data += bytes;
            if (first->count == 0) {
                icvFreeSeqBlock(seq, 1);
            }
        }
    }
}

/* The emptied blocks go to the spare list, so refilling the sequence reuses them, but the storage
   gets no memory back. */
void MvClearSeq(MvSeq* seq)
{
    if (!seq) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvClearSeq", "");
        return;
    }
    MvSeqPopMulti(seq, NULL, seq->total, 0);
}

/* Copies the elements into a new sequence in the same storage, up to 0x3FFFFFFF of them. Extra
   header fields behind MvSeq have their room in the copy but are zero, since MvCreateSeq clears
   them. */
MvSeq* MvSeqSlice(const MvSeq* seq)
{
    if (!MV_IS_SEQ(seq)) {
        MV_ERROR(MV_ERR_BAD_ARG, "MvSeqSlice", "Invalid sequence header");
        return NULL;
    }
    if (!seq->storage) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvSeqSlice", "NULL storage pointer");
        return NULL;
    }
    int32_t length = seq->total < 0x3FFFFFFF ? seq->total : 0x3FFFFFFF;
    if (length != 0 && 0 >= seq->total) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvSeqSlice", "Bad sequence slice");
        return NULL;
    }
    MvSeq* copy = MvCreateSeq(seq->flags, seq->header_size, seq->elem_size, seq->storage);
    if (!copy || MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, "MvSeqSlice", icvInner);
        return NULL;
    }
    if (length > 0) {
        MvSeqReader reader;
        MvStartReadSeq(seq, &reader);
        MvSetSeqReaderPos(&reader, 0, 0);
        int32_t count = (int32_t)((reader.block_max - reader.ptr) / seq->elem_size);
        do {
            int32_t part = count < length ? count : length;
            /* A block's elements are contiguous, so they are pushed in one go. The copy may divide
               them into blocks differently from the source. */
            MvSeqPushMulti(copy, reader.ptr, part);
            if (MvGetErrStatus() < 0) {
                MV_ERROR(MV_ERR_INNER, "MvSeqSlice", icvInner);
                return NULL;
            }
            length -= part;
            /* After the last block the ring leads back to the first. That is harmless, as length
               is then 0 and the loop ends. */
            reader.block = reader.block->next;
            reader.ptr = reader.block->data;
            count = reader.block->count;
        } while (length > 0);
    }
    return copy;
}

/* ------------------------------------------------------------------------------------------ */
/* Sequence reader                                                                           */

void MvStartReadSeq(const MvSeq* seq, MvSeqReader* reader)
{
    /* Cleared before the checks, so after an error or for an empty sequence the reader holds NULL
       pointers rather than old ones. */
    if (reader) {
        memset(reader, 0, sizeof *reader);
    }
    if (!seq || !reader) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvStartReadSeq", "");
        return;
    }
    reader->header_size = (int32_t)sizeof(MvSeqReader);
    reader->seq = (MvSeq*)seq;
    MvSeqBlock* first = seq->first;
    if (!first) {
        return;
    }
    MvSeqBlock* last = first->prev;
    reader->block = first;
    reader->ptr = reader->block_min = first->data;
    reader->block_max = first->data + (ptrdiff_t)first->count * seq->elem_size;
    /* Free slots in front make the first start_index nonzero. Keeping it here lets
       MvGetSeqReaderPos subtract it. */
    reader->base_index = first->start_index;
    /* The reader is a snapshot: elements pushed later change neither last_elem nor the block
       bounds stored here. */
    reader->last_elem = last->data + ((ptrdiff_t)last->count - 1) * seq->elem_size;
}

/* Shift for the element sizes that are powers of two up to 32, -1 for the others. */
static const int8_t icvPower2Shift[32] = {
    0, 1, -1, 2, -1, -1, -1, 3, -1, -1, -1, -1, -1, -1, -1, 4,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 5};

/* Adds the element offset within the block to the block's own start. With 12-byte elements, 36
   bytes into a block that starts at 60 and a base of 10, the position is 3 + 60 - 10 = 53. A
   reader on an empty sequence has no ptr and gets -1 with an error. */
int32_t MvGetSeqReaderPos(const MvSeqReader* reader)
{
    if (!reader || !reader->ptr) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvGetSeqReaderPos", "");
        return -1;
    }
    int32_t elemSize = reader->seq->elem_size;
    int32_t offset = (int32_t)(reader->ptr - reader->block_min);
    int32_t index;
    /* A shift replaces the division for power-of-two sizes: size 8 finds 3 in the table, while
       size 12 finds -1 and is divided. */
    if (elemSize <= 32 && icvPower2Shift[elemSize - 1] >= 0) {
        index = offset >> icvPower2Shift[elemSize - 1];
    } else {
        index = offset / elemSize;
    }
    return index + reader->block->start_index - reader->base_index;
}

/* Moves the reader to an absolute index, or by a signed number of elements from where it stands.
   The absolute form needs no current position; the relative form does. */
void MvSetSeqReaderPos(MvSeqReader* reader, int32_t index, int32_t is_relative)
{
    if (!reader || !reader->seq) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvSetSeqReaderPos", "");
        return;
    }
    const MvSeq* seq = reader->seq;
    int32_t total = seq->total;
    int32_t elemSize = seq->elem_size;
    if (!is_relative) {
        /* Negative indices count from the end, and one extra lap is accepted: with 10 elements, -1
           means 9 and 12 means 2, while -11 and 20 are errors. An empty sequence fails for any
           index, so the code below can rely on a first block. */
        if (index < 0) {
            if (index < -total) {
                MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvSetSeqReaderPos", "");
                return;
            }
            index += total;
        } else if (index >= total) {
            index -= total;
            if (index >= total) {
                MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvSetSeqReaderPos", "");
                return;
            }
        }
        MvSeqBlock* block = seq->first;
        if (index >= block->count) {
            /* Walks from whichever end is nearer. */
            if (2 * (int64_t)index <= total) {
                do {
                    index -= block->count;
                    block = block->next;
                } while (index >= block->count);
            } else {
                /* start is the index of the first element in the block reached. With 100 elements,
                   30 of them in the last block, index 80 stops at start = 70 and leaves offset 10. */
                int32_t start = total;
                do {
                    block = block->prev;
                    start -= block->count;
                } while (index < start);
                index -= start;
            }
        }
        reader->ptr = block->data + (ptrdiff_t)index * elemSize;
        /* The bounds are recomputed when the reader enters a different block. */
        if (reader->block != block) {
            reader->block = block;
            reader->block_min = block->data;
            reader->block_max = block->data + (ptrdiff_t)block->count * elemSize;
        }
        return;
    }
    if (!reader->ptr) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvSetSeqReaderPos", "");
        return;
    }
    /* Byte offsets from the current element, carried over block ends on the ring. */
    int64_t offset = (int64_t)index * elemSize;
    uint8_t* ptr = reader->ptr;
    MvSeqBlock* block = reader->block;
    if (offset > 0) {
        /* Landing exactly on block_max moves on to the next block, so ptr ends on an element and
           not past one. There is no range check: a move beyond the last element continues from the
           first. */
        while (offset >= reader->block_max - ptr) {
            offset -= reader->block_max - ptr;
            reader->block = block = block->next;
            reader->block_min = ptr = block->data;
            reader->block_max = block->data + (ptrdiff_t)block->count * elemSize;
        }
    } else {
        /* Landing exactly on block_min is fine, hence the strict comparison. Going back 20 bytes
           from 8 bytes into a block uses up 8 and takes the other 12 from the end of the previous
           block. */
        while (-offset > ptr - reader->block_min) {
            offset += ptr - reader->block_min;
            reader->block = block = block->prev;
            reader->block_min = block->data;
            reader->block_max = ptr = block->data + (ptrdiff_t)block->count * elemSize;
        }
    }
    reader->ptr = ptr + offset;
}

/* Steps to the first element of the next block. On the ring the last block leads to the first, so
   a loop over the sequence has to end by counting elements, not by waiting for a NULL block. */
void icvChangeSeqBlock(MvSeqReader* reader)
{
    if (!reader || !reader->block) {
        MV_ERROR(MV_ERR_NULL_POINTER, "icvChangeSeqBlock", "");
        return;
    }
    MvSeqBlock* block = reader->block = reader->block->next;
    reader->ptr = reader->block_min = block->data;
    reader->block_max = block->data + (ptrdiff_t)block->count * reader->seq->elem_size;
}
