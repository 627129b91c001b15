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

using Service::CodeReturn;
using VivedOzuzoveDezezazudNs::SafeObjectLock;

void StartAcquireImage(ConfigurationInterface& configuration, const Service::TwoBinaryArgs& args,
                       CodeReturn& result) {
    StoreResult(configuration.StartAcquireImage(args.acquisitionRecipe, args.inputs), result);
}

void StartAPriori(ConfigurationInterface& configuration, const Service::TwoBinaryArgs& args, CodeReturn& result) {
    StoreResult(configuration.StartAPriori(args.acquisitionRecipe, args.inputs), result);
}

void LoadJob(ConfigurationInterface& configuration, const Service::SingleI16Args& args, CodeReturn& result) {
    int32_t code;
    {
        SafeObjectLock lock(configuration);
        code = configuration.LoadJob(args.bankIndex);
    }
    StoreResult(code, result);
}

void LoadEnvironment(ConfigurationInterface& configuration, const Service::EmptyArgs&, CodeReturn& result) {
    int32_t code;
    {
        SafeObjectLock lock(configuration);
        code = configuration.LoadEnvironment();
    }
    StoreResult(code, result);
}

// The operation without the PLC's stopped promise (the name is overloaded).
void CancelConfiguration(ConfigurationInterface& configuration, const Service::EmptyArgs&, CodeReturn& result) {
    StoreResult(configuration.CancelConfiguration(), result);
}

}  // namespace

void AddImageSetupBindings(ServiceBindings& table) {
    // Photometry and focus set-up.
    ZULRPC_FORWARD(70, StartPhotometry)
    ZULRPC_FORWARD(71, StopPhotometry)
    ZULRPC_FORWARD(72, FinalizePhotometry)
    ZULRPC_FORWARD(73, StartFocus)
    ZULRPC_FORWARD(74, StopFocus)
    ZULRPC_FORWARD(75, FinalizeFocus)
    // One acquired image.
    ZULRPC_BIND(76, StartAcquireImage)
    ZULRPC_FORWARD(77, StartAcquireImage1)
    ZULRPC_FORWARD(78, StopAcquireImage)
    ZULRPC_FORWARD(79, FinalizeAcquireImage)
    // A-priori acquisition.
    ZULRPC_BIND(80, StartAPriori)
    ZULRPC_FORWARD(81, StartAPriori1)
    ZULRPC_FORWARD(82, StopAPriori)
    // Job and environment editing.
    ZULRPC_BIND(83, LoadJob)
    ZULRPC_FORWARD(84, NewJob)
    ZULRPC_FORWARD(85, NewJob1)
    ZULRPC_FORWARD(86, UploadEnvironmentInfo)
    ZULRPC_BIND(87, LoadEnvironment)
    ZULRPC_FORWARD(88, LoadEnvironmentAndJob)
    ZULRPC_FORWARD(89, SetJobName)
    ZULRPC_FORWARD(90, GetJobName)
    ZULRPC_FORWARD(91, UpgradeEnvironmentConfiguration)
    ZULRPC_FORWARD(92, UpgradeJobConfiguration)
    ZULRPC_FORWARD(93, EndConfiguration)
    ZULRPC_BIND(94, CancelConfiguration)
    // No session needed: the job the session sees, or the running one.
    ZULRPC_FORWARD(95, DownloadAPrioriInfo)
}

}  // namespace ORK710_NS
