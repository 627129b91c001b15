// The package-transfer, factory-copy and network-change methods of the
// configuration service. The interface's operations take the object lock
// themselves and wait for a stage with it released; the bindings only move
// arguments in and results out, so every code, state and buffer of a reply
// is set on every path.
#include <string_view>

#include "BindingResults.hpp"
#include "ConfigurationInterface.hpp"
#include "ServiceBindings.hpp"
#include "ServiceContexts.hpp"

namespace ORK710_NS {

namespace {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::SharedPtr;

// The stage's outcome; 128 whenever the call itself did not succeed.
template <class Reply, class Answer>
void StoreState(const Answer& answer, Reply& reply) {
    reply.returnType = answer.returnType;
    reply.state = answer.returnType == HierarchicalConfigurator::Done ? answer.state : 128;
}

// The reply writer refuses a binary field without a buffer: an empty one
// whenever the operation handed none over, or the call failed.
Service::Binary BufferOrEmpty(int32_t returnType, const Service::Binary& buffer) {
    if (returnType == HierarchicalConfigurator::Done && buffer) {
        return buffer;
    }
    return MakeShared<BytesBuffer>();
}

void StorePackageState(const ConfigurationInterface::PackageStateResult& answer, void* result) {
    StoreState(answer, *static_cast<Service::StateResult*>(result));
}

// ---- upload ----

void StartUploadPackage(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StartUploadPackage(), result);
}

void StartUploadManifest(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StoreCodeResult(configuration.StartUploadManifest(ArgumentsOf<Service::SingleBinaryArgs>(arguments).document), result);
}

void FinalizeUploadManifest(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto answer = configuration.FinalizeUploadManifest(ArgumentsOf<Service::SingleI32Args>(arguments).value);
    auto& reply = *static_cast<Service::UploadManifestResult*>(result);
    StoreState(answer, reply);
    if (answer.returnType == HierarchicalConfigurator::Done) {
        reply.capsuleIds = answer.capsuleIds;
    }
}

void StartUploadCapsule(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto& args = ArgumentsOf<Service::StringBinaryArgs>(arguments);
    StoreCodeResult(configuration.StartUploadCapsule(args.key, args.value), result);
}

void FinalizeUploadCapsule(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto& args = ArgumentsOf<Service::StringI32Args>(arguments);
    StorePackageState(configuration.FinalizeUploadCapsule(args.text, args.waitTimeMs), result);
}

void StartCommit(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StartCommit(), result);
}

void FinalizeCommit(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StorePackageState(configuration.FinalizeCommit(ArgumentsOf<Service::SingleI32Args>(arguments).value), result);
}

void StopUploadPackage(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StopUploadPackage(), result);
}

void FinalizeUploadPackage(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StorePackageState(configuration.FinalizeUploadPackage(ArgumentsOf<Service::SingleI32Args>(arguments).value), result);
}

// ---- download ----

void StartDownloadPackage(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StartDownloadPackage(), result);
}

void StartDownloadManifest(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StartDownloadManifest(), result);
}

void FinalizeDownloadManifest(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto answer = configuration.FinalizeDownloadManifest(ArgumentsOf<Service::SingleI32Args>(arguments).value);
    auto& reply = *static_cast<Service::DownloadManifestResult*>(result);
    StoreState(answer, reply);
    reply.manifestInstance = BufferOrEmpty(answer.returnType, answer.manifestInstance);
    if (answer.returnType == HierarchicalConfigurator::Done) {
        reply.capsuleIds = answer.capsuleIds;
    }
}

void StartDownloadCapsule(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StoreCodeResult(configuration.StartDownloadCapsule(ArgumentsOf<Service::SingleStringArgs>(arguments).text), result);
}

void FinalizeDownloadCapsule(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto& args = ArgumentsOf<Service::StringI32Args>(arguments);
    const auto answer = configuration.FinalizeDownloadCapsule(args.text, args.waitTimeMs);
    auto& reply = *static_cast<Service::DownloadCapsuleResult*>(result);
    StoreState(answer, reply);
    reply.capsuleInstance = BufferOrEmpty(answer.returnType, answer.capsuleInstance);
}

void StopDownloadPackage(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StopDownloadPackage(), result);
}

// Unlike every other finalize method, a wait for the whole download that
// times out answers 2, as any other wait that ends without the download's
// end does; clients tell the two apart by nothing else.
void FinalizeDownloadPackage(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    ConfigurationInterface::PackageStateResult answer =
        configuration.FinalizeDownloadPackage(ArgumentsOf<Service::SingleI32Args>(arguments).value);
    if (answer.returnType == ConfigurationInterface::WaitTimedOut) {
        answer.returnType = HierarchicalConfigurator::Refused;
    }
    StorePackageState(answer, result);
}

// ---- factory copy ----

void copyCurrentToFactory(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.copyCurrentToFactory(), result);
}

void resetCurrentToFactory(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.resetCurrentToFactory(), result);
}

// ---- network ----

// The change waits for the reply's promise, which the driver settles once
// the reply was written or failed; the context is kept only for an accepted
// change. Settings without an addressing mode are refused: taking the
// absent field for DHCP would switch the camera's addressing silently.
void SetNetworkConfiguration(ConfigurationInterface& configuration, const void* arguments, void* result,
                             void* context) {
    const Service::NetworkSettings& wire = ArgumentsOf<Service::NetworkSettingsArgs>(arguments).settings;
    auto& held = *static_cast<SharedPtr<SetNetworkConfigurationContext>*>(context);
    held = SharedPtr<SetNetworkConfigurationContext>();
    if (wire.addressingMode == Service::NotSet) {
        StoreCodeResult(HierarchicalConfigurator::InvalidArgument, result);
        return;
    }
    ConfigurationInterface::NetworkSettings settings;
    settings.addressingMode = wire.addressingMode;
    settings.ipAddress = wire.ipAddress;
    settings.netmask = wire.netmask;
    settings.gateway = wire.gateway;

    const auto promise = MakeShared<SetNetworkConfigurationContext::ResponsePromise>();
    const auto made = MakeShared<SetNetworkConfigurationContext>();
    if (!promise || !made) {
        StoreCodeResult(HierarchicalConfigurator::Refused, result);
        return;
    }
    made->SetResponsePromise(promise);
    const int32_t code = configuration.SetNetworkConfiguration(settings, SharedPtr<PromiseBase>(promise));
    if (code == HierarchicalConfigurator::Done) {
        held = made;
    }
    StoreCodeResult(code, result);
}

}  // namespace

void AddPackageBindings(ServiceBindings& table) {
    // Each binding goes to the method of its name (checked at compile time).
    ZULRPC_BIND(50, StartUploadPackage)
    ZULRPC_BIND(51, StartUploadManifest)
    ZULRPC_BIND(52, FinalizeUploadManifest)
    ZULRPC_BIND(53, StartUploadCapsule)
    ZULRPC_BIND(54, FinalizeUploadCapsule)
    ZULRPC_BIND(55, StartCommit)
    ZULRPC_BIND(56, FinalizeCommit)
    ZULRPC_BIND(57, StopUploadPackage)
    ZULRPC_BIND(58, FinalizeUploadPackage)
    ZULRPC_BIND(59, StartDownloadPackage)
    ZULRPC_BIND(60, StartDownloadManifest)
    ZULRPC_BIND(61, FinalizeDownloadManifest)
    ZULRPC_BIND(62, StartDownloadCapsule)
    ZULRPC_BIND(63, FinalizeDownloadCapsule)
    ZULRPC_BIND(64, StopDownloadPackage)
    ZULRPC_BIND(65, FinalizeDownloadPackage)
    ZULRPC_BIND(66, copyCurrentToFactory)
    ZULRPC_BIND(67, resetCurrentToFactory)
    ZULRPC_BIND(68, SetNetworkConfiguration)
}

}  // namespace ORK710_NS
