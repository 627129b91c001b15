// Applies the input as a job package to a bank of a store in a temporary
// folder: the input is the package when it opens as a ZIP archive, else the
// text of its manifest. The start and the fill run as in the program; the
// training then refuses at once (the published training parameters name a
// pattern variant the stages have no form for), so nothing is committed.
// Whatever the input, the work item ends final and never Completed, the job
// store is given back and its writer is free, and the destination bank keeps
// its sample count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ApplyJobWorkItem.hpp"
#include "PackageFuzzDevice.hpp"

using namespace packagesfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    Device& device = TheDevice("FuzzApply");
    const SharedPtr<ZipArchive> package = PackageOf(data, size);
    if (!package) return 0;
    const DefaultJobOptions& defaults = device.storage->storage->Defaults().defaultEnvironmentOptions.defaultJobOptions;
    SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
    const int32_t code = item->Start(device.storage->supervisor, device.sensor.acquisition, device.storage->storage,
                                     device.pool, device.token, device.token, true, Held, Margin, defaults,
                                     package);
    if (code < 0 || code > 3) std::abort();
    if (code == 0) {
        (void)item->Wait(-1);
        const ApplyPackageState::scope state = item->ReadState();
        if (state != ApplyPackageState::Failed && state != ApplyPackageState::Cancelled) std::abort();
    } else if (item->ReadState() != ApplyPackageState::NotStarted) {
        std::abort();
    }
    if (device.token->Owns(*device.storage->storage) || !device.WriterFree() ||
        device.HeldSamples() != device.samples) {
        std::abort();
    }
    return 0;
}
