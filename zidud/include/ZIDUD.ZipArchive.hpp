// ZIP archive kept whole in one BytesBuffer: written entry by entry (raw
// deflate, or stored when that does not shrink the content) and closed with the
// central directory, or opened on complete ZIP bytes and extracted by name.
#pragma once

#include <cstdint>
#include <vector>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.String.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {

class ZipArchive : public Object, public virtual IDisposable {
public:
    // Results of the extraction operations.
    static constexpr int ResultNoEntry = -200;        // Extract: no entry of that name
    static constexpr int ResultNoFileEntry = -201;    // ExtractToFile: no entry of that name
    static constexpr int ResultCannotCompare = -202;  // ExtractToFile: existing destination cannot be opened
    static constexpr int ResultBadOutput = -203;      // ExtractEntry: empty entry or output length differs
    static constexpr int ResultBadData = -204;        // ExtractEntry: method, sizes, data or CRC-32 wrong
    static constexpr int ResultEntryTooLarge = -205;  // Extract, ExtractToFile: the entry exceeds the extraction limit
    static constexpr int ResultFailure = -10000;      // not instanced, inflate set-up, file extraction failures

    // The most entries an archive holds (its directory counts them in 16 bits).
    static constexpr int32_t MaxEntries = 0xFFFF;

    // Default ceiling of the bytes Extract allocates for one entry.
    static constexpr uint32_t DefaultExtractLimit = 256u * 1024u * 1024u;

    struct ZipArchiveEntry {
        int32_t method = 0;
        uint32_t crc = 0;
        uint32_t compressedSize = 0;
        uint32_t uncompressedSize = 0;
        uint32_t dataOffset = 0;
        uint32_t localHeaderOffset = 0;
        SharedPtr<String> name;
        SharedPtr<BytesBuffer> extraField;
        SharedPtr<String> comment;
        // General-purpose flags of the central directory (bit 0: encrypted).
        uint16_t flags = 0;
    };

    using EntryList = Collections::List<SharedPtr<ZipArchiveEntry>>;

    // An empty archive for writing.
    ZipArchive() noexcept;
    // Opens complete ZIP bytes; not instanced when they are not a readable archive.
    explicit ZipArchive(const SharedPtr<BytesBuffer>& archive) noexcept;
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    ~ZipArchive() override;

    bool AddEntry(const char* name, const SharedPtr<BytesBuffer>& content) noexcept;
    // Streams the file in 128 KiB pieces; the new entry, or empty when nothing was added.
    SharedPtr<ZipArchiveEntry> AddFile(const char* name, const char* path) noexcept;
    // The archive bytes, closing the archive first when entries are pending.
    SharedPtr<BytesBuffer> GetBuffer() noexcept;
    SharedPtr<Collections::IEnumerator<SharedPtr<ZipArchiveEntry>>> GetEntryEnumerator() const noexcept;
    int32_t GetEntryCount() const noexcept;
    // The first entry of that name; empty when there is none. An opened
    // archive finds it through its name index.
    SharedPtr<ZipArchiveEntry> FindEntry(const char* name) const noexcept;

    // Content of the first entry of that name in a new buffer; entries larger
    // than the extraction limit are refused before anything is allocated.
    // Opening refuses archives whose entries share or overlap their data.
    int Extract(const char* name, SharedPtr<BytesBuffer>& out) noexcept;
    int Extract(const char* name, SharedPtr<BytesBuffer>& out, uint32_t limit) noexcept;
    void SetExtractLimit(uint32_t limit) noexcept { extractLimit_ = limit; }
    // Inflates or copies the entry into out, whose length must be the entry's size.
    int ExtractEntry(const SharedPtr<ZipArchiveEntry>& entry, BytesBuffer& out) noexcept;
    // Writes the entry to the file: an identical existing file is left alone,
    // a new file appears complete (written aside and renamed after the CRC check).
    // Entries larger than the extraction limit are refused before anything is written.
    int ExtractToFile(const char* name, const char* path) noexcept;
    int ExtractToFile(const char* name, const char* path, uint32_t limit) noexcept;

    void Dispose() override;

    // True when an entry name can safely become a relative path: not empty, no
    // zero byte, not absolute, no ".." component ("/" and "\" both separate).
    static bool IsSafeEntryName(const char* name, int32_t length) noexcept;
    static bool IsSafeEntryName(const String& name) noexcept;

private:
    bool Open(const SharedPtr<BytesBuffer>& archive) noexcept;
    SharedPtr<ZipArchiveEntry> NewEntry(const char* name) noexcept;
    // The deflate stream of the entries written, set up on first use and
    // reset for each entry; null when zlib refuses.
    void* Deflater() noexcept;
    void ReleaseDeflater() noexcept;
    bool NextWindow(void* stream, uint32_t dataOffset) noexcept;
    bool FinishEntry(const SharedPtr<ZipArchiveEntry>& entry) noexcept;
    // Hands the decoded content to sink in chunks: 0 done and CRC-32 right,
    // 1 the sink stopped, -1 failure.
    template <class Sink>
    int Decode(const ZipArchiveEntry& entry, Sink&& sink) noexcept;
    bool DataInBounds(const ZipArchiveEntry& entry) const noexcept;

    bool readMode_ = false;
    bool centralDirectoryPending_ = false;
    SharedPtr<String> comment_;
    SharedPtr<EntryList> entries_;
    // In read mode: the entries' positions ordered by name, then position.
    std::vector<int32_t> nameOrder_;
    SharedPtr<BytesBuffer> outputBytesBuffer_;
    int32_t writeOffset_ = 0;
    int32_t ownership_ = 0;
    uint32_t extractLimit_ = DefaultExtractLimit;
    void* deflateStream_ = nullptr;
};

}  // namespace VivedOzuzoveDezezazudNs
