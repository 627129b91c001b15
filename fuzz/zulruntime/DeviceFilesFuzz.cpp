// Arbitrary bytes as "BootInfo.txt" and as the handover environment. A boot
// information file that reads must write back to bytes that read to the same map.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <zlib.h>

#include "BootInfo.hpp"
#include "ReservedArea.hpp"

using namespace VivedOzuzoveDezezazudNs;

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Decodes a boot information file; one that reads must survive a write and a read.
void CheckBootInfo(const std::vector<uint8_t>& file) {
    BootInfoMap map;
    if (!DecodeBootInfo(file.data(), file.size(), map)) {
        Check(map.empty());
        return;
    }
    SharedPtr<BytesBuffer> encoded = EncodeBootInfo(map);
    Check(static_cast<bool>(encoded));
    BootInfoMap again;
    Check(DecodeBootInfo(encoded->UnderlyingBuffer(), static_cast<uint64_t>(encoded->GetLength()), again));
    Check(again == map);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    // Exact-size copies, so that any read past the end is caught.
    const std::vector<uint8_t> bytes(data, data + size);

    CheckBootInfo(bytes);
    // The same bytes as records behind a valid CRC, so that the record reader is reached.
    std::vector<uint8_t> sealed(4 + size);
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
    for (int i = 0; i < 4; ++i) {
        sealed[i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    std::copy(data, data + size, sealed.begin() + 4);
    CheckBootInfo(sealed);

    DeviceInformation::Map environment;
    ParseHandoverEnvironment(reinterpret_cast<const char*>(bytes.data()), bytes.size(), environment);

    std::vector<char> text(bytes.begin(), bytes.end());
    text.push_back('\0');
    uint8_t mac[6];
    ParseMacAddress(text.data(), mac);
    return 0;
}
