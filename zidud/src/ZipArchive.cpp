// In-memory ZIP archives over zlib. Writing deflates straight into the archive
// buffer; reading checks every offset and length taken from the archive against
// the buffer before using it, so damaged or hostile archives are refused.
#include "ZIDUD.ZipArchive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ZIDUD.FileUtilities.hpp"

namespace VivedOzuzoveDezezazudNs {

namespace zip_archive {
namespace {

// Builds and reads ZIP archives held in one byte buffer. For writing, AddEntry and AddFile get an
// entry from NewEntry, deflate to its place behind writeOffset_, and let FinishEntry put the local
// header in front and advance writeOffset_; GetBuffer then appends the central directory. For
// reading, Open turns the directory into entries_ and an index sorted by name, and Extract and
// ExtractToFile look an entry up, decode it and compare size and CRC-32. One deflate stream is
// kept between entries, and readMode_, set by Open, makes NewEntry refuse.
constexpr const char* Module = "references/VivedOzuzoveDezezazud/sources/ZipArchive";
constexpr uint32_t Window = 0x20000;        // deflate output window and AddFile read piece
constexpr uint32_t WorkStart = 0x100000;    // first work buffer of file extraction
constexpr uint32_t WorkMinimum = 0x40000;   // halving stops below this
constexpr uint32_t CompareStep = 0x10000;   // read piece when comparing an existing file
constexpr uint32_t LocalHeaderSize = 30;
constexpr uint32_t CentralHeaderSize = 46;
constexpr uint32_t EndRecordSize = 22;
// No deflate stream expands by more than 1032:1; a size claiming more is false.
constexpr uint64_t MaxDeflateRatio = 1032;
constexpr uint64_t DeflateSlack = 1024;

// Put together byte by byte, so neither alignment nor the byte order of the machine matters: 50 4B
// gives 0x4B50.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
    // Widened to unsigned before shifting, because a top byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
// Keeps the low 16 bits of v and drops the rest, which Put32 relies on for its lower half.
void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Entries carry no time of their own; their date is 1980-01-01, the first
// date the MS-DOS form can hold (day and month 0 are no date, and tools
// show them as such).
constexpr uint32_t EntryDosDate = (1u << 5) | 1u;
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}
// Reads four bytes, so the caller must have checked that they lie inside the buffer.
bool IsSignature(const uint8_t* p, uint8_t third, uint8_t fourth) {
    return p[0] == 'P' && p[1] == 'K' && p[2] == third && p[3] == fourth;
}

// Stored data must have equal sizes. Deflated data may claim up to the maximum ratio plus a fixed
// slack: 10 compressed bytes allow 10 * 1032 + 1024 = 11344. The product is taken in 64 bits so
// that a large compressed size cannot wrap.
bool SizeIsPlausible(const ZipArchive::ZipArchiveEntry& entry) {
    if (entry.method == 0) {
        return entry.compressedSize == entry.uncompressedSize;
    }
    return uint64_t{entry.uncompressedSize} <= uint64_t{entry.compressedSize} * MaxDeflateRatio + DeflateSlack;
}

int32_t NameLength(const ZipArchive::ZipArchiveEntry& entry) {
    return entry.name ? entry.name->Length() : 0;
}

// The view points into the entry's own name and is valid only as long as the entry keeps that
// name.
std::string_view NameView(const ZipArchive::ZipArchiveEntry& entry) {
    const int32_t length = NameLength(entry);
    return length > 0 ? std::string_view(entry.name->GetBuffer(), static_cast<std::size_t>(length)) : std::string_view();
}

// The entry's name against name, as memcmp orders bytes.
int CompareNames(const ZipArchive::ZipArchiveEntry& entry, std::string_view name) {
    return NameView(entry).compare(name);
}

SharedPtr<String> MakeText(const uint8_t* bytes, uint32_t length) {
    if (length == 0) {
        return MakeShared<String>();
    }
    return MakeShared<String>(reinterpret_cast<const char*>(bytes), static_cast<int32_t>(length));
}

}  // namespace
}  // namespace zip_archive

// An empty archive for writing. The directory is pending from the start, so GetBuffer gives a
// valid archive of just an end record even when nothing was added. A failed allocation shows only
// as an object that is not instanced.
ZipArchive::ZipArchive() noexcept {
    entries_ = MakeShared<EntryList>();
    outputBytesBuffer_ = MakeShared<BytesBuffer>();
    centralDirectoryPending_ = true;
    ownership_ = 2;
    if (!entries_ || !outputBytesBuffer_) {
        instanced_ = 0;
    }
}

ZipArchive::ZipArchive(const SharedPtr<BytesBuffer>& archive) noexcept {
    if (!Open(archive)) {
        // Open may have failed half way through the directory; the entries read until then are
        // dropped.
        entries_.Reset();
        instanced_ = 0;
    }
}

ZipArchive::~ZipArchive() {
    if (IsInstanced()) {
        ZipArchive::Dispose();
    }
}

void* ZipArchive::Deflater() noexcept {
    // One stream serves every entry, reset in between: setting one up
    // allocates and clears several hundred KiB, more than a small entry costs.
    auto* stream = static_cast<z_stream*>(deflateStream_);
    if (stream != nullptr) {
        // The reset keeps the memory and the parameters but sets total_out back to 0, from which
        // NextWindow works out the write position.
        return deflateReset(stream) == Z_OK ? stream : nullptr;
    }
    // Zeroed, so zlib finds null allocator pointers and uses its default ones.
    stream = new (std::nothrow) z_stream{};
    if (stream == nullptr) {
        return nullptr;
    }
    // The negative window size gives a raw deflate stream without zlib header and checksum, the
    // form ZIP entries hold. The inflate calls use the same -15.
    if (deflateInit2(stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete stream;
        return nullptr;
    }
    deflateStream_ = stream;
    return stream;
}

void ZipArchive::ReleaseDeflater() noexcept {
    if (deflateStream_ != nullptr) {
        auto* stream = static_cast<z_stream*>(deflateStream_);
        deflateEnd(stream);
        delete stream;
        // Cleared so that a second release does nothing and Deflater sets up a new stream when one
        // is needed again.
        deflateStream_ = nullptr;
    }
}

void ZipArchive::Dispose() {
    if (!IsInstanced()) {
        return;
    }
    ReleaseDeflater();
    // ownership_ decides what is let go: at 2 both the buffer and the entries, at 1 the entries
    // alone. The constructor for writing and Open both set 2.
    if (ownership_ == 2) {
        outputBytesBuffer_.Reset();
        entries_.Reset();
    } else if (ownership_ == 1) {
        entries_.Reset();
    }
    Object::Dispose();
}

bool ZipArchive::Open(const SharedPtr<BytesBuffer>& archive) noexcept {
    using namespace zip_archive;
    if (!archive || !archive->IsInstanced()) {
        return false;
    }
    const uint8_t* base = archive->UnderlyingBuffer();
    const int64_t length = archive->GetLength();
    if (base == nullptr || length < EndRecordSize) {
        return false;
    }
    // The end record may be followed by a comment of unknown length, so the search goes backwards
    // from the last place where 22 bytes still fit. In a buffer of 100 bytes it starts at 78.
    int64_t end = length - EndRecordSize;
    while (end >= 0 && !IsSignature(base + end, 5, 6)) {
        --end;
    }
    if (end < 0) {
        return false;
    }
    const uint32_t total = Get16(base + end + 10);
    // Positions are kept in 64 bits: sums of 32-bit fields from the archive then cannot wrap round
    // and pass the bounds checks.
    uint64_t position = Get32(base + end + 16);
    entries_ = MakeShared<EntryList>();
    if (!entries_) {
        return false;
    }
    // Local header start and data end of each entry.
    std::vector<std::pair<uint64_t, uint64_t>> regions;
    regions.reserve(total);
    for (;;) {
        if (position + 4 > static_cast<uint64_t>(length)) {
            return false;
        }
        const uint8_t* record = base + position;
        // The classic end record, or the ZIP64 end record that streaming
        // writers put in front of it, closes the directory.
        if (IsSignature(record, 5, 6) || IsSignature(record, 6, 6)) {
            break;
        }
        // The signature is looked at first because only its four bytes are known to be inside the
        // buffer; the second test covers the other fixed fields.
        if (!IsSignature(record, 1, 2) || position + CentralHeaderSize > static_cast<uint64_t>(length)) {
            return false;
        }
        const uint32_t nameLength = Get16(record + 28);
        const uint32_t extraLength = Get16(record + 30);
        const uint32_t commentLength = Get16(record + 32);
        // Records follow each other without gaps: one at 100 with a 5-byte name and neither extra
        // field nor comment puts the next at 151.
        const uint64_t next = position + CentralHeaderSize + nameLength + extraLength + commentLength;
        // A record beyond the announced number is refused at once; too few are caught after the
        // loop.
        if (next > static_cast<uint64_t>(length) || entries_->Count() >= static_cast<int32_t>(total)) {
            return false;
        }
        SharedPtr<ZipArchiveEntry> entry = MakeShared<ZipArchiveEntry>();
        if (!entry) {
            return false;
        }
        entry->flags = Get16(record + 8);
        entry->method = Get16(record + 10);
        entry->crc = Get32(record + 16);
        // Sizes and CRC are taken from the directory, since a local header may hold zeros when its
        // writer only knew them after the data.
        entry->compressedSize = Get32(record + 20);
        entry->uncompressedSize = Get32(record + 24);
        entry->name = MakeText(record + CentralHeaderSize, nameLength);
        if (!entry->name) {
            return false;
        }
        if (extraLength != 0) {
            entry->extraField = MakeShared<BytesBuffer>(
                reinterpret_cast<const char*>(record + CentralHeaderSize + nameLength), static_cast<int32_t>(extraLength));
            if (!entry->extraField) {
                return false;
            }
        }
        if (commentLength != 0) {
            entry->comment = MakeText(record + CentralHeaderSize + nameLength + extraLength, commentLength);
            if (!entry->comment) {
                return false;
            }
        }
        const uint64_t local = Get32(record + 42);
        if (local + LocalHeaderSize > static_cast<uint64_t>(length) || !IsSignature(base + local, 3, 4)) {
            return false;
        }
        // The lengths are read again from the local header, whose extra field may differ in size
        // from the one in the directory. A local header at 0 with a 5-byte name and no extra field
        // has its data at 35.
        const uint64_t dataOffset = local + LocalHeaderSize + Get16(base + local + 26) + Get16(base + local + 28);
        if (dataOffset + entry->compressedSize > static_cast<uint64_t>(length)) {
            return false;
        }
        entry->dataOffset = static_cast<uint32_t>(dataOffset);
        entry->localHeaderOffset = static_cast<uint32_t>(local);
        if (entries_->Add(entry) != ResultOk) {
            return false;
        }
        regions.emplace_back(local, dataOffset + entry->compressedSize);
        position = next;
    }
    if (entries_->Count() != static_cast<int32_t>(total)) {
        return false;
    }
    // Entries whose local header and data overlap are refused: many names over one
    // small deflate stream would each pass the size limit and together inflate without bound.
    std::sort(regions.begin(), regions.end());
    // Sorted by start, so comparing neighbours is enough. Regions 0 to 50 and 40 to 90 are
    // refused, while 0 to 50 and 50 to 90 may touch.
    for (std::size_t i = 1; i < regions.size(); ++i) {
        if (regions[i].first < regions[i - 1].second) {
            return false;
        }
    }
    // The entries by name (then by position), for lookups by name.
    nameOrder_.resize(static_cast<std::size_t>(total));
    for (uint32_t i = 0; i < total; ++i) {
        nameOrder_[i] = static_cast<int32_t>(i);
    }
    std::sort(nameOrder_.begin(), nameOrder_.end(), [this](int32_t a, int32_t b) {
        const int order = CompareNames(*entries_->Get(a), NameView(*entries_->Get(b)));
        return order < 0 || (order == 0 && a < b);
    });
    // The caller's buffer is shared, not copied, so it must stay unchanged while the archive is
    // read. It is taken over only now that the whole directory has passed.
    outputBytesBuffer_ = archive;
    readMode_ = true;
    // GetBuffer then hands back the archive as it was opened and writes no directory of its own.
    centralDirectoryPending_ = false;
    writeOffset_ = 0;
    ownership_ = 2;
    return true;
}

SharedPtr<ZipArchive::ZipArchiveEntry> ZipArchive::NewEntry(const char* name) noexcept {
    using namespace zip_archive;
    // Refused for an archive opened for reading. A name already present is not refused: both
    // entries are kept, and FindEntry returns the earlier one.
    if (name == nullptr || !IsInstanced() || readMode_ || entries_->Count() >= MaxEntries) {
        return SharedPtr<ZipArchiveEntry>();
    }
    const std::size_t nameLength = std::strlen(name);
    // The name length has a 16-bit field in both headers.
    if (nameLength > 0xFFFF) {
        return SharedPtr<ZipArchiveEntry>();
    }
    SharedPtr<ZipArchiveEntry> entry = MakeShared<ZipArchiveEntry>();
    if (!entry) {
        return entry;
    }
    entry->name = MakeText(reinterpret_cast<const uint8_t*>(name), static_cast<uint32_t>(nameLength));
    if (!entry->name) {
        return SharedPtr<ZipArchiveEntry>();
    }
    // 8 is deflate; the callers change it to 0, stored, when compression gains nothing.
    entry->method = 8;
    entry->localHeaderOffset = static_cast<uint32_t>(writeOffset_);
    // Leaves room for the local header, which FinishEntry writes once sizes and CRC are known. At
    // writeOffset_ 100 a 5-byte name puts the data at 135. The entry joins entries_ only in
    // FinishEntry.
    entry->dataOffset = static_cast<uint32_t>(writeOffset_) + LocalHeaderSize + static_cast<uint32_t>(nameLength);
    return entry;
}

// Gives the stream the next 128 KiB of output, right at the end of what it has
// written; the buffer may move when it grows, so the pointer is taken anew.
bool ZipArchive::NextWindow(void* streamPointer, uint32_t dataOffset) noexcept {
    z_stream& stream = *static_cast<z_stream*>(streamPointer);
    // Follows from what the stream has produced, so the unused tail of the last window is used
    // again: data at 135 with 1000 bytes out continues at 1135.
    const uint64_t start = uint64_t{dataOffset} + stream.total_out;
    const uint64_t needed = start + zip_archive::Window;
    // Buffer sizes are 32-bit signed. A full window must fit, even if the stream would need only a
    // few bytes more.
    if (needed > INT32_MAX) {
        return false;
    }
    if (outputBytesBuffer_->GetCapacity() < static_cast<int32_t>(needed) &&
        !outputBytesBuffer_->SetCapacity(static_cast<int32_t>(needed))) {
        return false;
    }
    stream.next_out = outputBytesBuffer_->UnderlyingBuffer() + start;
    stream.avail_out = zip_archive::Window;
    return true;
}

// Writes the local header, sets the archive length behind the data and appends the entry.
bool ZipArchive::FinishEntry(const SharedPtr<ZipArchiveEntry>& entry) noexcept {
    using namespace zip_archive;
    const uint64_t end = uint64_t{entry->dataOffset} + entry->compressedSize;
    if (end > INT32_MAX || !outputBytesBuffer_->EnlargeToCapacity(static_cast<int32_t>(end))) {
        return false;
    }
    if (entries_->Add(entry) != ResultOk) {
        // Takes the length back to the end of the last complete entry.
        outputBytesBuffer_->EnlargeToCapacity(writeOffset_);
        return false;
    }
    // Taken after the buffer reached its new length, since growing may move it.
    uint8_t* header = outputBytesBuffer_->UnderlyingBuffer() + entry->localHeaderOffset;
    const uint32_t nameLength = static_cast<uint32_t>(NameLength(*entry));
    // Stored low byte first, this gives the bytes 50 4B 03 04, the signature Open looks for.
    Put32(header, 0x04034B50u);
    // Version 2.0 of the format, the one that brought in deflate.
    Put16(header + 4, 20);
    // No flags: sizes and CRC stand in this header and no data descriptor follows the data.
    Put16(header + 6, 0);
    Put16(header + 8, static_cast<uint32_t>(entry->method));
    Put16(header + 10, 0);
    Put16(header + 12, EntryDosDate);
    Put32(header + 14, entry->crc);
    Put32(header + 18, entry->compressedSize);
    Put32(header + 22, entry->uncompressedSize);
    Put16(header + 26, nameLength);
    // Must stay 0, because dataOffset was worked out without an extra field. GetBuffer writes
    // extra fields to the directory only.
    Put16(header + 28, 0);
    std::memcpy(header + LocalHeaderSize, entry->name->GetBuffer(), nameLength);
    // Moved only once the entry is complete; after a failed one the next entry starts at the same
    // place again.
    writeOffset_ = static_cast<int32_t>(end);
    centralDirectoryPending_ = true;
    return true;
}

bool ZipArchive::AddEntry(const char* name, const SharedPtr<BytesBuffer>& source) noexcept {
    if (!source || !source->IsInstanced()) {
        return false;
    }
    // The archive's own bytes move while the archive grows: add a copy of them.
    const SharedPtr<BytesBuffer> content =
        source.Get() == outputBytesBuffer_.Get() ? MakeShared<BytesBuffer>(*source) : source;
    if (!content) {
        return false;
    }
    SharedPtr<ZipArchiveEntry> entry = NewEntry(name);
    if (!entry) {
        return false;
    }
    const uint8_t* input = content->UnderlyingBuffer();
    const uint32_t size = static_cast<uint32_t>(content->GetLength());
    entry->uncompressedSize = size;
    // The CRC-32 covers the uncompressed content, whichever method is chosen below.
    entry->crc = static_cast<uint32_t>(crc32(0L, input, size));

    z_stream* deflater = static_cast<z_stream*>(Deflater());
    if (deflater == nullptr) {
        return false;
    }
    z_stream& stream = *deflater;
    // zlib declares the input pointer without const but does not write through it.
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = size;
    bool ok = true;
    bool haveWindow = false;
    // Each round gets a fresh window and runs until the input is used up. Z_BUF_ERROR only says
    // that a call could make no progress, so it is not taken as a failure.
    while (ok && stream.avail_in > 0) {
        ok = NextWindow(&stream, entry->dataOffset);
        haveWindow = true;
        const int rc = ok ? deflate(&stream, Z_SYNC_FLUSH) : Z_STREAM_ERROR;
        ok = rc == Z_OK || rc == Z_BUF_ERROR;
    }
    // Empty content skips the loop above, yet the final deflate call still needs room for its
    // output.
    if (ok && !haveWindow) {
        ok = NextWindow(&stream, entry->dataOffset);
    }
    int rc = Z_STREAM_ERROR;
    // Z_OK here means that the window filled up before the stream ended, so another one follows.
    // Only Z_STREAM_END leaves the loop with a complete stream.
    while (ok) {
        rc = deflate(&stream, Z_FINISH);
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            break;
        }
        ok = NextWindow(&stream, entry->dataOffset);
    }
    const uint64_t produced = stream.total_out;
    if (!ok || rc != Z_STREAM_END) {
        return false;
    }
    // Empty content ends up here as well: even an empty deflate stream takes some bytes, so it is
    // stored with a compressed size of 0.
    if (produced >= size) {
        // Deflate did not shrink it: store the content as it is (the windows
        // already reserved at least that many bytes).
        entry->method = 0;
        entry->compressedSize = size;
        if (size > 0) {
            std::memcpy(outputBytesBuffer_->UnderlyingBuffer() + entry->dataOffset, input, size);
        }
    } else {
        entry->compressedSize = static_cast<uint32_t>(produced);
    }
    return FinishEntry(entry);
}

SharedPtr<ZipArchive::ZipArchiveEntry> ZipArchive::AddFile(const char* name, const char* path) noexcept {
    SharedPtr<ZipArchiveEntry> none;
    if (path == nullptr) {
        return none;
    }
    SharedPtr<ZipArchiveEntry> entry = NewEntry(name);
    if (!entry) {
        return none;
    }
    FILE* file = std::fopen(path, "rbe");
    if (file == nullptr) {
        return none;
    }
    long fileSize = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        fileSize = std::ftell(file);
    }
    // Sizes above the 32-bit signed range would not fit the buffer.
    if (fileSize < 0 || fileSize > INT32_MAX || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return none;
    }
    const uint32_t size = static_cast<uint32_t>(fileSize);
    entry->uncompressedSize = size;

    z_stream* deflater = static_cast<z_stream*>(Deflater());
    uint8_t* piece = static_cast<uint8_t*>(std::malloc(zip_archive::Window));
    // Both are checked together. Freeing a null piece is harmless, and the deflate stream stays
    // with the archive for later entries.
    if (piece == nullptr || deflater == nullptr) {
        std::free(piece);
        std::fclose(file);
        return none;
    }
    z_stream& stream = *deflater;
    // With a null buffer crc32 returns its starting value, which the pieces then extend.
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t consumed = 0;
    bool ok = true;
    bool haveWindow = false;
    while (ok) {
        const std::size_t got = std::fread(piece, 1, zip_archive::Window, file);
        if (got == 0) {
            // fread gives 0 at the end of the file and on an error alike; ferror tells them apart.
            ok = !std::ferror(file);
            break;
        }
        consumed += got;
        crc = crc32(crc, piece, static_cast<uInt>(got));
        stream.next_in = piece;
        stream.avail_in = static_cast<uInt>(got);
        while (ok && stream.avail_in > 0) {
            ok = NextWindow(&stream, entry->dataOffset);
            haveWindow = true;
            const int rc = ok ? deflate(&stream, Z_SYNC_FLUSH) : Z_STREAM_ERROR;
            ok = rc == Z_OK || rc == Z_BUF_ERROR;
        }
    }
    // A file that changed size while being read would give a false entry.
    ok = ok && consumed == size;
    if (ok && !haveWindow) {
        ok = NextWindow(&stream, entry->dataOffset);
    }
    int rc = Z_STREAM_ERROR;
    while (ok) {
        rc = deflate(&stream, Z_FINISH);
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            break;
        }
        ok = NextWindow(&stream, entry->dataOffset);
    }
    const uint64_t produced = stream.total_out;
    std::free(piece);
    ok = ok && rc == Z_STREAM_END;
    // The content went through piece by piece and is no longer in memory, so storing it means
    // reading the file a second time, straight over the deflated bytes.
    if (ok && produced >= size) {
        entry->method = 0;
        entry->compressedSize = size;
        ok = std::fseek(file, 0, SEEK_SET) == 0;
        if (ok && size > 0) {
            const uint64_t needed = uint64_t{entry->dataOffset} + size;
            ok = needed <= INT32_MAX && (outputBytesBuffer_->GetCapacity() >= static_cast<int32_t>(needed) ||
                                         outputBytesBuffer_->SetCapacity(static_cast<int32_t>(needed)));
            ok = ok && std::fread(outputBytesBuffer_->UnderlyingBuffer() + entry->dataOffset, 1, size, file) == size;
            // The re-read must give the bytes whose CRC-32 was taken.
            ok = ok && crc32(0L, outputBytesBuffer_->UnderlyingBuffer() + entry->dataOffset, size) == crc;
        }
    } else if (ok) {
        entry->compressedSize = static_cast<uint32_t>(produced);
    }
    std::fclose(file);
    entry->crc = static_cast<uint32_t>(crc);
    if (!ok || !FinishEntry(entry)) {
        return none;
    }
    // The same object that stands in entries_, not a copy: a comment or extra field it carries
    // when GetBuffer runs goes into the directory.
    return entry;
}

SharedPtr<BytesBuffer> ZipArchive::GetBuffer() noexcept {
    using namespace zip_archive;
    // An opened archive, or one already closed and not added to since, is returned as it is.
    if (!IsInstanced() || !centralDirectoryPending_) {
        return outputBytesBuffer_;
    }
    // Closed: the stream's memory is given back (an entry added later sets
    // one up again).
    ReleaseDeflater();
    const int32_t count = entries_->Count();
    uint64_t directorySize = 0;
    // A first pass adds up the sizes so that the buffer grows once and p below stays valid while
    // writing. One entry with a 5-byte name takes 46 + 5 = 51 bytes; with data ending at 200 and
    // no archive comment, the total is 200 + 51 + 22 = 273.
    for (int32_t i = 0; i < count; ++i) {
        const SharedPtr<ZipArchiveEntry> entry = entries_->Get(i);
        directorySize += CentralHeaderSize + NameLength(*entry) + (entry->extraField ? entry->extraField->GetLength() : 0) +
                         (entry->comment ? entry->comment->Length() : 0);
    }
    const uint32_t commentLength = comment_ ? static_cast<uint32_t>(comment_->Length()) : 0;
    const uint64_t total = uint64_t(writeOffset_) + directorySize + EndRecordSize + commentLength;
    if (total > INT32_MAX) {
        return SharedPtr<BytesBuffer>();
    }
    BytesBuffer& out = *outputBytesBuffer_;
    if ((out.GetCapacity() < static_cast<int32_t>(total) && !out.SetCapacity(static_cast<int32_t>(total))) ||
        !out.EnlargeToCapacity(static_cast<int32_t>(total))) {
        return SharedPtr<BytesBuffer>();
    }
    // Starts right behind the last entry's data, over a directory left there by an earlier call.
    uint8_t* p = out.UnderlyingBuffer() + writeOffset_;
    for (int32_t i = 0; i < count; ++i) {
        const SharedPtr<ZipArchiveEntry> entry = entries_->Get(i);
        const uint32_t nameLength = static_cast<uint32_t>(NameLength(*entry));
        const uint32_t extraLength = entry->extraField ? static_cast<uint32_t>(entry->extraField->GetLength()) : 0;
        const uint32_t entryCommentLength = entry->comment ? static_cast<uint32_t>(entry->comment->Length()) : 0;
        Put32(p, 0x02014B50u);
        // Made by version 6.3 with MS-DOS attributes, so readers expect no Unix mode in the entry.
        Put16(p + 4, 0x003F);
        Put16(p + 6, 20);
        Put16(p + 8, 0);
        Put16(p + 10, static_cast<uint32_t>(entry->method));
        Put16(p + 12, 0);
        Put16(p + 14, EntryDosDate);
        Put32(p + 16, entry->crc);
        Put32(p + 20, entry->compressedSize);
        Put32(p + 24, entry->uncompressedSize);
        Put16(p + 28, nameLength);
        Put16(p + 30, extraLength);
        Put16(p + 32, entryCommentLength);
        Put16(p + 34, 0);
        Put16(p + 36, 0);
        // External attributes: the MS-DOS archive bit of an ordinary file.
        Put32(p + 38, 0x20);
        // The position of the local header, not of the data; Open reads it back from the same
        // offset 42.
        Put32(p + 42, entry->localHeaderOffset);
        p += CentralHeaderSize;
        std::memcpy(p, entry->name->GetBuffer(), nameLength);
        p += nameLength;
        if (extraLength > 0) {
            std::memcpy(p, entry->extraField->UnderlyingBuffer(), extraLength);
            p += extraLength;
        }
        if (entryCommentLength > 0) {
            std::memcpy(p, entry->comment->GetBuffer(), entryCommentLength);
            p += entryCommentLength;
        }
    }
    Put32(p, 0x06054B50u);
    Put16(p + 4, 0);
    Put16(p + 6, 0);
    // The count appears twice, for this disk and for the whole archive, which are the same in an
    // archive of one part.
    Put16(p + 8, static_cast<uint32_t>(count));
    Put16(p + 10, static_cast<uint32_t>(count));
    Put32(p + 12, static_cast<uint32_t>(directorySize));
    // Where the directory begins; Open starts reading its records from this value.
    Put32(p + 16, static_cast<uint32_t>(writeOffset_));
    Put16(p + 20, commentLength);
    if (commentLength > 0) {
        std::memcpy(p + EndRecordSize, comment_->GetBuffer(), commentLength);
    }
    if (!out.TrimToSize()) {
        RaiseConditionViolation("outputBytesBuffer_->TrimToSize()", Module, 585);
    }
    // writeOffset_ still points at the directory, so an entry added later overwrites it and the
    // next call writes a new one. The returned buffer is the archive's own, so such additions also
    // change what the caller holds.
    centralDirectoryPending_ = false;
    return outputBytesBuffer_;
}

SharedPtr<Collections::IEnumerator<SharedPtr<ZipArchive::ZipArchiveEntry>>> ZipArchive::GetEntryEnumerator()
    const noexcept {
    if (!IsInstanced() || !entries_) {
        return SharedPtr<Collections::IEnumerator<SharedPtr<ZipArchiveEntry>>>();
    }
    return Collections::BeginEnumeration<SharedPtr<ZipArchiveEntry>>(*entries_);
}

int32_t ZipArchive::GetEntryCount() const noexcept {
    // -1 marks an archive that cannot be used, as opposed to 0 for an empty one.
    return IsInstanced() && entries_ ? entries_->Count() : -1;
}

SharedPtr<ZipArchive::ZipArchiveEntry> ZipArchive::FindEntry(const char* name) const noexcept {
    using zip_archive::CompareNames;
    if (name == nullptr || !entries_) {
        return SharedPtr<ZipArchiveEntry>();
    }
    // The name ends at its first zero byte, so an entry whose name contains one is not found.
    const std::string_view wanted(name);
    if (readMode_) {
        // The first of the entries of that name: the order puts it first.
        const auto at = std::lower_bound(nameOrder_.begin(), nameOrder_.end(), wanted, [this](int32_t index, std::string_view text) {
            return CompareNames(*entries_->Get(index), text) < 0;
        });
        // lower_bound also stops at the next greater name when the wanted one is absent, so
        // equality is checked separately.
        if (at != nameOrder_.end() && CompareNames(*entries_->Get(*at), wanted) == 0) {
            return entries_->Get(*at);
        }
        return SharedPtr<ZipArchiveEntry>();
    }
    // The sorted index exists only after Open. While writing, the entries are scanned in the order
    // they were added.
    const int32_t count = entries_->Count();
    for (int32_t i = 0; i < count; ++i) {
        SharedPtr<ZipArchiveEntry> entry = entries_->Get(i);
        if (CompareNames(*entry, wanted) == 0) {
            return entry;
        }
    }
    return SharedPtr<ZipArchiveEntry>();
}

bool ZipArchive::DataInBounds(const ZipArchiveEntry& entry) const noexcept {
    // Added in 64 bits: an offset of 0xFFFFFFFF plus a size of 10 would wrap to 9 in 32 bits and
    // pass.
    return outputBytesBuffer_ && outputBytesBuffer_->IsInstanced() &&
           uint64_t{entry.dataOffset} + entry.compressedSize <= static_cast<uint64_t>(outputBytesBuffer_->GetLength());
}

int ZipArchive::Extract(const char* name, SharedPtr<BytesBuffer>& out) noexcept {
    return Extract(name, out, extractLimit_);
}

int ZipArchive::Extract(const char* name, SharedPtr<BytesBuffer>& out, uint32_t limit) noexcept {
    // Emptied first and set only after a full check, so on a failure the caller gets no partial
    // content.
    out.Reset();
    if (!IsInstanced()) {
        return ResultFailure;
    }
    const SharedPtr<ZipArchiveEntry> entry = FindEntry(name);
    if (!entry) {
        return ResultNoEntry;
    }
    // The limit is held against the size the directory claims, before memory is taken for it.
    if (entry->uncompressedSize > limit || entry->uncompressedSize > INT32_MAX) {
        return ResultEntryTooLarge;
    }
    // Refuse a size the data cannot produce before allocating it.
    if (!zip_archive::SizeIsPlausible(*entry) || !DataInBounds(*entry)) {
        return ResultBadData;
    }
    SharedPtr<BytesBuffer> content = MakeShared<BytesBuffer>(static_cast<int32_t>(entry->uncompressedSize));
    if (!content) {
        return ResultFailure;
    }
    const int result = ExtractEntry(entry, *content);
    if (result == ResultOk) {
        out = content;
    }
    return result;
}

int ZipArchive::ExtractEntry(const SharedPtr<ZipArchiveEntry>& entry, BytesBuffer& out) noexcept {
    if (!IsInstanced()) {
        return ResultFailure;
    }
    if (!entry) {
        return ResultBadOutput;
    }
    if (!outputBytesBuffer_) {
        RaiseConditionViolation("objInstanced() == true", zip_archive::Module, __LINE__);
    }
    // The caller supplies a buffer of exactly the entry's size; Extract makes one that way.
    if (!out.IsInstanced() || static_cast<uint32_t>(out.GetLength()) != entry->uncompressedSize) {
        return ResultBadOutput;
    }
    if (!DataInBounds(*entry) || (entry->flags & 1u) != 0) {
        return ResultBadData;  // outside the archive, or encrypted
    }
    const uint8_t* data = outputBytesBuffer_->UnderlyingBuffer() + entry->dataOffset;
    const uint32_t size = entry->uncompressedSize;
    if (entry->method == 0) {
        if (entry->compressedSize != size) {
            return ResultBadData;
        }
        if (size > 0 && !out.IsReadOnly()) {
            std::memcpy(out.UnderlyingBuffer(), data, size);
        }
    } else if (entry->method == 8) {
        if (out.IsReadOnly()) {
            return ResultBadOutput;
        }
        z_stream stream{};
        if (inflateInit2(&stream, -15) != Z_OK) {
            return ResultFailure;
        }
        // zlib refuses a null output pointer, so an empty entry gets the address of one spare byte
        // with no room behind it.
        uint8_t spare = 0;
        stream.next_in = const_cast<Bytef*>(data);
        stream.avail_in = entry->compressedSize;
        stream.next_out = size > 0 ? out.UnderlyingBuffer() : &spare;
        stream.avail_out = size;
        // The whole output must fit in this one call. A stream longer than the buffer cannot reach
        // Z_STREAM_END and is refused below.
        const int rc = inflate(&stream, Z_FINISH);
        const uLong produced = stream.total_out;
        inflateEnd(&stream);
        // The stream must end exactly at the entry's size.
        if (rc != Z_STREAM_END || produced != size) {
            return ResultBadData;
        }
    } else {
        return ResultBadData;
    }
    // The CRC-32 of no bytes is 0, so an empty buffer need not be read.
    const uint32_t crc = size > 0 ? static_cast<uint32_t>(crc32(0L, out.UnderlyingBuffer(), size)) : 0u;
    return crc == entry->crc ? ResultOk : ResultBadData;
}

// Decodes an entry piece by piece into sink. Returns 0 when size and CRC-32 match, 1 when sink
// refused a piece, and -1 for bad data or lack of memory. The sink sees data before the CRC is
// known, so what it has taken counts only once 0 comes back.
template <class Sink>
int ZipArchive::Decode(const ZipArchiveEntry& entry, Sink&& sink) noexcept {
    using namespace zip_archive;
    if (!DataInBounds(entry) || (entry.flags & 1u) != 0 || !SizeIsPlausible(entry)) {
        return -1;
    }
    const uint8_t* data = outputBytesBuffer_->UnderlyingBuffer() + entry.dataOffset;
    if (entry.method == 0) {
        // SizeIsPlausible has already made both sizes equal, so the bounds check on the compressed
        // size covers this read too.
        if (entry.uncompressedSize > 0 && !sink(data, entry.uncompressedSize)) {
            return 1;
        }
        return static_cast<uint32_t>(crc32(0L, data, entry.uncompressedSize)) == entry.crc ? 0 : -1;
    }
    if (entry.method != 8) {
        return -1;
    }
    // Work buffer of at most 1 MiB, halved while memory is short.
    uint32_t workSize = entry.uncompressedSize < WorkStart ? entry.uncompressedSize : WorkStart;
    // An empty entry still needs one byte of room for inflate to work with.
    if (workSize == 0) {
        workSize = 1;
    }
    SharedPtr<BytesBuffer> work;
    for (;;) {
        work = MakeShared<BytesBuffer>(static_cast<int32_t>(workSize));
        // From 1 MiB the tries go 512 KiB, 256 KiB and 128 KiB; the last is below the minimum, so
        // its failure ends the loop.
        if (work || workSize < WorkMinimum) {
            break;
        }
        workSize /= 2;
    }
    if (!work) {
        return -1;
    }
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) {
        return -1;
    }
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = entry.compressedSize;
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t total = 0;
    int result = -1;
    for (;;) {
        stream.next_out = work->UnderlyingBuffer();
        stream.avail_out = workSize;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        // Input that ends too early comes out as Z_BUF_ERROR once inflate can make no more
        // progress. That leaves the result at -1 and keeps the loop from running on.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            break;
        }
        const uint32_t produced = workSize - stream.avail_out;
        total += produced;
        // Stop at the size the directory gave: nothing beyond it is written.
        if (total > entry.uncompressedSize) {
            break;
        }
        crc = crc32(crc, work->UnderlyingBuffer(), produced);
        if (produced > 0 && !sink(work->UnderlyingBuffer(), produced)) {
            result = 1;
            break;
        }
        if (rc == Z_STREAM_END) {
            // A stream that ends early with fewer bytes than the directory gave fails here, even
            // though zlib was content with it.
            result = total == entry.uncompressedSize && static_cast<uint32_t>(crc) == entry.crc ? 0 : -1;
            break;
        }
    }
    inflateEnd(&stream);
    return result;
}

int ZipArchive::ExtractToFile(const char* name, const char* path) noexcept {
    return ExtractToFile(name, path, extractLimit_);
}

int ZipArchive::ExtractToFile(const char* name, const char* path, uint32_t limit) noexcept {
    using namespace zip_archive;
    if (!IsInstanced()) {
        return ResultFailure;
    }
    const SharedPtr<ZipArchiveEntry> entry = FindEntry(name);
    if (!entry) {
        return ResultNoFileEntry;
    }
    if (entry->uncompressedSize > limit) {
        return ResultEntryTooLarge;
    }
    if (path == nullptr) {
        return ResultFailure;
    }
    const FileUtilities::Kind kind = FileUtilities::Exists(path);
    // A file already there is not written to; the call succeeds only if its content equals the
    // entry's.
    if (kind != FileUtilities::NotFound) {
        struct stat st{};
        if (kind != FileUtilities::File || ::stat(path, &st) != 0) {
            return ResultFailure;
        }
        if (static_cast<uint64_t>(st.st_size) != entry->uncompressedSize) {
            return ResultFailure;  // other content: an existing file is not replaced
        }
        FILE* existing = std::fopen(path, "rbe");
        if (existing == nullptr) {
            return ResultCannotCompare;
        }
        uint8_t piece[CompareStep];
        const int decoded = Decode(*entry, [&](const uint8_t* chunk, uint32_t length) {
            while (length > 0) {
                // Decode may pass on up to 1 MiB, or a whole stored entry, while piece holds 64
                // KiB: 150000 bytes are compared as 65536, 65536 and 18928.
                const uint32_t step = length < CompareStep ? length : CompareStep;
                if (std::fread(piece, 1, step, existing) != step || std::memcmp(piece, chunk, step) != 0) {
                    return false;
                }
                chunk += step;
                length -= step;
            }
            return true;
        });
        std::fclose(existing);
        // Different content and a damaged entry both come out as ResultFailure.
        return decoded == 0 ? ResultOk : ResultFailure;
    }

    // A new file: written aside under a temporary name in the same folder and
    // moved into place only once the content is complete and verified.
    std::string folder;
    std::string base;
    FileUtilities::SplitPath(path, folder, base);
    if (base.empty() || !FileUtilities::CreateDirectory(folder.c_str(), true)) {
        return ResultFailure;
    }
    // Joined as plain text, so folder has to end in its slash: "dir/" and "a" give
    // "dir/.a.XXXXXX". In the same folder, the later rename stays within one file system.
    std::string temporary = folder + "." + base + ".XXXXXX";
    // Creates the file exclusively and writes the chosen name back into temporary, which the steps
    // below use.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return ResultFailure;
    }
    // An application capsule's items are the installed software, programs
    // among them, and its archive carries no Unix modes: each item keeps its
    // owner's execute bit, so that a program runs after the next start.
    ::fchmod(fd, 0700);
    FILE* file = ::fdopen(fd, "wbe");
    // The descriptor does not belong to a stream yet and has to be closed by hand.
    if (file == nullptr) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return ResultFailure;
    }
    const int decoded = Decode(*entry, [&](const uint8_t* chunk, uint32_t length) {
        return std::fwrite(chunk, 1, length, file) == length;
    });
    bool ok = decoded == 0;
    // The order matters: fflush hands the stream's buffer to the system, fsync brings it to the
    // disk, and fclose comes last because it closes the descriptor. With ok on the right of each
    // &&, a step still runs after an earlier failure, so the file is always closed.
    ok = std::fflush(file) == 0 && ok;
    ok = ::fsync(::fileno(file)) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    if (ok) {
        // Never replace a file that appeared meanwhile.
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) != 0) {
            // Where the kernel or file system lacks this rename, link serves instead, as it too
            // fails if path exists. Another error, such as an existing file, skips the link;
            // either way the temporary name is then removed.
            ok = (errno == EINVAL || errno == ENOSYS) && ::link(temporary.c_str(), path) == 0;
            ::unlink(temporary.c_str());
        }
    } else {
        ::unlink(temporary.c_str());
    }
    if (ok) {
        // Syncing the folder makes the new name itself last through a power failure. It is best
        // effort: the file is already in place, so a failure here does not change the result.
        const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    return ok ? ResultOk : ResultFailure;
}

// Refuses an empty name, one starting with a slash of either kind, one containing a zero byte and
// one with a ".." component. "a/../b" fails at its second slash, where the component from 2 to 4
// is two dots; "a/..b" passes because its last component has three characters.
bool ZipArchive::IsSafeEntryName(const char* name, int32_t length) noexcept {
    if (name == nullptr || length <= 0 || name[0] == '/' || name[0] == '\\') {
        return false;
    }
    int32_t componentStart = 0;
    // Runs one step past the end so that the last component is checked as if a separator followed.
    // The comparison with length comes first each time, so name[length] is not read.
    for (int32_t i = 0; i <= length; ++i) {
        if (i < length && name[i] == '\0') {
            return false;
        }
        if (i == length || name[i] == '/' || name[i] == '\\') {
            if (i - componentStart == 2 && name[componentStart] == '.' && name[componentStart + 1] == '.') {
                return false;
            }
            componentStart = i + 1;
        }
    }
    return true;
}

bool ZipArchive::IsSafeEntryName(const String& name) noexcept {
    // Passes the stored length rather than relying on a terminator, so a zero byte inside the name
    // is noticed.
    return name.IsInstanced() && IsSafeEntryName(name.GetBuffer(), name.Length());
}

}  // namespace VivedOzuzoveDezezazudNs
