#include <array>
#include <cstdint>
#include <string_view>

#include "ZULService.Methods.hpp"

namespace ORK710_NS {
namespace Service {

namespace thrift_method_table {
namespace {

constexpr std::array<std::string_view, MethodCount> kNames = {
#define ZULRPC_METHOD(index, name, args, ret, context) #name,
#include "ZULService.Methods.def"
#undef ZULRPC_METHOD
};

// Open addressing with linear probing over a table more than four times
// the methods, so that a call's name costs one hash and mostly one compare.
constexpr std::size_t SlotCount = 512;
static_assert(SlotCount >= 4 * MethodCount && (SlotCount & (SlotCount - 1)) == 0);

// FNV-1a.
std::size_t Hash(std::string_view name) noexcept {
    uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    return hash & (SlotCount - 1);
}

// The method index in each slot, -1 for a free one.
const std::array<int16_t, SlotCount>& Slots() {
    static const std::array<int16_t, SlotCount> slots = [] {
        std::array<int16_t, SlotCount> table{};
        table.fill(-1);
        for (int32_t i = 0; i < MethodCount; ++i) {
            std::size_t slot = Hash(kNames[static_cast<std::size_t>(i)]);
            while (table[slot] >= 0) {
                slot = (slot + 1) & (SlotCount - 1);
            }
            table[slot] = static_cast<int16_t>(i);
        }
        return table;
    }();
    return slots;
}

}  // namespace
}  // namespace thrift_method_table

int32_t ThriftMethodTable::Lookup(std::string_view name) noexcept {
    const auto& slots = thrift_method_table::Slots();
    for (std::size_t slot = thrift_method_table::Hash(name);;
         slot = (slot + 1) & (thrift_method_table::SlotCount - 1)) {
        const int16_t index = slots[slot];
        if (index < 0 || thrift_method_table::kNames[static_cast<std::size_t>(index)] == name) {
            return index;
        }
    }
}

const char* ThriftMethodTable::Name(int32_t index) noexcept {
    return index >= 0 && index < MethodCount ? thrift_method_table::kNames[static_cast<std::size_t>(index)].data()
                                             : nullptr;
}

}  // namespace Service
}  // namespace ORK710_NS
