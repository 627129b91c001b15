/* Persisted forms of the standard types: each object is one map in a file storage, written
 * key by key and rebuilt from the parsed nodes. Every count and size taken from a document is
 * checked against the values actually stored before anything is allocated from it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "MvAlloc.h"
#include "MvArray.h"
#include "MvError.h"
#include "MvPersistence.h"
#include "MvSeqSort.h"
#include "MvSparse.h"
#include "MvTypes.h"

/* Writers here turn matrices, images, sequences, sequence trees and graphs into storage maps, and
   readers rebuild the objects. A writer emits the shape and a format string ahead of a flat run of
   values. Readers of dense matrices, images, sequences and graphs compare that shape with the
   number of value nodes before creating the object, while the sparse reader checks its entries one
   at a time as it decodes them. Failures travel through the library's shared error status, which
   the loops poll. Sequences and graphs live in the file storage's target memory; matrices and
   images are released by their reader on failure. */
static const char icvInner[] = "Inner function failed.";
/* Indexed by depth code, so position and letter must stay in step with icvDepthSize and
   icvImageDepths: code 0 is "u", code 4 is "i", code 5 is "f". */
static const char icvLetters[] = "ucwsifdr";
/* Bytes of one value for each depth code, in the same order as icvLetters: code 2 ("w") takes 2
   bytes, code 6 ("d") takes 8. */
static const int32_t icvDepthSize[] = {1, 1, 2, 2, 4, 4, 8, 8};

/* The status belongs to the library, not to one call, so this also sees a failure raised several
   calls earlier. Code below uses it after calls whose result alone does not tell success from
   failure. */
#define ICV_FAILED() (MvGetErrStatus() < 0)

/* Yields NULL as the fallback when the value cannot be had, which lets callers test required keys
   with a plain NULL comparison. */
static const char* icvStr(const MvFileStorage* fs, const MvFileNode* map, const char* key)
{
    return MvReadString(MvGetFileNodeByName(fs, map, key), NULL);
}

/* The caller picks def so that it can be told from a stored value: readers pass 0 where zero is
   invalid (rows, width) and -1 where zero is a legal count. */
static int32_t icvInt(const MvFileStorage* fs, const MvFileNode* map, const char* key, int32_t def)
{
    return MvReadInt(MvGetFileNodeByName(fs, map, key), def);
}

/* Accepts NULL, so the result of a lookup for an optional key can be passed in directly. */
static int icvIsMap(const MvFileNode* node)
{
    return node != NULL && MV_NODE_TYPE(node->tag) == MV_NODE_MAP;
}

/* Product of positive factors, or -1 when one is not positive or it passes limit. */
static int64_t icvCheckedProduct(const int32_t* f, int32_t n, int64_t limit)
{
    /* The running product never exceeds limit before a multiplication. With limit at INT32_MAX,
       the next product stays below 2^62 and cannot overflow 64 bits. Sizes 4, 5 and 3 channels
       give 60; a zero or negative size gives -1, as does a product past the limit. */
    int64_t p = 1;
    for (int32_t i = 0; i < n; i++) {
        if (f[i] <= 0) {
            return -1;
        }
        p *= f[i];
        if (p > limit) {
            return -1;
        }
    }
    return p;
}

/* Values per record of a format (sum of its counts), or -1. */
static int32_t icvValuesPerRecord(const char* fmt)
{
    /* The decoder fills pairs of count and depth code. "2if" becomes {2, 4, 1, 5}, two pairs, and
       the sum of the counts is 3 values per record. */
    int32_t pairs[MV_FS_MAX_FMT_PAIRS * 2];
    int32_t n = icvDecodeFormat(fmt, pairs);
    if (n <= 0) {
        return -1;
    }
    int64_t s = 0;
    for (int32_t i = 0; i < n; i++) {
        s += pairs[i * 2];
    }
    /* Summed in 64 bits because several large counts can pass INT32_MAX together although each one
       fits. */
    return s > INT32_MAX ? -1 : (int32_t)s;
}

/* ================================================================ matrix */

void icvWriteMat(MvFileStorage* fs, const char* name, const void* obj, MvAttrList attr)
{
    const MvMat* mat = (const MvMat*)obj;
    (void)attr;
    if (!MV_IS_MAT(mat)) {
        MV_ERROR(MV_ERR_ASSERTION, "icvWriteMat", "The object is not a matrix");
        return;
    }
    char dt[16];
    MvStartWriteStruct(fs, name, MV_NODE_MAP, "mv-matrix");
    MvWriteInt(fs, "rows", mat->rows);
    MvWriteInt(fs, "cols", mat->cols);
    /* This call also fills dt, which the data writes below use as their record format, so it has
       to come before them. */
    MvWriteString(fs, "dt", icvEncodeFormat(MV_MAT_TYPE(mat->type), dt), 0);
    MvStartWriteStruct(fs, "data", MV_NODE_SEQ + MV_NODE_FLOW, NULL);
    if (MV_IS_MAT_CONT(mat->type)) {
        /* The length counts records, not values: dt already holds the channel count, so a 2x3
           matrix with 3 channels passes 6 here and yields 18 stored values. */
        MvWriteRawData(fs, mat->data.ptr, mat->rows * mat->cols, dt);
    } else {
        /* Rows of a matrix with gaps lie step bytes apart, so each is written on its own. The
           status is polled per row to stop at the first failed write. */
        for (int32_t y = 0; y < mat->rows && !ICV_FAILED(); y++) {
            MvWriteRawData(fs, mat->data.ptr + (size_t)y * (size_t)mat->step, mat->cols, dt);
        }
    }
    MvEndWriteStruct(fs);
    MvEndWriteStruct(fs);
}

/* Validates in order: attributes, format, data node, then total value count. Only after that is
   the matrix created, so its size is backed by values that are really in the document. */
void* icvReadMat(MvFileStorage* fs, MvFileNode* node)
{
    static const char func[] = "icvReadMat";
    int32_t rows = icvInt(fs, node, "rows", 0);
    int32_t cols = icvInt(fs, node, "cols", 0);
    const char* dt = icvStr(fs, node, "dt");
    /* Absent sizes read as 0 and are caught here. Negative ones pass this test but make
       icvCheckedProduct return -1 below. */
    if (rows == 0 || cols == 0 || dt == NULL) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "Some of essential matrix attributes are absent");
        return NULL;
    }
    int32_t type = icvDecodeSimpleFormat(dt);
    if (type < 0) {
        return NULL;
    }
    MvFileNode* data = MvGetFileNodeByName(fs, node, "data");
    if (data == NULL) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "The matrix data is not found in file storage");
        return NULL;
    }
    /* Channels are a factor because the storage counts single values: 2 rows, 3 columns and 3
       channels need 18 nodes. */
    int32_t f[3] = {rows, cols, MV_MAT_CN(type)};
    int64_t total = icvCheckedProduct(f, 3, INT32_MAX);
    if (total != icvFileNodeCount(data)) {
        MV_ERROR(MV_ERR_UNMATCHED_SIZES, func, "The matrix size does not match to the number of stored elements");
        return NULL;
    }
    MvMat* mat = MvCreateMat(rows, cols, type);
    if (mat == NULL || ICV_FAILED()) {
        return NULL;
    }
    /* One read fills the whole buffer, which relies on the newly created matrix having no gaps
       between its rows. A change that adds row padding would need a loop like the one in
       icvReadImage. */
    MvReadRawData(fs, data, mat->data.ptr, dt);
    if (ICV_FAILED()) {
        /* The return below hands back mat, so a failed read gives NULL only through the release
           clearing the pointer whose address it receives. */
        MvReleaseMat(&mat);
    }
    return mat;
}

/* ================================================================ n-dimensional matrix */

void icvWriteMatND(MvFileStorage* fs, const char* name, const void* obj, MvAttrList attr)
{
    /* The iterator takes non-const array pointers, so const is dropped through uintptr_t. The
       elements are only read here. */
    MvMatND* mat = (MvMatND*)(void*)(uintptr_t)obj;
    (void)attr;
    if (!MV_IS_MATND(mat)) {
        MV_ERROR(MV_ERR_ASSERTION, "icvWriteMatND", "The object is not an n-dimensional matrix");
        return;
    }
    int32_t sizes[MV_MAX_DIM];
    char dt[16];
    int32_t dims = MvGetDims(mat, sizes);
    MvStartWriteStruct(fs, name, MV_NODE_MAP, "mv-nd-matrix");
    MvStartWriteStruct(fs, "sizes", MV_NODE_SEQ + MV_NODE_FLOW, NULL);
    MvWriteRawData(fs, sizes, dims, "i");
    MvEndWriteStruct(fs);
    MvWriteString(fs, "dt", icvEncodeFormat(MV_MAT_TYPE(mat->type), dt), 0);
    MvStartWriteStruct(fs, "data", MV_NODE_SEQ + MV_NODE_FLOW, NULL);
    MvMatND stub;
    MvNArrayIterator it;
    void* arrs[1] = {mat};
    MvInitNArrayIterator(1, arrs, &stub, &it, 0);
    if (!ICV_FAILED()) {
        /* After initialisation the iterator already points at the first slice, hence the body runs
           before the first advance. Each slice holds it.size.width elements, each written as one
           record of dt. */
        do {
            MvWriteRawData(fs, it.ptr[0], it.size.width, dt);
        } while (!ICV_FAILED() && MvNArrayIteratorNext(&it));
    }
    MvEndWriteStruct(fs);
    MvEndWriteStruct(fs);
}

/* Dimension sizes from "sizes": a sequence of at most maxDims integers or one integer. */
static int32_t icvReadSizes(MvFileStorage* fs, MvFileNode* sizesNode, int32_t* sizes,
                            int32_t maxDims, const char* func, const char* msg)
{
    int32_t kind = MV_NODE_TYPE(sizesNode->tag);
    /* A lone integer counts as one dimension, so "sizes: 5" describes an array of 5 elements. Any
       other kind of node yields -1 and fails the range test. */
    int32_t dims = kind == MV_NODE_SEQ ? sizesNode->data.seq->total : (kind == MV_NODE_INT ? 1 : -1);
    /* The bound has to be tested before the read, which stores dims integers into the caller's
       fixed array of maxDims entries. */
    if (dims < 1 || dims > maxDims) {
        MV_ERROR(MV_ERR_PARSE, func, msg);
        return -1;
    }
    MvReadRawData(fs, sizesNode, sizes, "i");
    return ICV_FAILED() ? -1 : dims;
}

/* Follows the same order of checks as icvReadMat, with the dimension list taking the place of rows
   and cols. */
void* icvReadMatND(MvFileStorage* fs, MvFileNode* node)
{
    static const char func[] = "icvReadMatND";
    MvFileNode* sizesNode = MvGetFileNodeByName(fs, node, "sizes");
    const char* dt = icvStr(fs, node, "dt");
    if (sizesNode == NULL || dt == NULL) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "Some of essential matrix attributes are absent");
        return NULL;
    }
    /* One slot more than the dimension limit, since the channel count is appended after the last
       dimension for the size check. */
    int32_t sizes[MV_MAX_DIM + 1];
    int32_t dims = icvReadSizes(fs, sizesNode, sizes, MV_MAX_DIM, func,
                                "Could not determine the matrix dimensionality");
    if (dims < 0) {
        return NULL;
    }
    int32_t type = icvDecodeSimpleFormat(dt);
    if (type < 0) {
        return NULL;
    }
    MvFileNode* data = MvGetFileNodeByName(fs, node, "data");
    if (data == NULL) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "The matrix data is not found in file storage");
        return NULL;
    }
    /* Sizes {2, 3, 4} with 2 channels become {2, 3, 4, 2}, whose product 48 must equal the number
       of stored values. The creation call still gets dims, so it does not treat the extra entry as
       a dimension. */
    sizes[dims] = MV_MAT_CN(type);
    if (icvCheckedProduct(sizes, dims + 1, INT32_MAX) != icvFileNodeCount(data)) {
        MV_ERROR(MV_ERR_UNMATCHED_SIZES, func, "The matrix size does not match to the number of stored elements");
        return NULL;
    }
    MvMatND* mat = MvCreateMatND(dims, sizes, type);
    if (mat == NULL || ICV_FAILED()) {
        return NULL;
    }
    MvReadRawData(fs, data, mat->data.ptr, dt);
    if (ICV_FAILED()) {
        MvReleaseMatND(&mat);
    }
    return mat;
}

/* ================================================================ sparse matrix */

void icvWriteSparseMat(MvFileStorage* fs, const char* name, const void* obj, MvAttrList attr)
{
    const MvSparseMat* mat = (const MvSparseMat*)obj;
    (void)attr;
    if (!MV_IS_SPARSE_MAT_HDR(mat)) {
        MV_ERROR(MV_ERR_ASSERTION, "icvWriteSparseMat", "The object is not a sparse matrix");
        return;
    }
    /* Working memory for the sorted list of elements. It is obtained before any structure is
       opened, so failing here leaves the output untouched. */
    MvMemStorage* memstorage = MvCreateMemStorage(0);
    if (memstorage == NULL) {
        MV_ERROR(MV_ERR_INNER, "icvWriteSparseMat", icvInner);
        return;
    }
    char dt[16];
    int32_t dims = mat->dims;
    MvStartWriteStruct(fs, name, MV_NODE_MAP, "mv-sparse-matrix");
    MvStartWriteStruct(fs, "sizes", MV_NODE_SEQ + MV_NODE_FLOW, NULL);
    MvWriteRawData(fs, mat->size, dims, "i");
    MvEndWriteStruct(fs);
    MvWriteString(fs, "dt", icvEncodeFormat(MV_MAT_TYPE(mat->type), dt), 0);
    MvStartWriteStruct(fs, "data", MV_NODE_SEQ + MV_NODE_FLOW, NULL);

    MvSeq* elements = MvCreateSeq(0, sizeof(MvSeq), sizeof(int32_t*), memstorage);
    MvSparseMatIterator it;
    for (MvSparseNode* n = MvInitSparseMatIterator(mat, &it); n != NULL && !ICV_FAILED();
         n = MvSparseMatIteratorNext(&it)) {
        /* The list holds pointers into the matrix nodes, not copies of the indices. The matrix
           must therefore stay unchanged until the writing loop has finished. */
        const int32_t* idx = MV_NODE_IDX(mat, n);
        MvSeqPush(elements, &idx);
    }
    /* Sorting puts elements with common leading indices next to each other, which shortens the
       output. Decoding does not depend on the order, because each element is coded relative to the
       one written just before it. */
    MvSeqSort(elements, icvSortIdxCmp, &dims);
    MvSeqReader reader;
    MvStartReadSeq(elements, &reader);
    const int32_t* prev = NULL;
    for (int32_t i = 0; i < elements->total && !ICV_FAILED(); i++) {
        const int32_t* idx = *(const int32_t* const*)(void*)reader.ptr;
        int32_t k = 0;
        if (prev != NULL) {
            /* Counts equal leading indices but stops before the last one, so the last index is
               always written even if all the others match. */
            while (k < dims - 1 && idx[k] == prev[k]) {
                k++;
            }
            if (k < dims - 1) {
                /* The marker is negative for every k below dims - 1. In three dimensions, going
                   from (1, 2, 5) to (1, 4, 0) gives k = 1 and marker -1, followed by 4 and 0.
                   Going on to (1, 4, 7) gives k = 2, so no marker is needed and only 7 is written. */
                fs->write_int(fs, NULL, k - dims + 1);
            }
        }
        for (int32_t j = k; j < dims; j++) {
            fs->write_int(fs, NULL, idx[j]);
        }
        /* Steps back from the index array to the start of its node, from which the value is
           reached through valueOffset. This is why pointers to the indices were enough to collect. */
        const uint8_t* node = (const uint8_t*)idx - mat->indexOffset;
        MvWriteRawData(fs, node + mat->valueOffset, 1, dt);
        prev = idx;
        MV_NEXT_SEQ_ELEM(elements->elem_size, reader);
    }
    MvEndWriteStruct(fs);
    MvEndWriteStruct(fs);
    /* Also gives back the element list, which was created inside this storage. */
    MvReleaseMemStorage(&memstorage);
}

/* Decodes the stream made by icvWriteSparseMat. The number of elements is not stored, so the loop
   runs until the nodes are used up, and each element is checked for node kinds, index ranges and
   remaining values before it is added to the matrix. */
void* icvReadSparseMat(MvFileStorage* fs, MvFileNode* node)
{
    static const char func[] = "icvReadSparseMat";
    static const char corrupted[] = "Sparse matrix data is corrupted";
    MvFileNode* sizesNode = MvGetFileNodeByName(fs, node, "sizes");
    const char* dt = icvStr(fs, node, "dt");
    if (sizesNode == NULL || dt == NULL) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "Some of essential matrix attributes are absent");
        return NULL;
    }
    int32_t sizes[MV_MAX_DIM];
    int32_t dims = icvReadSizes(fs, sizesNode, sizes, MV_MAX_DIM, func,
                                "Could not determine sparse matrix dimensionality");
    if (dims < 0) {
        return NULL;
    }
    int32_t type = icvDecodeSimpleFormat(dt);
    if (type < 0) {
        return NULL;
    }
    MvFileNode* data = MvGetFileNodeByName(fs, node, "data");
    /* The node must be a sequence because its data.seq member is read directly below; a single
       scalar is not accepted here. */
    if (data == NULL || MV_NODE_TYPE(data->tag) != MV_NODE_SEQ) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "The matrix data is not found in file storage");
        return NULL;
    }
    MvSparseMat* mat = MvCreateSparseMat(dims, sizes, type);
    if (mat == NULL || ICV_FAILED()) {
        return NULL;
    }
    int32_t cn = MV_MAT_CN(type);
    /* Kept between rounds of the loop, since an element may reuse the leading indices of the one
       before it. */
    int32_t idx[MV_MAX_DIM];
    MvSeqReader reader;
    MvStartReadSeq(data->data.seq, &reader);
    int32_t total = data->data.seq->total;
    /* Counts consumed nodes and must move together with reader. The end of the data is detected
       from pos alone. */
    int32_t pos = 0;
    int32_t bad = 0;
    while (pos < total && !bad) {
        const MvFileNode* n = (const MvFileNode*)(void*)reader.ptr;
        if (MV_NODE_TYPE(n->tag) != MV_NODE_INT) {
            bad = 1;
            break;
        }
        int32_t v = n->data.i;
        int32_t from;
        /* The first element has no predecessor, so its first number is a plain index and the
           remaining dims - 1 indices follow. */
        if (pos == 0) {
            idx[0] = v;
            from = 1;
        } else if (v >= 0) {
            idx[dims - 1] = v;
            from = dims;
        } else {
            /* Inverse of the writer's k - dims + 1. With dims = 3, marker -1 gives from = 1,
               keeping idx[0] and reading two indices; -2 gives from = 0 and replaces all three; -3
               gives -1 and is rejected. */
            from = dims + v - 1;
            if (from < 0) {
                bad = 1;
                break;
            }
        }
        MV_NEXT_SEQ_ELEM(sizeof(MvFileNode), reader);
        pos++;
        for (int32_t k = from; k < dims && !bad; k++) {
            n = (const MvFileNode*)(void*)reader.ptr;
            /* The position is tested first so that no node past the end is looked at. Negative
               numbers are refused because markers may stand only at the start of an element. */
            if (pos >= total || MV_NODE_TYPE(n->tag) != MV_NODE_INT || n->data.i < 0) {
                bad = 1;
                break;
            }
            idx[k] = n->data.i;
            MV_NEXT_SEQ_ELEM(sizeof(MvFileNode), reader);
            pos++;
        }
        if (bad) {
            break;
        }
        for (int32_t k = 0; k < dims; k++) {
            /* All dimensions are checked, not just those read in this round, because the two
               direct assignments above store v without an upper bound and the first one may even
               store a negative number. */
            if (idx[k] < 0 || idx[k] >= sizes[k]) {
                bad = 1;
            }
        }
        /* The whole value must still be present: with 3 channels, at least 3 nodes have to remain
           after the indices. */
        if (bad || total - pos < cn) {
            bad = 1;
            break;
        }
        uint8_t* val = icvGetNodePtr(mat, idx);
        if (val == NULL || ICV_FAILED()) {
            MvReleaseSparseMat(&mat);
            return NULL;
        }
        /* The read moves reader past the cn values, and pos is advanced by the same amount
           afterwards to stay in step. */
        MvReadRawDataSlice(fs, &reader, cn, val, dt);
        if (ICV_FAILED()) {
            MvReleaseSparseMat(&mat);
            return NULL;
        }
        pos += cn;
    }
    /* Malformed data from any of the checks above ends up here, so the error is raised once and
       the partly filled matrix is released in one place. */
    if (bad) {
        MV_ERROR(MV_ERR_PARSE, func, corrupted);
        MvReleaseSparseMat(&mat);
        return NULL;
    }
    return mat;
}

/* ================================================================ image */

static const int32_t icvImageDepths[] = {MV_DEPTH_8U,  MV_DEPTH_8S,  MV_DEPTH_16U, MV_DEPTH_16S,
                                         MV_DEPTH_32S, MV_DEPTH_32F, MV_DEPTH_64F};

/* Writes interleaved pixels with one record per pixel. The format is built from the channel count
   and the letter for the depth, so 3 channels at MV_DEPTH_8U become "3u". */
void icvWriteImage(MvFileStorage* fs, const char* name, const void* obj, MvAttrList attr)
{
    const MvImage* image = (const MvImage*)obj;
    (void)attr;
    if (!MV_IS_IMAGE(image)) {
        MV_ERROR(MV_ERR_ASSERTION, "icvWriteImage", "The object is not an image");
        return;
    }
    if (image->dataOrder == MV_DATA_ORDER_PLANE) {
        MV_ERROR(MV_ERR_UNSUPPORTED_FORMAT, "icvWriteImage", "Images with planar data layout are not supported");
        return;
    }
    int32_t depthCode = -1;
    /* Searches the table backwards from image depth to depth code. No match leaves -1, which is
       refused before anything is written. */
    for (int32_t i = 0; i < 7; i++) {
        if (icvImageDepths[i] == image->depth) {
            depthCode = i;
        }
    }
    if (depthCode < 0) {
        MV_ERROR(MV_ERR_BAD_DEPTH, "icvWriteImage", "Unsupported image depth");
        return;
    }
    char dt[16];
    snprintf(dt, sizeof dt, "%d%c", image->nChannels, icvLetters[depthCode]);
    MvStartWriteStruct(fs, name, MV_NODE_MAP, "mv-image");
    MvWriteInt(fs, "width", image->width);
    MvWriteInt(fs, "height", image->height);
    MvWriteString(fs, "origin", image->origin ? "bottom-left" : "top-left", 0);
    MvWriteString(fs, "layout", "interleaved", 0);
    /* The region is optional and is only noted in the map; the pixel data written below still
       cover the full width and height. */
    if (image->roi != NULL) {
        MvStartWriteStruct(fs, "roi", MV_NODE_MAP + MV_NODE_FLOW, NULL);
        MvWriteInt(fs, "x", image->roi->xOffset);
        MvWriteInt(fs, "y", image->roi->yOffset);
        MvWriteInt(fs, "width", image->roi->width);
        MvWriteInt(fs, "height", image->roi->height);
        MvWriteInt(fs, "coi", image->roi->coi);
        MvEndWriteStruct(fs);
    }
    MvWriteString(fs, "dt", dt, 0);
    MvStartWriteStruct(fs, "data", MV_NODE_SEQ + MV_NODE_FLOW, NULL);
    /* Bytes of pixels in a row without padding. For width 5 with 3 one-byte channels this is 15;
       if widthStep is 16, rows are written separately so that the spare byte stays out of the
       data. */
    int64_t rowBytes = (int64_t)image->width * image->nChannels * icvDepthSize[depthCode];
    if (image->widthStep == rowBytes) {
        MvWriteRawData(fs, image->imageData, image->width * image->height, dt);
    } else {
        for (int32_t y = 0; y < image->height && !ICV_FAILED(); y++) {
            MvWriteRawData(fs, image->imageData + (size_t)y * (size_t)image->widthStep, image->width, dt);
        }
    }
    MvEndWriteStruct(fs);
    MvEndWriteStruct(fs);
}

/* Checks the stored shape against the value count, creates the image, restores the region, and
   loads the pixels last. Any failure after creation releases the image. */
void* icvReadImage(MvFileStorage* fs, MvFileNode* node)
{
    static const char func[] = "icvReadImage";
    int32_t width = icvInt(fs, node, "width", 0);
    int32_t height = icvInt(fs, node, "height", 0);
    const char* dt = icvStr(fs, node, "dt");
    const char* origin = icvStr(fs, node, "origin");
    if (width == 0 || height == 0 || dt == NULL || origin == NULL) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "Some of essential image attributes are absent");
        return NULL;
    }
    int32_t type = icvDecodeSimpleFormat(dt);
    if (type < 0) {
        return NULL;
    }
    MvFileNode* layout = MvGetFileNodeByName(fs, node, "layout");
    /* A missing layout key is accepted as interleaved. The node kind is tested before the string
       comparison, because data.str is meaningful only for a string node. */
    if (layout != NULL && (MV_NODE_TYPE(layout->tag) != MV_NODE_STRING ||
                           strcmp(layout->data.str.ptr, "interleaved") != 0)) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "Only interleaved images can be read");
        return NULL;
    }
    MvFileNode* data = MvGetFileNodeByName(fs, node, "data");
    if (data == NULL) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "The image data is not found in file storage");
        return NULL;
    }
    int32_t cn = MV_MAT_CN(type);
    int32_t f[3] = {width, height, cn};
    if (icvCheckedProduct(f, 3, INT32_MAX) != icvFileNodeCount(data)) {
        MV_ERROR(MV_ERR_UNMATCHED_SIZES, func, "The matrix size does not match to the number of stored elements");
        return NULL;
    }
    int32_t depthCode = type & 7;
    /* Must precede the use of icvImageDepths, whose last valid index is 6. */
    if (depthCode > 6) {
        MV_ERROR(MV_ERR_BAD_DEPTH, func, "Unsupported image depth");
        return NULL;
    }
    MvImage* image = MvCreateImage((MvSize){width, height}, icvImageDepths[depthCode], cn);
    if (image == NULL || ICV_FAILED()) {
        return NULL;
    }
    MvFileNode* roi = MvGetFileNodeByName(fs, node, "roi");
    if (icvIsMap(roi)) {
        MvRect r = {icvInt(fs, roi, "x", 0), icvInt(fs, roi, "y", 0), icvInt(fs, roi, "width", 0),
                    icvInt(fs, roi, "height", 0)};
        MvSetImageROI(image, r);
        /* The channel of interest is set only once the region itself was accepted; a missing "coi"
           reads as 0. */
        if (!ICV_FAILED()) {
            MvSetImageCOI(image, icvInt(fs, roi, "coi", 0));
        }
        if (ICV_FAILED()) {
            MvReleaseImage(&image);
            return NULL;
        }
    }
    int64_t rowBytes = (int64_t)width * cn * icvDepthSize[depthCode];
    if (image->widthStep == rowBytes) {
        MvReadRawData(fs, data, image->imageData, dt);
    } else {
        /* With padded rows a single reader continues through the flat sequence while the
           destination moves by widthStep, which leaves the padding bytes unwritten. */
        MvSeqReader reader;
        MvStartReadRawData(fs, data, &reader);
        for (int32_t y = 0; y < height && !ICV_FAILED(); y++) {
            /* Unlike the raw writes, the slice length counts single values, hence width * cn. That
               product fits in 32 bits because the full size, height included, was checked above. */
            MvReadRawDataSlice(fs, &reader, width * cn, image->imageData + (size_t)y * (size_t)image->widthStep, dt);
        }
    }
    if (ICV_FAILED()) {
        MvReleaseImage(&image);
    }
    return image;
}

/* ================================================================ sequences */

/* Element format of a sequence: the attribute of key, the element type, or whole ints/bytes. */
static const char* icvGetFormat(const MvSeq* seq, const char* key, MvAttrList* attr,
                                int32_t initial, char* buf)
{
    const char* fmt = MvAttrValue(attr, key);
    if (fmt != NULL) {
        /* A format given by the caller must account for the element exactly, including the initial
           bytes, or the raw writes would step through memory with the wrong stride. */
        if (icvCalcElemSize(fmt, initial) != seq->elem_size) {
            MV_ERROR(MV_ERR_UNMATCHED_SIZES, "icvGetFormat",
                     "The size of element calculated from \"dt\" and the elem_size do not match");
            return NULL;
        }
        return fmt;
    }
    int32_t eltype = seq->flags & MV_SEQ_ELTYPE_MASK;
    if (eltype != 0 || seq->elem_size == 1) {
        /* Typed elements may be padded up to a multiple of 8: initial 0 and a 12-byte type give
           16. When there are no initial bytes, the exact size of 12 is accepted as well. */
        int32_t expect = (initial + MV_ELEM_SIZE(eltype) + 7) & ~7;
        if (seq->elem_size != expect && !(initial == 0 && seq->elem_size == MV_ELEM_SIZE(eltype))) {
            MV_ERROR(MV_ERR_UNMATCHED_SIZES, "icvGetFormat",
                     "Size of sequence element (elem_size) is inconsistent with seq->flags");
            return NULL;
        }
        return icvEncodeFormat(eltype, buf);
    }
    if (seq->elem_size > initial) {
        uint32_t e = (uint32_t)(seq->elem_size - initial);
        /* Elements without a type are described by size only, as integers if the size divides by 4
           and as bytes otherwise: 12 gives "3i", 10 gives "10u". In the patterns, %u is the
           conversion and the letter after it is literal text. */
        snprintf(buf, 16, e % 4 == 0 ? "%ui" : "%uu", e % 4 == 0 ? e / 4 : e);
        return buf;
    }
    return NULL;
}

/* Saves whatever the header holds beyond the first initial bytes, under one of three forms: a rect
   with a color, an origin, or raw values with "header_dt". A header with nothing extra writes no
   key at all, and icvReadSeq then falls back to the basic header size. */
static void icvWriteHeaderData(MvFileStorage* fs, const MvSeq* seq, MvAttrList* attr, int32_t initial)
{
    char buf[16];
    const char* fmt = MvAttrValue(attr, "header_dt");
    if (fmt != NULL) {
        /* The format may cover less than the header, in which case only the described part is
           stored, but it must not reach past header_size. */
        if (icvCalcElemSize(fmt, initial) > seq->header_size) {
            MV_ERROR(MV_ERR_UNMATCHED_SIZES, "icvWriteHeaderData",
                     "The size of header calculated from \"header_dt\" is greater than header_size");
            return;
        }
    } else {
        if (seq->header_size <= initial) {
            return;
        }
        const int32_t* extra = (const int32_t*)(const void*)((const uint8_t*)seq + initial);
        int32_t eltype = seq->flags & MV_SEQ_ELTYPE_MASK;
        /* Recognised by header size, element size and type together: 8-byte points of two integers
           or two floats under a 128-byte header. The reader picks 128 bytes when it finds "rect",
           so the two sizes must agree. */
        if (((uint32_t)seq->flags & 0xFFFF0000u) == MV_SEQ_MAGIC_VAL && seq->header_size == 128 &&
            seq->elem_size == 8 && (eltype == MV_MAKETYPE(MV_32S, 2) || eltype == MV_MAKETYPE(MV_32F, 2))) {
            MvStartWriteStruct(fs, "rect", MV_NODE_MAP + MV_NODE_FLOW, NULL);
            MvWriteInt(fs, "x", extra[0]);
            MvWriteInt(fs, "y", extra[1]);
            MvWriteInt(fs, "width", extra[2]);
            MvWriteInt(fs, "height", extra[3]);
            MvEndWriteStruct(fs);
            MvWriteInt(fs, "color", extra[4]);
            return;
        }
        /* Curves with one-byte untyped elements keep a starting point in their header. It is
           stored by name instead of as raw values, and icvReadSeq takes this key as the sign of a
           104-byte header. */
        if ((seq->flags & MV_SEQ_KIND_MASK) == MV_SEQ_KIND_CURVE && seq->elem_size == 1 && eltype == 0) {
            MvStartWriteStruct(fs, "origin", MV_NODE_MAP + MV_NODE_FLOW, NULL);
            MvWriteInt(fs, "x", extra[0]);
            MvWriteInt(fs, "y", extra[1]);
            MvEndWriteStruct(fs);
            return;
        }
        uint32_t e = (uint32_t)(seq->header_size - initial);
        snprintf(buf, sizeof buf, e % 4 == 0 ? "%ui" : "%uu", e % 4 == 0 ? e / 4 : e);
        fmt = buf;
    }
    MvWriteString(fs, "header_dt", fmt, 0);
    MvStartWriteStruct(fs, "header_user_data", MV_NODE_SEQ + MV_NODE_FLOW, NULL);
    /* The extra header part is written as a single record, which is what icvReadHeaderData expects
       when it compares the value count. */
    MvWriteRawData(fs, (const uint8_t*)seq + initial, 1, fmt);
    MvEndWriteStruct(fs);
}

/* Writes one sequence without following its tree links. A negative level means it stands alone and
   the "level" key is left out; icvReadSeqTree requires that key in its nodes. */
static void icvWriteSeq(MvFileStorage* fs, const char* name, const MvSeq* seq, MvAttrList attr,
                        int32_t level)
{
    if (!MV_IS_SEQ(seq)) {
        MV_ERROR(MV_ERR_ASSERTION, "icvWriteSeq", "The object is not a sequence");
        return;
    }
    char buf[16];
    char flags[16];
    MvStartWriteStruct(fs, name, MV_NODE_MAP, "mv-sequence");
    if (level >= 0) {
        MvWriteInt(fs, "level", level);
    }
    /* Eight hexadecimal digits kept as text; icvParseFlags reads them back in base 16. */
    snprintf(flags, sizeof flags, "%08x", (uint32_t)seq->flags);
    MvWriteString(fs, "flags", flags, 1);
    MvWriteInt(fs, "count", seq->total);
    const char* dt = icvGetFormat(seq, "dt", &attr, 0, buf);
    if (dt == NULL || ICV_FAILED()) {
        /* icvGetFormat can return NULL without raising anything, so an error is raised here to
           keep the failure from passing unnoticed. */
        if (!ICV_FAILED()) {
            MV_ERROR(MV_ERR_UNMATCHED_SIZES, "icvWriteSeq", "The sequence elements have no format");
        }
        return;
    }
    MvWriteString(fs, "dt", dt, 0);
    icvWriteHeaderData(fs, seq, &attr, MV_SEQ_HEADER_SIZE);
    MvStartWriteStruct(fs, "data", MV_NODE_SEQ + MV_NODE_FLOW, NULL);
    const MvSeqBlock* block = seq->first;
    if (block != NULL) {
        /* Blocks form a ring, so the walk ends on returning to the first one. The block boundaries
           are not stored, and the reader may spread the elements over blocks of different sizes. */
        do {
            MvWriteRawData(fs, block->data, block->count, dt);
            block = block->next;
        } while (block != seq->first && !ICV_FAILED());
    }
    MvEndWriteStruct(fs);
    MvEndWriteStruct(fs);
}

/* Stores a single sequence unless the "recursive" attribute asks for the tree. The tree is
   flattened in depth-first order, parent before children, with a level number on each node; that
   order and those numbers are all icvReadSeqTree has to rebuild the links. */
void icvWriteSeqTree(MvFileStorage* fs, const char* name, const void* obj, MvAttrList attr)
{
    const MvSeq* seq = (const MvSeq*)obj;
    const char* recursive = MvAttrValue(&attr, "recursive");
    /* An absent attribute means no recursion, and so do "0" and the three spellings of false. Any
       other text turns it on. */
    int isTree = recursive != NULL && strcmp(recursive, "0") != 0 && strcmp(recursive, "false") != 0 &&
                 strcmp(recursive, "False") != 0 && strcmp(recursive, "FALSE") != 0;
    if (!isTree) {
        icvWriteSeq(fs, name, seq, attr, -1);
        return;
    }
    MvStartWriteStruct(fs, name, MV_NODE_MAP, "mv-sequence-tree");
    MvStartWriteStruct(fs, "sequences", MV_NODE_SEQ, NULL);
    int32_t level = 0;
    const MvSeq* s = seq;
    while (s != NULL && !ICV_FAILED()) {
        icvWriteSeq(fs, NULL, s, attr, level);
        if (s->first_child != NULL && level < INT32_MAX) {
            s = s->first_child;
            level++;
            continue;
        }
        /* Climbs until some ancestor has a next sibling. If A has children B and C, and B has
           child D, the output is A 0, B 1, D 2, C 1: after D the walk climbs to B and moves on to
           C. The level test keeps it from climbing above the starting sequence. */
        while (s != NULL && s->next_sibling == NULL && level > 0) {
            s = s->parent_node;
            level--;
        }
        s = s != NULL ? s->next_sibling : NULL;
    }
    MvEndWriteStruct(fs);
    MvEndWriteStruct(fs);
}

/* Header format and its node; 0 when the pair is inconsistent. */
static int icvHeaderKeys(MvFileStorage* fs, MvFileNode* node, const char** headerDt,
                         MvFileNode** headerNode, const char* func)
{
    *headerDt = icvStr(fs, node, "header_dt");
    *headerNode = MvGetFileNodeByName(fs, node, "header_user_data");
    /* Comparing the two absences for inequality accepts both keys or neither, so later code can
       test headerDt alone and use headerNode without a check. */
    if ((*headerDt == NULL) != (*headerNode == NULL)) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func,
                 "One of \"header_dt\" and \"header_user_data\" is there, while the other is not");
        return 0;
    }
    return 1;
}

/* Reads header_user_data (exactly one record of header_dt) into the header at offset. */
static int icvReadHeaderData(MvFileStorage* fs, MvFileNode* headerNode, const char* headerDt,
                             void* dst, const char* func)
{
    /* For "2if" exactly 3 stored values are required. The destination must have room for the
       record, which callers ensure by deriving the header size from the same format. */
    int32_t values = icvValuesPerRecord(headerDt);
    if (values < 0 || icvFileNodeCount(headerNode) != values) {
        MV_ERROR(MV_ERR_UNMATCHED_SIZES, func, "The header data do not match \"header_dt\"");
        return 0;
    }
    MvReadRawData(fs, headerNode, dst, headerDt);
    return !ICV_FAILED();
}

/* Returns 0 and leaves flags untouched for missing text, text without hexadecimal digits, or a
   value above 32 bits. The last test matters where unsigned long is 64 bits wide. */
static int icvParseFlags(const char* text, uint32_t* flags)
{
    if (text == NULL) {
        return 0;
    }
    char* end = NULL;
    unsigned long v = strtoul(text, &end, 16);
    if (end == text || v > 0xFFFFFFFFul) {
        return 0;
    }
    *flags = (uint32_t)v;
    return 1;
}

/* Rebuilds a single sequence in the storage's target memory. Formats, header form and element
   count are validated first, then the header extras are filled, space for all elements is
   reserved, and the values are read block by block. */
void* icvReadSeq(MvFileStorage* fs, MvFileNode* node)
{
    static const char func[] = "icvReadSeq";
    const char* flagsStr = icvStr(fs, node, "flags");
    /* The default is -1, not 0, so that an empty sequence with a count of 0 is still valid. */
    int32_t count = icvInt(fs, node, "count", -1);
    const char* dt = icvStr(fs, node, "dt");
    if (flagsStr == NULL || count == -1 || dt == NULL) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "Some of essential sequence attributes are absent");
        return NULL;
    }
    uint32_t flags = 0;
    if (!icvParseFlags(flagsStr, &flags) || (flags & 0xFFFF0000u) != MV_SEQ_MAGIC_VAL) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "The sequence flags are invalid");
        return NULL;
    }
    const char* headerDt;
    MvFileNode* headerNode;
    if (!icvHeaderKeys(fs, node, &headerDt, &headerNode, func)) {
        return NULL;
    }
    MvFileNode* rect = MvGetFileNodeByName(fs, node, "rect");
    MvFileNode* origin = MvGetFileNodeByName(fs, node, "origin");
    /* Each comparison adds 0 or 1. All three keys describe the same bytes behind the basic header,
       so at most one may be present. */
    if ((headerDt != NULL) + (rect != NULL) + (origin != NULL) > 1) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "Only one of \"header_user_data\", \"rect\" and \"origin\" tags may occur");
        return NULL;
    }
    /* The sizes 128 and 104 match the header forms written as "rect" and "origin". They must leave
       room for the five and two integers stored through extra below. */
    int32_t headerSize = headerDt ? icvCalcElemSize(headerDt, MV_SEQ_HEADER_SIZE)
                                  : (rect ? 128 : (origin ? 104 : MV_SEQ_HEADER_SIZE));
    int32_t elemSize = icvCalcElemSize(dt, 0);
    int32_t values = icvValuesPerRecord(dt);
    if (ICV_FAILED() || headerSize <= 0 || elemSize <= 0 || values <= 0) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "The sequence element or header format is invalid");
        return NULL;
    }
    MvFileNode* data = MvGetFileNodeByName(fs, node, "data");
    if (data == NULL) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "The image data is not found in file storage");
        return NULL;
    }
    /* With dt "2i" and a count of 5, ten nodes must exist. The multiplication is done in 64 bits
       so that a huge count cannot wrap around to a matching number, and it precedes any
       reservation for count elements. */
    if (count < 0 || (int64_t)count * values != icvFileNodeCount(data)) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "The number of stored elements does not match to \"count\"");
        return NULL;
    }
    /* The sequence belongs to target_storage, so the failure paths below return NULL without
       releasing it. */
    MvSeq* seq = MvCreateSeq((int32_t)flags, headerSize, elemSize, fs->target_storage);
    if (seq == NULL || ICV_FAILED()) {
        return NULL;
    }
    int32_t* extra = (int32_t*)(void*)((uint8_t*)seq + MV_SEQ_HEADER_SIZE);
    if (headerDt != NULL) {
        if (!icvReadHeaderData(fs, headerNode, headerDt, extra, func)) {
            return NULL;
        }
    } else if (rect != NULL) {
        extra[0] = icvInt(fs, rect, "x", 0);
        extra[1] = icvInt(fs, rect, "y", 0);
        extra[2] = icvInt(fs, rect, "width", 0);
        extra[3] = icvInt(fs, rect, "height", 0);
        extra[4] = icvInt(fs, node, "color", 0);
    } else if (origin != NULL) {
        extra[0] = icvInt(fs, origin, "x", 0);
        extra[1] = icvInt(fs, origin, "y", 0);
    }
    /* Passing no source data reserves count elements for the loop below to fill. It comes first
       because the loop relies on the finished list of blocks and their counts. */
    MvSeqPushMulti(seq, NULL, count);
    if (ICV_FAILED()) {
        return NULL;
    }
    MvSeqReader reader;
    MvStartReadRawData(fs, data, &reader);
    MvSeqBlock* block = seq->first;
    if (block != NULL) {
        do {
            /* One reader runs across all blocks, so each block continues where the previous one
               stopped. The length is in values, hence the factor. An empty sequence has no first
               block and skips the loop. */
            MvReadRawDataSlice(fs, &reader, block->count * values, block->data, dt);
            block = block->next;
        } while (block != seq->first && !ICV_FAILED());
    }
    return ICV_FAILED() ? NULL : seq;
}

/* Rebuilds tree links from the flat list, using only each node's level and the node before it. An
   empty list returns NULL without raising an error. */
void* icvReadSeqTree(MvFileStorage* fs, MvFileNode* node)
{
    static const char func[] = "icvReadSeqTree";
    MvFileNode* sequences = MvGetFileNodeByName(fs, node, "sequences");
    if (sequences == NULL || MV_NODE_TYPE(sequences->tag) != MV_NODE_SEQ) {
        MV_ERROR(MV_ERR_PARSE, func,
                 "mv-sequence-tree instance should contain a field \"sequences\" that should be a sequence");
        return NULL;
    }
    MvSeq* list = sequences->data.seq;
    MvSeq* root = NULL;
    MvSeq* prev = NULL;
    MvSeq* parent = NULL;
    int32_t prevLevel = 0;
    MvSeqReader reader;
    MvStartReadSeq(list, &reader);
    for (int32_t i = 0; i < list->total; i++) {
        MvFileNode* elem = (MvFileNode*)(void*)reader.ptr;
        MV_NEXT_SEQ_ELEM(sizeof(MvFileNode), reader);
        /* Comparing the read function ensures that the object returned by MvRead is an MvSeq,
           which makes the cast below valid, and it also refuses a tree nested as a node. */
        if (!(elem->tag & MV_NODE_USER) || elem->info == NULL || elem->info->read != icvReadSeq) {
            MV_ERROR(MV_ERR_PARSE, func, "All the sequence tree nodes should be mv-sequence objects");
            return NULL;
        }
        int32_t level = icvInt(fs, elem, "level", -1);
        /* INT32_MAX is refused so that prevLevel + 1 in the next check cannot overflow. */
        if (level < 0 || level == INT32_MAX) {
            MV_ERROR(MV_ERR_PARSE, func, "All the sequence tree nodes should contain \"level\" field");
            return NULL;
        }
        /* The first node is the root at level 0; later ones go at most one level deeper. */
        if ((prev == NULL && level != 0) || (prev != NULL && level > prevLevel + 1)) {
            MV_ERROR(MV_ERR_PARSE, func, "The sequence tree levels are inconsistent");
            return NULL;
        }
        MvSeq* seq = (MvSeq*)MvRead(fs, elem);
        if (seq == NULL || ICV_FAILED()) {
            return NULL;
        }
        if (prev == NULL) {
            root = seq;
        } else if (level > prevLevel) {
            prev->first_child = seq;
            seq->prev_sibling = NULL;
            parent = prev;
        } else {
            /* Climbs from the previous node to the one at the same level, which becomes the left
               sibling. For levels 0, 1, 2, 1 the last node climbs once, from the level 2 node to
               its parent. Parent links set in earlier rounds make this possible, and a level of at
               least 0 stops it at the top. */
            while (level < prevLevel) {
                prev = prev->parent_node;
                prevLevel--;
            }
            prev->next_sibling = seq;
            seq->prev_sibling = prev;
            parent = prev->parent_node;
        }
        /* Needed for siblings as well as children, since later climbs go through parent_node.
           Nodes at level 0 get NULL. */
        seq->parent_node = parent;
        prev = seq;
        prevLevel = level;
    }
    return root;
}

/* ================================================================ graphs */

#define ICV_GRAPH_VTX_SIZE ((int32_t)sizeof(MvGraphVtx))
/* Bytes at the start of an edge that belong to the library; caller data begin right after them, as
   they do in a vertex after ICV_GRAPH_VTX_SIZE. */
#define ICV_GRAPH_EDGE_SIZE ((int32_t)sizeof(MvGraphEdge))

/* Writes vertices as their caller data only, and edges as two vertex numbers, a weight and caller
   data. Vertex flags are borrowed during the call to hold those numbers, so the graph is changed
   for a time despite the const parameter and must not be used elsewhere until the function
   returns. */
void icvWriteGraph(MvFileStorage* fs, const char* name, const void* obj, MvAttrList attr)
{
    static const char func[] = "icvWriteGraph";
    MvGraph* graph = (MvGraph*)(void*)(uintptr_t)obj;
    if (!MV_IS_GRAPH(graph)) {
        MV_ERROR(MV_ERR_ASSERTION, func, "The object is not a graph");
        return;
    }
    MvSet* vset = &graph->vertices;
    MvSet* eset = graph->edges;
    char vbuf[16], ebuf[16], edgeDt[160], flags[16];
    /* NULL without an error means the vertices carry no caller data. "vertex_dt" and "vertices"
       are then omitted and only the count is stored. */
    const char* vtxDt = icvGetFormat(&vset->seq, "vertex_dt", &attr, ICV_GRAPH_VTX_SIZE, vbuf);
    if (ICV_FAILED()) {
        return;
    }
    const char* edgeFmt = icvGetFormat(&eset->seq, "edge_dt", &attr, ICV_GRAPH_EDGE_SIZE, ebuf);
    if (ICV_FAILED()) {
        return;
    }
    /* Every edge record starts with two integers and a float, followed by the caller's format:
       "3d" gives "2if3d". icvReadGraph insists on this prefix. */
    snprintf(edgeDt, sizeof edgeDt, "2if%s", edgeFmt ? edgeFmt : "");
    int32_t vtxRecord = vtxDt ? icvCalcElemSize(vtxDt, 0) : 0;
    int32_t edgeRecord = icvCalcElemSize(edgeDt, 0);
    /* One entry per live vertex, plus one so that the request is not zero bytes for a graph
       without vertices. */
    int32_t* savedFlags = (int32_t*)MvAllocDeb((uint64_t)(vset->live_count + 1) * sizeof(int32_t), __FILE__, __LINE__);
    int32_t bufSize = 65536;
    if (bufSize < 3 * vset->seq.elem_size) {
        bufSize = 3 * vset->seq.elem_size;
    }
    if (bufSize < 3 * eset->seq.elem_size) {
        bufSize = 3 * eset->seq.elem_size;
    }
    uint8_t* wbuf = (uint8_t*)MvAllocDeb((uint64_t)bufSize, __FILE__, __LINE__);
    if (savedFlags == NULL || wbuf == NULL) {
        MvFreeDeb(savedFlags, __FILE__, __LINE__);
        MvFreeDeb(wbuf, __FILE__, __LINE__);
        MV_ERROR(MV_ERR_INNER, func, icvInner);
        return;
    }
    /* dense vertex numbers in the flags, old flags kept aside */
    int32_t vcount = 0;
    MvSeqReader reader;
    MvStartReadSeq(&vset->seq, &reader);
    for (int32_t i = 0; i < vset->seq.total; i++) {
        MvGraphVtx* v = (MvGraphVtx*)(void*)reader.ptr;
        if (MV_IS_SET_ELEM(v)) {
            savedFlags[vcount] = v->flags;
            /* Numbers run from 0 without gaps, because free slots in the set are skipped. An edge
               thus refers to a vertex by its position in the stored order. From here to the
               restoring loop there must be no return, or the graph would keep these numbers as
               flags. */
            v->flags = vcount++;
        }
        MV_NEXT_SEQ_ELEM(vset->seq.elem_size, reader);
    }
    MvStartWriteStruct(fs, name, MV_NODE_MAP, "mv-graph");
    snprintf(flags, sizeof flags, "%08x", (uint32_t)vset->seq.flags);
    MvWriteString(fs, "flags", flags, 1);
    MvWriteInt(fs, "vertex_count", vcount);
    if (vtxDt != NULL) {
        MvWriteString(fs, "vertex_dt", vtxDt, 0);
    }
    MvWriteInt(fs, "edge_count", eset->live_count);
    MvWriteString(fs, "edge_dt", edgeDt, 0);
    icvWriteHeaderData(fs, &vset->seq, &attr, (int32_t)sizeof(MvGraph));

    /* Records are gathered in wbuf because live vertices are scattered among free slots and
       preceded by library fields, so they cannot be written straight from the set. */
    if (vtxDt != NULL && vtxRecord > 0) {
        int32_t perBuf = bufSize / vtxRecord, used = 0;
        MvStartWriteStruct(fs, "vertices", MV_NODE_SEQ + MV_NODE_FLOW, NULL);
        MvStartReadSeq(&vset->seq, &reader);
        for (int32_t i = 0; i < vset->seq.total && !ICV_FAILED(); i++) {
            MvGraphVtx* v = (MvGraphVtx*)(void*)reader.ptr;
            if (MV_IS_SET_ELEM(v)) {
                /* Copies the smaller of the element's caller bytes and the record size, since
                   padding can make the two differ and neither side may be overrun. */
                memcpy(wbuf + (size_t)used * vtxRecord, (uint8_t*)v + ICV_GRAPH_VTX_SIZE,
                       (size_t)(vset->seq.elem_size - ICV_GRAPH_VTX_SIZE < vtxRecord ? vset->seq.elem_size - ICV_GRAPH_VTX_SIZE : vtxRecord));
                if (++used == perBuf) {
                    MvWriteRawData(fs, wbuf, used, vtxDt);
                    used = 0;
                }
            }
            MV_NEXT_SEQ_ELEM(vset->seq.elem_size, reader);
        }
        /* Writes the incomplete last batch left over when the loop ends. */
        MvWriteRawData(fs, wbuf, used, vtxDt);
        MvEndWriteStruct(fs);
    }
    {
        int32_t pairs[MV_FS_MAX_FMT_PAIRS * 2];
        int32_t np = icvDecodeFormat(edgeDt, pairs);
        int32_t align = np > 2 ? icvDepthSize[pairs[5]] : 4;
        /* Rounds 12, the size of the two ends and the weight, up to the alignment of the caller's
           first value. For "2ifd" the alignment is 8 and the offset 16; for "2if2u" it is 1 and
           the offset stays 12. */
        int32_t callerOffset = (12 + align - 1) / align * align;
        int32_t callerBytes = eset->seq.elem_size - ICV_GRAPH_EDGE_SIZE;
        int32_t perBuf = bufSize / edgeRecord, used = 0;
        MvStartWriteStruct(fs, "edges", MV_NODE_SEQ + MV_NODE_FLOW, NULL);
        MvStartReadSeq(&eset->seq, &reader);
        for (int32_t i = 0; i < eset->seq.total && !ICV_FAILED(); i++) {
            MvGraphEdge* e = (MvGraphEdge*)(void*)reader.ptr;
            if (MV_IS_SET_ELEM(e)) {
                uint8_t* rec = wbuf + (size_t)used * edgeRecord;
                /* The flags hold vertex numbers at this point, not the original flags, so this
                   must run between the numbering and the restoring loops. */
                int32_t ends[2] = {e->start_vertex->flags, e->end_vertex->flags};
                memcpy(rec, ends, 8);
                memcpy(rec + 8, &e->weight, 4);
                if (callerBytes > 0) {
                    memcpy(rec + callerOffset, (uint8_t*)e + ICV_GRAPH_EDGE_SIZE, (size_t)callerBytes);
                }
                if (++used == perBuf) {
                    MvWriteRawData(fs, wbuf, used, edgeDt);
                    used = 0;
                }
            }
            MV_NEXT_SEQ_ELEM(eset->seq.elem_size, reader);
        }
        MvWriteRawData(fs, wbuf, used, edgeDt);
        MvEndWriteStruct(fs);
    }
    MvEndWriteStruct(fs);
    /* give the vertices their flags back */
    vcount = 0;
    /* Runs even after a failed write, since the loops above end instead of returning. It scans the
       set in the same order as the numbering loop, so savedFlags lines up with the same vertices. */
    MvStartReadSeq(&vset->seq, &reader);
    for (int32_t i = 0; i < vset->seq.total; i++) {
        MvGraphVtx* v = (MvGraphVtx*)(void*)reader.ptr;
        if (MV_IS_SET_ELEM(v)) {
            v->flags = savedFlags[vcount++];
        }
        MV_NEXT_SEQ_ELEM(vset->seq.elem_size, reader);
    }
    MvFreeDeb(savedFlags, __FILE__, __LINE__);
    MvFreeDeb(wbuf, __FILE__, __LINE__);
}

/* Creates all vertices first and records them by number, then adds edges by looking up both ends
   in that table. Sizes, formats and counts are checked before the graph is created in the target
   storage. */
void* icvReadGraph(MvFileStorage* fs, MvFileNode* node)
{
    static const char func[] = "icvReadGraph";
    const char* flagsStr = icvStr(fs, node, "flags");
    const char* edgeDt = icvStr(fs, node, "edge_dt");
    const char* vtxDt = icvStr(fs, node, "vertex_dt");
    int32_t vcount = icvInt(fs, node, "vertex_count", -1);
    int32_t ecount = icvInt(fs, node, "edge_count", -1);
    if (flagsStr == NULL || edgeDt == NULL || vcount == -1 || ecount == -1) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "Some of essential sequence attributes are absent");
        return NULL;
    }
    uint32_t flags = 0;
    /* The upper half of the flags and bits 9 to 11 must match exactly; the other bits may vary and
       are passed on to the new graph. */
    if (!icvParseFlags(flagsStr, &flags) || (flags & 0xFFFF0E00u) != 0x42980600u) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "Invalid graph signature");
        return NULL;
    }
    const char* headerDt;
    MvFileNode* headerNode;
    if (!icvHeaderKeys(fs, node, &headerDt, &headerNode, func)) {
        return NULL;
    }
    int32_t headerSize = headerDt ? icvCalcElemSize(headerDt, (int32_t)sizeof(MvGraph)) : (int32_t)sizeof(MvGraph);
    int32_t vtxSize = ICV_GRAPH_VTX_SIZE, vtxRecord = 0, vtxValues = 0;
    if (vtxDt != NULL) {
        vtxSize = icvCalcElemSize(vtxDt, ICV_GRAPH_VTX_SIZE);
        vtxRecord = icvCalcElemSize(vtxDt, 0);
        vtxValues = icvValuesPerRecord(vtxDt);
    }
    int32_t pairs[MV_FS_MAX_FMT_PAIRS * 2];
    int32_t np = icvDecodeFormat(edgeDt, pairs);
    if (ICV_FAILED() || headerSize <= 0 || vtxSize <= 0 || (vtxDt && (vtxRecord <= 0 || vtxValues <= 0))) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "The graph element or header format is invalid");
        return NULL;
    }
    /* Checks the fixed prefix: a count of 2 with depth code 4 ("i"), then at least one value with
       code 5 ("f"). This also guarantees that the search for 'f' below finds a letter. */
    if (np < 2 || pairs[0] != 2 || pairs[1] != 4 || pairs[2] < 1 || pairs[3] != 5) {
        MV_ERROR(MV_ERR_BAD_ARG, func, "Graph edges should start with 2 integers and a float");
        return NULL;
    }
    /* caller part of the edge: the stored format without the ends and the weight */
    char edgeFmt[160] = "";
    const char* afterF = strchr(edgeDt, 'f') + 1;
    /* The float group may hold more than the weight. "2i3f" has a count of 3, so the caller's part
       becomes "2f" once the weight is taken off. */
    if (pairs[2] > 1) {
        snprintf(edgeFmt, sizeof edgeFmt, "%df%s", pairs[2] - 1, afterF);
    } else {
        snprintf(edgeFmt, sizeof edgeFmt, "%s", afterF);
    }
    int32_t edgeSize = icvCalcElemSize(edgeFmt, ICV_GRAPH_EDGE_SIZE);
    int32_t edgeRecord = icvCalcElemSize(edgeDt, 0);
    int32_t edgeValues = icvValuesPerRecord(edgeDt);
    int32_t align = np > 2 ? icvDepthSize[pairs[5]] : 4;
    /* In that case the caller's data begin with a float directly behind the weight, so the offset
       is 12 whatever type follows later. */
    if (pairs[2] > 1) {
        align = 4;
    }
    int32_t callerOffset = (12 + align - 1) / align * align;
    if (ICV_FAILED() || edgeSize <= 0 || edgeRecord <= 0 || edgeValues <= 0) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "The graph element or header format is invalid");
        return NULL;
    }
    MvFileNode* edges = MvGetFileNodeByName(fs, node, "edges");
    MvFileNode* vertices = MvGetFileNodeByName(fs, node, "vertices");
    if (edges == NULL) {
        MV_ERROR(MV_ERR_BAD_ARG, func, "No edges data");
        return NULL;
    }
    if (vtxDt != NULL && vertices == NULL) {
        MV_ERROR(MV_ERR_BAD_ARG, func, "No vertices data");
        return NULL;
    }
    /* Vertices without caller data are not backed by stored values, so their count gets a
     * bound of its own; records beyond 1 MiB are no real layout. */
    if (vcount > (1 << 24) || vtxRecord > (1 << 20) || edgeRecord > (1 << 20)) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, func, "Too many or too large graph elements");
        return NULL;
    }
    /* Products are formed in 64 bits before comparison. Negative counts are refused here, as -1
       was the only one caught by the earlier test. */
    if (vcount < 0 || ecount < 0 || (int64_t)ecount * edgeValues != icvFileNodeCount(edges) ||
        (vtxDt != NULL && (int64_t)vcount * vtxValues != icvFileNodeCount(vertices))) {
        MV_ERROR(MV_ERR_UNMATCHED_SIZES, func, "The number of stored elements does not match to the counts");
        return NULL;
    }
    MvGraph* graph = MvCreateGraph((int32_t)flags, headerSize, vtxSize, edgeSize, fs->target_storage);
    if (graph == NULL || ICV_FAILED()) {
        return NULL;
    }
    if (headerDt != NULL &&
        !icvReadHeaderData(fs, headerNode, headerDt, (uint8_t*)graph + sizeof(MvGraph), func)) {
        return NULL;
    }
    /* At least three of the larger records fit, so the divisions that compute a batch size cannot
       give zero. */
    int32_t bufSize = 65536;
    if (bufSize < 3 * vtxRecord) {
        bufSize = 3 * vtxRecord;
    }
    if (bufSize < 3 * edgeRecord) {
        bufSize = 3 * edgeRecord;
    }
    uint8_t* rbuf = (uint8_t*)MvAllocDeb((uint64_t)bufSize, __FILE__, __LINE__);
    /* Translates stored vertex numbers into the new vertices. The extra entry keeps the request
       above zero bytes when there are no vertices. */
    MvGraphVtx** vtx = (MvGraphVtx**)MvAllocDeb((uint64_t)(vcount + 1) * sizeof(MvGraphVtx*), __FILE__, __LINE__);
    if (rbuf == NULL || vtx == NULL) {
        MvFreeDeb(rbuf, __FILE__, __LINE__);
        MvFreeDeb(vtx, __FILE__, __LINE__);
        MV_ERROR(MV_ERR_INNER, func, icvInner);
        return NULL;
    }
    MvSeqReader reader;
    int32_t inBuf = 0, at = 0;
    if (vtxDt != NULL) {
        MvStartReadRawData(fs, vertices, &reader);
    }
    for (int32_t i = 0; i < vcount && !ICV_FAILED(); i++) {
        MvGraphVtx* v = NULL;
        MvGraphAddVtx(graph, NULL, &v);
        if (v == NULL || ICV_FAILED()) {
            break;
        }
        vtx[i] = v;
        if (vtxDt != NULL) {
            /* Both counters start at 0, so the first round fills the buffer. With 16-byte records
               a batch is 65536 / 16 = 4096, and 5000 vertices are read as 4096 and then 904. The
               cap by the remaining count keeps the read within the stored values. */
            if (at == inBuf) {
                inBuf = bufSize / vtxRecord < vcount - i ? bufSize / vtxRecord : vcount - i;
                at = 0;
                MvReadRawDataSlice(fs, &reader, inBuf * vtxValues, rbuf, vtxDt);
                if (ICV_FAILED()) {
                    break;
                }
            }
            memcpy((uint8_t*)v + ICV_GRAPH_VTX_SIZE, rbuf + (size_t)at * vtxRecord,
                   (size_t)(vtxSize - ICV_GRAPH_VTX_SIZE < vtxRecord ? vtxSize - ICV_GRAPH_VTX_SIZE : vtxRecord));
            at++;
        }
    }
    /* Without this reset, the edge loop would take bytes left from the last vertex batch for edge
       records. */
    inBuf = at = 0;
    if (!ICV_FAILED() && ecount > 0) {
        MvStartReadRawData(fs, edges, &reader);
    }
    int32_t callerBytes = edgeSize - ICV_GRAPH_EDGE_SIZE;
    for (int32_t i = 0; i < ecount && !ICV_FAILED(); i++) {
        if (at == inBuf) {
            inBuf = bufSize / edgeRecord < ecount - i ? bufSize / edgeRecord : ecount - i;
            at = 0;
            MvReadRawDataSlice(fs, &reader, inBuf * edgeValues, rbuf, edgeDt);
            if (ICV_FAILED()) {
                break;
            }
        }
        const uint8_t* rec = rbuf + (size_t)at * edgeRecord;
        at++;
        int32_t ends[2];
        float weight;
        memcpy(ends, rec, 8);
        memcpy(&weight, rec + 8, 4);
        /* The unsigned comparison covers both limits at once: -1 becomes 4294967295 and is refused
           like any number from vcount upwards. It must come before vtx is indexed. */
        if ((uint32_t)ends[0] >= (uint32_t)vcount || (uint32_t)ends[1] >= (uint32_t)vcount) {
            MV_ERROR(MV_ERR_OUT_OF_RANGE, func, "Some of stored vertex indices are out of range");
            break;
        }
        MvGraphEdge* e = NULL;
        int32_t r = MvGraphAddEdgeByPtr(graph, vtx[ends[0]], vtx[ends[1]], NULL, &e);
        /* A result of 0 means the edge already existed, which is an error in a document; negative
           results are failures. The loop is left with break so that both buffers are still freed. */
        if (r == 0) {
            MV_ERROR(MV_ERR_BAD_ARG, func, "Duplicated edge has occured");
            break;
        }
        if (r < 0 || e == NULL || ICV_FAILED()) {
            break;
        }
        /* The edge was added without a template, so the weight and caller data are filled in
           afterwards. */
        e->weight = weight;
        if (callerBytes > 0) {
            /* Limits the copy to what the record holds behind the offset, as the edge in memory
               may be padded beyond its stored data. */
            int32_t avail = edgeRecord - callerOffset;
            memcpy((uint8_t*)e + ICV_GRAPH_EDGE_SIZE, rec + callerOffset,
                   (size_t)(callerBytes < avail ? callerBytes : avail));
        }
    }
    MvFreeDeb(rbuf, __FILE__, __LINE__);
    MvFreeDeb(vtx, __FILE__, __LINE__);
    /* After a failure the partly built graph stays in the target storage that owns it; only the
       two temporary buffers are freed here. */
    return ICV_FAILED() ? NULL : graph;
}
