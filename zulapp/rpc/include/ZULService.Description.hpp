// The wire form of the service's structures, described once per structure
// as a table of fields (id, wire type, name, where the value lives). The
// tables drive the argument readers, the result check and the one result
// writer that every binding's reply uses.
#pragma once

#include <cstdint>

#include "Thrift.Protocol.hpp"
#include "ZULService.Structures.hpp"

namespace ORK710_NS {
namespace Service {

using Thrift::Protocol::TArgumentField;
using Thrift::Protocol::TBinaryMessage;
using Thrift::Protocol::ThriftBinaryLimits;
using Thrift::Transport::TTransport;
using VivedOzuzoveDezezazudNs::TType;
using VivedOzuzoveDezezazudNs::WaitToken;

// The C++ form of a value: Binary is the shared byte buffer, String a std::string.
enum class ValueKind : uint8_t { Bool, I16, I32, I64, Double, String, Binary, Struct, List };

struct StructDescription;

struct FieldDescription {
    int16_t id;
    TType type;
    const char* name;
    ValueKind kind;
    // An i32 whose value 129 means not set: such a result is not sent.
    bool markedUnset;
    // Lists: the element's kind; the element's structure, or the nested structure.
    ValueKind elementKind;
    const StructDescription* structure;
    // The field's value inside its structure.
    const void* (*at)(const void* structure);
    // Lists: the element count and one element.
    int32_t (*listCount)(const void* list);
    const void* (*listElement)(const void* list, int32_t index);
    // Argument structures: reads the value into the structure.
    TArgumentField::Reader read;
};

struct StructDescription {
    const char* name;
    const FieldDescription* fields;
    int32_t fieldCount;
    // The same fields as the binary protocol's argument reader takes them.
    const TArgumentField* readers;
};

// Every argument structure, nested structure and value structure.
template <class T>
const StructDescription& DescriptionOf();

// Field 0 of the reply of a method returning R (CodeReturn, TimeStampReturn,
// KeepAliveMsReturn or a value structure).
template <class R>
const FieldDescription& ReturnFieldOf();

// Reads an argument (or nested) structure: 0, or 2 for a transport failure,
// a broken limit or a field that cannot be skipped.
int32_t ReadStructure(TTransport& transport, const StructDescription& description, void* structure,
                      WaitToken* token, const ThriftBinaryLimits& limits);

template <class Args>
int32_t ReadArgumentsOf(TTransport& transport, Args& arguments, WaitToken* token,
                        const ThriftBinaryLimits& limits) {
    return ReadStructure(transport, DescriptionOf<Args>(), &arguments, token, limits);
}

// Gives every binary of an argument structure (nested ones too) that is
// still absent a new empty buffer; false when one cannot be made.
bool CompleteArguments(const StructDescription& description, void* structure);

// True when the value of the field can be sent: no marked field holds 129,
// no binary (nor list element binary) is absent.
bool CanSend(const FieldDescription& field, const void* value);
bool CanSendStructure(const StructDescription& description, const void* structure);

// A return value as the body of a reply: field header (id 0), the value,
// the stop byte. Writes without checking; see WriteReply.
bool WriteReturn(TTransport& transport, const FieldDescription& field, const void* value);

// The whole reply message (type 2, the call's name and sequence id), with
// the check made before its first byte: a value that cannot be sent writes
// nothing and answers false. Not flushed.
bool WriteReply(bool strictWrite, TTransport& transport, const TBinaryMessage& call, const FieldDescription& field,
                const void* value);

template <class R>
bool CanSendReturn(const R& value) {
    const FieldDescription& field = ReturnFieldOf<R>();
    return CanSend(field, field.at(&value));
}

template <class R>
bool WriteResultReply(bool strictWrite, TTransport& transport, const TBinaryMessage& call, const R& value) {
    const FieldDescription& field = ReturnFieldOf<R>();
    return WriteReply(strictWrite, transport, call, field, field.at(&value));
}

// The bytes WriteReply would write (0 for a reply it refuses), counted
// without a copy.
int64_t ReplyBytes(const TBinaryMessage& call, const FieldDescription& field, const void* value);
template <class R>
int64_t ResultReplyBytes(const TBinaryMessage& call, const R& value) {
    const FieldDescription& field = ReturnFieldOf<R>();
    return ReplyBytes(call, field, field.at(&value));
}

// The exception message (type 3) with {1: i32 code}; a code of 129 writes
// nothing and answers false. Not flushed.
bool WriteExceptionReply(bool strictWrite, TTransport& transport, const TBinaryMessage& call,
                         const THierarchicalConfiguratorException& exception);

}  // namespace Service
}  // namespace ORK710_NS
