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

// Live and continuous runs of the edited job.
ZULRPC_FORWARD(StartLive)
ZULRPC_FORWARD(StopLive)
ZULRPC_FORWARD(StartContinuous)
ZULRPC_FORWARD(StopContinuous)
ZULRPC_FORWARD(UploadJobInfo)
// The unstaged image.
ZULRPC_FORWARD(StartAcquireUnstagedImage)
ZULRPC_FORWARD(StartAcquireUnstagedLiveImage)
ZULRPC_FORWARD(StopAcquireUnstagedImage)
ZULRPC_FORWARD(FinalizeAcquireUnstagedImage)
ZULRPC_FORWARD(UploadUnstagedImage)
// Its classification.
ZULRPC_FORWARD(StartProcessUnstagedImage)
ZULRPC_FORWARD(StartProcessUnstagedImageSingleThread)
ZULRPC_FORWARD(StopProcessUnstagedImage)
ZULRPC_FORWARD(FinalizeProcessUnstagedImage)
ZULRPC_FORWARD(DownloadUnstagedImage)
// Staged samples.
ZULRPC_FORWARD(UnStageImage)
ZULRPC_FORWARD(StageImage)
ZULRPC_FORWARD(DownloadStagedImage)
ZULRPC_FORWARD(GetStagedImageList)
// Training.
ZULRPC_FORWARD(StartTrain)
ZULRPC_FORWARD(StopTrain)
ZULRPC_FORWARD(FinalizeTrain)

}  // namespace ORK710_NS
