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

namespace image_setup_bindings {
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
}  // namespace image_setup_bindings

// Photometry and focus set-up.
ZULRPC_FORWARD(StartPhotometry)
ZULRPC_FORWARD(StopPhotometry)
ZULRPC_FORWARD(FinalizePhotometry)
ZULRPC_FORWARD(StartFocus)
ZULRPC_FORWARD(StopFocus)
ZULRPC_FORWARD(FinalizeFocus)
// One acquired image.
ZULRPC_BIND(image_setup_bindings, StartAcquireImage)
ZULRPC_FORWARD(StartAcquireImage1)
ZULRPC_FORWARD(StopAcquireImage)
ZULRPC_FORWARD(FinalizeAcquireImage)
// A-priori acquisition.
ZULRPC_BIND(image_setup_bindings, StartAPriori)
ZULRPC_FORWARD(StartAPriori1)
ZULRPC_FORWARD(StopAPriori)
// Job and environment editing.
ZULRPC_BIND(image_setup_bindings, LoadJob)
ZULRPC_FORWARD(NewJob)
ZULRPC_FORWARD(NewJob1)
ZULRPC_FORWARD(UploadEnvironmentInfo)
ZULRPC_BIND(image_setup_bindings, LoadEnvironment)
ZULRPC_FORWARD(LoadEnvironmentAndJob)
ZULRPC_FORWARD(SetJobName)
ZULRPC_FORWARD(GetJobName)
ZULRPC_FORWARD(UpgradeEnvironmentConfiguration)
ZULRPC_FORWARD(UpgradeJobConfiguration)
ZULRPC_FORWARD(EndConfiguration)
ZULRPC_BIND(image_setup_bindings, CancelConfiguration)
// No session needed: the job the session sees, or the running one.
ZULRPC_FORWARD(DownloadAPrioriInfo)

}  // namespace ORK710_NS
