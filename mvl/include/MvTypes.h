/*
 * Vision library: the type registry.
 *
 * Each registered type has a name (the one used in persisted documents) and the operations
 * that generic code needs to act on an object by its pointer alone: recognise, release, read,
 * write and clone. The seven standard types are registered before main and removed at exit;
 * the most recently registered type is asked first.
 */
#ifndef MV_TYPES_H
#define MV_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct MvFileStorage;
struct MvFileNode;

/* Attributes handed to a write operation: name/value text pairs ending with a null name. */
typedef struct MvAttrList {
    const char** attr;
    struct MvAttrList* next;
} MvAttrList;

typedef int32_t (*MvIsInstanceFunc)(const void* obj);
typedef void (*MvReleaseFunc)(void** obj);
typedef void* (*MvReadFunc)(struct MvFileStorage* storage, struct MvFileNode* node);
typedef void (*MvWriteFunc)(struct MvFileStorage* storage, const char* name, const void* obj,
                            MvAttrList attributes);
typedef void* (*MvCloneFunc)(const void* obj);

typedef struct MvTypeInfo {
    int32_t flags;            /* 0 in a registered record */
    int32_t header_size;      /* sizeof(MvTypeInfo) */
    struct MvTypeInfo* prev;
    struct MvTypeInfo* next;
    const char* type_name;    /* letters, digits, '-' and '_'; starts with a letter or '_' */
    MvIsInstanceFunc is_instance;
    MvReleaseFunc release;
    MvReadFunc read;
    MvWriteFunc write;
    MvCloneFunc clone;        /* may be null */
} MvTypeInfo;

/* Registers a copy of the record (with a copy of its name) in front of the list. */
void MvRegisterType(const MvTypeInfo* info);
/* Removes the first registered record of that name; an unknown name changes nothing. */
void MvUnregisterType(const char* type_name);
/* Most recently registered type; the list goes on through next. */
MvTypeInfo* MvFirstType(void);
/* First registered type whose is_instance recognises obj, or null. */
MvTypeInfo* MvTypeOf(const void* obj);
/* Releases any recognised object through its type and clears the caller's pointer. */
void MvRelease(void** obj);
/* Clone of any recognised object through its type; null when the type has no clone. */
void* MvClone(const void* obj);

/* Registers the standard types once; runs by itself before main. */
void MvRegisterStandardTypes(void);

/* Release operations of sequences and graphs: they live in their storage, so only the
 * caller's pointer is cleared. */
void icvReleaseSeq(void** seq);
void icvReleaseGraph(void** graph);

/* Persisted forms of the standard types. */
void* icvReadSeq(struct MvFileStorage* fs, struct MvFileNode* node);
void* icvReadSeqTree(struct MvFileStorage* fs, struct MvFileNode* node);
void* icvReadGraph(struct MvFileStorage* fs, struct MvFileNode* node);
void* icvReadSparseMat(struct MvFileStorage* fs, struct MvFileNode* node);
void* icvReadImage(struct MvFileStorage* fs, struct MvFileNode* node);
void* icvReadMat(struct MvFileStorage* fs, struct MvFileNode* node);
void* icvReadMatND(struct MvFileStorage* fs, struct MvFileNode* node);
void icvWriteSeqTree(struct MvFileStorage* fs, const char* name, const void* obj, MvAttrList attr);
void icvWriteGraph(struct MvFileStorage* fs, const char* name, const void* obj, MvAttrList attr);
void icvWriteSparseMat(struct MvFileStorage* fs, const char* name, const void* obj,
                       MvAttrList attr);
void icvWriteImage(struct MvFileStorage* fs, const char* name, const void* obj, MvAttrList attr);
void icvWriteMat(struct MvFileStorage* fs, const char* name, const void* obj, MvAttrList attr);
void icvWriteMatND(struct MvFileStorage* fs, const char* name, const void* obj, MvAttrList attr);

#ifdef __cplusplus
}
#endif

#endif /* MV_TYPES_H */
