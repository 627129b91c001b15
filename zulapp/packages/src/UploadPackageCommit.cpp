// The upload's commit: the update folder is completed with the installed
// capsules the package does not replace and made durable, the boot entries
// are rotated so that the update copy starts next, and the staged firmware
// images are written to their devices. Nothing restarts here.
#include <fcntl.h>
#include <unistd.h>

#include "BootInfo.hpp"
#include "CapsuleCopy.hpp"
#include "FilesPaths.hpp"
#include "HalContext.hpp"
#include "PackageWorkItems.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

namespace upload_package_commit {
namespace {

constexpr const char* UploadCommitModule = "zulapp/packages/UploadPackageWorkItem";

const char* const Slots[] = {"slotA", "slotB", "slotC"};

// The entries from the start-up ones: the update copy becomes current, the
// current one the rollback, and the old rollback the next update, unless it
// is the factory copy, which is never overwritten: then the first slot that
// is neither of the two new ones. False (map untouched) when a start-up
// entry is missing or no slot is free.
bool RotateBootEntries(const std::map<std::string, std::string>& startup, BootInfoMap& entries) {
    const auto current = startup.find("current");
    const auto rollback = startup.find("rollback");
    const auto update = startup.find("update");
    if (current == startup.end() || rollback == startup.end() || update == startup.end()) {
        return false;
    }
    std::string next = rollback->second;
    if (next == "Factory") {
        next.clear();
        for (const char* slot : Slots) {
            if (update->second != slot && current->second != slot) {
                next = slot;
                break;
            }
        }
        if (next.empty()) {
            return false;
        }
    }
    entries["current"] = update->second;
    entries["rollback"] = current->second;
    entries["update"] = next;
    return true;
}

// Every file and folder written into the folder's file system so far
// reaches the medium: the extracted capsules' files were synced one by one,
// their description files, the folders and the kept capsules' copies were not.
bool SyncFileSystemOf(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace
}  // namespace upload_package_commit

void UploadPackageWorkItem::commitFunction(CommitStage&, WorkItemExecutionResult::scope& executionResult,
                                           UploadPackageResult::scope& result) {
    executionResult = WorkItemExecutionResult::Completed;
    result = UploadPackageResult::Failed;
    // Every upload stage has ended: the kept capsules and the staged images
    // are read without the lock.
    if (!supervisor) {
        RaiseConditionViolation("supervisor != NULL", upload_package_commit::UploadCommitModule, __LINE__);
        return;
    }
    const std::string update = FilesPaths::UpdateFolderPath();
    // The sync below makes the kept copies durable, all at once.
    if (CopyInstalledCapsules(keptCapsules.begin(), keptCapsules.end(), FilesPaths::CurrentFolderPath(), update,
                              VivedOzuzoveDezezazudNs::FileUtilities::Durability::LeftToCaller) != 0) {
        return;
    }
    // The boot entries name the update copy only once all of it is durable;
    // they are changed under the boot information's lock, so that a console
    // session changing them at the same time loses nothing and is not lost.
    if (!upload_package_commit::SyncFileSystemOf(update)) {
        return;
    }
    const std::map<std::string, std::string>& startup = supervisor->StartupBootEntries();
    if (UpdateBootInfo([&startup](BootInfoMap& entries) {
            return upload_package_commit::RotateBootEntries(startup, entries);
        }) != BootInfoUpdate::Written) {
        return;
    }
    for (const auto& staged : stagedFirmware) {
        const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& image = staged.second;
        // The boot entries already name the new copy; the device keeps
        // whatever the failed write left on it.
        if (!staged.first->WriteImage(image->UnderlyingBuffer(), static_cast<uint64_t>(image->Count()))) {
            return;
        }
    }
    result = UploadPackageResult::Done;
}

}  // namespace ORK710_NS
