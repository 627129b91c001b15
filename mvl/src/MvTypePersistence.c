/* Persisted forms of the standard types. The library has no file storage yet, so no storage
 * or node can reach these operations; a call reports that the form is not available. */
#include <stddef.h>

#include "MvError.h"
#include "MvTypes.h"

static const char icvNoStorage[] = "File storage is not available in this build";

#define ICV_READ_FORM(name)                                                                   \
    void* name(struct MvFileStorage* fs, struct MvFileNode* node)                             \
    {                                                                                         \
        (void)fs;                                                                             \
        (void)node;                                                                           \
        MV_ERROR(MV_ERR_UNSPECIFIED, #name, icvNoStorage);                                    \
        return NULL;                                                                          \
    }
#define ICV_WRITE_FORM(name)                                                                  \
    void name(struct MvFileStorage* fs, const char* key, const void* obj, MvAttrList attr)    \
    {                                                                                         \
        (void)fs;                                                                             \
        (void)key;                                                                            \
        (void)obj;                                                                            \
        (void)attr;                                                                           \
        MV_ERROR(MV_ERR_UNSPECIFIED, #name, icvNoStorage);                                    \
    }

ICV_READ_FORM(icvReadSeq)
ICV_READ_FORM(icvReadSeqTree)
ICV_READ_FORM(icvReadGraph)
ICV_READ_FORM(icvReadSparseMat)
ICV_READ_FORM(icvReadImage)
ICV_READ_FORM(icvReadMat)
ICV_READ_FORM(icvReadMatND)
ICV_WRITE_FORM(icvWriteSeqTree)
ICV_WRITE_FORM(icvWriteGraph)
ICV_WRITE_FORM(icvWriteSparseMat)
ICV_WRITE_FORM(icvWriteImage)
ICV_WRITE_FORM(icvWriteMat)
ICV_WRITE_FORM(icvWriteMatND)
