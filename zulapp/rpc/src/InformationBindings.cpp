// The information, document, live-image, check and network-read methods of
// the configuration service. Every operation takes the interface's object
// lock itself: the up-conversions and the job lists read the session's edits
// under it, the bank-wide lists hold it over the whole bank loop, and the
// single downloads and the network read hold it from the accessor to the
// written document (the network read nests the Ethernet manager's lock in
// it). Every result member is stored on every path and every binary field
// holds a buffer, since the reply writer refuses an absent one; a list is
// complete or empty.
#include <string>

#include "BindingResults.hpp"
#include "ConfigurationInterface.hpp"
#include "ServiceBindings.hpp"

namespace ORK710_NS {

namespace information_bindings {
namespace {

using Service::CodeReturn;

// The bytes of the manifest; an absent one is empty.
void CheckManifestCompatibility(ConfigurationInterface& configuration, const Service::SingleBinaryArgs& args,
                                CodeReturn& result) {
    const Service::Binary& buffer = args.document;
    std::string text;
    if (buffer && buffer->GetLength() > 0) {
        text.assign(reinterpret_cast<const char*>(buffer->GetBuffer()), static_cast<size_t>(buffer->GetLength()));
    }
    StoreResult(configuration.CheckManifestCompatibility(text), result);
}

}  // namespace
}  // namespace information_bindings

// Up-conversion.
ZULRPC_FORWARD(UpConvertJobInfo)
ZULRPC_FORWARD(UpConvertEnvironmentInfo)
// Bank lists.
ZULRPC_FORWARD(GetJobList)
ZULRPC_FORWARD(DownloadCumulativeAPrioriInfo)
ZULRPC_FORWARD(DownloadCumulativeJobInfo)
ZULRPC_FORWARD(DownloadCumulativeTrainingStats)
ZULRPC_FORWARD(GetActualJobList)
ZULRPC_FORWARD(DownloadActualCumulativeAPrioriInfo)
ZULRPC_FORWARD(DownloadActualCumulativeJobInfo)
ZULRPC_FORWARD(DownloadActualCumulativeTrainingStats)
// Single documents.
ZULRPC_FORWARD(DownloadEnvironmentInfo)
ZULRPC_FORWARD(DownloadJobInfo)
ZULRPC_FORWARD(DownloadTrainingStats)
ZULRPC_FORWARD(DownloadActualEnvironmentInfo)
ZULRPC_FORWARD(DownloadActualJobInfo)
ZULRPC_FORWARD(DownloadActualTrainingStats)
// Live images. GetLiveImage copies the oldest waiting image: frames that
// arrive later do not change it. State and timestamps are always 0.
ZULRPC_FORWARD(RegisterToLive)
ZULRPC_FORWARD(UnRegisterToLive)
ZULRPC_FORWARD(GetLiveImage)
// Checks.
ZULRPC_FORWARD(CheckDeviceCompatibility)
ZULRPC_BIND(information_bindings, CheckManifestCompatibility)
ZULRPC_FORWARD(CheckStorageValidity)
ZULRPC_FORWARD(CheckActualStorageValidity)
// Network.
ZULRPC_FORWARD(GetNetworkConfiguration)

}  // namespace ORK710_NS
