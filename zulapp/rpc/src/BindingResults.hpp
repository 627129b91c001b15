// What the binding files share: a code result, a binding checked against
// its method's name, and a document result whose
// binary field always holds a buffer (the reply writer refuses an absent
// one).
#pragma once

#include <cstdint>
#include <string_view>

#include "ConfigurationInterface.hpp"
#include "ZULService.Structures.hpp"

namespace ORK710_NS {

inline void StoreCodeResult(int32_t code, void* result) {
    static_cast<Service::CodeReturn*>(result)->returnType = code;
}

// The document, or code 2 with an empty buffer. When even the empty buffer
// cannot be made the field stays empty and no reply is sent for the call.
inline void StoreDocumentResult(const ConfigurationInterface::DocumentResult& document, void* result) {
    auto& reply = *static_cast<Service::BinaryResult*>(result);
    if (document.returnType == HierarchicalConfigurator::Done && document.rawData) {
        reply.returnType = HierarchicalConfigurator::Done;
        reply.rawData = document.rawData;
        return;
    }
    reply.returnType = HierarchicalConfigurator::Refused;
    reply.rawData = VivedOzuzoveDezezazudNs::MakeShared<VivedOzuzoveDezezazudNs::BytesBuffer>();
}

}  // namespace ORK710_NS

// Binds the function of a method's name to its index in `table` (the name
// checked against the method table at compile time).
#define ZULRPC_BIND(index, name)                                                            \
    static_assert(std::string_view(Service::ServiceMethod<index>::Name) == #name, #name); \
    table.methods[index] = &name;
