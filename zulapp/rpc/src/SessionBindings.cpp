// The clock, keep-alive, session, device-descriptor and running-job methods
// of the configuration service. The session methods take the interface's
// object lock themselves; EndSession and CancelSession hand it to the
// operation, which releases it before it switches the device state back.
#include "BindingResults.hpp"
#include "ConfigurationInterface.hpp"
#include "ServiceBindings.hpp"
#include "ServiceContexts.hpp"
#include "TimerBio.h"

namespace ORK710_NS {

namespace session_bindings {
namespace {

using Service::CodeReturn;
using Service::EmptyArgs;
using VivedOzuzoveDezezazudNs::SafeObjectLock;

// The board clock in microseconds; no lock.
void GetCurrentTimeStamp(ConfigurationInterface&, const EmptyArgs&, Service::TimeStampReturn& result) {
    result.value = static_cast<int64_t>(TIMERBIO_GetTimeUs());
}

// The keep-alive time the factory captured when the call was read.
void GetKeepAliveMs(ConfigurationInterface&, const EmptyArgs&, Service::KeepAliveMsReturn& result,
                    Service::KeepAliveContext& context) {
    result.value = context.keepAliveMs;
}

void StartSession(ConfigurationInterface& configuration, const EmptyArgs&, CodeReturn& result) {
    int32_t code;
    {
        SafeObjectLock lock(configuration);
        code = configuration.StartSession();
    }
    StoreResult(code, result);
}

// The owner termination (with a requested reset) runs after the reply, from
// the context, whether or not the reply could be written.
void EndSession(ConfigurationInterface& configuration, const EmptyArgs&, CodeReturn& result,
                EndSessionContext& context) {
    configuration.Lock();
    StoreResult(configuration.EndSession(context), result);
}

void CancelSession(ConfigurationInterface& configuration, const EmptyArgs&, CodeReturn& result) {
    configuration.Lock();
    StoreResult(configuration.CancelSession(), result);
}

// Only marks the reset; EndSession carries it out after its reply.
void Reset(ConfigurationInterface& configuration, const EmptyArgs&, CodeReturn& result) {
    int32_t code;
    {
        SafeObjectLock lock(configuration);
        code = configuration.Reset();
    }
    StoreResult(code, result);
}

}  // namespace
}  // namespace session_bindings

ZULRPC_BIND(session_bindings, GetCurrentTimeStamp)
ZULRPC_BIND(session_bindings, GetKeepAliveMs)
ZULRPC_FORWARD(KeepAlive)
ZULRPC_FORWARD(GetHardwareInfo)
ZULRPC_FORWARD(GetDefaultEnvironment)
ZULRPC_FORWARD(GetRunningJob)
ZULRPC_FORWARD(GetActualRunningJob)
ZULRPC_BIND(session_bindings, StartSession)
ZULRPC_BIND(session_bindings, EndSession)
ZULRPC_BIND(session_bindings, CancelSession)
ZULRPC_BIND(session_bindings, Reset)

}  // namespace ORK710_NS
