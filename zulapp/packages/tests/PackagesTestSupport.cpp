#include "PackagesTestSupport.h"

#include "FilesPaths.hpp"
#include "ReservedArea.hpp"
#include "TestFiles.hpp"

namespace packagestest {

const DeviceInformation& SimulatedDevice() {
    static const DeviceInformation information = [] {
        DeviceInformation read;
        FilesPaths::Reset();
        FilesPaths::SetApplicationPath(FilesPaths::RootFolder, ZUL_SIM_TREES "/r510q/home/root/zul");
        FilesPaths::ApplicationFolders();
        (void)LoadReservedArea(read, [](const char*) { return false; });
        FilesPaths::Reset();
        return read;
    }();
    return information;
}

void SimulatedCamera::SetUp() {
    const DeviceInformation& device = SimulatedDevice();
    ASSERT_STREQ(device.publicFamilyName, "Zul");
    ASSERT_STREQ(device.publicModelName, "Zul 628");
    root = storagetest::NewRoot() + "/";
    storage = std::make_unique<storagetest::StartedStorage>(root);
    ASSERT_TRUE(storage->storage->IsStarted());
    // The program's Supervisor holds its storage, through which packages
    // read the defaults.
    storage->supervisor->jobStorage = storage->storage;
    ReservedArea::Publish(device);
    ASSERT_TRUE(ReservedArea::BoardName().IsEqualTo("PCBA2716"));
    bootloader = storage->context.Add<FakeFirmware>(HalNs::SYSTEM_BOOTLOADER);
    preloader = storage->context.Add<FakeFirmware>(HalNs::SYSTEM_PRELOADER);
}

void SimulatedCamera::TearDown() {
    if (storage) storage->supervisor->jobStorage.Reset();
    storage.reset();
    FilesPaths::Reset();
    TestFiles::Remove(root);
}

void SimulatedCamera::WriteFile(const std::string& relative, const std::string& bytes) {
    ASSERT_TRUE(TestFiles::Write(root + relative, bytes)) << relative;
}

}  // namespace packagestest
