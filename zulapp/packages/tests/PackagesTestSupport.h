// The packages tests' device: a job storage started on a fresh root with the
// simulated camera's defaults, the simulated camera's published device
// information (family, model and board names) and fake firmware devices in
// the Supervisor's hardware context.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include <memory>
#include <string>

#include "HalContext.hpp"
#include "ReservedArea.hpp"
#include "StorageTestSupport.h"

namespace packagestest {

// The simulated camera's device information, read from its tree once.
const DeviceInformation& SimulatedDevice();

// A firmware device whose installed version the test chooses.
class FakeFirmware final : public HalNs::IFirmwareManager {
public:
    explicit FakeFirmware(HalNs::FunctionEnum function) : info(function) {}
    const HalNs::HardwareInfo* GetHardwareInfo() const override { return &info; }
    int64_t ReadImage(void*, uint64_t) override { return -1; }
    bool WriteImage(const void*, uint64_t) override { return false; }
    bool GetVersion(HalNs::FirmwareVersion& out) override {
        if (readable) out = version;
        return readable;
    }
    bool CheckImage(const void*, uint64_t, HalNs::FirmwareVersion&) override { return false; }

    HalNs::HardwareInfo info;
    HalNs::FirmwareVersion version;
    bool readable = true;
};

class SimulatedCamera : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    ORK710_NS::Supervisor& GetSupervisor() { return *storage->supervisor; }
    // Writes a file below the root, making its folders.
    void WriteFile(const std::string& relative, const std::string& bytes);

    std::string root;  // ends with "/"
    std::unique_ptr<storagetest::StartedStorage> storage;
    // The boot loader's and the preloader's firmware devices.
    FakeFirmware* bootloader = nullptr;
    FakeFirmware* preloader = nullptr;
};

// Package manifest pieces: a "compatibleModels" element, an application or
// firmware capsule element, and the models of this device (the simulated
// camera's family and model among others, and its board code).
std::string Models(std::initializer_list<const char*> models, std::initializer_list<const char*> gels = {});
extern const std::string ThisDevice;
std::string Application(const std::string& type, const std::string& version, const std::string& models = ThisDevice);
std::string Firmware(const std::string& type, const std::string& models = ThisDevice);

}  // namespace packagestest
