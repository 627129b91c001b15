// A job storage started on its own folders under a fresh temporary root, with
// the simulated camera's defaults document and a Supervisor over a hardware
// context of fake devices (the inputs, outputs and LEDs those defaults name).
#pragma once

#include <string>

#include "HalContext.hpp"
#include "RuntimeFakeDevices.h"
#include "JobStorage.hpp"
#include "ModelParameters.hpp"
#include "Supervisor.hpp"
#include "ZIDUD.BytesBuffer.hpp"

namespace storagetest {

class EmptyContext : public HalNs::BaseContext {
public:
    EmptyContext() : HalNs::BaseContext(HalNs::DeviceGel{}) {}
};

// The devices of the simulated R510Q: INPUT_1, INPUT_2, OUTPUT_1 to 3, the
// HMI LEDs and the two spot LEDs.
class CameraContext : public runtimetest::FakeContext {
public:
    CameraContext();
};

// The layer and the fine timer that the outputs' pulse timers need, started
// once per process.
bool EnsureRuntimeWithTimer();

// The defaults document of the simulated camera.
std::string SimulatedDefaults();

// Points the folder registry at root (created when missing) and puts the
// defaults document there (the simulated camera's unless given).
void UseRoot(const std::string& root);
void UseRoot(const std::string& root, const std::string& defaultsDocument);
// A new empty folder under the temporary folder.
std::string NewRoot();

// The standard output of a shell command (the LMDB and XML tools).
std::string Shell(const std::string& command);

// Runs an LMDB tool ("mdb_stat -a", "mdb_dump -p -s KV") on a copy of a
// store's committed data file: the tool and the store under test then share
// no lock file (whose layout differs between the build's and the tool's
// architecture when the tests run emulated).
std::string Peer(const std::string& tool, const std::string& store);

VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> Bytes(const std::string& text);
std::string Text(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& buffer);

// A model of two labels (4 and 9) and two support vectors over a 100 x 130
// shape, with the default training parameters (cells of 40, kernel type 4,
// SVM type 1).
VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ModelParameters> MakeModel(float gamma);

// The seven keys a bank fill must write before it may be flushed: the
// defaults' inputs and labels, delay 25 and MakeModel(0.75); false when one is refused.
bool WriteRequiredKeys(ORK710_NS::JobStorage& storage, ORK710_NS::BankModifierBase& bank, const std::string& name);

// A started storage over root's folders.
class StartedStorage {
public:
    explicit StartedStorage(const std::string& root);
    // Over that defaults document instead of the simulated camera's.
    StartedStorage(const std::string& root, const std::string& defaultsDocument);
    ~StartedStorage();
    ORK710_NS::JobStorage& operator*() { return *storage; }
    ORK710_NS::JobStorage* operator->() { return storage.Get(); }

    CameraContext context;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::Supervisor> supervisor;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::JobStorage> storage;
};

}  // namespace storagetest
