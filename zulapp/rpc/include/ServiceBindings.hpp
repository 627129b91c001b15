// The methods of the configuration service as one table of functions over
// the client's ConfigurationInterface and a processor's arguments, result
// and call context (null for a method without one), shared by the drivers.
// The entries are made by Bind (BindingAdapter.hpp) from bindings written
// with their method's own types; nothing else casts the untyped pointers.
#pragma once

#include <array>
#include <cstdint>

#include "ZULService.Methods.hpp"

namespace ORK710_NS {

class ConfigurationInterface;

struct ServiceBindings {
    using Binding = void (*)(ConfigurationInterface& configuration, const void* arguments, void* result,
                             void* context);

    // A method without a function (a test's table) keeps the result its
    // processor was made with.
    std::array<Binding, Service::MethodCount> methods{};

    // The service's own table: every method of the IDL with its binding.
    static const ServiceBindings& Standard();
};

// The table entry of every method of the IDL, by the method's name. Each is
// defined by the method's one ZULRPC_BIND or ZULRPC_FORWARD row in the
// zulapp/rpc/src/*Bindings.cpp of its group, and Standard() takes them all:
// a method without its row leaves its function undefined, and no program
// with the table links.
namespace BoundMethod {
#define ZULRPC_METHOD(index, name, args, ret, context) ServiceBindings::Binding name();
#include "ZULService.Methods.def"
#undef ZULRPC_METHOD
}  // namespace BoundMethod

}  // namespace ORK710_NS
