// The helpers of an application capsule, a ZIP archive of application files
// with its own "orvalen.manifest": the upload helper installs one capsule into
// the update folder, the download helper packs one installed capsule of the
// current folder. Neither takes a lock; a stage calls each helper once.
#pragma once

#include "CapsuleHelpers.hpp"
#include "ZIDUD.hpp"

namespace ORK710_NS {

class UploadPackageWorkItem;
class DownloadPackageWorkItem;

class ApplicationCapsuleUploadHelper : public VivedOzuzoveDezezazudNs::SafeObject, public ICapsuleUploadHelper {
public:
    // description: type, models, board codes and version (its items are read
    // from the capsule). The owner outlives the helper.
    ApplicationCapsuleUploadHelper(const CapsuleDescription& description, UploadPackageWorkItem& owner);
    ~ApplicationCapsuleUploadHelper() override;

    const CapsuleDescription& GetContext() const override { return description_; }

    // Writes the description file into the update folder's "Info", then each
    // item to its destination there: 0 done, 1 failed, 2 invalid capsule
    // (nothing written when a destination would leave the folder), 3 the
    // stage was cancelled after an item. Files written before a failure stay.
    UploadPackageResult::scope Upload(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& bytes,
                                      ThreadPoolWorkItem& stage) override;

private:
    const CapsuleDescription description_;
    UploadPackageWorkItem& owner_;
};

class ApplicationCapsuleDownloadHelper : public VivedOzuzoveDezezazudNs::SafeObject, public ICapsuleDownloadHelper {
public:
    // description: an installed capsule with its items. The owner outlives the helper.
    ApplicationCapsuleDownloadHelper(const CapsuleDescription& description, DownloadPackageWorkItem& owner);
    ~ApplicationCapsuleDownloadHelper() override;

    const CapsuleDescription& GetContext() const override { return description_; }

    // A new archive of the items' files of the current folder, in item order,
    // and a fresh "orvalen.manifest" last. False, out left as it was, for a
    // file that cannot be read, a destination that would leave the folder,
    // a failed entry or a cancellation of the stage.
    bool Download(VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& out,
                  ThreadPoolWorkItem& stage) override;

private:
    const CapsuleDescription description_;
    DownloadPackageWorkItem& owner_;
};

}  // namespace ORK710_NS
