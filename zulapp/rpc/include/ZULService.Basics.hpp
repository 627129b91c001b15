// What the service's generated structures (ZULService.Structures.hpp, made
// from the IDL at build time) are built from: the binary buffer, the value
// that marks a code not set yet, the result lists' first capacity, and the
// forms the IDL has no structure for: no arguments and the bare returns.
//
// Binaries are shared byte buffers: an empty reference is an absent binary,
// which a result may not be sent with; a new empty buffer is a binary of
// length 0. The value 129 marks a code, state, level or mode not set yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {
namespace Service {

using Binary = VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>;

inline constexpr int32_t NotSet = 129;
// Initial capacity of every list a result is made with.
inline constexpr std::size_t ResultListCapacity = 10;

// A list that cannot get its first elements' room stays empty and still
// grows later; the result is made all the same.
template <class List>
void ReserveResultList(List& list) noexcept {
    try {
        list.reserve(ResultListCapacity);
    } catch (...) {
    }
}

// The arguments of a method that takes none.
struct EmptyArgs {};

// The bare return values (field 0 of a reply): a result code, a time stamp,
// the keep-alive time.
struct CodeReturn {
    int32_t returnType = NotSet;
};
struct TimeStampReturn {
    int64_t value = 0;
};
struct KeepAliveMsReturn {
    int32_t value = 0;
};

// The codes of the service exception: 13 invalid arguments of a known
// method, 14 an unknown method; 129 until set, which is never sent.
inline constexpr int32_t InvalidArgumentsCode = 13;
inline constexpr int32_t UnknownMethodCode = 14;

}  // namespace Service
}  // namespace ORK710_NS
