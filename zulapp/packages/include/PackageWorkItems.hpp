// The work items that carry a package transfer, as far as the capsule helpers
// need them: each holds the Supervisor through which the job storage and the
// hardware context are reached. The transfer stages extend them.
#pragma once

namespace ORK710_NS {

class Supervisor;

class UploadPackageWorkItem {
public:
    explicit UploadPackageWorkItem(Supervisor* supervisor) noexcept : supervisor_(supervisor) {}
    Supervisor* GetSupervisor() const noexcept { return supervisor_; }

private:
    Supervisor* supervisor_;
};

class DownloadPackageWorkItem {
public:
    explicit DownloadPackageWorkItem(Supervisor* supervisor) noexcept : supervisor_(supervisor) {}
    Supervisor* GetSupervisor() const noexcept { return supervisor_; }

private:
    Supervisor* supervisor_;
};

}  // namespace ORK710_NS
