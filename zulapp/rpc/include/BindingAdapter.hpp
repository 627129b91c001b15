// A binding written with its method's own types, and the one place where the
// table erases them. A binding of method N (a Service::Method constant) is
//   void F(ConfigurationInterface&, const Args&, Return&)
// or, for a method with a call context,
//   void F(ConfigurationInterface&, const Args&, Return&, Context&)
// with Args, Return and the context as ServiceMethod<N> names them.
// Bind<N, &F>() refuses any other function at compile time and gives the
// table's untyped entry, which casts the processor's members back.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ServiceBindings.hpp"
#include "ServiceContexts.hpp"

namespace ORK710_NS {

namespace bindingdetail {

template <class Args, class Return, class ContextTag>
struct Signature {
    using Context = typename Service::ContextOf<ContextTag>::Type;
    using Type = void(ConfigurationInterface&, const Args&, Return&, Context&);
};
template <class Args, class Return>
struct Signature<Args, Return, Service::NoContext> {
    using Context = void;
    using Type = void(ConfigurationInterface&, const Args&, Return&);
};

// A method without arguments is called with none (or no pointer at all).
template <class Args>
const Args& ArgumentsAt(const void* arguments) {
    if constexpr (std::is_empty_v<Args>) {
        static const Args none{};
        return none;
    } else {
        return *static_cast<const Args*>(arguments);
    }
}

template <int32_t Index, class Method = Service::ServiceMethod<Index>>
using SignatureOf = Signature<typename Method::Args, typename Method::Return, typename Method::ContextTag>;

}  // namespace bindingdetail

// The function type a binding of method Index has.
template <int32_t Index>
using BindingSignature = typename bindingdetail::SignatureOf<Index>::Type;

// True when Function is written with method Index's own types.
template <int32_t Index, auto Function>
inline constexpr bool BindsMethod = std::is_same_v<decltype(Function), BindingSignature<Index>*>;

// The table's entry for Function as method Index's binding. A caller
// without a call context (a test's) gives a context method one of its own,
// dropped after the call.
template <int32_t Index, auto Function>
ServiceBindings::Binding Bind() {
    static_assert(BindsMethod<Index, Function>,
                  "a binding takes (ConfigurationInterface&, const Args&, Return&) and, for a method with a "
                  "call context, Context&, with the types its method's ServiceMethod<Index> row names");
    if constexpr (BindsMethod<Index, Function>) {
        using Method = Service::ServiceMethod<Index>;
        using Context = typename bindingdetail::SignatureOf<Index>::Context;
        return [](ConfigurationInterface& configuration, const void* arguments, void* result, void* context) {
            const auto& args = bindingdetail::ArgumentsAt<typename Method::Args>(arguments);
            auto& reply = *static_cast<typename Method::Return*>(result);
            if constexpr (std::is_void_v<Context>) {
                Function(configuration, args, reply);
            } else if (context != nullptr) {
                Function(configuration, args, reply, *static_cast<Context*>(context));
            } else {
                Context own{};
                Function(configuration, args, reply, own);
            }
        };
    } else {
        return nullptr;
    }
}

}  // namespace ORK710_NS
