// The helpers a package transfer makes per capsule: an upload helper installs
// one capsule's bytes into the update folder, a download helper packs one
// installed capsule.
#pragma once

#include "CapsuleDescription.hpp"
#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

class ThreadPoolWorkItem;

struct UploadPackageResult {
    enum scope : int32_t { Done = 0, Failed = 1, InvalidCapsule = 2, Cancelled = 3 };
};

class ICapsuleHelper {
public:
    virtual ~ICapsuleHelper() = default;
    // The helper's description; the prepare stages compute the identifier from it.
    virtual const CapsuleDescription& GetContext() const = 0;
};

class ICapsuleUploadHelper : public virtual ICapsuleHelper {
public:
    ~ICapsuleUploadHelper() override = default;
    // Installs the capsule's bytes on a pool worker; the stage's cancellation
    // request is polled between items.
    virtual UploadPackageResult::scope Upload(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& bytes,
                                              ThreadPoolWorkItem& stage) = 0;
};

class ICapsuleDownloadHelper : public virtual ICapsuleHelper {
public:
    ~ICapsuleDownloadHelper() override = default;
    // Packs the capsule; true when out was set (left as it was otherwise).
    virtual bool Download(VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& out,
                          ThreadPoolWorkItem& stage) = 0;
};

}  // namespace ORK710_NS
