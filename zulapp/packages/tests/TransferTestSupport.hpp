// What the package transfer tests share: reading a stage source's outcome and
// a work item's state, holding a pool's only worker so that stage items
// queue behind it, and for the end-to-end runs a generated simulated camera
// with its real boot loader and application capsules packed by Info-ZIP.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "CapsuleDescription.hpp"
#include "CapsuleDocuments.hpp"
#include "CapsuleManifest.hpp"
#include "DigitalIo.hpp"
#include "FilesPaths.hpp"
#include "HalBootloader.hpp"
#include "HalDeviceAccess.hpp"
#include "PackageWorkItems.hpp"
#include "PackagesInstall.hpp"
#include "PackagesTestSupport.h"
#include "ReservedArea.hpp"
#include "StorageTestSupport.h"
#include "Supervisor.hpp"
#include "TestFiles.hpp"
#include "ThreadPoolTestSupport.h"
#include "TestPaths.hpp"

namespace packagestest {

// A stage source that was never made.
constexpr int NoSource = -1;

// The state a stage source settled in; Pending when it did not settle
// within the time.
template <class Source>
int Settled(const VivedOzuzoveDezezazudNs::SharedPtr<Source>& source, long timeoutUs = runtimetest::kGenerousUs) {
    if (!source) return NoSource;
    if (source->Wait(timeoutUs) != VivedOzuzoveDezezazudNs::PromiseWaitResult::Resolved) {
        return ORK710_NS::PackageWorkItemStageState::Pending;
    }
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*source);
    return source->value;
}

// A work item's state, read under its lock.
template <class Item>
typename Item::State StateOf(Item& item) {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(item);
    typename Item::State state;
    item.GetState(state);
    return state;
}

// Keeps a one-worker pool's worker busy at a gate, which it passes
// regardless of cancellation, until Release.
struct HeldWorker {
    runtimetest::Gate gate;
    runtimetest::Work blocker;

    void Hold(ORK710_NS::ThreadPool& pool) {
        blocker.gate = &gate;
        blocker.ignoreCancellation = true;
        uint64_t at = 0;
        ASSERT_TRUE(pool.Enqueue(VivedOzuzoveDezezazudNs::MakeShared<ORK710_NS::ConcreteThreadPoolWorkItem>(&blocker.function), at));
        ASSERT_TRUE(runtimetest::Eventually([this] { return blocker.started.load() == 1; }));
    }
    void Release() { gate.Open(); }
};

// The simulated camera's fake devices and its real boot loader, which reads
// and writes the tree's "dev/mmcblk0".
class BootContext final : public storagetest::CameraContext {
public:
    BootContext() {
        auto* bootloader = new HalNs::IMX::Bootloader(new HalNs::IMX::BootLoader::HardwareInfo());
        if (!RegisterDevice(HalNs::SYSTEM_BOOTLOADER, bootloader)) delete bootloader;
    }
};

// A camera generated from the simulated trees: its folders in use, a
// Supervisor over context with a started job storage, the packages library
// installed as the program installs it, and the device nodes taken from the
// tree.
struct GeneratedCamera {
    std::string tree;
    std::string zul;  // the application root, ending with "/"
    BootContext context;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::Supervisor> supervisor;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::JobStorage> storage;

    // work: a folder of the test's own, made anew.
    void Start(const std::string& work) {
        tree = work + "/r510q";
        zul = tree + "/home/root/zul/";
        ASSERT_EQ(std::system(("rm -rf '" + work + "' && /usr/bin/python3 '" + testpaths::SourcePath("sim/generate") + "' '" + work +
                               "' r510q >/dev/null").c_str()), 0);
        // The device information is read first: reading it points the
        // folders at the checked-in tree.
        const DeviceInformation& device = SimulatedDevice();
        storagetest::UseRoot(zul);
        ORK710_NS::InstallDigitalIo();
        supervisor = VivedOzuzoveDezezazudNs::MakeShared<ORK710_NS::Supervisor>(context, CommandLineSettings{});
        ASSERT_TRUE(supervisor);
        storage = VivedOzuzoveDezezazudNs::MakeShared<ORK710_NS::JobStorage>();
        storage->Build(supervisor);
        ASSERT_TRUE(storage->Start());
        supervisor->jobStorage = storage;
        // After the folders' set-up, which publishes a device of its own.
        ReservedArea::Publish(device);
        ORK710_NS::InstallPackages(*supervisor);
        ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(tree));
    }

    // An installed application capsule for these models: its description
    // file and a file per item (its type, version and name) in the current
    // folder.
    void Install(const std::string& type, const std::string& version, const std::vector<ORK710_NS::CapsuleItem>& items,
                 const std::vector<std::string>& models) {
        ORK710_NS::CapsuleDescription description;
        description.type = type;
        ASSERT_TRUE(description.version.FromString(version));
        description.models = models;
        description.items = items;
        const std::string current = zul + ".current/";
        EXPECT_TRUE(TestFiles::Write(current + "Info/" + type + ".manifest", ORK710_NS::DescriptionFileText(description)));
        for (const ORK710_NS::CapsuleItem& item : items) {
            EXPECT_TRUE(TestFiles::Write(current + item.destination, type + " " + version + " " + item.name));
        }
    }

    void Stop() {
        ORK710_NS::UploadPackageWorkItem::SetFirmwareHelperFactory(nullptr);
        if (supervisor) supervisor->jobStorage.Reset();
        if (storage) (void)storage->Stop();
        storage.Reset();
        supervisor.Reset();
        HalNs::DeviceAccess::SetSimulationRoot("");
        FilesPaths::Reset();
    }
};

// An application capsule packed by zip -9 from its files and a capsule
// manifest listing them, made below folder; its bytes.
inline std::string PackCapsule(const std::filesystem::path& folder, const std::string& name,
                               const std::vector<std::pair<ORK710_NS::CapsuleItem, std::string>>& files) {
    const std::filesystem::path source = folder / name;
    std::string manifest = "<?xml version=\"1.0\"?>\n<manifest>\n";
    for (const auto& [item, content] : files) {
        EXPECT_TRUE(TestFiles::Write(source / item.name, content));
        manifest += "  <item name=\"" + item.name + "\" destination=\"" + item.destination + "\"/>\n";
    }
    EXPECT_TRUE(TestFiles::Write(source / ORK710_NS::CapsuleManifestEntry, manifest + "</manifest>\n"));
    const std::filesystem::path zip = folder / (name + ".zip");
    EXPECT_EQ(std::system(("cd '" + source.string() + "' && zip -q -X -r -9 '" + zip.string() + "' .").c_str()), 0);
    return TestFiles::Read(zip);
}

}  // namespace packagestest
