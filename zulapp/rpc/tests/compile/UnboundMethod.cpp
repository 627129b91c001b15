// Linked with the service's table (src/ServiceBindings.cpp) in place of the
// binding files: an entry for every method of the IDL, returning none, and
// the program links. Built with LEAVE_ONE_OUT, KeepAlive's entry is defined
// under another name, as for a method without its binding row: the link must
// then fail on BoundMethod::KeepAlive.
#include "ServiceBindings.hpp"

#ifdef LEAVE_ONE_OUT
#define KeepAlive KeepAliveLeftOut
#endif

namespace ORK710_NS::BoundMethod {

#define ZULRPC_METHOD(index, name, args, ret, context) \
    ServiceBindings::Binding name() { return nullptr; }
#include "ZULService.Methods.def"
#undef ZULRPC_METHOD

}  // namespace ORK710_NS::BoundMethod

int main() {
    return ORK710_NS::ServiceBindings::Standard().methods.empty() ? 1 : 0;
}
