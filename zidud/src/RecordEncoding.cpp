// The record encoding on BytesBuffer: big-endian writers that append with
// exact growth, and readers that advance a position only over what they read.
#include <cstring>
#include <limits>
#include <utility>

#include "ZIDUD.BytesBuffer.hpp"

namespace VivedOzuzoveDezezazudNs {

namespace record_encoding {
namespace {
// Fills from the last byte back, taking the low byte of value each time: 0x0102 with bytes = 2
// puts 02 in out[1], then 01 in out[0]. Bits above the requested width are dropped, so the callers
// can pass narrower values widened to 64 bits.
void PutBigEndian(uint8_t* out, uint64_t value, int bytes) noexcept {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value & 0xffu);
        value >>= 8;
    }
}

// AppendExact2 asks for the larger of the present capacity and the needed size, so an append never
// shrinks the buffer: capacity 100 with 40 bytes needed still asks for 100.
int32_t MaxOf32(int32_t a, int32_t b) noexcept {
    return a > b ? a : b;
}

// Fewest bytes a value of the type takes on the wire (a structure at least its stop
// byte, a container at least its header); 1 for codes that are no type.
uint64_t MinimumWireSize(int32_t type) noexcept {
    switch (type) {
    case 6:
        return 2;
    case 5:
    case 8:
    case 11:
        return 4;
    case 4:
    case 10:
        return 8;
    case 13:
        return 6;
    case 14:
    case 15:
        return 5;
    default:
        return 1;
    }
}

// The inverse of PutBigEndian: each step moves the earlier bytes up by eight bits, so 01 02 gives
// 0x0102. It does not check bounds; the readers call Has for the same number of bytes first.
uint64_t GetBigEndian(const uint8_t* in, int bytes) noexcept {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}
}  // namespace
}  // namespace record_encoding

// ---------------------------------------------------------------- writers

bool BytesBuffer::AppendExact2(const uint8_t* head, int32_t headCount, const uint8_t* body,
                               int32_t bodyCount) noexcept {
    // Every writer here ends in this function, so this one test keeps them all from changing a
    // disposed or read-only buffer.
    if (!IsInstanced() || isReadOnly_) {
        return false;
    }
    // Summed in 64 bits, since two counts near the int32_t limit would overflow a 32-bit sum
    // before the comparison could refuse them.
    const int64_t needed = int64_t{length_} + headCount + bodyCount;
    if (needed > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    const int32_t n = static_cast<int32_t>(needed);
    // Exact growth: the capacity becomes the needed size when it is too small.
    if (!SetCapacity(record_encoding::MaxOf32(capacity_, n)) || capacity_ < n) {
        return false;
    }
    // A count of zero skips its copy because the pointer may then be null, as body is when
    // AppendExact calls; memcpy must not be given a null pointer even for zero bytes.
    if (headCount > 0) {
        std::memcpy(data_ + length_, head, static_cast<size_t>(headCount));
    }
    if (bodyCount > 0) {
        std::memcpy(data_ + length_ + headCount, body, static_cast<size_t>(bodyCount));
    }
    // Moved only after both parts are in place, so every failing return above leaves the length,
    // and with it the readable content, as it was.
    length_ = n;
    return true;
}

bool BytesBuffer::AppendExact(const uint8_t* bytes, int32_t count) noexcept {
    return AppendExact2(bytes, count, nullptr, 0);
}

bool BytesBuffer::WriteByte(int32_t value) noexcept {
    // Only the low eight bits are kept: 0x1ff is written as ff.
    const uint8_t byte = static_cast<uint8_t>(value & 0xff);
    return AppendExact(&byte, 1);
}

bool BytesBuffer::WriteBool(bool value) noexcept {
    return WriteByte(value ? 1 : 0);
}

bool BytesBuffer::WriteI16(int16_t value) noexcept {
    uint8_t bytes[2];
    // Going through the unsigned type keeps the two's complement pattern: -2 becomes 0xfffe and is
    // written as ff fe.
    record_encoding::PutBigEndian(bytes, static_cast<uint16_t>(value), 2);
    return AppendExact(bytes, 2);
}

bool BytesBuffer::WriteI32(int32_t value) noexcept {
    uint8_t bytes[4];
    record_encoding::PutBigEndian(bytes, static_cast<uint32_t>(value), 4);
    return AppendExact(bytes, 4);
}

bool BytesBuffer::WriteI64(int64_t value) noexcept {
    uint8_t bytes[8];
    record_encoding::PutBigEndian(bytes, static_cast<uint64_t>(value), 8);
    return AppendExact(bytes, 8);
}

bool BytesBuffer::WriteDouble(double value) noexcept {
    uint64_t bits = 0;
    // Copies the bit pattern without converting the number, so ReadDouble gets back exactly the
    // same bits. On IEEE 754 platforms 1.0 is 0x3ff0000000000000 and is written as 3f f0 followed
    // by six zero bytes.
    std::memcpy(&bits, &value, sizeof bits);
    return WriteI64(static_cast<int64_t>(bits));
}

bool BytesBuffer::WriteFloat(float value) noexcept {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return WriteI32(static_cast<int32_t>(bits));
}

bool BytesBuffer::WriteFieldStop() noexcept {
    return WriteByte(0);
}

bool BytesBuffer::WriteBinary(const void* bytes, int32_t count) noexcept {
    // A null pointer is accepted only with a count of zero, which writes a length of zero and no
    // body.
    if (count < 0 || (bytes == nullptr && count > 0)) {
        return false;
    }
    uint8_t head[4];
    record_encoding::PutBigEndian(head, static_cast<uint32_t>(count), 4);
    // Length and body go out in one append, so a failure cannot leave a length without its bytes.
    // "ab" becomes 00 00 00 02 61 62.
    return AppendExact2(head, 4, static_cast<const uint8_t*>(bytes), count);
}

bool BytesBuffer::WriteBinary(const std::string& text) noexcept {
    // Checked before the cast below, which would otherwise turn a size above the int32_t limit
    // into a wrong or negative count.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return false;
    }
    return WriteBinary(text.data(), static_cast<int32_t>(text.size()));
}

// One type byte and a two-byte id, the layout ReadFieldBegin expects: type 11 with id 1 is 0b 00
// 01. A stop has no id and goes through WriteFieldStop instead.
bool BytesBuffer::WriteFieldHeader(uint8_t type, int16_t id) noexcept {
    uint8_t bytes[3] = {type, 0, 0};
    record_encoding::PutBigEndian(bytes + 1, static_cast<uint16_t>(id), 2);
    return AppendExact(bytes, 3);
}

// Five bytes, the element type and then the count: type 12 with 3 elements is 0c 00 00 00 03. The
// elements are not written here; the caller must append exactly count of them, or a reader will
// take what follows for elements.
bool BytesBuffer::WriteListBegin(const ListHeader& header) noexcept {
    uint8_t bytes[5];
    bytes[0] = static_cast<uint8_t>(header.elementType & 0xff);
    record_encoding::PutBigEndian(bytes + 1, static_cast<uint32_t>(header.count), 4);
    return AppendExact(bytes, 5);
}

// Shorthand for a list whose elements are structures.
bool BytesBuffer::WriteListBegin(int32_t count) noexcept {
    return WriteListBegin(ListHeader{static_cast<int32_t>(TType::Struct), count});
}

// A set has the same layout as a list; only the type code in the enclosing field header tells them
// apart.
bool BytesBuffer::WriteSetBegin(const ListHeader& header) noexcept {
    return WriteListBegin(header);
}

// Both type bytes are written even for an empty map, so the header is always six bytes: key type
// 11, value type 8 and 2 pairs give 0b 08 00 00 00 02. The pairs follow as key, value, key, value,
// the order in which SkipValue walks them.
bool BytesBuffer::WriteMapBegin(const MapHeader& header) noexcept {
    uint8_t bytes[6];
    bytes[0] = static_cast<uint8_t>(header.keyType & 0xff);
    bytes[1] = static_cast<uint8_t>(header.valueType & 0xff);
    record_encoding::PutBigEndian(bytes + 2, static_cast<uint32_t>(header.count), 4);
    return AppendExact(bytes, 6);
}

bool BytesBuffer::WriteVersionRecord(const VersionRecord& record) noexcept {
    // Composed apart first so that the record is appended whole or not at all.
    BytesBuffer part;
    // The chain stops at the first write that fails. Field 1 holds the version text, field 2 a
    // nested structure with three flags, whose ids start again at 1. Of the two stops at the end,
    // the first closes the flags and the second the record; with one missing, ReadVersionRecord
    // would run on into the bytes that follow.
    const bool composed = part.WriteFieldBegin<TType::String>(FieldHeader{0, 1}) &&
                          part.WriteBinary(record.version.ToString()) &&
                          part.WriteFieldBegin<TType::Struct>(FieldHeader{0, 2}) &&
                          part.WriteFieldBegin<TType::Bool>(FieldHeader{0, 1}) && part.WriteBool(record.flags.flag1) &&
                          part.WriteFieldBegin<TType::Bool>(FieldHeader{0, 2}) && part.WriteBool(record.flags.flag2) &&
                          part.WriteFieldBegin<TType::Bool>(FieldHeader{0, 3}) && part.WriteBool(record.flags.flag3) &&
                          part.WriteFieldStop() && part.WriteFieldStop();
    return composed && AppendExact(part.data_, part.length_);
}

// ---------------------------------------------------------------- readers

bool BytesBuffer::Has(uint64_t position, uint64_t count) const noexcept {
    // Readers rely on this test before they touch data_, so a disposed buffer or one without
    // storage fails even for a count of zero.
    if (!IsInstanced() || data_ == nullptr) {
        return false;
    }
    const uint64_t length = static_cast<uint64_t>(length_);
    // Written as a subtraction because position + count could wrap around in 64 bits. The first
    // test keeps length - position from going below zero. With length 10 and position 8, a count
    // of 2 passes and 3 does not.
    return position <= length && count <= length - position;
}

bool BytesBuffer::ReadFieldBegin(uint64_t& position, FieldHeader& header) const noexcept {
    if (!Has(position, 1)) {
        return false;
    }
    header.type = data_[position];
    ++position;
    // A stop is the type byte alone. It counts as a successful read and leaves header.id
    // unchanged, so callers must test the type before they use the id.
    if (header.type == 0) {
        return true;
    }
    // When the id is cut short, the position has already moved past the type byte. Callers that
    // want to try again must keep their own copy of the starting position.
    if (!Has(position, 2)) {
        return false;
    }
    // Narrowing to int16_t restores the sign: ff fe reads as 65534 and becomes -2.
    header.id = static_cast<int16_t>(record_encoding::GetBigEndian(data_ + position, 2));
    position += 2;
    return true;
}

bool BytesBuffer::ReadByte(uint64_t& position, int8_t& value) const noexcept {
    if (!Has(position, 1)) {
        return false;
    }
    value = static_cast<int8_t>(data_[position]);
    ++position;
    return true;
}

bool BytesBuffer::ReadBool(uint64_t& position, bool& value) const noexcept {
    int8_t byte = 0;
    if (!ReadByte(position, byte)) {
        return false;
    }
    // Only the byte 1 gives true; 0 and every other byte give false. The return value tells only
    // whether there was a byte to read.
    value = byte == 1;
    return true;
}

// The width comes from the type of value, so the fixed-width readers below differ only in their
// parameter. On failure neither position nor value changes.
template <class T>
bool BytesBuffer::ReadBigEndian(uint64_t& position, T& value) const noexcept {
    if (!Has(position, sizeof(T))) {
        return false;
    }
    value = static_cast<T>(record_encoding::GetBigEndian(data_ + position, static_cast<int>(sizeof(T))));
    position += sizeof(T);
    return true;
}

bool BytesBuffer::ReadI16(uint64_t& position, int16_t& value) const noexcept {
    return ReadBigEndian(position, value);
}

bool BytesBuffer::ReadI32(uint64_t& position, int32_t& value) const noexcept {
    return ReadBigEndian(position, value);
}

bool BytesBuffer::ReadI64(uint64_t& position, int64_t& value) const noexcept {
    return ReadBigEndian(position, value);
}

bool BytesBuffer::ReadDouble(uint64_t& position, double& value) const noexcept {
    int64_t bits = 0;
    if (!ReadI64(position, bits)) {
        return false;
    }
    // Takes over the bits that WriteDouble stored without converting the integer to a number;
    // value is left alone when the eight bytes are not there.
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

bool BytesBuffer::ReadFloat(uint64_t& position, float& value) const noexcept {
    int32_t bits = 0;
    if (!ReadI32(position, bits)) {
        return false;
    }
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

bool BytesBuffer::ReadListBegin(uint64_t& position, ListHeader& header) const noexcept {
    if (!Has(position, 1)) {
        return false;
    }
    // The type is stored and the position moved before the count is checked, so after a failure
    // both may have changed and the header must not be used.
    header.elementType = data_[position];
    ++position;
    // A count the remaining bytes cannot hold is refused before any caller reserves room for it.
    return ReadI32(position, header.count) &&
           (header.count <= 0 ||
            Has(position, uint64_t(header.count) * record_encoding::MinimumWireSize(header.elementType)));
}

bool BytesBuffer::ReadSetBegin(uint64_t& position, ListHeader& header) const noexcept {
    return ReadListBegin(position, header);
}

bool BytesBuffer::ReadMapBegin(uint64_t& position, MapHeader& header) const noexcept {
    if (!Has(position, 1)) {
        return false;
    }
    header.keyType = data_[position];
    ++position;
    if (!Has(position, 1)) {
        return false;
    }
    header.valueType = data_[position];
    ++position;
    // The smallest size of one pair, which bounds the count: key type 11 and value type 8 take at
    // least 4 + 4 bytes, so 3 pairs need 24 bytes after the header. The product cannot overflow,
    // as the count is below 2^31 and a pair's minimum is at most 16.
    const uint64_t pairSize =
        record_encoding::MinimumWireSize(header.keyType) + record_encoding::MinimumWireSize(header.valueType);
    return ReadI32(position, header.count) && (header.count <= 0 || Has(position, uint64_t(header.count) * pairSize));
}

bool BytesBuffer::ReadBinary(uint64_t& position, std::string& text) const noexcept {
    int32_t word = 0;
    if (!ReadI32(position, word)) {
        return false;
    }
    // Read as unsigned, so a negative length turns into a number of at least 2^31, more than an
    // int32_t length_ can cover, and Has refuses it. A word of ff ff ff ff asks for 4294967295
    // bytes.
    const uint64_t length = static_cast<uint32_t>(word);
    if (!Has(position, length)) {
        return false;
    }
    text.assign(reinterpret_cast<const char*>(data_ + position), static_cast<size_t>(length));
    position += length;
    return true;
}

// Moves position past one value of the given type without decoding it, counting nesting from zero.
// After a failure the position may stand anywhere inside the value.
bool BytesBuffer::Skip(uint64_t& position, int32_t type) const noexcept {
    return SkipValue(position, type, 0);
}

bool BytesBuffer::SkipValue(uint64_t& position, int32_t type, int depth) const noexcept {
    // Shared by the cases whose size is known beforehand; it moves position only when all the
    // bytes are there.
    auto fixed = [&](uint64_t bytes) {
        if (!Has(position, bytes)) {
            return false;
        }
        position += bytes;
        return true;
    };
    // Values that hold no others are settled here, ahead of the depth limit. At depth
    // RecordMaxSkipDepth a number or a string can therefore still be skipped, while a container
    // fails.
    switch (type) {
    case 2:
    case 3:
        return fixed(1);
    case 6:
        return fixed(2);
    case 5:
    case 8:
        return fixed(4);
    case 4:
    case 10:
        return fixed(8);
    case 11: {
        int32_t length = 0;
        if (!ReadI32(position, length) || length < 0) {
            return false;
        }
        return fixed(static_cast<uint64_t>(length));
    }
    default:
        break;
    }
    // Nothing tells how long a value of any other code is, so the walk cannot go on past it and
    // the whole skip fails.
    if (type < 12 || type > 15) {
        return false;
    }
    // Containers nest; a crafted message must not recurse without bound.
    if (depth >= RecordMaxSkipDepth) {
        return false;
    }
    switch (type) {
    case 12:
        // Each round uses up at least the type byte, so the loop ends at a stop byte or when the
        // data runs out.
        for (;;) {
            FieldHeader header;
            if (!ReadFieldBegin(position, header)) {
                return false;
            }
            if (header.type == 0) {
                return true;
            }
            if (!SkipValue(position, header.type, depth + 1)) {
                return false;
            }
        }
    case 13: {
        MapHeader header;
        if (!ReadMapBegin(position, header)) {
            return false;
        }
        // Key and value must be skipped in turn, since each may have a varying length.
        // ReadMapBegin has already checked the count against the remaining bytes, which keeps a
        // huge count over a short message from starting this loop.
        for (int32_t i = 0; i < header.count; ++i) {
            if (!SkipValue(position, header.keyType, depth + 1) || !SkipValue(position, header.valueType, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    // Types 14 and 15 share this branch because both start with the five-byte header of
    // WriteListBegin.
    default: {
        ListHeader header;
        if (!ReadListBegin(position, header)) {
            return false;
        }
        for (int32_t i = 0; i < header.count; ++i) {
            if (!SkipValue(position, header.elementType, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    }
}

// ---------------------------------------------------------------- structure readers

template <class Field, class Value>
bool BytesBuffer::ReadOneFieldStruct(uint64_t& position, int16_t fieldId,
                                     bool (BytesBuffer::*read)(uint64_t&, Field&) const noexcept,
                                     Value& value) const noexcept {
    // The value is decoded into this local first, so the caller's variable stays unchanged if the
    // structure breaks off before its stop byte.
    Field field{};
    bool seen = false;
    for (;;) {
        FieldHeader header;
        if (!ReadFieldBegin(position, header)) {
            return false;
        }
        if (header.type == 0) {
            // A structure without the wanted field is still read successfully and leaves value as
            // it was, so callers can put a default there beforehand. If the field occurs more than
            // once, the last one counts.
            if (seen) {
                value = std::move(field);
            }
            return true;
        }
        // Other fields are stepped over by their type, which lets the structure carry fields this
        // reader does not know. Their skip starts at depth 1 because the structure itself is the
        // outermost level.
        if (header.id == fieldId) {
            if (!(this->*read)(position, field)) {
                return false;
            }
            seen = true;
        } else if (!SkipValue(position, header.type, 1)) {
            return false;
        }
    }
}

bool BytesBuffer::ReadStringField(uint64_t& position, int16_t fieldId, std::string& text) const noexcept {
    return ReadOneFieldStruct(position, fieldId, &BytesBuffer::ReadBinary, text);
}

bool BytesBuffer::ReadStringStruct(uint64_t& position, std::string& text) const noexcept {
    return ReadStringField(position, 1, text);
}

// Takes the text from field 2; a field 1 in the same structure is skipped like any other.
bool BytesBuffer::ReadStringStructField2(uint64_t& position, std::string& text) const noexcept {
    return ReadStringField(position, 2, text);
}

// The wire value has four bytes although the result has eight: the field is read as int32_t and
// widened with its sign on assignment, so ff ff ff ff gives -1.
bool BytesBuffer::ReadI32Struct(uint64_t& position, int64_t& value) const noexcept {
    return ReadOneFieldStruct(position, 1, &BytesBuffer::ReadI32, value);
}

bool BytesBuffer::ReadBoolStruct(uint64_t& position, bool& value) const noexcept {
    return ReadOneFieldStruct(position, 1, &BytesBuffer::ReadBool, value);
}

// The pointer chooses between two rules: with defaults, missing flags are filled in from them;
// with null, all three flags must be present or the read fails.
bool BytesBuffer::ReadFlags(uint64_t& position, FlagsRecord& flags, const FlagsRecord* defaults) const noexcept {
    bool values[3] = {false, false, false};
    bool present[3] = {false, false, false};
    for (;;) {
        FieldHeader header;
        if (!ReadFieldBegin(position, header)) {
            return false;
        }
        if (header.type == 0) {
            break;
        }
        if (header.id >= 1 && header.id <= 3) {
            // Ids 1 to 3 map to indexes 0 to 2, which the range test above guarantees.
            if (!ReadBool(position, values[header.id - 1])) {
                return false;
            }
            present[header.id - 1] = true;
        } else {
            SkipValue(position, header.type, 1);
            return false;
        }
    }
    // Runs only after the stop byte, when it is known which flags came. If only field 2 was sent,
    // flag2 keeps the value read and flag1 and flag3 come from the defaults.
    if (defaults != nullptr) {
        const bool fallback[3] = {defaults->flag1, defaults->flag2, defaults->flag3};
        for (int i = 0; i < 3; ++i) {
            if (!present[i]) {
                values[i] = fallback[i];
            }
        }
    } else if (!present[0] || !present[1] || !present[2]) {
        return false;
    }
    // The output is written only here, after every failing return, so a failed read leaves the
    // caller's flags untouched.
    flags.flag1 = values[0];
    flags.flag2 = values[1];
    flags.flag3 = values[2];
    return true;
}

bool BytesBuffer::ReadFlagsRecord(uint64_t& position, FlagsRecord& flags, const FlagsRecord& defaults) const noexcept {
    return ReadFlags(position, flags, &defaults);
}

bool BytesBuffer::ReadFlagsRecord(uint64_t& position, FlagsRecord& flags) const noexcept {
    return ReadFlags(position, flags, nullptr);
}

bool BytesBuffer::ReadVersionRecord(uint64_t& position, VersionRecord& record,
                                    const VersionRecord& defaults) const noexcept {
    // Both parts are collected in locals, and record is not touched before the stop byte has been
    // reached.
    std::string text;
    bool haveText = false;
    FlagsRecord flags;
    bool haveFlags = false;
    for (;;) {
        FieldHeader header;
        if (!ReadFieldBegin(position, header)) {
            return false;
        }
        if (header.type == 0) {
            break;
        }
        if (header.id == 1) {
            if (!ReadBinary(position, text)) {
                return false;
            }
            haveText = true;
        } else if (header.id == 2) {
            // Flags missing inside the nested structure are filled from the defaults here, so
            // flags is complete once this succeeds.
            if (!ReadFlags(position, flags, &defaults.flags)) {
                return false;
            }
            haveFlags = true;
        } else {
            SkipValue(position, header.type, 1);
            return false;
        }
    }
    if (haveText) {
        // A version text that holds no version makes the record unreadable.
        VersionNumber probe;
        // Parsed into a spare object first, so a bad text returns before record.version is
        // changed.
        if (!probe.FromString(text)) {
            return false;
        }
        record.version.FromString(text);
    } else {
        record.version.Assign(defaults.version);
    }
    // Without field 2 all three flags come from the defaults.
    record.flags = haveFlags ? flags : defaults.flags;
    return true;
}

}  // namespace VivedOzuzoveDezezazudNs
