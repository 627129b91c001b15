/*
 * Builds one table that holds a bound entry for each row of the included method list, stored at
 * the row's index, and shares that table with every caller.
 */
#include "ServiceBindings.hpp"

namespace ORK710_NS {

namespace service_bindings {
namespace {

ServiceBindings MakeStandard() {
    ServiceBindings table;
#define ZULRPC_METHOD(index, name, args, ret, context) table.methods[index] = BoundMethod::name();
#include "ZULService.Methods.def"
#undef ZULRPC_METHOD
    return table;
}

}  // namespace
}  // namespace service_bindings

// The table is built on the first call; C++ makes concurrent first callers wait for that one
// construction, and later calls return the same object.
const ServiceBindings& ServiceBindings::Standard() {
    static const ServiceBindings table = service_bindings::MakeStandard();
    return table;
}

}  // namespace ORK710_NS
