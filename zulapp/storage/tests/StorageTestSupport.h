// A job storage started on its own folders under a fresh temporary root,
// with a Supervisor over a hardware context without devices.
#pragma once

#include <string>

#include "HalContext.hpp"
#include "JobStorage.hpp"
#include "Supervisor.hpp"
#include "ZIDUD.BytesBuffer.hpp"

namespace storagetest {

class EmptyContext : public HalNs::BaseContext {
public:
    EmptyContext() : HalNs::BaseContext(HalNs::DeviceGel{}) {}
};

// Points the folder registry at root (created when missing).
void UseRoot(const std::string& root);
// A new empty folder under the temporary folder.
std::string NewRoot();

VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> Bytes(const std::string& text);
std::string Text(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& buffer);

// A started storage over root's folders.
class StartedStorage {
public:
    explicit StartedStorage(const std::string& root);
    ~StartedStorage();
    ORK710_NS::JobStorage& operator*() { return *storage; }
    ORK710_NS::JobStorage* operator->() { return storage.Get(); }

    EmptyContext context;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::Supervisor> supervisor;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::JobStorage> storage;
};

}  // namespace storagetest
