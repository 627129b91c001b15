// The image set-up, single acquisition, a-priori acquisition, job-editing and
// commit methods of the configuration service. Each operation takes the
// interface's object lock itself and releases it while it waits, except
// LoadJob and LoadEnvironment, the configurator's own, which run here under
// the lock. Every result member is stored on every path, and every binary
// field holds a buffer (empty when there is nothing to send): the reply
// writer refuses an absent one.
#include "BindingResults.hpp"
#include "ConfigurationInterface.hpp"
#include "ServiceBindings.hpp"

namespace ORK710_NS {

namespace {

using VivedOzuzoveDezezazudNs::SafeObjectLock;

// ---- photometry and focus set-up ----

void StartPhotometry(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto& args = ArgumentsOf<Service::PhotometryArgs>(arguments);
    StoreCodeResult(configuration.StartPhotometry(args.maxExposureTime, ShapeOf(args.shape), args.inputs), result);
}

void StopPhotometry(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StopPhotometry(), result);
}

void FinalizePhotometry(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto answer = configuration.FinalizePhotometry(ArgumentsOf<Service::SingleI32Args>(arguments).value);
    auto& reply = *static_cast<Service::PhotometryResult*>(result);
    reply.returnType = answer.returnType;
    reply.state = answer.state;
    reply.exposureTime = answer.exposureTime;
    reply.gainStep = answer.gainStep;
}

void StartFocus(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto& args = ArgumentsOf<Service::FocusArgs>(arguments);
    StoreCodeResult(configuration.StartFocus(SettingsOf(args.settings), ShapeOf(args.shape), args.inputs), result);
}

void StopFocus(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StopFocus(), result);
}

void FinalizeFocus(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto answer = configuration.FinalizeFocus(ArgumentsOf<Service::SingleI32Args>(arguments).value);
    auto& reply = *static_cast<Service::FocusResult*>(result);
    reply.returnType = answer.returnType;
    reply.state = answer.state;
    reply.focusLevel = answer.focusLevel;
}

// ---- one acquired image ----

void StartAcquireImage(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto& args = ArgumentsOf<Service::TwoBinaryArgs>(arguments);
    StoreCodeResult(configuration.StartAcquireImage(args.acquisitionRecipe, args.inputs), result);
}

void StartAcquireImage1(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto& args = ArgumentsOf<Service::SettingsDistanceShapeArgs>(arguments);
    StoreCodeResult(configuration.StartAcquireImage1(SettingsOf(args.settings), args.readingDistance, ShapeOf(args.shape)),
              result);
}

void StopAcquireImage(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StopAcquireImage(), result);
}

void FinalizeAcquireImage(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StoreAcquiredImage(configuration.FinalizeAcquireImage(ArgumentsOf<Service::SingleI32Args>(arguments).value),
                       result);
}

// ---- a-priori acquisition ----

void StartAPriori(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto& args = ArgumentsOf<Service::TwoBinaryArgs>(arguments);
    StoreCodeResult(configuration.StartAPriori(args.acquisitionRecipe, args.inputs), result);
}

void StartAPriori1(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto& args = ArgumentsOf<Service::SettingsDistanceShapeArgs>(arguments);
    StoreCodeResult(configuration.StartAPriori1(SettingsOf(args.settings), args.readingDistance, ShapeOf(args.shape)),
              result);
}

void StopAPriori(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StopAPriori(), result);
}

// ---- job and environment editing ----

void LoadJob(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    int32_t code;
    {
        SafeObjectLock lock(configuration);
        code = configuration.LoadJob(ArgumentsOf<Service::SingleI16Args>(arguments).bankIndex);
    }
    StoreCodeResult(code, result);
}

void NewJob(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto& args = ArgumentsOf<Service::I16BinaryArgs>(arguments);
    StoreCodeResult(configuration.NewJob(args.bankIndex, args.acquisitionRecipe), result);
}

void NewJob1(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto& args = ArgumentsOf<Service::NewJob1Args>(arguments);
    StoreCodeResult(configuration.NewJob1(args.bankIndex, SettingsOf(args.settings), args.readingDistance,
                                    ShapeOf(args.shape)),
              result);
}

void UploadEnvironmentInfo(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StoreCodeResult(configuration.UploadEnvironmentInfo(ArgumentsOf<Service::SingleBinaryArgs>(arguments).document),
              result);
}

void LoadEnvironment(ConfigurationInterface& configuration, const void*, void* result, void*) {
    int32_t code;
    {
        SafeObjectLock lock(configuration);
        code = configuration.LoadEnvironment();
    }
    StoreCodeResult(code, result);
}

void LoadEnvironmentAndJob(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StoreCodeResult(configuration.LoadEnvironmentAndJob(ArgumentsOf<Service::SingleI16Args>(arguments).bankIndex), result);
}

void SetJobName(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StoreCodeResult(configuration.SetJobName(ArgumentsOf<Service::SingleStringArgs>(arguments).text), result);
}

void GetJobName(ConfigurationInterface& configuration, const void*, void* result, void*) {
    const auto answer = configuration.GetJobName();
    auto& reply = *static_cast<Service::JobNameResult*>(result);
    reply.returnType = answer.returnType;
    reply.id = answer.id;
    reply.name = answer.name;
}

void UpgradeEnvironmentConfiguration(ConfigurationInterface& configuration, const void* arguments, void* result,
                                     void*) {
    StoreCodeResult(configuration.UpgradeEnvironmentConfiguration(ArgumentsOf<Service::SingleI16Args>(arguments).bankIndex),
              result);
}

void UpgradeJobConfiguration(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.UpgradeJobConfiguration(), result);
}

void EndConfiguration(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.EndConfiguration(), result);
}

void CancelConfiguration(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.CancelConfiguration(), result);
}

// No session needed: the job the session sees, or the running one.
void DownloadAPrioriInfo(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreDocumentResult(configuration.DownloadAPrioriInfo(), result);
}

}  // namespace

void AddImageSetupBindings(ServiceBindings& table) {
    ZULRPC_BIND(70, StartPhotometry)
    ZULRPC_BIND(71, StopPhotometry)
    ZULRPC_BIND(72, FinalizePhotometry)
    ZULRPC_BIND(73, StartFocus)
    ZULRPC_BIND(74, StopFocus)
    ZULRPC_BIND(75, FinalizeFocus)
    ZULRPC_BIND(76, StartAcquireImage)
    ZULRPC_BIND(77, StartAcquireImage1)
    ZULRPC_BIND(78, StopAcquireImage)
    ZULRPC_BIND(79, FinalizeAcquireImage)
    ZULRPC_BIND(80, StartAPriori)
    ZULRPC_BIND(81, StartAPriori1)
    ZULRPC_BIND(82, StopAPriori)
    ZULRPC_BIND(83, LoadJob)
    ZULRPC_BIND(84, NewJob)
    ZULRPC_BIND(85, NewJob1)
    ZULRPC_BIND(86, UploadEnvironmentInfo)
    ZULRPC_BIND(87, LoadEnvironment)
    ZULRPC_BIND(88, LoadEnvironmentAndJob)
    ZULRPC_BIND(89, SetJobName)
    ZULRPC_BIND(90, GetJobName)
    ZULRPC_BIND(91, UpgradeEnvironmentConfiguration)
    ZULRPC_BIND(92, UpgradeJobConfiguration)
    ZULRPC_BIND(93, EndConfiguration)
    ZULRPC_BIND(94, CancelConfiguration)
    ZULRPC_BIND(95, DownloadAPrioriInfo)
}

}  // namespace ORK710_NS
