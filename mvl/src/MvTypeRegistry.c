/* The type registry and the standard types registered before main. */
#include "MvTypes.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "MvArray.h"
#include "MvCopy.h"
#include "MvDataStructs.h"
#include "MvError.h"
#include "MvSparse.h"

/* Keeps a doubly linked list of type records so that generic code can release or clone an object
   known only by its address. MvRelease and MvClone ask MvTypeOf for the first record whose
   is_instance accepts the object, then call through that record's function pointers. New records
   go in at the head, so a later registration is tried before an earlier one. A constructor
   registers the built-in table before main, and exit handlers take its entries out again. Both end
   pointers are NULL when the list is empty. */
static MvTypeInfo* icvFirstType;
static MvTypeInfo* icvLastType;

void MvRegisterType(const MvTypeInfo* info)
{
    static const char func[] = "MvRegisterType";
    if (!info) {
        MV_ERROR(MV_ERR_NULL_POINTER, func, "NULL type info pointer");
        return;
    }
    /* clone is not among the required functions, so a record may lack it; MvClone checks for that
       itself. */
    if (!info->is_instance || !info->release || !info->read || !info->write) {
        MV_ERROR(MV_ERR_NULL_POINTER, func,
                 "Some of required function pointers (is_instance, release, read or write) are "
                 "NULL");
        return;
    }
    const char* name = info->type_name;
    /* An empty name fails here too, because its first character is the terminator. The cast is
       needed since isalpha is undefined for negative char values. */
    if (!name || !(isalpha((unsigned char)name[0]) || name[0] == '_')) {
        MV_ERROR(MV_ERR_BAD_ARG, func, "Type name should start with a letter or _");
        return;
    }
    size_t len = strlen(name);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)name[i];
        if (!isalnum(c) && c != '-' && c != '_') {
            MV_ERROR(MV_ERR_BAD_ARG, func, "Type name should contain only letters, digits, - and _");
            return;
        }
    }
    /* Records live as long as the registry, beyond the library's own allocation map. */
    MvTypeInfo* record = malloc(sizeof(MvTypeInfo) + len + 1);
    if (!record) {
        return;
    }
    *record = *info;
    /* The name sits right behind the record in the same block, so "mv-image" adds 8 + 1 bytes and
       a single free returns both. */
    char* copy = (char*)(record + 1);
    memcpy(copy, name, len + 1);
    record->type_name = copy;
    /* The struct copy also brought in the caller's flags, size and links, so they are overwritten
       with the registry's own values. */
    record->flags = 0;
    record->header_size = (int32_t)sizeof(MvTypeInfo);
    record->prev = NULL;
    /* Duplicate names are not checked. A second record of the same name lands in front of the
       first and is the one MvUnregisterType finds. */
    record->next = icvFirstType;
    if (icvFirstType) {
        icvFirstType->prev = record;
    } else {
        icvLastType = record;
    }
    icvFirstType = record;
}

void MvUnregisterType(const char* type_name)
{
    if (!type_name) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvUnregisterType", "NULL type name");
        return;
    }
    MvTypeInfo* record = icvFirstType;
    while (record && strcmp(record->type_name, type_name) != 0) {
        record = record->next;
    }
    if (!record) {
        return;
    }
    /* A missing neighbour means the record is at that end of the list, so the head or tail pointer
       moves instead of a neighbour's link. */
    if (record->prev) {
        record->prev->next = record->next;
    } else {
        icvFirstType = record->next;
    }
    if (record->next) {
        record->next->prev = record->prev;
    } else {
        icvLastType = record->prev;
    }
    if (!icvFirstType || !icvLastType) {
        icvFirstType = icvLastType = NULL;
    }
    /* The name goes with the record, so pointers to either one obtained earlier are invalid from
       here on. */
    free(record);
}

MvTypeInfo* MvFirstType(void)
{
    return icvFirstType;
}

MvTypeInfo* MvTypeOf(const void* obj)
{
    /* Both sequence entries use icvIsSeq. With the standard order a sequence resolves to
       "mv-sequence-tree", which is registered after "mv-sequence" and so lies nearer the head. */
    for (MvTypeInfo* record = icvFirstType; record; record = record->next) {
        if (record->is_instance(obj)) {
            return record;
        }
    }
    return NULL;
}

void MvRelease(void** obj)
{
    if (!obj || !*obj) {
        return;
    }
    MvTypeInfo* type = MvTypeOf(*obj);
    if (!type) {
        MV_ERROR(MV_ERR_UNSPECIFIED, "MvRelease", "Unknown object type");
        return;
    }
    /* Registration demands a release function, but MvTypeOf hands out writable records, so the
       pointer is checked again before the call. */
    if (!type->release) {
        MV_ERROR(MV_ERR_UNSPECIFIED, "MvRelease", "release function pointer is NULL");
        return;
    }
    type->release(obj);
    /* The release function returns nothing, so failure is read from the error status. On this path
       the handle is not cleared here. */
    if (MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, "MvRelease", "Inner function failed.");
        return;
    }
    *obj = NULL;
}

void* MvClone(const void* obj)
{
    if (!obj) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvClone", "NULL object pointer");
        return NULL;
    }
    MvTypeInfo* type = MvTypeOf(obj);
    if (!type) {
        MV_ERROR(MV_ERR_UNSPECIFIED, "MvClone", "Unknown object type");
        return NULL;
    }
    if (!type->clone) {
        MV_ERROR(MV_ERR_UNSPECIFIED, "MvClone", "clone function pointer is NULL");
        return NULL;
    }
    return type->clone(obj);
}

/* ------------------------------------------------------------------------------------------ */
/* Standard types                                                                             */

void icvReleaseSeq(void** seq)
{
    /* Past this check the function only clears the caller's handle; it frees no memory of the
       sequence. */
    if (!seq) {
        MV_ERROR(MV_ERR_NULL_POINTER, "icvReleaseSeq", "NULL double pointer");
        return;
    }
    *seq = NULL;
}

void icvReleaseGraph(void** graph)
{
    if (!graph) {
        MV_ERROR(MV_ERR_NULL_POINTER, "icvReleaseGraph", "NULL double pointer");
        return;
    }
    *graph = NULL;
}

/* Masks the header word down to its magic bits, so that kind and flag bits do not disturb the
   comparison. */
static uint32_t icvMagic(const void* obj)
{
    return (uint32_t)icvHeaderWord(obj) & MV_MAGIC_MASK;
}

static int32_t icvIsSeq(const void* obj)
{
    return obj != NULL && icvMagic(obj) == MV_SEQ_MAGIC_VAL;
}

static int32_t icvIsGraph(const void* obj)
{
    /* The magic value alone says only that this is a set; the kind bits must also say graph. The
       NULL test comes first because both other tests read the header. */
    return obj != NULL && icvMagic(obj) == MV_SET_MAGIC_VAL &&
           (icvHeaderWord(obj) & MV_SEQ_KIND_MASK) == MV_SEQ_KIND_GRAPH;
}

static int32_t icvIsSparseMat(const void* obj)
{
    return MV_IS_SPARSE_MAT_HDR(obj);
}

static int32_t icvIsImage(const void* obj)
{
    return MV_IS_IMAGE_HDR(obj);
}

static int32_t icvIsMat(const void* obj)
{
    return MV_IS_MAT_HDR(obj);
}

static int32_t icvIsMatND(const void* obj)
{
    return MV_IS_MATND(obj);
}

static void icvReleaseSparseMatObj(void** obj)
{
    MvReleaseSparseMat((MvSparseMat**)obj);
}

static void icvReleaseImageObj(void** obj)
{
    MvReleaseImage((MvImage**)obj);
}

/* Serves two table entries, "mv-matrix" and "mv-nd-matrix", so a change here affects both header
   kinds. */
static void icvReleaseMatObj(void** obj)
{
    MvReleaseMat((MvMat**)obj);
}

static void* icvCloneSeq(const void* obj)
{
    return MvSeqSlice(obj);
}

static void* icvCloneGraph(const void* obj)
{
    /* The clone uses the source's vertex flags as scratch and restores them. */
    return MvCloneGraph((MvGraph*)obj);
}

static void* icvCloneSparseMat(const void* obj)
{
    return MvCloneSparseMat(obj);
}

static void* icvCloneImage(const void* obj)
{
    return MvCloneImage(obj);
}

static void* icvCloneMat(const void* obj)
{
    return MvCloneMat(obj);
}

static void* icvCloneMatND(const void* obj)
{
    return MvCloneMatND(obj);
}

/* A sequence is written with its children either way; a plain one comes out as
 * "mv-sequence". */
static const MvTypeInfo icvStandardTypes[] = {
    {0, sizeof(MvTypeInfo), NULL, NULL, "mv-sequence", icvIsSeq, icvReleaseSeq, icvReadSeq,
     icvWriteSeqTree, icvCloneSeq},
    {0, sizeof(MvTypeInfo), NULL, NULL, "mv-sequence-tree", icvIsSeq, icvReleaseSeq,
     icvReadSeqTree, icvWriteSeqTree, icvCloneSeq},
    {0, sizeof(MvTypeInfo), NULL, NULL, "mv-graph", icvIsGraph, icvReleaseGraph, icvReadGraph,
     icvWriteGraph, icvCloneGraph},
    {0, sizeof(MvTypeInfo), NULL, NULL, "mv-sparse-matrix", icvIsSparseMat,
     icvReleaseSparseMatObj, icvReadSparseMat, icvWriteSparseMat, icvCloneSparseMat},
    {0, sizeof(MvTypeInfo), NULL, NULL, "mv-image", icvIsImage, icvReleaseImageObj, icvReadImage,
     icvWriteImage, icvCloneImage},
    {0, sizeof(MvTypeInfo), NULL, NULL, "mv-matrix", icvIsMat, icvReleaseMatObj, icvReadMat,
     icvWriteMat, icvCloneMat},
    {0, sizeof(MvTypeInfo), NULL, NULL, "mv-nd-matrix", icvIsMatND, icvReleaseMatObj,
     icvReadMatND, icvWriteMatND, icvCloneMatND},
};
/* The handler array is sized by this count. A new table entry needs its own handler there, or the
   slot stays NULL and is passed to atexit. */
#define ICV_STANDARD_TYPES ((int)(sizeof icvStandardTypes / sizeof icvStandardTypes[0]))

/* One exit handler per type, so that the types leave in the reverse order of their arrival. */
#define ICV_UNREGISTER_HANDLER(i)                                                             \
    static void icvUnregisterStandardType##i(void)                                            \
    {                                                                                         \
        MvUnregisterType(icvStandardTypes[i].type_name);                                      \
    }
/* atexit takes functions without arguments, so each table index has to be built into a function of
   its own. */
ICV_UNREGISTER_HANDLER(0)
ICV_UNREGISTER_HANDLER(1)
ICV_UNREGISTER_HANDLER(2)
ICV_UNREGISTER_HANDLER(3)
ICV_UNREGISTER_HANDLER(4)
ICV_UNREGISTER_HANDLER(5)
ICV_UNREGISTER_HANDLER(6)

static void (*const icvUnregisterHandlers[ICV_STANDARD_TYPES])(void) = {
    icvUnregisterStandardType0, icvUnregisterStandardType1, icvUnregisterStandardType2,
    icvUnregisterStandardType3, icvUnregisterStandardType4, icvUnregisterStandardType5,
    icvUnregisterStandardType6,
};

void MvRegisterStandardTypes(void)
{
    /* Guards against registering everything twice when startup code calls this function before or
       after the constructor does. */
    static int registered;
    if (registered) {
        return;
    }
    registered = 1;
    for (int i = 0; i < ICV_STANDARD_TYPES; i++) {
        MvRegisterType(&icvStandardTypes[i]);
        /* Exit handlers run last in, first out, so "mv-nd-matrix" is removed first and
           "mv-sequence" last. */
        atexit(icvUnregisterHandlers[i]);
    }
}

__attribute__((constructor)) static void icvRegisterStandardTypesAtStart(void)
{
    MvRegisterStandardTypes();
}
