// The methods of the configuration service: ThriftMethodTable turns a
// received method name into its number, Method::<name> is that number in
// code, and ServiceMethod<N> names the method's argument structure, return
// value and call context for the processor templates. ZULService.Methods.def,
// one row per method, is generated from the IDL at build time.
#pragma once

#include <cstdint>
#include <string_view>

#include "ZULService.Structures.hpp"

namespace ORK710_NS {
namespace Service {

// One per row of the method list.
inline constexpr int32_t MethodCount = 0
#define ZULRPC_METHOD(index, name, args, ret, context) +1
#include "ZULService.Methods.def"
#undef ZULRPC_METHOD
    ;

// Each method's number by its name (Method::StartSession): its position in
// the IDL, which the generator writes into its row. Code names a method only
// so; a method inserted into the IDL moves the numbers after it and nothing
// else.
namespace Method {
#define ZULRPC_METHOD(index, name, args, ret, context) inline constexpr int32_t name = index;
#include "ZULService.Methods.def"
#undef ZULRPC_METHOD
}  // namespace Method

// Call contexts: a method with one gets a TKnownMethodWithContextProcessor.
struct NoContext;
struct KeepAliveMsContext;
struct DumpProfileDataContext;
struct EndSessionCallContext;
struct SetNetworkConfigurationCallContext;

template <int32_t Index>
struct ServiceMethod;

#define ZULRPC_METHOD(index, name, args, ret, context) \
    template <>                                        \
    struct ServiceMethod<index> {                      \
        static constexpr int32_t Index = index;        \
        static constexpr const char* Name = #name;     \
        using Args = args;                             \
        using Return = ret;                            \
        using ContextTag = context;                    \
    };
#include "ZULService.Methods.def"
#undef ZULRPC_METHOD

// Exact, case-sensitive names; filled on first use (thread-safe) and only
// read afterwards.
class ThriftMethodTable {
public:
    // The method's number 0 to MethodCount - 1, or -1 for a name the service does not have.
    static int32_t Lookup(std::string_view name) noexcept;
    // The name of method index (0 to MethodCount - 1), else null.
    static const char* Name(int32_t index) noexcept;
};

}  // namespace Service
}  // namespace ORK710_NS
