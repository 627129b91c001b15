#include <algorithm>
#include <array>
#include <utility>

#include "ZULService.Methods.hpp"

namespace ORK710_NS {
namespace Service {

namespace {

constexpr std::array<const char*, MethodCount> kNames = {
#define ZULRPC_METHOD(index, name, args, ret, context) #name,
#include "ZULService.Methods.def"
#undef ZULRPC_METHOD
};

using Entry = std::pair<std::string_view, int32_t>;

const std::array<Entry, MethodCount>& SortedNames() {
    static const std::array<Entry, MethodCount> sorted = [] {
        std::array<Entry, MethodCount> entries{};
        for (int32_t i = 0; i < MethodCount; ++i) {
            entries[static_cast<std::size_t>(i)] = Entry{kNames[static_cast<std::size_t>(i)], i};
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }();
    return sorted;
}

}  // namespace

int32_t ThriftMethodTable::Lookup(std::string_view name) noexcept {
    const auto& entries = SortedNames();
    const auto found = std::lower_bound(entries.begin(), entries.end(), name,
                                        [](const Entry& entry, std::string_view key) { return entry.first < key; });
    return found != entries.end() && found->first == name ? found->second : -1;
}

const char* ThriftMethodTable::Name(int32_t index) noexcept {
    return index >= 0 && index < MethodCount ? kNames[static_cast<std::size_t>(index)] : nullptr;
}

}  // namespace Service
}  // namespace ORK710_NS
