// Walks over the service's structure tables for the tests: the method's
// argument and return descriptions by index, the initial-state check, a
// flat text of a structure's values and a filling with distinct values.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "ZULService.Description.hpp"
#include "ZULService.Methods.hpp"

namespace rpctest {

struct ReturnView {
    const ORK710_NS::Service::FieldDescription* field;
    const ORK710_NS::Service::StructDescription* arguments;
};

ReturnView ReturnOf(int32_t methodIndex);

// Lower-case hex of bytes.
std::string Hex(const uint8_t* bytes, size_t count);
inline std::string Hex(const std::string& bytes) {
    return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// gtest expectations: marked names hold 129, other numbers 0, texts empty,
// binaries absent, lists empty with room for ten.
void ExpectInitial(const ORK710_NS::Service::FieldDescription& field, const void* value,
                   const std::set<std::string>& marked);

// "id=value" per field, nested as "id.(...)" and lists as "id[...]",
// binaries as hex; the python client prints the same form.
std::string Flatten(const ORK710_NS::Service::StructDescription& description, const void* structure);
std::string FlattenField(const ORK710_NS::Service::FieldDescription& field, const void* value);

// Sets every field to a value derived from seed (lists get two elements,
// binaries a few bytes, marked fields small codes).
void Fill(const ORK710_NS::Service::FieldDescription& field, void* value, int32_t seed);

// "id:type" per field, nested as "id:12(...)", lists as "id:15<element>":
// the shape python3-thrift's thrift_spec gives.
std::string Shape(const ORK710_NS::Service::FieldDescription& field);
std::string Shape(const ORK710_NS::Service::StructDescription& description);

}  // namespace rpctest
