// A transport over bytes in memory, as the tests and benchmarks decode from:
// the unread input is its read window, so the protocol reads it inline, as
// it reads a buffered connection's read-ahead. Writes are collected.
#pragma once

#include <cstdint>
#include <string>

#include "Thrift.Transport.hpp"

namespace thrifttest {

class MemoryTransport final : public Thrift::Transport::TTransport {
public:
    MemoryTransport() = default;
    // Reads the bytes from their start; they stay the caller's and must outlive the reads.
    explicit MemoryTransport(const std::string& input) { Reset(input); }
    void Reset(const std::string& input) {
        const auto* begin = reinterpret_cast<const uint8_t*>(input.data());
        SetReadWindow(begin, begin + input.size());
    }

    // From the window; 0 (the peer closed) once it is empty.
    int32_t ReadBytes(uint8_t* destination, int32_t count, VivedOzuzoveDezezazudNs::WaitToken* token) override;
    int32_t WriteBytes(const uint8_t* source, int32_t count, VivedOzuzoveDezezazudNs::WaitToken* token) override;
    // Counts, and forgets what was written when clearOnFlush is set.
    bool Flush(VivedOzuzoveDezezazudNs::WaitToken* token) override;

    std::string written;
    bool clearOnFlush = false;
    int flushes = 0;
};

}  // namespace thrifttest
