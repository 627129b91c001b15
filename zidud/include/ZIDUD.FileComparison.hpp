// Comparison of produced bytes with an existing file, chunk by chunk, so that
// an extraction rewrites a file of the same size only when its content differs.
#pragma once

#include <cstdint>
#include <cstdio>

namespace VivedOzuzoveDezezazudNs {

struct FileCompareContext {
    // A run of produced bytes.
    struct Chunk {
        const uint8_t* data;
        uint32_t length;
    };

    // Cleared by the caller before the first chunk; set by the first mismatch
    // or read failure, never cleared here.
    bool Differs = false;
    // The existing file, open for reading at the byte matching the next chunk.
    FILE* DestinationFile = nullptr;

    // True when the chunk matches the next bytes of the file (or the file
    // ended first); false at the first difference or when the file cannot be
    // read. The file position advances by the bytes read.
    bool CompareChunk(const Chunk& chunk);
};

}  // namespace VivedOzuzoveDezezazudNs
