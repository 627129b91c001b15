// The package-transfer, factory-copy and network-change methods of the
// configuration service. The interface's operations take the object lock
// themselves and wait for a stage with it released; the bindings only move
// arguments in and results out, so every code, state and buffer of a reply
// is set on every path.
#include "BindingResults.hpp"
#include "ConfigurationInterface.hpp"
#include "ServiceBindings.hpp"
#include "ServiceContexts.hpp"

namespace ORK710_NS {

namespace {

using Service::CodeReturn;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::SharedPtr;

// Unlike every other finalize method, a wait for the whole download that
// times out answers 2, as any other wait that ends without the download's
// end does; clients tell the two apart by nothing else.
void FinalizeDownloadPackage(ConfigurationInterface& configuration, const Service::SingleI32Args& args,
                             Service::StateResult& result) {
    ConfigurationInterface::PackageStateResult answer = configuration.FinalizeDownloadPackage(args.value);
    if (answer.returnType == ConfigurationInterface::WaitTimedOut) {
        answer.returnType = HierarchicalConfigurator::Refused;
    }
    StoreResult(answer, result);
}

// The change waits for the reply's promise, which the driver settles once
// the reply was written or failed; the context is kept only for an accepted
// change. Settings without an addressing mode are refused: taking the
// absent field for DHCP would switch the camera's addressing silently.
void SetNetworkConfiguration(ConfigurationInterface& configuration, const Service::NetworkSettingsArgs& args,
                             CodeReturn& result, SharedPtr<SetNetworkConfigurationContext>& held) {
    held = SharedPtr<SetNetworkConfigurationContext>();
    if (args.settings.addressingMode == Service::NotSet) {
        StoreResult(HierarchicalConfigurator::InvalidArgument, result);
        return;
    }
    const auto promise = MakeShared<SetNetworkConfigurationContext::ResponsePromise>();
    const auto made = MakeShared<SetNetworkConfigurationContext>();
    if (!promise || !made) {
        StoreResult(HierarchicalConfigurator::Refused, result);
        return;
    }
    made->SetResponsePromise(promise);
    const int32_t code = configuration.SetNetworkConfiguration(
        SameFields<ConfigurationInterface::NetworkSettings>(args.settings), SharedPtr<PromiseBase>(promise));
    if (code == HierarchicalConfigurator::Done) {
        held = made;
    }
    StoreResult(code, result);
}

}  // namespace

void AddPackageBindings(ServiceBindings& table) {
    // Upload.
    ZULRPC_FORWARD(50, StartUploadPackage)
    ZULRPC_FORWARD(51, StartUploadManifest)
    ZULRPC_FORWARD(52, FinalizeUploadManifest)
    ZULRPC_FORWARD(53, StartUploadCapsule)
    ZULRPC_FORWARD(54, FinalizeUploadCapsule)
    ZULRPC_FORWARD(55, StartCommit)
    ZULRPC_FORWARD(56, FinalizeCommit)
    ZULRPC_FORWARD(57, StopUploadPackage)
    ZULRPC_FORWARD(58, FinalizeUploadPackage)
    // Download.
    ZULRPC_FORWARD(59, StartDownloadPackage)
    ZULRPC_FORWARD(60, StartDownloadManifest)
    ZULRPC_FORWARD(61, FinalizeDownloadManifest)
    ZULRPC_FORWARD(62, StartDownloadCapsule)
    ZULRPC_FORWARD(63, FinalizeDownloadCapsule)
    ZULRPC_FORWARD(64, StopDownloadPackage)
    ZULRPC_BIND(65, FinalizeDownloadPackage)
    // Factory copy.
    ZULRPC_FORWARD(66, copyCurrentToFactory)
    ZULRPC_FORWARD(67, resetCurrentToFactory)
    // Network.
    ZULRPC_BIND(68, SetNetworkConfiguration)
}

}  // namespace ORK710_NS
