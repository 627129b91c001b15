// Must not compile: a binding of GetNetworkConfiguration that writes through
// GetJobList's result. The test that compiles it expects the adapter's
// refusal, not any other error.
#include "BindingAdapter.hpp"

namespace ORK710_NS {

namespace {

void GetNetworkConfiguration(ConfigurationInterface&, const Service::EmptyArgs&, Service::JobListResult& result) {
    result.returnType = 0;
}

}  // namespace

ServiceBindings::Binding WrongResultBinding() {
    return Bind<Service::Method::GetNetworkConfiguration, &GetNetworkConfiguration>();
}

}  // namespace ORK710_NS
