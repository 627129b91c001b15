#include "ServiceBindings.hpp"

#include "BindingResults.hpp"
#include "ServiceContexts.hpp"
#include "TimerBio.h"

namespace ORK710_NS {

namespace {

// The board clock in microseconds; no lock.
void GetCurrentTimeStamp(ConfigurationInterface&, const Service::EmptyArgs&, Service::TimeStampReturn& result) {
    result.value = static_cast<int64_t>(TIMERBIO_GetTimeUs());
}

// The keep-alive time the factory captured when the call was read.
void GetKeepAliveMs(ConfigurationInterface&, const Service::EmptyArgs&, Service::KeepAliveMsReturn& result,
                    Service::KeepAliveContext& context) {
    result.value = context.keepAliveMs;
}

ServiceBindings MakeStandard() {
    ServiceBindings table;
    ZULRPC_BIND(0, GetCurrentTimeStamp)
    ZULRPC_BIND(1, GetKeepAliveMs)
    AddSessionBindings(table);
    AddImageSetupBindings(table);
    AddPackageBindings(table);
    AddKeyValueBindings(table);
    AddTeachingBindings(table);
    AddInformationBindings(table);
    return table;
}

}  // namespace

const ServiceBindings& ServiceBindings::Standard() {
    static const ServiceBindings table = MakeStandard();
    return table;
}

}  // namespace ORK710_NS
