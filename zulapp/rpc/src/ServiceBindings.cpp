#include "ServiceBindings.hpp"

#include "ServiceContexts.hpp"
#include "TimerBio.h"

namespace ORK710_NS {

namespace {

// The board clock in microseconds; no lock.
void GetCurrentTimeStamp(ConfigurationInterface&, const void*, void* result, void*) {
    static_cast<Service::TimeStampReturn*>(result)->value = static_cast<int64_t>(TIMERBIO_GetTimeUs());
}

// The keep-alive time the factory captured when the call was read.
void GetKeepAliveMs(ConfigurationInterface&, const void*, void* result, void* context) {
    static_cast<Service::KeepAliveMsReturn*>(result)->value =
        static_cast<const Service::KeepAliveContext*>(context)->keepAliveMs;
}

ServiceBindings MakeStandard() {
    ServiceBindings table;
    table.methods[0] = &GetCurrentTimeStamp;
    table.methods[1] = &GetKeepAliveMs;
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
