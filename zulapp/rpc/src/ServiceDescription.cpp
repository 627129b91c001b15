// The field tables of every structure of the service, and the reader, the
// check and the writer that they drive.
#include "ZULService.Description.hpp"

#include <array>
#include <iterator>
#include <type_traits>

#include "ZIDUD.String.hpp"

namespace ORK710_NS {
namespace Service {

using Thrift::Protocol::ReadFailed;
using Thrift::Protocol::ReadOk;
using Thrift::Protocol::TBasicBinaryProtocol;
using Thrift::Protocol::TMessageType;
using VivedOzuzoveDezezazudNs::BytesBuffer;

namespace service_description {
namespace {

// Splits a pointer-to-member type into its class and the member's type. The general template stays
// undefined, so a template argument that is no member pointer stops the build.
template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
    using Class = C;
    using Type = M;
};

// Element exists only in the vector specialisation, so it may be named only where value is known
// to be true, as in the constexpr branch of Field.
template <class T>
struct IsList : std::false_type {};
template <class E>
struct IsList<std::vector<E>> : std::true_type {
    using Element = E;
};

// Types are matched exactly: a float or a uint32_t fits no branch and fails the assertion instead
// of being converted. Strings, binaries and vectors are classes too, so their tests must stay
// ahead of the Struct fallback.
template <class T>
constexpr ValueKind KindOf() {
    if constexpr (std::is_same_v<T, bool>) {
        return ValueKind::Bool;
    } else if constexpr (std::is_same_v<T, int16_t>) {
        return ValueKind::I16;
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return ValueKind::I32;
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return ValueKind::I64;
    } else if constexpr (std::is_same_v<T, double>) {
        return ValueKind::Double;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return ValueKind::String;
    } else if constexpr (std::is_same_v<T, Binary>) {
        return ValueKind::Binary;
    } else if constexpr (IsList<T>::value) {
        return ValueKind::List;
    } else {
        static_assert(std::is_class_v<T>);
        return ValueKind::Struct;
    }
}

// String and Binary share one wire type, so the type byte cannot tell them apart; code that has to
// treat them differently must look at the kind.
constexpr TType WireType(ValueKind kind) {
    switch (kind) {
        case ValueKind::Bool:
            return TType::Bool;
        case ValueKind::I16:
            return TType::I16;
        case ValueKind::I32:
            return TType::I32;
        case ValueKind::I64:
            return TType::I64;
        case ValueKind::Double:
            return TType::Double;
        case ValueKind::String:
        case ValueKind::Binary:
            return TType::String;
        case ValueKind::Struct:
            return TType::Struct;
        case ValueKind::List:
            return TType::List;
    }
    return TType::Stop;
}

// Each member gets its own instance, which lets a table hold it as a plain function pointer. The
// void pointer carries no type: it must point to the class that declares the member, and the
// result is valid only as long as that structure.
template <auto Member>
const void* At(const void* structure) {
    using C = typename MemberOf<decltype(Member)>::Class;
    return &(static_cast<const C*>(structure)->*Member);
}

// Takes the place of At where the reply value is the whole structure: the address comes back
// unchanged, whereas a field made from a member yields that member's address.
template <class T>
const void* Itself(const void* value) {
    return value;
}

// -1 for a list longer than a count can say: such a list is not sent.
template <class List>
int32_t ListCount(const void* list) {
    // The size is compared before it is narrowed: 2147483647 elements still give their count, one
    // more gives -1, which CanSend and WriteStructureBody both treat as a refusal.
    const std::size_t size = static_cast<const List*>(list)->size();
    return size > static_cast<std::size_t>(INT32_MAX) ? -1 : static_cast<int32_t>(size);
}

// The index is not checked; callers stay between 0 and the result of ListCount. The element is
// addressed in place, so the list must not change while the pointer is in use.
template <class List>
const void* ListElement(const void* list, int32_t index) {
    return &(*static_cast<const List*>(list))[static_cast<std::size_t>(index)];
}

// The reader of one field of an argument or nested structure.
template <auto Member>
int32_t ReadMember(TTransport& transport, void* structure, WaitToken* token, const ThriftBinaryLimits& limits) {
    using C = typename MemberOf<decltype(Member)>::Class;
    using M = typename MemberOf<decltype(Member)>::Type;
    // A reference into the caller's structure: the protocol reader stores straight into the
    // member, with no copy afterwards.
    M& value = static_cast<C*>(structure)->*Member;
    if constexpr (std::is_same_v<M, bool>) {
        return TBasicBinaryProtocol::ReadBool(transport, value, token);
    } else if constexpr (std::is_same_v<M, int16_t>) {
        return TBasicBinaryProtocol::ReadI16(transport, value, token);
    } else if constexpr (std::is_same_v<M, int32_t>) {
        return TBasicBinaryProtocol::ReadI32(transport, value, token);
    } else if constexpr (std::is_same_v<M, int64_t>) {
        return TBasicBinaryProtocol::ReadI64(transport, value, token);
    } else if constexpr (std::is_same_v<M, double>) {
        return TBasicBinaryProtocol::ReadDouble(transport, value, token);
    } else if constexpr (std::is_same_v<M, std::string>) {
        return TBasicBinaryProtocol::ReadString(transport, value, token, limits);
    } else if constexpr (std::is_same_v<M, Binary>) {
        // A binary sent twice keeps the last one only.
        return TBasicBinaryProtocol::ReadBinary(transport, value, token, limits);
    } else {
        static_assert(KindOf<M>() == ValueKind::Struct, "argument structures hold no lists");
        // Nested structures go through ReadStructure with their own table but the same token and
        // limits. The descent is bounded by the types, since a structure cannot contain itself by
        // value and lists are not read.
        return ReadStructure(transport, DescriptionOf<M>(), &value, token, limits);
    }
}

// One field; nested is the structure of a structure field or of a list's elements.
template <auto Member>
constexpr FieldDescription Field(int16_t id, const char* name, const StructDescription* nested = nullptr,
                                 bool markedUnset = false) {
    using M = typename MemberOf<decltype(Member)>::Type;
    // The initialiser is positional and must follow the member order of FieldDescription. Bool is
    // a mere placeholder for the element kind, which the check and the writer use only when the
    // kind is List.
    FieldDescription field{id,      WireType(KindOf<M>()), name,       KindOf<M>(), markedUnset, ValueKind::Bool,
                           nested,  &At<Member>,           nullptr,    nullptr,     nullptr};
    // A list gets a counter and an element accessor but no reader, so it can be sent and not
    // received. A vector of int32_t, for example, has kind List and element kind I32; for a vector
    // of structures, nested describes one element.
    if constexpr (IsList<M>::value) {
        field.elementKind = KindOf<typename IsList<M>::Element>();
        field.listCount = &ListCount<M>;
        field.listElement = &ListElement<M>;
    } else {
        field.read = &ReadMember<Member>;
    }
    return field;
}

// An i32 field in which 129 means not set.
template <auto Member>
constexpr FieldDescription Marked(int16_t id, const char* name) {
    // The member has to be an int32_t, because CanSend reads a marked value through an int32_t
    // pointer without looking at its kind.
    return Field<Member>(id, name, nullptr, true);
}

// Derives the reader table from the field table at compile time, entry by entry, so that ids,
// types and order cannot drift apart. The mark for unset values is not carried over: it has no
// effect on reading.
template <std::size_t N>
constexpr std::array<TArgumentField, N> ReadersOf(const FieldDescription (&fields)[N]) {
    std::array<TArgumentField, N> readers{};
    for (std::size_t i = 0; i < N; ++i) {
        readers[i] = TArgumentField{fields[i].id, fields[i].type, fields[i].read};
    }
    return readers;
}

// Field 0 of the reply of a method returning the value structure V.
template <class V>
constexpr FieldDescription StructureReturn(const StructDescription* description) {
    // The reader stays null because this field is only written. The return value has no mark of
    // its own; marked fields inside V are still found, since the check follows the description.
    return FieldDescription{0,       TType::Struct, "success", ValueKind::Struct, false, ValueKind::Bool,
                            description, &Itself<V>,  nullptr,   nullptr,           nullptr};
}

// A transport that only counts what is written to it.
class ByteCounter final : public TTransport {
public:
    int32_t ReadBytes(uint8_t*, int32_t, WaitToken*) override { return -1; }
    int32_t WriteBytes(const uint8_t*, int32_t written, WaitToken*) override {
        // Reporting the full length as written makes the protocol writer carry on as on a working
        // connection, so the count covers the whole message.
        count += written;
        return written;
    }
    bool Flush(WaitToken*) override { return true; }

    // 64 bits wide, since one reply can hold several binaries whose lengths each fit an int32_t
    // but whose sum does not.
    int64_t count = 0;
};

}  // namespace
}  // namespace service_description

// One table per structure, nested structures first.
#define ZULRPC_DESCRIBE(Type, ...)                                                                                \
    namespace service_description {                                                                               \
    namespace {                                                                                                   \
    constexpr FieldDescription k##Type##Fields[] = {__VA_ARGS__};                                                 \
    constexpr auto k##Type##Readers = ReadersOf(k##Type##Fields);                                                 \
    constexpr StructDescription k##Type{#Type, k##Type##Fields, static_cast<int32_t>(std::size(k##Type##Fields)), \
                                        k##Type##Readers.data()};                                                 \
    }                                                                                                             \
    }                                                                                                             \
    template <>                                                                                                   \
    const StructDescription& DescriptionOf<Type>() {                                                              \
        return service_description::k##Type;                                                                      \
    }

// The reply field of a structure that a method returns.
#define ZULRPC_STRUCTURE_RETURN(Type)                                                  \
    template <>                                                                        \
    const FieldDescription& ReturnFieldOf<Type>() {                                    \
        static constexpr FieldDescription field =                                      \
            service_description::StructureReturn<Type>(&service_description::k##Type); \
        return field;                                                                  \
    }

// The tables of the IDL's structures and of the argument structures, generated
// from the IDL at build time.
#include "ZULService.Tables.inc"

#undef ZULRPC_DESCRIBE
#undef ZULRPC_STRUCTURE_RETURN

namespace service_description {
namespace {
// Written by hand because ZULRPC_DESCRIBE would need an array of no elements, which C++ does not
// allow. With a count of 0 the loops over the fields never touch the null tables.
constexpr StructDescription kEmptyArgs{"EmptyArgs", nullptr, 0, nullptr};
}
}  // namespace service_description
template <>
const StructDescription& DescriptionOf<EmptyArgs>() {
    return service_description::kEmptyArgs;
}

// ---- field 0 of the replies ----

namespace service_description {
namespace {
// Being marked, a reply whose returnType is still 129 is refused by CanSend, so a result that was
// never stored does not reach the client as a code.
constexpr FieldDescription kCodeReturn = Marked<&CodeReturn::returnType>(0, "success");
// This field and the next carry no mark, so 129 is an ordinary value in them.
constexpr FieldDescription kTimeStampReturn = Field<&TimeStampReturn::value>(0, "success");
constexpr FieldDescription kKeepAliveMsReturn = Field<&KeepAliveMsReturn::value>(0, "success");
}  // namespace
}  // namespace service_description

template <>
const FieldDescription& ReturnFieldOf<CodeReturn>() {
    return service_description::kCodeReturn;
}
template <>
const FieldDescription& ReturnFieldOf<TimeStampReturn>() {
    return service_description::kTimeStampReturn;
}
template <>
const FieldDescription& ReturnFieldOf<KeepAliveMsReturn>() {
    return service_description::kKeepAliveMsReturn;
}

// ---- reading ----

int32_t ReadStructure(TTransport& transport, const StructDescription& description, void* structure,
                      WaitToken* token, const ThriftBinaryLimits& limits) {
    // The structure must be of the type the description was made for, since the readers cast it
    // unchecked. An argument still at its unset mark is not reported here; a binding has to test
    // for it, as SetNetworkConfiguration does with the addressing mode.
    return TBasicBinaryProtocol::ReadArguments(transport, description.readers, description.fieldCount, structure,
                                               token, limits);
}

// ---- the check ----

namespace service_description {
namespace {

// Only binaries can fail here, directly or inside a structure: a missing buffer or a negative
// length is refused, while an empty buffer passes. Text always passes, because WriteValue repairs
// it when it is sent.
bool CanSendValue(ValueKind kind, const StructDescription* structure, const void* value) {
    switch (kind) {
        case ValueKind::Binary: {
            const Binary& binary = *static_cast<const Binary*>(value);
            return binary.Get() != nullptr && binary->GetLength() >= 0;
        }
        case ValueKind::Struct:
            // Goes back through CanSend for each field, so marks and lists are checked at every
            // depth.
            return CanSendStructure(*structure, value);
        default:
            return true;
    }
}

// Declared ahead because WriteStructureBody and WriteValue call each other for nested structures.
bool WriteValue(TTransport& transport, ValueKind kind, const StructDescription* structure, const void* value);

// Writes every field in table order and leaves none out. A failure midway leaves the bytes already
// written in the transport, which is why WriteReply checks the whole value first.
bool WriteStructureBody(TTransport& transport, const StructDescription& description, const void* structure) {
    for (int32_t i = 0; i < description.fieldCount; ++i) {
        const FieldDescription& field = description.fields[i];
        if (!TBasicBinaryProtocol::WriteFieldBegin(transport, field.type, field.id)) {
            return false;
        }
        if (field.kind == ValueKind::List) {
            const void* list = field.at(structure);
            const int32_t count = field.listCount(list);
            // An empty list is still sent, as a header with count 0. A list of three structures is
            // one header followed by three bodies, each closed by its own stop.
            if (count < 0 || !TBasicBinaryProtocol::WriteListBegin(transport, WireType(field.elementKind), count)) {
                return false;
            }
            for (int32_t e = 0; e < count; ++e) {
                if (!WriteValue(transport, field.elementKind, field.structure, field.listElement(list, e))) {
                    return false;
                }
            }
        } else if (!WriteValue(transport, field.kind, field.structure, field.at(structure))) {
            return false;
        }
    }
    return TBasicBinaryProtocol::WriteFieldStop(transport);
}

bool WriteValue(TTransport& transport, ValueKind kind, const StructDescription* structure, const void* value) {
    switch (kind) {
        case ValueKind::Bool:
            return TBasicBinaryProtocol::WriteBool(transport, *static_cast<const bool*>(value));
        case ValueKind::I16:
            return TBasicBinaryProtocol::WriteI16(transport, *static_cast<const int16_t*>(value));
        case ValueKind::I32:
            return TBasicBinaryProtocol::WriteI32(transport, *static_cast<const int32_t*>(value));
        case ValueKind::I64:
            return TBasicBinaryProtocol::WriteI64(transport, *static_cast<const int64_t*>(value));
        case ValueKind::Double:
            return TBasicBinaryProtocol::WriteDouble(transport, *static_cast<const double*>(value));
        case ValueKind::String: {
            // A Thrift string is UTF-8 text, which clients decode: a text
            // stored before names were checked goes out with U+FFFD in place
            // of each byte that is no UTF-8, so that the reply stays readable.
            const std::string& text = *static_cast<const std::string*>(value);
            const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
            // The bytes 41 FF 42, for example, go out as 41 EF BF BD 42, five instead of three.
            // Only the copy is changed, and ReplyBytes counts the longer text because it takes the
            // same path.
            if (!VivedOzuzoveDezezazudNs::IsWellFormedUtf8(bytes, text.size())) {
                return TBasicBinaryProtocol::WriteString(transport,
                                                         VivedOzuzoveDezezazudNs::WithIllFormedUtf8Replaced(text));
            }
            return TBasicBinaryProtocol::WriteString(transport, text);
        }
        case ValueKind::Binary: {
            const Binary& binary = *static_cast<const Binary*>(value);
            // The null test is repeated because WriteReturn can get here without a preceding
            // CanSend.
            return binary.Get() != nullptr && TBasicBinaryProtocol::WriteBinary(transport, *binary);
        }
        case ValueKind::Struct:
            return WriteStructureBody(transport, *structure, value);
        // Lists are written by WriteStructureBody, which has the field's count and element
        // accessors; a list as a list element or as a bare return value has neither here and fails
        // the write.
        case ValueKind::List:
            break;
    }
    return false;
}

}  // namespace
}  // namespace service_description

// Takes the address of the field's value, as field.at yields it, not that of the structure around
// it.
bool CanSend(const FieldDescription& field, const void* value) {
    if (field.markedUnset && *static_cast<const int32_t*>(value) == NotSet) {
        return false;
    }
    if (field.kind != ValueKind::List) {
        return service_description::CanSendValue(field.kind, field.structure, value);
    }
    const int32_t count = field.listCount(value);
    if (count < 0) {
        return false;
    }
    // Each element is checked before anything is sent, as one missing buffer would otherwise break
    // the reply after its list header. An empty list passes.
    for (int32_t e = 0; e < count; ++e) {
        if (!service_description::CanSendValue(field.elementKind, field.structure, field.listElement(value, e))) {
            return false;
        }
    }
    return true;
}

bool CanSendStructure(const StructDescription& description, const void* structure) {
    for (int32_t i = 0; i < description.fieldCount; ++i) {
        const FieldDescription& field = description.fields[i];
        if (!CanSend(field, field.at(structure))) {
            return false;
        }
    }
    return true;
}

// ---- writing ----

bool WriteReturn(TTransport& transport, const FieldDescription& field, const void* value) {
    // A code of 0 takes 8 bytes in Thrift's binary form: one for the type, two for the field id,
    // four for the value and one for the stop.
    return TBasicBinaryProtocol::WriteFieldBegin(transport, field.type, field.id) &&
           service_description::WriteValue(transport, field.kind, field.structure, value) &&
           TBasicBinaryProtocol::WriteFieldStop(transport);
}

bool WriteReply(bool strictWrite, TTransport& transport, const TBinaryMessage& call, const FieldDescription& field,
                const void* value) {
    // The check precedes the first byte, so a refused value leaves the transport untouched and
    // another answer can still be sent. A false from the writes below may come after part of the
    // message is out.
    if (!CanSend(field, value)) {
        return false;
    }
    // The call's name and sequence id are echoed so that the client can match the reply to its
    // request. Flushing is left to the caller.
    return TBasicBinaryProtocol::WriteMessageBegin(strictWrite, transport, call.name,
                                                   static_cast<int32_t>(TMessageType::Reply), call.sequenceId) &&
           WriteReturn(transport, field, value);
}

// Counts the strict form, whose header is 3 bytes longer than the other one. A LoadJob reply has a
// header of 4 + 4 + 7 + 4 = 19 bytes and a body of 8, so 27. The result is 0 when the value cannot
// be sent, which no real reply can measure.
int64_t ReplyBytes(const TBinaryMessage& call, const FieldDescription& field, const void* value) {
    service_description::ByteCounter counter;
    return WriteReply(true, counter, call, field, value) ? counter.count : 0;
}

bool WriteExceptionReply(bool strictWrite, TTransport& transport, const TBinaryMessage& call,
                         const THierarchicalConfiguratorException& exception) {
    // An exception without a code is refused before any byte is written, as WriteReply does with a
    // value it cannot send.
    if (exception.code == NotSet) {
        return false;
    }
    // The body is a single i32 field with id 1, not the field 0 of a normal reply; the message
    // type tells the client which of the two it is reading.
    return TBasicBinaryProtocol::WriteMessageBegin(strictWrite, transport, call.name,
                                                   static_cast<int32_t>(TMessageType::Exception), call.sequenceId) &&
           TBasicBinaryProtocol::WriteFieldBegin(transport, TType::I32, 1) &&
           TBasicBinaryProtocol::WriteI32(transport, exception.code) &&
           TBasicBinaryProtocol::WriteFieldStop(transport);
}

}  // namespace Service
}  // namespace ORK710_NS
