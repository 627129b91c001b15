// Opens the input as a ZIP archive and extracts every entry into memory, with
// a small extraction limit so that claimed sizes cannot exhaust memory.
#include <cstddef>
#include <cstdint>

#include "ZIDUD.ZipArchive.hpp"

using namespace VivedOzuzoveDezezazudNs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    SharedPtr<BytesBuffer> bytes = MakeShared<BytesBuffer>(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
    if (!bytes) {
        return 0;
    }
    SharedPtr<ZipArchive> archive = MakeShared<ZipArchive>(bytes);
    if (!archive) {
        return 0;
    }
    auto enumerator = archive->GetEntryEnumerator();
    SharedPtr<ZipArchive::ZipArchiveEntry> entry;
    while (Collections::EnumerateNext(enumerator, entry)) {
        SharedPtr<BytesBuffer> out;
        archive->Extract(entry->name->GetBuffer(), out, 1u << 22);
        (void)ZipArchive::IsSafeEntryName(*entry->name);
        if (entry->uncompressedSize <= (1u << 16)) {
            BytesBuffer direct(static_cast<int32_t>(entry->uncompressedSize));
            archive->ExtractEntry(entry, direct);
        }
    }
    return 0;
}
