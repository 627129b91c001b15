// The WebSocket frame reader over the input: the first byte picks how many
// bytes each read hands over, the rest is what a client sends. Whatever the
// input, nothing may crash, no frame passes the bound, control frames stay
// short and whole, and a refusal is one of the two close codes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "WebSocketConnectionLoop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t chunk = 1 + data[0] % 64;
    constexpr std::size_t Bound = 4096;
    std::size_t at = 1;
    ORK710_NS::WebSocketFrameReader reader(Bound, [&](uint8_t* buffer, std::size_t room) -> long {
        const std::size_t n = std::min({room, chunk, size - at});
        std::memcpy(buffer, data + at, n);
        at += n;
        return static_cast<long>(n);
    });
    ORK710_NS::WebSocketFrameReader::Frame frame;
    for (;;) {
        const int status = reader.Next(frame);
        if (status < 0) {
            break;
        }
        if (status > 0) {
            if (status != 1002 && status != 1009) {
                std::abort();
            }
            break;
        }
        const bool control = (frame.bits & 0x08) != 0;
        if (frame.payload.size() > Bound || (control && (frame.payload.size() > 125 || (frame.bits & 0x80) == 0)) ||
            (frame.bits & 0x70) != 0) {
            std::abort();
        }
    }
    return 0;
}
