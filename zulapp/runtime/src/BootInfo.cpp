/*
 * Stores a map of text keys and values in a file protected by a checksum. The encoded form is a
 * four-byte CRC-32, lowest byte first, then one zero-terminated key=value record per entry, then a
 * lone zero byte as the empty record that marks the end. Writing encodes the whole map and swaps a
 * finished temporary file into place; reading loads the file, checks the CRC and only then parses
 * records. An update joins the two under one mutex: read, let the caller's function change the
 * map, write back.
 */
#include "BootInfo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "FilesPaths.hpp"
#include "ZIDUD.FileUtilities.hpp"
#include "ZIDUD.Threading.hpp"

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::FileUtilities;
using VivedOzuzoveDezezazudNs::IniDocument;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace boot_info {
namespace {

// Besides backslashes and edge blanks: the zero byte that ends a record, "="
// in keys, and the ";" and "#" that the key/value reader treats as a record
// separator and a comment mark, so that every text reads back whole.
constexpr std::string_view KeySpecials("=\0;#", 4);
// The length is given by hand because the text starts with a zero byte; built from the pointer
// alone, the view would be empty.
constexpr std::string_view ValueSpecials("\0;#", 3);
constexpr std::string_view RecordEnd("\0", 1);

// zlib takes its length as a uInt, narrower than the 64-bit length here, so the data goes in as
// pieces of at most 1 GiB, with the running crc carried from one piece to the next.
uint32_t Crc32(const uint8_t* bytes, uint64_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0) {
        const uInt piece = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
        crc = crc32(crc, bytes, piece);
        bytes += piece;
        length -= piece;
    }
    return static_cast<uint32_t>(crc);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// write may take fewer bytes than asked, so the loop continues from where it stopped; a call
// interrupted by a signal before writing anything is repeated.
bool WriteAll(int fd, const uint8_t* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Temporary file in the target's folder, synchronised, renamed over the
// target, then the folder synchronised so that the rename itself is durable.
bool ReplaceFile(const char* path, const BytesBuffer& content) {
    std::string folder;
    std::string name;
    FileUtilities::SplitPath(path, folder, name);
    if (name.empty() || (!folder.empty() && !FileUtilities::CreateDirectory(folder.c_str(), true))) {
        return false;
    }
    // Sharing the target's folder keeps the rename within one file system. mkostemp replaces the
    // X's in place, so this string then holds the real name.
    std::string temporary = std::string(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // mkostemp gives access to the owner alone, hence the explicit mode. The content is
    // synchronised before the rename, so the target's name can't come to stand for data not yet
    // stored.
    bool ok = ::fchmod(fd, 0644) == 0 &&
              WriteAll(fd, content.UnderlyingBuffer(), static_cast<std::size_t>(content.GetLength())) &&
              ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The target is already replaced at this point, so trouble with the folder doesn't turn the
    // result into a failure.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace
}  // namespace boot_info

SharedPtr<BytesBuffer> EncodeBootInfo(const BootInfoMap& map) {
    // Four bytes are reserved for the CRC, which is known only at the end. An empty map encodes to
    // 5 bytes, the map a=1 to 9: CRC, "a=1", its zero byte and the empty record.
    SharedPtr<BytesBuffer> buffer = MakeShared<BytesBuffer>(4);
    if (!buffer || buffer->GetLength() != 4) {
        return SharedPtr<BytesBuffer>();
    }
    const uint8_t zero = 0;
    const uint8_t equals = '=';
    for (const auto& [key, value] : map) {
        if (!BytesBuffer::AppendEscaped(buffer, boot_info::KeySpecials, key) || !buffer->Append(&equals, 1) ||
            !BytesBuffer::AppendEscaped(buffer, boot_info::ValueSpecials, value) || !buffer->Append(&zero, 1)) {
            return SharedPtr<BytesBuffer>();
        }
    }
    if (!buffer->Append(&zero, 1)) {
        return SharedPtr<BytesBuffer>();
    }
    // Fetched after the last append, since growing the buffer may move its bytes.
    uint8_t* bytes = buffer->UnderlyingBuffer();
    const uint32_t crc = boot_info::Crc32(bytes + 4, static_cast<uint64_t>(buffer->GetLength()) - 4);
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    return buffer;
}

// Adds the decoded records to whatever the map already holds; each failure empties it. Four bytes
// or fewer can't hold a CRC and the closing empty record.
bool DecodeBootInfo(const uint8_t* bytes, uint64_t length, BootInfoMap& map) {
    if (bytes == nullptr || length <= 4) {
        map.clear();
        return false;
    }
    // Each byte is widened before its shift, as a plain int would overflow for a top byte of 0x80
    // or more.
    const uint32_t stored = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    if (stored != boot_info::Crc32(bytes + 4, length - 4)) {
        map.clear();
        return false;
    }
    const char* text = reinterpret_cast<const char*>(bytes);
    std::string key;
    std::string value;
    uint64_t position = 4;
    while (position < length) {
        if (text[position] == '\0') {
            return true;  // the empty record
        }
        while (position < length && boot_info::IsBlank(text[position])) {
            ++position;
        }
        if (position >= length) {
            break;
        }
        char current = text[position];
        if (!IniDocument::ReadKeyValue(text, position, length, current, '#', boot_info::RecordEnd, false, key, value) ||
            position >= length) {
            break;
        }
        // A record with an empty value adds no entry; of two records with the same key, the later
        // wins.
        if (!value.empty()) {
            map[key] = value;
        }
        ++position;
    }
    // Reached when a record can't be read or the data ends without the empty record. Records taken
    // so far are dropped, so no partial map is returned.
    map.clear();
    return false;
}

bool WriteBootInfo(const char* path, const BootInfoMap& map) {
    SharedPtr<BytesBuffer> buffer = EncodeBootInfo(map);
    return path != nullptr && buffer && boot_info::ReplaceFile(path, *buffer);
}

bool WriteBootInfo(const BootInfoMap& map) { return WriteBootInfo(FilesPaths::BootInfoFilePath(), map); }

// An unreadable file leaves the map untouched, whereas undecodable content empties it.
bool ReadBootInfo(const char* path, BootInfoMap& map) {
    SharedPtr<BytesBuffer> buffer = FileUtilities::ReadFile(path);
    if (!buffer) {
        return false;
    }
    return DecodeBootInfo(buffer->UnderlyingBuffer(), static_cast<uint64_t>(buffer->GetLength()), map);
}

bool ReadBootInfo(BootInfoMap& map) { return ReadBootInfo(FilesPaths::BootInfoFilePath(), map); }

BootInfoUpdate UpdateBootInfo(const char* path, const std::function<bool(BootInfoMap&)>& change) {
    // Never destroyed: a commit may still run while statics go.
    static VivedOzuzoveDezezazudNs::Threading::Mutex* const updateMutex =
        new VivedOzuzoveDezezazudNs::Threading::Mutex("BootInfoUpdate");
    // Held from read to write, so that two updates can't start from the same content and lose one
    // of the changes. WriteBootInfo itself doesn't take this mutex.
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(*updateMutex);
    BootInfoMap map;
    // A missing or damaged file ends the update here and is not replaced by a new one.
    if (path == nullptr || !ReadBootInfo(path, map)) {
        return BootInfoUpdate::ReadFailed;
    }
    // Returning false skips the write, even if the function altered its map.
    if (!change(map)) {
        return BootInfoUpdate::Unchanged;
    }
    return WriteBootInfo(path, map) ? BootInfoUpdate::Written : BootInfoUpdate::WriteFailed;
}

BootInfoUpdate UpdateBootInfo(const std::function<bool(BootInfoMap&)>& change) {
    return UpdateBootInfo(FilesPaths::BootInfoFilePath(), change);
}
