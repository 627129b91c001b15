#include "ApplicationCapsuleHelpers.hpp"

#include <string>
#include <vector>

#include "CapsuleDocuments.hpp"
#include "CapsuleManifest.hpp"
#include "CapsulePaths.hpp"
#include "FilesPaths.hpp"
#include "LogPrint.h"
#include "PackageWorkItems.hpp"
#include "ThreadPoolWorkItem.hpp"
#include "ZIDUD.FileUtilities.hpp"
#include "ZIDUD.ZipArchive.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::FileUtilities;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::ZipArchive;

namespace application_capsule_helpers {
namespace {

constexpr const char* ApplicationUploadModule = "ApplicationCapsuleUploadHelper";
constexpr const char* ApplicationDownloadModule = "ApplicationCapsuleDownloadHelper";

// A manifest lists files in a few kilobytes; a larger one is refused before
// its text is allocated.
constexpr uint32_t ManifestLimit = 4u << 20;

bool CancellationRequested(ThreadPoolWorkItem& stage) {
    SafeObjectLock lock(stage);
    return stage.IsCancellationRequested();
}

// An application folder of the registry without its trailing "/"; empty when
// the registry has no path for it.
bool AllDestinationsSafe(const std::vector<CapsuleItem>& items) {
    for (const CapsuleItem& item : items) {
        if (!IsSafeDestination(item.destination)) {
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace application_capsule_helpers

ApplicationCapsuleUploadHelper::ApplicationCapsuleUploadHelper(const CapsuleDescription& description,
                                                               UploadPackageWorkItem& owner)
    : description_(description), owner_(owner) {}

ApplicationCapsuleUploadHelper::~ApplicationCapsuleUploadHelper() = default;

UploadPackageResult::scope ApplicationCapsuleUploadHelper::Upload(const SharedPtr<BytesBuffer>& bytes,
                                                                  ThreadPoolWorkItem& stage) {
    ZipArchive archive(bytes);
    if (!archive.IsInstanced()) {
        return UploadPackageResult::InvalidCapsule;
    }
    SharedPtr<BytesBuffer> manifest;
    const int extracted = archive.Extract(CapsuleManifestEntry, manifest, application_capsule_helpers::ManifestLimit);
    if (extracted == ZipArchive::ResultNoEntry) {
        return UploadPackageResult::InvalidCapsule;
    }
    if (extracted != 0) {
        return UploadPackageResult::Failed;
    }
    CapsuleDescription installed = description_;
    // Every destination is checked before anything is written: a capsule
    // naming a path outside the update folder installs nothing.
    if (!ReadCapsuleManifest(manifest, installed.items) ||
        !application_capsule_helpers::AllDestinationsSafe(installed.items)) {
        return UploadPackageResult::InvalidCapsule;
    }
    if (owner_.GetSupervisor() == nullptr) {
        RaiseConditionViolation("owner.GetSupervisor() != NULL", application_capsule_helpers::ApplicationUploadModule,
                                __LINE__);
    }
    const std::string update = FolderOf(FilesPaths::UpdateFolderPath());
    // The type names the description file; the prepare stage refuses any
    // other, so this only keeps a direct caller inside the folder.
    if (update.empty() || !IsPlainFileName(installed.type)) {
        return UploadPackageResult::Failed;
    }

    const std::string descriptionFile = "Info/" + installed.type + ".manifest";
    const std::string text = DescriptionFileText(installed);
    const SharedPtr<BytesBuffer> textBytes =
        text.empty() ? SharedPtr<BytesBuffer>() : MakeShared<BytesBuffer>(text.data(), static_cast<int32_t>(text.size()));
    // An existing link on the way would lead the write out of the folder.
    if (!textBytes || !NoLinkBelow(update, descriptionFile) ||
        !FileUtilities::WriteFile((update + "/" + descriptionFile).c_str(), textBytes)) {
        return UploadPackageResult::Failed;
    }

    for (const CapsuleItem& item : installed.items) {
        if (!NoLinkBelow(update, item.destination)) {
            return UploadPackageResult::Failed;
        }
        const int result = archive.ExtractToFile(item.name.c_str(), (update + "/" + item.destination).c_str());
        if (result == ZipArchive::ResultNoFileEntry) {
            return UploadPackageResult::InvalidCapsule;
        }
        if (result != 0) {
            return UploadPackageResult::Failed;
        }
        if (application_capsule_helpers::CancellationRequested(stage)) {
            return UploadPackageResult::Cancelled;
        }
    }
    return UploadPackageResult::Done;
}

ApplicationCapsuleDownloadHelper::ApplicationCapsuleDownloadHelper(const CapsuleDescription& description,
                                                                   DownloadPackageWorkItem& owner)
    : description_(description), owner_(owner) {}

ApplicationCapsuleDownloadHelper::~ApplicationCapsuleDownloadHelper() = default;

bool ApplicationCapsuleDownloadHelper::Download(SharedPtr<BytesBuffer>& out, ThreadPoolWorkItem& stage) {
    ZipArchive archive;
    if (!archive.IsInstanced()) {
        return false;
    }
    if (owner_.GetSupervisor() == nullptr) {
        RaiseConditionViolation("owner.GetSupervisor() != NULL", application_capsule_helpers::ApplicationDownloadModule,
                                __LINE__);
    }
    const std::string current = FolderOf(FilesPaths::CurrentFolderPath());
    // The description is the device's own, but its destinations are read
    // back from a file: they are held to the rules of an upload.
    if (current.empty() || !application_capsule_helpers::AllDestinationsSafe(description_.items)) {
        return false;
    }
    for (const CapsuleItem& item : description_.items) {
        if (!NoLinkBelow(current, item.destination) ||
            !archive.AddFile(item.name.c_str(), (current + "/" + item.destination).c_str())) {
            return false;
        }
        if (application_capsule_helpers::CancellationRequested(stage)) {
            return false;
        }
    }
    const SharedPtr<BytesBuffer> manifest = CapsuleManifestText(description_.items);
    if (!manifest || !archive.AddEntry(CapsuleManifestEntry, manifest)) {
        return false;
    }
    const SharedPtr<BytesBuffer> bytes = archive.GetBuffer();
    if (!bytes) {
        return false;
    }
    out = bytes;
    return true;
}

}  // namespace ORK710_NS
