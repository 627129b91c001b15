// Types of the record encoding: the field encoding of the Thrift binary
// protocol (big-endian, type byte + 16-bit id per field, stop byte 0), with
// type 5 added for 32-bit floats.
#pragma once

#include <cstdint>

#include "ZIDUD.String.hpp"

namespace VivedOzuzoveDezezazudNs {

// Type codes on the wire; every other code is invalid.
enum class TType : uint8_t {
    Stop = 0,
    Bool = 2,
    Byte = 3,
    Double = 4,
    Float = 5,
    I16 = 6,
    I32 = 8,
    I64 = 10,
    String = 11,
    Struct = 12,
    Map = 13,
    Set = 14,
    List = 15,
};

constexpr bool IsValueType(int32_t type) noexcept {
    return type == 2 || type == 3 || type == 4 || type == 5 || type == 6 || type == 8 || (type >= 10 && type <= 15);
}

struct FieldHeader {
    int32_t type = 0;
    int16_t id = 0;
};

// Also used for sets.
struct ListHeader {
    int32_t elementType = 0;
    int32_t count = 0;
};

struct MapHeader {
    int32_t keyType = 0;
    int32_t valueType = 0;
    int32_t count = 0;
};

// The three format flags of a version record (fields 1 to 3, one byte each).
struct FlagsRecord {
    bool flag1 = false;
    bool flag2 = false;
    bool flag3 = false;
};

// A software version with its format flags, as the stores keep it:
// field 1 the version text, field 2 the flags record.
struct VersionRecord {
    VersionNumber version;
    FlagsRecord flags;
};

// Deepest nesting of structures and containers that Skip follows.
inline constexpr int RecordMaxSkipDepth = 64;

}  // namespace VivedOzuzoveDezezazudNs
