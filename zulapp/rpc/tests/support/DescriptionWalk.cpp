/*
 * Walks structures through their description tables, so that tests can check, print and fill any
 * of them without code for each field. A FieldDescription gives the kind and the address of a
 * value, and a switch on the kind picks the cast from the untyped pointer. Structs recurse:
 * Flatten and FlattenField go through Element, Fill through FillElement, and the two Shape
 * overloads through each other. Shape reads the descriptions alone, while the other walks need a
 * live object of the described type.
 */
#include "DescriptionWalk.hpp"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

namespace rpctest {

using namespace ORK710_NS::Service;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace {

// Expands the index pack at compile time into one ReturnView for each method, so that a run-time
// index can reach descriptions that are otherwise selected by template argument.
template <std::size_t... I>
std::array<ReturnView, sizeof...(I)> Views(std::index_sequence<I...>) {
    return {ReturnView{&ReturnFieldOf<typename ServiceMethod<static_cast<int32_t>(I)>::Return>(),
                       &DescriptionOf<typename ServiceMethod<static_cast<int32_t>(I)>::Args>()}...};
}

// Text of one value without its field id. A struct goes back through Flatten in parentheses, so
// nesting follows the depth of the descriptions.
std::string Element(ValueKind kind, const StructDescription* structure, const void* value) {
    switch (kind) {
        case ValueKind::Bool:
            return *static_cast<const bool*>(value) ? "1" : "0";
        case ValueKind::I16:
            return std::to_string(*static_cast<const int16_t*>(value));
        case ValueKind::I32:
            return std::to_string(*static_cast<const int32_t*>(value));
        case ValueKind::I64:
            return std::to_string(*static_cast<const int64_t*>(value));
        case ValueKind::Double:
            // to_string prints six decimals, so 7.25 becomes 7.250000.
            return std::to_string(*static_cast<const double*>(value));
        case ValueKind::String:
            return "'" + *static_cast<const std::string*>(value) + "'";
        case ValueKind::Binary: {
            const Binary& binary = *static_cast<const Binary*>(value);
            // An absent binary gives "none" and an empty one a bare "x", which keeps the two apart
            // in the text.
            return binary ? "x" + Hex(binary->GetBuffer(), static_cast<size_t>(binary->GetLength())) : "none";
        }
        case ValueKind::Struct:
            return "(" + Flatten(*structure, value) + ")";
        // FlattenField expands a list itself; a list arriving here would be an element of another
        // list and gives "?".
        case ValueKind::List:
            break;
    }
    return "?";
}

}  // namespace

std::string Hex(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        // High nibble first: the byte 0x2f gives "2f".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

ReturnView ReturnOf(int32_t methodIndex) {
    // Built at the first call and kept for later ones. An index outside the table makes at()
    // throw; a negative one turns into a huge size_t and throws as well.
    static const auto views = Views(std::make_index_sequence<MethodCount>());
    return views.at(static_cast<std::size_t>(methodIndex));
}

void ExpectInitial(const FieldDescription& field, const void* value, const std::set<std::string>& marked) {
    // Adds the field name to each failure message; in nested structs the traces stack up to the
    // full path.
    SCOPED_TRACE(field.name);
    switch (field.kind) {
        case ValueKind::Bool:
            EXPECT_FALSE(*static_cast<const bool*>(value));
            break;
        case ValueKind::I16:
            EXPECT_EQ(*static_cast<const int16_t*>(value), 0);
            break;
        case ValueKind::I32:
            // Checks the mark in both directions: a marked field must be in the set, and an I32
            // field named in the set must be marked. Names are compared without their path, and
            // nested structs receive the same set.
            EXPECT_EQ(field.markedUnset, marked.count(field.name) == 1);
            EXPECT_EQ(*static_cast<const int32_t*>(value), field.markedUnset ? 129 : 0);
            break;
        case ValueKind::I64:
            EXPECT_EQ(*static_cast<const int64_t*>(value), 0);
            break;
        case ValueKind::Double:
            EXPECT_EQ(*static_cast<const double*>(value), 0.0);
            break;
        case ValueKind::String:
            EXPECT_EQ(*static_cast<const std::string*>(value), "");
            break;
        case ValueKind::Binary:
            EXPECT_FALSE(*static_cast<const Binary*>(value));
            break;
        case ValueKind::Struct:
            // The fields of a nested struct are held to the same initial values, each at its own
            // address inside the outer value.
            for (int32_t i = 0; i < field.structure->fieldCount; ++i) {
                const FieldDescription& inner = field.structure->fields[i];
                ExpectInitial(inner, inner.at(value), marked);
            }
            break;
        case ValueKind::List:
            EXPECT_EQ(field.listCount(value), 0);
            // Capacity can be read only through the real vector type, so the element kind selects
            // the cast.
            if (field.elementKind == ValueKind::String) {
                EXPECT_GE(static_cast<const std::vector<std::string>*>(value)->capacity(), 10u);
            } else if (field.elementKind == ValueKind::Binary) {
                EXPECT_GE(static_cast<const std::vector<Binary>*>(value)->capacity(), 10u);
            }
            break;
    }
}

// A string list with id 2 gives "2['a','b']", an empty one "2[]", and a struct with id 4 something
// like "4=(1=7;2='x')".
std::string FlattenField(const FieldDescription& field, const void* value) {
    std::string out = std::to_string(field.id);
    if (field.kind != ValueKind::List) {
        return out + "=" + Element(field.kind, field.structure, value);
    }
    out += "[";
    for (int32_t e = 0; e < field.listCount(value); ++e) {
        out += (e > 0 ? "," : "") + Element(field.elementKind, field.structure, field.listElement(value, e));
    }
    return out + "]";
}

std::string Flatten(const StructDescription& description, const void* structure) {
    std::string out;
    for (int32_t i = 0; i < description.fieldCount; ++i) {
        const FieldDescription& field = description.fields[i];
        out += (i > 0 ? ";" : "") + FlattenField(field, field.at(structure));
    }
    return out;
}

namespace {

// Writes a value that depends on the seed, except for Bool, which is always true. The numbers are
// large enough to show truncation: I32 values start above the 16-bit range and I64 values above
// the 32-bit range.
void FillElement(ValueKind kind, const StructDescription* structure, void* value, int32_t seed) {
    switch (kind) {
        case ValueKind::Bool:
            *static_cast<bool*>(value) = true;
            break;
        // For seeds from 0 up the result lies between -300 and -30299, which fits 16 bits and also
        // exercises the sign. Seed 11 gives -311.
        case ValueKind::I16:
            *static_cast<int16_t*>(value) = static_cast<int16_t>(-(300 + seed % 30000));
            break;
        case ValueKind::I32:
            *static_cast<int32_t*>(value) = 70000 + seed;
            break;
        case ValueKind::I64:
            *static_cast<int64_t*>(value) = (int64_t{1} << 40) + seed;
            break;
        case ValueKind::Double:
            *static_cast<double*>(value) = 0.25 + seed;
            break;
        case ValueKind::String:
            *static_cast<std::string*>(value) = "text-" + std::to_string(seed);
            break;
        case ValueKind::Binary: {
            Binary binary = MakeShared<BytesBuffer>();
            // Seeds from 0 up give 3 to 7 bytes. Seed 11 gives four: 97, fc, 61 and c6 in hex,
            // each sum being cut to its low eight bits.
            for (int32_t i = 0; i < 3 + seed % 5; ++i) {
                const uint8_t byte = static_cast<uint8_t>(seed * 37 + i * 101);
                binary->Append(&byte, 1);
            }
            *static_cast<Binary*>(value) = binary;
            break;
        }
        case ValueKind::Struct:
            for (int32_t i = 0; i < structure->fieldCount; ++i) {
                const FieldDescription& inner = structure->fields[i];
                // Each field gets a seed of its own: under seed 4 the first three fields get 41,
                // 42 and 43. The const_cast is allowed because the object came in through a
                // non-const pointer.
                Fill(inner, const_cast<void*>(inner.at(value)), seed * 10 + i + 1);
            }
            break;
        case ValueKind::List:
            break;
    }
}

// E must be the vector's real element type, since the cast from void* checks nothing.
template <class E>
void FillList(const FieldDescription& field, void* value, int32_t seed) {
    auto& list = *static_cast<std::vector<E>*>(value);
    list.resize(2);
    // Neighbouring seeds make the two elements differ wherever the value depends on the seed, so a
    // swapped order shows in the text.
    for (int32_t e = 0; e < 2; ++e) {
        FillElement(field.elementKind, field.structure, &list[static_cast<std::size_t>(e)], seed + e);
    }
}

}  // namespace

void Fill(const FieldDescription& field, void* value, int32_t seed) {
    // Comes before the kind is looked at, as a marked field would otherwise get 70000 plus the
    // seed. Seeds from 0 up give codes 0 to 6, never the 129 that ExpectInitial takes for unset;
    // seed 41 gives 6.
    if (field.markedUnset) {
        *static_cast<int32_t*>(value) = seed % 7;
        return;
    }
    if (field.kind != ValueKind::List) {
        FillElement(field.kind, field.structure, value, seed);
        return;
    }
    if (field.elementKind == ValueKind::String) {
        FillList<std::string>(field, value, seed);
    } else if (field.elementKind == ValueKind::Binary) {
        // Struct lists are told apart by the address of their description, which relies on
        // DescriptionOf returning the same object for a type each time.
        FillList<Binary>(field, value, seed);
    } else if (field.structure == &DescriptionOf<Job>()) {
        FillList<Job>(field, value, seed);
    } else if (field.structure == &DescriptionOf<CumulativeBinary>()) {
        FillList<CumulativeBinary>(field, value, seed);
    } else if (field.structure == &DescriptionOf<TaggedImage>()) {
        FillList<TaggedImage>(field, value, seed);
    } else {
        // A list of another struct type needs its own branch above; until then the test fails here
        // and the list stays as it was.
        ADD_FAILURE() << "list of unknown elements in " << field.name;
    }
}

// A list of strings with id 1 gives "1:15<11>", and a list of structs with one i32 field
// "1:15<12(1:8)>".
std::string Shape(const FieldDescription& field) {
    std::string out = std::to_string(field.id) + ":" + std::to_string(static_cast<int>(field.type));
    if (field.kind == ValueKind::Struct) {
        out += "(" + Shape(*field.structure) + ")";
    } else if (field.kind == ValueKind::List) {
        // Binary elements are reported as String too, because Thrift has one wire type for both.
        out += "<" + std::to_string(static_cast<int>(field.elementKind == ValueKind::Struct ? VivedOzuzoveDezezazudNs::TType::Struct
                                                                                           : VivedOzuzoveDezezazudNs::TType::String));
        if (field.elementKind == ValueKind::Struct) {
            out += "(" + Shape(*field.structure) + ")";
        }
        out += ">";
    }
    return out;
}

std::string Shape(const StructDescription& description) {
    std::string out;
    for (int32_t i = 0; i < description.fieldCount; ++i) {
        out += (i > 0 ? ";" : "") + Shape(description.fields[i]);
    }
    return out;
}

}  // namespace rpctest
