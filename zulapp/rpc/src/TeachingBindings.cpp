// The live and continuous runs, the job document upload, the unstaged image
// (acquisition, upload, download, classification), the staged samples and
// the training methods of the configuration service. Each operation takes
// the interface's object lock itself and releases it while it waits. Every
// result member is stored on every path, and every image carries a buffer
// (empty when there is nothing to send): the reply writer refuses an absent
// one.
#include "BindingResults.hpp"
#include "ConfigurationInterface.hpp"
#include "ServiceBindings.hpp"

namespace ORK710_NS {

void AddTeachingBindings(ServiceBindings& table) {
    // Live and continuous runs of the edited job.
    ZULRPC_FORWARD(96, StartLive)
    ZULRPC_FORWARD(97, StopLive)
    ZULRPC_FORWARD(98, StartContinuous)
    ZULRPC_FORWARD(99, StopContinuous)
    ZULRPC_FORWARD(100, UploadJobInfo)
    // The unstaged image.
    ZULRPC_FORWARD(101, StartAcquireUnstagedImage)
    ZULRPC_FORWARD(102, StartAcquireUnstagedLiveImage)
    ZULRPC_FORWARD(103, StopAcquireUnstagedImage)
    ZULRPC_FORWARD(104, FinalizeAcquireUnstagedImage)
    ZULRPC_FORWARD(105, UploadUnstagedImage)
    // Its classification.
    ZULRPC_FORWARD(106, StartProcessUnstagedImage)
    ZULRPC_FORWARD(107, StartProcessUnstagedImageSingleThread)
    ZULRPC_FORWARD(108, StopProcessUnstagedImage)
    ZULRPC_FORWARD(109, FinalizeProcessUnstagedImage)
    ZULRPC_FORWARD(110, DownloadUnstagedImage)
    // Staged samples.
    ZULRPC_FORWARD(111, UnStageImage)
    ZULRPC_FORWARD(112, StageImage)
    ZULRPC_FORWARD(113, DownloadStagedImage)
    ZULRPC_FORWARD(114, GetStagedImageList)
    // Training.
    ZULRPC_FORWARD(115, StartTrain)
    ZULRPC_FORWARD(116, StopTrain)
    ZULRPC_FORWARD(117, FinalizeTrain)
}

}  // namespace ORK710_NS
