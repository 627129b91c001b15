// Parses the input as a vision-library file storage (YAML or XML), then reads every stored
// object of a registered type and every numeric node as raw data. A damaged document must
// give an error; nothing may crash, overrun or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Mvl.h"

namespace {

// Visits a node and, by recursion, its children. Roots start at depth 0, so nodes down to depth 80
// are handled and deeper ones are ignored, which bounds the stack that nested input can use.
void Walk(MvFileStorage* fs, MvFileNode* node, int depth)
{
    if (node == nullptr || depth > 80) {
        return;
    }
    // A user-type node is first read as an object, released at once to keep the allocation count
    // balanced, and then still walked below as a plain node.
    if (node->tag & MV_NODE_USER) {
        void* obj = MvRead(fs, node);
        if (obj != nullptr) {
            MvRelease(&obj);
        }
        MvError(MV_OK, nullptr, nullptr, nullptr, 0);
    }
    int32_t kind = MV_NODE_TYPE(node->tag);
    if (kind == MV_NODE_INT || kind == MV_NODE_REAL) {
        double value = 0;
        MvReadRawData(fs, node, &value, "d");
        (void)MvReadInt(node, 0);
    } else if (kind == MV_NODE_SEQ) {
        MvSeq* seq = node->data.seq;
        int32_t total = seq->total;
        // Eight bytes per element, one double each, so at most 32 KiB for 4096 elements. Longer
        // sequences skip only this raw read; their elements are still walked.
        if (total > 0 && total <= 4096) {
            void* dst = std::calloc(static_cast<size_t>(total), 8);
            MvReadRawData(fs, node, dst, "d");
            std::free(dst);
            MvError(MV_OK, nullptr, nullptr, nullptr, 0);
        }
        MvSeqReader reader;
        MvStartReadSeq(seq, &reader);
        for (int32_t i = 0; i < total; i++) {
            Walk(fs, reinterpret_cast<MvFileNode*>(reader.ptr), depth + 1);
            MV_NEXT_SEQ_ELEM(sizeof(MvFileNode), reader);
        }
    } else if (kind == MV_NODE_MAP) {
        MvSeq* seq = &node->data.map->set.seq;
        MvSeqReader reader;
        MvStartReadSeq(seq, &reader);
        for (int32_t i = 0; i < seq->total; i++) {
            // The total counts slots, including free ones, which hold no node to walk. The step is
            // elem_size because map elements need not be the size of a bare node.
            if (MV_IS_SET_ELEM(reader.ptr)) {
                Walk(fs, reinterpret_cast<MvFileNode*>(reader.ptr), depth + 1);
            }
            MV_NEXT_SEQ_ELEM(seq->elem_size, reader);
        }
        (void)MvGetFileNodeByName(fs, node, "data");
    }
    MvError(MV_OK, nullptr, nullptr, nullptr, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MvSetErrMode(MV_ERRMODE_SILENT);
    MvError(MV_OK, nullptr, nullptr, nullptr, 0);
    // Taken before the open and compared after the release, so a failed open must also give back
    // all it allocated.
    size_t before = MvGetAllocRecordCount();
    MvFileStorage* fs = MvOpenFileStorageFromText(reinterpret_cast<const char*>(data), size, nullptr);
    MvError(MV_OK, nullptr, nullptr, nullptr, 0);
    if (fs != nullptr) {
        MvSeqReader reader;
        MvStartReadSeq(fs->roots, &reader);
        for (int32_t i = 0; i < fs->roots->total; i++) {
            Walk(fs, reinterpret_cast<MvFileNode*>(reader.ptr), 0);
            MV_NEXT_SEQ_ELEM(sizeof(MvFileNode), reader);
        }
        MvReleaseFileStorage(&fs);
    }
    MvError(MV_OK, nullptr, nullptr, nullptr, 0);
    if (MvGetAllocRecordCount() != before) {
        std::abort(); // a block of the library was left behind
    }
    return 0;
}
