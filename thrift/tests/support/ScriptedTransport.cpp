/*
 * Plays the peer of a connection for tests: reads come from a string in bounded pieces, writes are
 * recorded, and failures can be switched on. The functions at the end build big-endian wire bytes.
 */
#include "ScriptedTransport.hpp"

#include <algorithm>
#include <cstring>

namespace thrifttest {

using VivedOzuzoveDezezazudNs::WaitToken;

ScriptedTransport::ScriptedTransport(std::string inputBytes, int32_t perReadBytes)
    : input(std::move(inputBytes)), perRead(perReadBytes) {}

int32_t ScriptedTransport::ReadBytes(uint8_t* destination, int32_t count, WaitToken*) {
    reads.push_back(count);
    // With perRead 3 and 5 bytes left, reads of 4 deliver 3, then 2, then 0.
    const size_t n = std::min({static_cast<size_t>(count), static_cast<size_t>(perRead), Remaining()});
    std::memcpy(destination, input.data() + position, n);
    position += n;
    return static_cast<int32_t>(n);
}

int32_t ScriptedTransport::WriteBytes(const uint8_t* source, int32_t count, WaitToken*) {
    // Recorded before the limit is tested, so refused writes are listed too.
    writes.push_back(count);
    // A write is taken whole or not at all: with a limit of 10 and 8 bytes written, 3 more fail
    // while 2 still fit.
    if (written.size() + static_cast<size_t>(count) > failWritesAfter) {
        return -1;
    }
    written.append(reinterpret_cast<const char*>(source), static_cast<size_t>(count));
    return count;
}

bool ScriptedTransport::Flush(WaitToken*) {
    ++flushes;
    return true;
}

int32_t RecordingHttpTransport::ReadBytes(uint8_t*, int32_t, WaitToken*) { return 0; }

int32_t RecordingHttpTransport::WriteBytes(const uint8_t* source, int32_t count, WaitToken*) {
    if (failWrites) {
        return -1;
    }
    chunks.emplace_back(reinterpret_cast<const char*>(source), static_cast<size_t>(count));
    return count;
}

bool RecordingHttpTransport::WriteLastChunk(WaitToken*) {
    if (failWrites) {
        return false;
    }
    chunks.emplace_back();
    return true;
}

std::string I16(int16_t value) {
    // Unsigned, so that the shift brings in zeros: -2 gives FF FE.
    const auto v = static_cast<uint16_t>(value);
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string I32(int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) {
        out.push_back(static_cast<char>(b));
    }
    return out;
}

// Str("ab") gives 00 00 00 02 61 62.
std::string Str(const std::string& text) { return I32(static_cast<int32_t>(text.size())) + text; }

}  // namespace thrifttest
