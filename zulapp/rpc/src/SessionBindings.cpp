// The session, keep-alive, device-descriptor and running-job methods of the
// configuration service. The session methods take the interface's object
// lock themselves; EndSession and CancelSession hand it to the operation,
// which releases it before it switches the device state back.
#include "BindingResults.hpp"
#include "ConfigurationInterface.hpp"
#include "ServiceBindings.hpp"
#include "ServiceContexts.hpp"

namespace ORK710_NS {

namespace {

using Service::CodeReturn;
using Service::EmptyArgs;
using VivedOzuzoveDezezazudNs::SafeObjectLock;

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

void AddSessionBindings(ServiceBindings& table) {
    ZULRPC_FORWARD(2, KeepAlive)
    ZULRPC_FORWARD(3, GetHardwareInfo)
    ZULRPC_FORWARD(4, GetDefaultEnvironment)
    ZULRPC_FORWARD(15, GetRunningJob)
    ZULRPC_FORWARD(16, GetActualRunningJob)
    ZULRPC_BIND(44, StartSession)
    ZULRPC_BIND(45, EndSession)
    ZULRPC_BIND(46, CancelSession)
    ZULRPC_BIND(69, Reset)
}

}  // namespace ORK710_NS
