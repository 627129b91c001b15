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

namespace package_bindings {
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
}  // namespace package_bindings

// Upload.
ZULRPC_FORWARD(StartUploadPackage)
ZULRPC_FORWARD(StartUploadManifest)
ZULRPC_FORWARD(FinalizeUploadManifest)
ZULRPC_FORWARD(StartUploadCapsule)
ZULRPC_FORWARD(FinalizeUploadCapsule)
ZULRPC_FORWARD(StartCommit)
ZULRPC_FORWARD(FinalizeCommit)
ZULRPC_FORWARD(StopUploadPackage)
ZULRPC_FORWARD(FinalizeUploadPackage)
// Download.
ZULRPC_FORWARD(StartDownloadPackage)
ZULRPC_FORWARD(StartDownloadManifest)
ZULRPC_FORWARD(FinalizeDownloadManifest)
ZULRPC_FORWARD(StartDownloadCapsule)
ZULRPC_FORWARD(FinalizeDownloadCapsule)
ZULRPC_FORWARD(StopDownloadPackage)
ZULRPC_BIND(package_bindings, FinalizeDownloadPackage)
// Factory copy.
ZULRPC_FORWARD(copyCurrentToFactory)
ZULRPC_FORWARD(resetCurrentToFactory)
// Network.
ZULRPC_BIND(package_bindings, SetNetworkConfiguration)

}  // namespace ORK710_NS
