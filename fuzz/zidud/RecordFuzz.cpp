// Feeds arbitrary bytes to the record encoding's readers: the field walk with
// Skip, Skip of every type code and the structure readers. The bytes are viewed
// in place (no spare capacity), so any read past the end is caught.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZIDUD.BytesBuffer.hpp"

using namespace VivedOzuzoveDezezazudNs;

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Walks the top-level fields as a reader that knows none of them.
void WalkFields(const BytesBuffer& buffer, uint64_t size) {
    uint64_t position = 0;
    for (;;) {
        FieldHeader header;
        const uint64_t before = position;
        if (!buffer.ReadFieldBegin(position, header) || header.type == 0) {
            break;
        }
        Check(position == before + 3);
        if (!buffer.Skip(position, header.type)) {
            break;
        }
        Check(position > before && position <= size);
    }
    Check(position <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    std::vector<uint8_t> bytes(data, data + size);
    const BytesBuffer buffer(bytes.data(), static_cast<int32_t>(size), -1);
    Check(buffer.IsInstanced());

    WalkFields(buffer, size);
    for (int32_t type = 0; type <= 16; ++type) {
        uint64_t position = 0;
        buffer.Skip(position, type);
        Check(position <= size);
    }
    // The first byte taken as a type code, the rest as its value.
    uint64_t position = 1;
    buffer.Skip(position, bytes[0]);
    Check(position <= size);

    std::string text;
    int64_t number = 0;
    bool flag = false;
    FlagsRecord flags;
    VersionRecord record;
    VersionRecord defaults;
    defaults.version.FromString("4.0.0");
    position = 0;
    if (buffer.ReadStringStruct(position, text)) {
        Check(text.size() < size);
    }
    Check(position <= size);
    position = 0;
    buffer.ReadStringStructField2(position, text);
    Check(position <= size);
    position = 0;
    buffer.ReadI32Struct(position, number);
    position = 0;
    buffer.ReadBoolStruct(position, flag);
    position = 0;
    buffer.ReadFlagsRecord(position, flags, defaults.flags);
    position = 0;
    buffer.ReadFlagsRecord(position, flags);
    position = 0;
    if (buffer.ReadVersionRecord(position, record, defaults)) {
        // What was read writes back and reads again to the same version.
        BytesBuffer again;
        Check(again.WriteVersionRecord(record));
        VersionRecord reread;
        uint64_t p = 0;
        Check(again.ReadVersionRecord(p, reread, defaults));
        Check(reread.version.ToString() == record.version.ToString());
    }
    Check(position <= size);
    return 0;
}
