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

// The bytes of a binary argument; an absent one is empty.
std::string TextOf(const Service::Binary& buffer) {
    if (!buffer || buffer->GetLength() <= 0) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(buffer->GetBuffer()), static_cast<size_t>(buffer->GetLength()));
}

// ---- up-conversion ----

void UpConvertJobInfo(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StoreDocumentResult(configuration.UpConvertJobInfo(ArgumentsOf<Service::SingleBinaryArgs>(arguments).document),
                        result);
}

void UpConvertEnvironmentInfo(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StoreDocumentResult(
        configuration.UpConvertEnvironmentInfo(ArgumentsOf<Service::SingleBinaryArgs>(arguments).document), result);
}

// ---- bank lists ----

void StoreJobList(const ConfigurationInterface::JobListResult& answer, void* result) {
    auto& reply = *static_cast<Service::JobListResult*>(result);
    reply.jobs.clear();
    reply.returnType = answer.returnType == HierarchicalConfigurator::Done ? HierarchicalConfigurator::Done
                                                                           : HierarchicalConfigurator::Refused;
    if (reply.returnType != HierarchicalConfigurator::Done) {
        return;
    }
    for (const ConfigurationInterface::JobEntry& entry : answer.jobs) {
        reply.jobs.push_back(Service::Job{entry.id, entry.name});
    }
}

// A bank's document missing (never written) fails the whole list, like a
// bank the operation could not write.
void StoreDocumentList(const ConfigurationInterface::CumulativeListResult& answer, void* result) {
    auto& reply = *static_cast<Service::CumulativeBinaryListResult*>(result);
    reply.jobs.clear();
    reply.returnType = HierarchicalConfigurator::Refused;
    if (answer.returnType != HierarchicalConfigurator::Done) {
        return;
    }
    for (const ConfigurationInterface::CumulativeDocument& entry : answer.jobs) {
        if (!entry.rawData) {
            reply.jobs.clear();
            return;
        }
        reply.jobs.push_back(Service::CumulativeBinary{entry.id, entry.rawData});
    }
    reply.returnType = HierarchicalConfigurator::Done;
}

void GetJobList(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreJobList(configuration.GetJobList(), result);
}

void GetActualJobList(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreJobList(configuration.GetActualJobList(), result);
}

void DownloadCumulativeAPrioriInfo(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentList(configuration.DownloadCumulativeAPrioriInfo(), result);
}

void DownloadCumulativeJobInfo(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentList(configuration.DownloadCumulativeJobInfo(), result);
}

void DownloadCumulativeTrainingStats(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentList(configuration.DownloadCumulativeTrainingStats(), result);
}

void DownloadActualCumulativeAPrioriInfo(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentList(configuration.DownloadActualCumulativeAPrioriInfo(), result);
}

void DownloadActualCumulativeJobInfo(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentList(configuration.DownloadActualCumulativeJobInfo(), result);
}

void DownloadActualCumulativeTrainingStats(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentList(configuration.DownloadActualCumulativeTrainingStats(), result);
}

// ---- single documents ----

void DownloadEnvironmentInfo(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentResult(configuration.DownloadEnvironmentInfo(), result);
}

void DownloadJobInfo(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentResult(configuration.DownloadJobInfo(), result);
}

void DownloadTrainingStats(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentResult(configuration.DownloadTrainingStats(), result);
}

void DownloadActualEnvironmentInfo(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentResult(configuration.DownloadActualEnvironmentInfo(), result);
}

void DownloadActualJobInfo(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentResult(configuration.DownloadActualJobInfo(), result);
}

void DownloadActualTrainingStats(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentResult(configuration.DownloadActualTrainingStats(), result);
}

// ---- live images ----

void RegisterToLive(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto& args = ArgumentsOf<Service::SettingsDistanceShapeArgs>(arguments);
    StoreCodeResult(
        configuration.RegisterToLive(SettingsOf(args.settings), args.readingDistance, ShapeOf(args.shape)), result);
}

void UnRegisterToLive(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.UnRegisterToLive(), result);
}

// The oldest waiting image, copied by the operation: frames that arrive
// later do not change it. State and timestamps are always 0.
void GetLiveImage(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreAcquiredImage(configuration.GetLiveImage(), result);
}

// ---- checks ----

void CheckDeviceCompatibility(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StoreCodeResult(configuration.CheckDeviceCompatibility(ArgumentsOf<Service::SingleStringArgs>(arguments).text),
                    result);
}

void CheckManifestCompatibility(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StoreCodeResult(
        configuration.CheckManifestCompatibility(TextOf(ArgumentsOf<Service::SingleBinaryArgs>(arguments).document)),
        result);
}

void StoreStorageValidity(const ConfigurationInterface::StorageValidityResult& answer, void* result) {
    auto& reply = *static_cast<Service::StorageValidityResult*>(result);
    reply.returnType = answer.returnType;
    reply.storageState = answer.storageState;
}

void CheckStorageValidity(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreStorageValidity(configuration.CheckStorageValidity(), result);
}

void CheckActualStorageValidity(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreStorageValidity(configuration.CheckActualStorageValidity(), result);
}

// ---- network ----

// Needs no session: the Ethernet manager's current settings, DHCP as 3.
void GetNetworkConfiguration(ConfigurationInterface& configuration, const void*, void* result, void*) {
    const ConfigurationInterface::NetworkConfigurationResult answer = configuration.GetNetworkConfiguration();
    auto& reply = *static_cast<Service::NetworkConfigurationResult*>(result);
    reply.returnType = answer.returnType;
    reply.currentCfg.addressingMode = answer.currentCfg.addressingMode;
    reply.currentCfg.ipAddress = answer.currentCfg.ipAddress;
    reply.currentCfg.netmask = answer.currentCfg.netmask;
    reply.currentCfg.gateway = answer.currentCfg.gateway;
}

}  // namespace

void AddInformationBindings(ServiceBindings& table) {
    ZULRPC_BIND(5, UpConvertJobInfo)
    ZULRPC_BIND(6, UpConvertEnvironmentInfo)
    ZULRPC_BIND(7, GetJobList)
    ZULRPC_BIND(8, DownloadCumulativeAPrioriInfo)
    ZULRPC_BIND(9, DownloadCumulativeJobInfo)
    ZULRPC_BIND(10, DownloadCumulativeTrainingStats)
    ZULRPC_BIND(11, GetActualJobList)
    ZULRPC_BIND(12, DownloadActualCumulativeAPrioriInfo)
    ZULRPC_BIND(13, DownloadActualCumulativeJobInfo)
    ZULRPC_BIND(14, DownloadActualCumulativeTrainingStats)
    ZULRPC_BIND(17, DownloadEnvironmentInfo)
    ZULRPC_BIND(18, DownloadJobInfo)
    ZULRPC_BIND(19, DownloadTrainingStats)
    ZULRPC_BIND(20, DownloadActualEnvironmentInfo)
    ZULRPC_BIND(21, DownloadActualJobInfo)
    ZULRPC_BIND(22, DownloadActualTrainingStats)
    ZULRPC_BIND(23, RegisterToLive)
    ZULRPC_BIND(24, UnRegisterToLive)
    ZULRPC_BIND(25, GetLiveImage)
    ZULRPC_BIND(26, CheckDeviceCompatibility)
    ZULRPC_BIND(27, CheckManifestCompatibility)
    ZULRPC_BIND(28, CheckStorageValidity)
    ZULRPC_BIND(29, CheckActualStorageValidity)
    ZULRPC_BIND(30, GetNetworkConfiguration)
}

}  // namespace ORK710_NS
