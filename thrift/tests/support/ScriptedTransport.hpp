// Transports of the tests: one that delivers scripted input a few bytes per
// read and records what is written and flushed, and an HTTP-request transport
// that records its chunks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Thrift.Transport.hpp"

namespace thrifttest {

class ScriptedTransport : public Thrift::Transport::TTransport {
public:
    // perRead bounds what one read delivers; after the input a read gives 0 (the peer closed).
    explicit ScriptedTransport(std::string input, int32_t perRead = 1 << 30);

    int32_t ReadBytes(uint8_t* destination, int32_t count, VivedOzuzoveDezezazudNs::WaitToken* token) override;
    int32_t WriteBytes(const uint8_t* source, int32_t count, VivedOzuzoveDezezazudNs::WaitToken* token) override;
    bool Flush(VivedOzuzoveDezezazudNs::WaitToken* token) override;

    // Input bytes not read yet.
    size_t Remaining() const { return input.size() - position; }
    size_t Consumed() const { return position; }

    std::string input;
    size_t position = 0;
    int32_t perRead;
    // The count each read asked for, and each write's count.
    std::vector<int32_t> reads;
    std::vector<int32_t> writes;
    std::string written;
    int flushes = 0;
    // Writes from this many bytes written on fail (-1 and nothing taken).
    size_t failWritesAfter = SIZE_MAX;
};

class RecordingHttpTransport : public Thrift::Transport::THttpRequestTransport {
public:
    int32_t ReadBytes(uint8_t* destination, int32_t count, VivedOzuzoveDezezazudNs::WaitToken* token) override;
    int32_t WriteBytes(const uint8_t* source, int32_t count, VivedOzuzoveDezezazudNs::WaitToken* token) override;

    // Every chunk sent, the zero-length last chunks included.
    std::vector<std::string> chunks;
    bool failWrites = false;

protected:
    bool WriteLastChunk(VivedOzuzoveDezezazudNs::WaitToken* token) override;
};

// Big-endian helpers for building wire bytes in tests.
std::string I16(int16_t value);
std::string I32(int32_t value);
std::string Bytes(std::initializer_list<int> bytes);
std::string Str(const std::string& text);  // i32 length, then the text

}  // namespace thrifttest
