// Restores the input as a back-up package onto a store in a temporary folder:
// the input is the package when it opens as a ZIP archive, else the text of
// its manifest. The start runs as in the program, with force on for inputs
// of odd length; a started restore runs its parts to the end. A bank's
// application fills and then stops at the training, which refuses at once
// (the published training parameters name a pattern variant the stages have
// no form for), so no bank is committed; the environment and key/value steps
// commit what the package holds. Whatever the input, the start answers one
// of its codes, a refused start stays NotStarted, a started restore ends
// Completed or Failed, the held bank keeps its samples, and no modification
// of the three stores is left open.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ApplyBackUpWorkItem.hpp"
#include "PackageFuzzDevice.hpp"

using namespace packagesfuzz;

namespace {

// The device, its token holding the store as a configuration session's does.
Device& TheSessionDevice() {
    static Device& device = []() -> Device& {
        Device& made = TheDevice("FuzzBackUp");
        if (!made.token->TryOwn(SharedPtr<IOwningInitiziator>(made.storage->storage))) std::abort();
        return made;
    }();
    return device;
}

// Every store's writer is free: a modification of each opens.
bool WritersFree(Device& device) {
    JobStorage& store = *device.storage->storage;
    return device.WriterFree() && store.ModifyEnvironment() && store.ModifyKeyValue();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    Device& device = TheSessionDevice();
    const SharedPtr<ZipArchive> package = PackageOf(data, size);
    if (!package) return 0;
    SharedPtr<ApplyBackUpWorkItem> item = MakeShared<ApplyBackUpWorkItem>();
    const int32_t code =
        item->Start(device.storage->supervisor, device.pool, device.token, size % 2 == 1, Margin, package);
    if (code != 0 && code != 2 && code != 7 && code != 8) std::abort();
    if (code == 0) {
        (void)item->Wait(-1);
        const ApplyBackUpState::scope state = item->ReadState();
        if (state != ApplyBackUpState::Completed && state != ApplyBackUpState::Failed) std::abort();
    } else if (item->ReadState() != ApplyBackUpState::NotStarted) {
        std::abort();
    }
    item.Reset();
    if (device.HeldSamples() != device.samples || !WritersFree(device)) std::abort();
    return 0;
}
