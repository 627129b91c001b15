// FileCompareContext: chunk comparison against an existing file.
#include "ZIDUD.FileComparison.hpp"

#include <cstring>

namespace VivedOzuzoveDezezazudNs {

namespace file_comparison {
namespace {
constexpr uint32_t CompareBlockSize = 65536;
}  // namespace
}  // namespace file_comparison

bool FileCompareContext::CompareChunk(const Chunk& chunk) {
    using namespace file_comparison;
    uint8_t block[CompareBlockSize];
    uint32_t offset = 0;
    while (!std::feof(DestinationFile) && offset < chunk.length) {
        const uint32_t rest = chunk.length - offset;
        const size_t wanted = rest < CompareBlockSize ? rest : CompareBlockSize;
        const size_t read = std::fread(block, 1, wanted, DestinationFile);
        if (read == 0) {
            if (std::feof(DestinationFile)) {
                break;
            }
            // A read error would return nothing for ever: report the file as
            // different so that the caller rewrites it.
            Differs = true;
            return false;
        }
        if (std::memcmp(block, chunk.data + offset, read) != 0) {
            Differs = true;
            return false;
        }
        offset += static_cast<uint32_t>(read);
    }
    return true;
}

}  // namespace VivedOzuzoveDezezazudNs
