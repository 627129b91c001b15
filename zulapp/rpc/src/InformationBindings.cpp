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

void AddInformationBindings(ServiceBindings& table) {
    // Up-conversion.
    ZULRPC_FORWARD(5, UpConvertJobInfo)
    ZULRPC_FORWARD(6, UpConvertEnvironmentInfo)
    // Bank lists.
    ZULRPC_FORWARD(7, GetJobList)
    ZULRPC_FORWARD(8, DownloadCumulativeAPrioriInfo)
    ZULRPC_FORWARD(9, DownloadCumulativeJobInfo)
    ZULRPC_FORWARD(10, DownloadCumulativeTrainingStats)
    ZULRPC_FORWARD(11, GetActualJobList)
    ZULRPC_FORWARD(12, DownloadActualCumulativeAPrioriInfo)
    ZULRPC_FORWARD(13, DownloadActualCumulativeJobInfo)
    ZULRPC_FORWARD(14, DownloadActualCumulativeTrainingStats)
    // Single documents.
    ZULRPC_FORWARD(17, DownloadEnvironmentInfo)
    ZULRPC_FORWARD(18, DownloadJobInfo)
    ZULRPC_FORWARD(19, DownloadTrainingStats)
    ZULRPC_FORWARD(20, DownloadActualEnvironmentInfo)
    ZULRPC_FORWARD(21, DownloadActualJobInfo)
    ZULRPC_FORWARD(22, DownloadActualTrainingStats)
    // Live images. GetLiveImage copies the oldest waiting image: frames that
    // arrive later do not change it. State and timestamps are always 0.
    ZULRPC_FORWARD(23, RegisterToLive)
    ZULRPC_FORWARD(24, UnRegisterToLive)
    ZULRPC_FORWARD(25, GetLiveImage)
    // Checks.
    ZULRPC_FORWARD(26, CheckDeviceCompatibility)
    ZULRPC_BIND(27, CheckManifestCompatibility)
    ZULRPC_FORWARD(28, CheckStorageValidity)
    ZULRPC_FORWARD(29, CheckActualStorageValidity)
    // Network.
    ZULRPC_FORWARD(30, GetNetworkConfiguration)
}

}  // namespace ORK710_NS
