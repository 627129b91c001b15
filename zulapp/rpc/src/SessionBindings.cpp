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

using VivedOzuzoveDezezazudNs::SafeObjectLock;

void KeepAlive(ConfigurationInterface& configuration, const void*, void* result, void*) {
    const ConfigurationInterface::KeepAliveResult answer = configuration.KeepAlive();
    auto& reply = *static_cast<Service::KeepAliveResult*>(result);
    reply.returnType = answer.returnType;
    reply.level = answer.level;
    reply.isDeviceOwnable = answer.isDeviceOwnable;
}

void GetHardwareInfo(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentResult(configuration.GetHardwareInfo(), result);
}

void GetDefaultEnvironment(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentResult(configuration.GetDefaultEnvironment(), result);
}

void StoreJobId(const ConfigurationInterface::JobIdResult& answer, void* result) {
    auto& reply = *static_cast<Service::JobIdResult*>(result);
    reply.returnType = answer.returnType;
    reply.id = answer.id;
}

void GetRunningJob(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreJobId(configuration.GetRunningJob(), result);
}

void GetActualRunningJob(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreJobId(configuration.GetActualRunningJob(), result);
}

void StartSession(ConfigurationInterface& configuration, const void*, void* result, void*) {
    int32_t code;
    {
        SafeObjectLock lock(configuration);
        code = configuration.StartSession();
    }
    StoreCodeResult(code, result);
}

// The owner termination (with a requested reset) runs after the reply, from
// the context, whether or not the reply could be written.
void EndSession(ConfigurationInterface& configuration, const void*, void* result, void* context) {
    configuration.Lock();
    StoreCodeResult(configuration.EndSession(*static_cast<EndSessionContext*>(context)), result);
}

void CancelSession(ConfigurationInterface& configuration, const void*, void* result, void*) {
    configuration.Lock();
    StoreCodeResult(configuration.CancelSession(), result);
}

// Only marks the reset; EndSession carries it out after its reply.
void Reset(ConfigurationInterface& configuration, const void*, void* result, void*) {
    int32_t code;
    {
        SafeObjectLock lock(configuration);
        code = configuration.Reset();
    }
    StoreCodeResult(code, result);
}

}  // namespace

void AddSessionBindings(ServiceBindings& table) {
    ZULRPC_BIND(2, KeepAlive)
    ZULRPC_BIND(3, GetHardwareInfo)
    ZULRPC_BIND(4, GetDefaultEnvironment)
    ZULRPC_BIND(15, GetRunningJob)
    ZULRPC_BIND(16, GetActualRunningJob)
    ZULRPC_BIND(44, StartSession)
    ZULRPC_BIND(45, EndSession)
    ZULRPC_BIND(46, CancelSession)
    ZULRPC_BIND(69, Reset)
}

}  // namespace ORK710_NS
