/*
 * Vision library: file storages, file nodes and raw data.
 *
 * A file storage writes the library's structures as a YAML or an XML document, or holds the
 * tree of file nodes parsed from one. Values are written through the structure entry points
 * and the raw-data writer, which turns typed memory into numbers by a data-type format
 * ("ucwsifdr" letters with optional counts, such as "2if" or "3u"); the raw-data reader turns
 * sequences of number nodes back into typed memory.
 */
#ifndef MV_PERSISTENCE_H
#define MV_PERSISTENCE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "MvDataStructs.h"
#include "MvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MV_STORAGE_MAGIC 0x4C4D4159

/* Open flags. */
#define MV_STORAGE_READ 0
#define MV_STORAGE_WRITE 1
#define MV_STORAGE_FORMAT_AUTO 0   /* by the file name: ".xml" is XML, anything else YAML */
#define MV_STORAGE_FORMAT_YAML 16
#define MV_STORAGE_FORMAT_XML 32

/* Node kinds and flags. */
#define MV_NODE_NONE 0
#define MV_NODE_INT 1
#define MV_NODE_REAL 2
#define MV_NODE_STRING 3
#define MV_NODE_SEQ 5
#define MV_NODE_MAP 6
#define MV_NODE_TYPE_MASK 7
#define MV_NODE_FLOW 8
#define MV_NODE_USER 16
#define MV_NODE_EMPTY 32
#define MV_NODE_TYPE(tag) ((tag) & MV_NODE_TYPE_MASK)
#define MV_NODE_IS_COLLECTION(tag) (MV_NODE_TYPE(tag) > 4)

/* Longest decoded format, in (count, depth) pairs. */
#define MV_FS_MAX_FMT_PAIRS 128
/* Deepest nesting of structures, written or read. */
#define MV_FS_MAX_DEPTH 64

typedef struct MvString {
    int32_t len;
    char* ptr;
} MvString;

typedef struct MvStringHashNode {
    uint32_t hashval;
    MvString str;
    struct MvStringHashNode* next;
} MvStringHashNode;

struct MvFileNodeHash;

typedef struct MvFileNode {
    int32_t tag;
    struct MvTypeInfo* info; /* type of a user object */
    union {
        double f;
        int32_t i;
        MvString str;
        MvSeq* seq;                /* elements are file nodes */
        struct MvFileNodeHash* map;
    } data;
} MvFileNode;

typedef struct MvFileMapNode {
    MvFileNode value;
    const MvStringHashNode* key;
    struct MvFileMapNode* next_in_bucket;
} MvFileMapNode;

typedef struct MvFileNodeHash {
    MvSet set; /* of MvFileMapNode */
    int32_t table_size;
    MvFileMapNode** table;
} MvFileNodeHash;

struct MvFileStorage;
typedef void (*MvStartWriteStructFunc)(struct MvFileStorage* fs, const char* key,
                                       int32_t flags, const char* type_name);
typedef void (*MvEndWriteStructFunc)(struct MvFileStorage* fs);
typedef void (*MvWriteIntFunc)(struct MvFileStorage* fs, const char* key, int32_t value);
typedef void (*MvWriteStringFunc)(struct MvFileStorage* fs, const char* key, const char* str,
                                  int32_t quote);

/* One open structure of the writer. */
typedef struct MvFsWriteLevel {
    int32_t flags;
    int32_t indent;
    char key[64]; /* XML closing tag */
} MvFsWriteLevel;

typedef struct MvFileStorage {
    int32_t signature;
    int32_t is_xml;
    int32_t write_mode;
    int32_t is_first;
    MvMemStorage* target_storage; /* where read sequences and graphs are built */
    MvSeq* roots;                 /* top-level nodes */
    int32_t struct_indent;
    int32_t struct_flags;
    int32_t space;
    FILE* file;
    char* buffer;
    char* buffer_start;
    char* buffer_end;
    int32_t wrap_margin;
    MvStartWriteStructFunc start_struct;
    MvEndWriteStructFunc end_struct;
    MvWriteIntFunc write_int;
    MvWriteStringFunc write_string;
    /* own state */
    MvMemStorage* memstorage;     /* nodes, strings and keys of a read document */
    int32_t owns_target;
    int32_t depth;                /* open structures */
    MvFsWriteLevel levels[MV_FS_MAX_DEPTH + 1];
    int32_t write_failed;         /* the current write operation failed */
    int32_t io_failed;            /* a line could not be written to the file */
} MvFileStorage;

/* ---- opening and closing ---- */
/* Opens filename for reading or writing (flags: MV_STORAGE_* values). Read sequences and graphs
 * go to target (a storage of the file storage's own when null). Null on failure. */
MvFileStorage* MvOpenFileStorage(const char* filename, MvMemStorage* target, int32_t flags);
/* Parses a document held in memory. */
MvFileStorage* MvOpenFileStorageFromText(const char* text, size_t len, MvMemStorage* target);
/* Ends the document of a writing storage and closes it; frees everything. */
void MvReleaseFileStorage(MvFileStorage** fs);

/* ---- formats ---- */
int32_t icvDecodeFormat(const char* fmt, int32_t* pairs);
char* icvEncodeFormat(int32_t type, char* buffer);
int32_t icvCalcElemSize(const char* fmt, int32_t initial);
int32_t icvDecodeSimpleFormat(const char* fmt);

/* ---- writing ---- */
void MvStartWriteStruct(MvFileStorage* fs, const char* key, int32_t flags, const char* type_name);
void MvEndWriteStruct(MvFileStorage* fs);
void MvWriteInt(MvFileStorage* fs, const char* key, int32_t value);
void MvWriteString(MvFileStorage* fs, const char* key, const char* str, int32_t quote);
void MvWriteRawData(MvFileStorage* fs, const void* data, int32_t count, const char* fmt);
/* Writes any registered object under key through its type. */
void MvWrite(MvFileStorage* fs, const char* key, const void* obj, MvAttrList attr);
/* Value of an attribute (first match along the chain), or null. */
const char* MvAttrValue(const MvAttrList* attr, const char* name);

/* ---- reading ---- */
uint32_t icvKeyHash(const char* name, int32_t* len);
MvFileNode* MvGetFileNodeByName(const MvFileStorage* fs, const MvFileNode* map, const char* name);
int32_t MvReadInt(const MvFileNode* node, int32_t default_value);
/* Text of a string node, else default_value. */
const char* MvReadString(const MvFileNode* node, const char* default_value);
/* Elements a node holds: total of a collection, 0 for none, 1 otherwise. */
int32_t icvFileNodeCount(const MvFileNode* node);
void MvStartReadRawData(const MvFileStorage* fs, const MvFileNode* node, MvSeqReader* reader);
void MvReadRawDataSlice(const MvFileStorage* fs, MvSeqReader* reader, int32_t count, void* dst,
                        const char* fmt);
void MvReadRawData(const MvFileStorage* fs, const MvFileNode* node, void* dst, const char* fmt);
void* MvRead(MvFileStorage* fs, MvFileNode* node);
void* MvReadByName(MvFileStorage* fs, const MvFileNode* map, const char* name);

#ifdef __cplusplus
}
#endif

#endif /* MV_PERSISTENCE_H */
