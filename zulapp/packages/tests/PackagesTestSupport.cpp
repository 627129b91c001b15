/*
 * Builds the fixture that runs each test on a fresh storage root posing as the simulated camera,
 * and the XML text that manifests are put together from. SetUp starts the storage, publishes the
 * device and adds the fake firmware; TearDown undoes this in reverse dependency order. Models
 * makes the element that Application and Firmware embed unescaped.
 */
#include "PackagesTestSupport.h"

#include "FilesPaths.hpp"
#include "JobPackageTestSupport.hpp"
#include "ReservedArea.hpp"
#include "TestFiles.hpp"
#include "TestPaths.hpp"

namespace packagestest {

const DeviceInformation& SimulatedDevice() {
    // Read once per process; a failed read is not reported here but shows up in SetUp's name
    // checks.
    static const DeviceInformation information = [] {
        DeviceInformation read;
        (void)ReadSimulatedDevice(testpaths::SourcePath("sim"), read);
        return read;
    }();
    return information;
}

void SimulatedCamera::SetUp() {
    // Must precede the storage start, because the read points the folders at the checked-in tree.
    const DeviceInformation& device = SimulatedDevice();
    ASSERT_STREQ(device.publicFamilyName, "Zul");
    ASSERT_STREQ(device.publicModelName, "Zul 628");
    root = storagetest::NewRoot() + "/";
    storage = std::make_unique<storagetest::StartedStorage>(root);
    ASSERT_TRUE(storage->storage->IsStarted());
    // The program's Supervisor holds its storage, through which packages
    // read the defaults.
    storage->supervisor->jobStorage = storage->storage;
    // Follows the storage start, since setting up the folders publishes a device of its own.
    ReservedArea::Publish(device);
    ASSERT_TRUE(ReservedArea::BoardName().IsEqualTo("PCBA2716"));
    bootloader = storage->context.Add<FakeFirmware>(HalNs::SYSTEM_BOOTLOADER);
    preloader = storage->context.Add<FakeFirmware>(HalNs::SYSTEM_PRELOADER);
}

void SimulatedCamera::TearDown() {
    // Null when SetUp stopped early, as TearDown still runs then.
    if (storage) storage->supervisor->jobStorage.Reset();
    storage.reset();
    FilesPaths::Reset();
    TestFiles::Remove(root);
}

std::string Models(std::initializer_list<const char*> models, std::initializer_list<const char*> gels) {
    std::string text = "<compatibleModels>";
    for (const char* model : models) text += std::string("<modelName>") + model + "</modelName>";
    for (const char* gel : gels) text += std::string("<gelName>") + gel + "</gelName>";
    return text + "</compatibleModels>";
}

extern const std::string ThisDevice = Models({"Other 1", "Zul Zul x28"}, {"GEL4710", "PCBA2716"});

std::string Application(const std::string& type, const std::string& version, const std::string& models) {
    return "<ApplicationCapsule type=\"" + type + "\">" + models + "<version>" + version + "</version></ApplicationCapsule>";
}

std::string Firmware(const std::string& type, const std::string& models) {
    return "<FirmwareCapsule type=\"" + type + "\">" + models + "</FirmwareCapsule>";
}

void SimulatedCamera::WriteFile(const std::string& relative, const std::string& bytes) {
    // A failure ends only this helper, not the calling test.
    ASSERT_TRUE(TestFiles::Write(root + relative, bytes)) << relative;
}

}  // namespace packagestest
