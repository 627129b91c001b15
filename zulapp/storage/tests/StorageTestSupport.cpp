/*
 * Sets up what a storage test runs on: a root folder with a defaults document, the published
 * device information, fake devices, a Supervisor and a started JobStorage. StartedStorage ties
 * these together, calling UseRoot before it builds anything, because the folder registry and the
 * device information are shared by the whole process and the latest call decides them. The
 * remaining helpers convert between text and buffers, run shell tools on a store and produce a
 * small model and the keys a bank needs.
 */
#include "StorageTestSupport.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "DigitalIo.hpp"
#include "FilesPaths.hpp"
#include "GosDesktop.h"
#include "ReservedArea.hpp"
#include "ThreadPoolTestSupport.h"
#include "TestPaths.hpp"

namespace storagetest {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

CameraContext::CameraContext() {
    using namespace HalNs;
    for (FunctionEnum input : {INPUT_1, INPUT_2, INPUT_BUTTON_1}) {
        Add<runtimetest::FakeInput>(input);
    }
    for (FunctionEnum output : {OUTPUT_1, OUTPUT_2, OUTPUT_3}) {
        Add<runtimetest::FakeOutput>(output);
    }
    for (FunctionEnum led : {LED_HMI_STATUS, LED_HMI_COM, LED_HMI_TRIGGER, LED_HMI_GOODREAD, LED_HMI_READY,
                             LED_GREEN_SPOT, LED_RED_SPOT}) {
        Add<runtimetest::FakeLed>(led);
    }
}

// The static is initialised on the first call, so a failure is remembered as well and later calls
// do not retry. The timer is not touched when the runtime could not be started.
bool EnsureRuntimeWithTimer() {
    // The desktop layer starts the fine timer once per process, whoever asks
    // first (the web tests' system timer asks it too).
    static const bool ready = runtimetest::EnsureRuntime() && GOSDESKTOP_InitFineTimer() == GOS_OK;
    return ready;
}

// A missing file gives an empty string rather than an error, so a wrong source path shows up only
// later, as an empty defaults document.
std::string SimulatedDefaults() {
    std::ifstream file(testpaths::SourcePath("sim/r510q/home/root/zul/AppFiles/Defaults/Defaults.xml"));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void UseRoot(const std::string& root) { UseRoot(root, SimulatedDefaults()); }

void UseRoot(const std::string& root, const std::string& defaultsDocument) {
    // The device information of the simulated camera: 32 bank slots.
    DeviceInformation information;
    information.numberOfBanks = 32;
    ReservedArea::Publish(information);
    // The registry is cleared before the new root is set, and the root must be set before the
    // folder paths below are asked for.
    FilesPaths::Reset();
    FilesPaths::SetApplicationPath(FilesPaths::RootFolder, root.c_str());
    FilesPaths::ApplicationFolders();
    (void)system(("mkdir -p '" + std::string(FilesPaths::DefaultsFolderPath()) + "'").c_str());
    // The temporary stream is closed at the end of this statement, so the document is written out
    // before the caller goes on. Calling again on the same root replaces it.
    std::ofstream(FilesPaths::DefaultsFilePath()) << defaultsDocument;
}

std::string NewRoot() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/zulstorage-XXXXXX";
    // mkdtemp overwrites the six X in place, so pattern itself holds the created path afterwards;
    // an empty string reports failure. Nothing here deletes the folder.
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// The length is passed explicitly, here and in Text, so zero bytes inside the content survive the
// round trip.
SharedPtr<BytesBuffer> Bytes(const std::string& text) {
    return MakeShared<BytesBuffer>(text.data(), static_cast<int32_t>(text.size()));
}

std::string Text(const SharedPtr<BytesBuffer>& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer->UnderlyingBuffer()), buffer->Count());
}

StartedStorage::StartedStorage(const std::string& root) : StartedStorage(root, SimulatedDefaults()) {}

// The result of Start is dropped, so a test that depends on a successful start has to check the
// storage itself.
StartedStorage::StartedStorage(const std::string& root, const std::string& defaultsDocument) {
    (void)EnsureRuntimeWithTimer();
    UseRoot(root, defaultsDocument);
    // The environment's inputs resolve against the Supervisor's devices.
    ORK710_NS::InstallDigitalIo();
    supervisor = MakeShared<ORK710_NS::Supervisor>(context, CommandLineSettings{});
    storage = MakeShared<ORK710_NS::JobStorage>();
    storage->Build(supervisor);
    (void)storage->Start();
}

// Takes things down in the reverse order of the constructor: the storage is stopped and released
// before the Supervisor it was built on, and the context, a member declared first, goes last.
StartedStorage::~StartedStorage() {
    (void)storage->Stop();
    storage.Reset();
    supervisor.Reset();
}

// Returns standard output only. The exit status is discarded, so a failed command can look the
// same as one that printed nothing.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

std::string Peer(const std::string& tool, const std::string& store) {
    // The folder is appended as the tool's last argument, as in "mdb_stat -a $d". The semicolon
    // before rm makes the clean-up run even when the copy or the tool fails.
    return Shell("d=$(mktemp -d) && cp '" + store + "/data.mdb' $d/ && " + tool + " $d; rm -rf $d");
}

SharedPtr<ORK710_NS::ModelParameters> MakeModel(float gamma) {
    using namespace ORK710_NS;
    TrainParameters parameters;
    parameters.svmType = 1;
    const uint64_t features = 336;
    const uint64_t vectors = 2;
    // The stride is in bytes, hence the division by 4 for the number of floats below.
    const uint64_t stride = ModelParameters::CoefficientStrideFor(vectors);
    AlignedFloats supportVectors(vectors * features);
    for (uint64_t i = 0; i < vectors * features; ++i) {
        // The values run from 0 to 48 in steps of 0.5. As 336 is no multiple of 97, the second
        // vector starts at 22.5 (336 % 97 = 45) and differs from the first.
        supportVectors.Data()[i] = static_cast<float>(i % 97) * 0.5f;
    }
    AlignedFloats coefficients(stride / 4);
    coefficients.Data()[0] = 1.5f;
    coefficients.Data()[1] = -1.5f;
    return MakeShared<ModelParameters>(parameters, std::vector<int32_t>{4, 9}, vectors, std::move(supportVectors),
                                       features * 4, std::move(coefficients), AlignedFloats(), stride, gamma,
                                       std::vector<float>{0.25f}, std::vector<float>(), std::vector<uint64_t>{1, 1},
                                       100, 130);
}

bool WriteRequiredKeys(ORK710_NS::JobStorage& storage, ORK710_NS::BankModifierBase& bank, const std::string& name) {
    using namespace ORK710_NS;
    const DefaultJobOptions& defaults = storage.Defaults().defaultEnvironmentOptions.defaultJobOptions;
    // The chain stops at the first refused key, leaving the earlier ones written. Inputs and
    // labels are passed as begin and end pointers, and the temporary model lives until the whole
    // expression is evaluated.
    return bank.SetName(name) && bank.SetUnclassifiedName("none") && bank.SetUnknownName("?") &&
           bank.SetAssertionDelayInMs(NullableInt(25)) &&
           bank.SetInputs(defaults.inputs.data(), defaults.inputs.data() + defaults.inputs.size()) &&
           bank.SetLabels(defaults.labels.data(), defaults.labels.data() + defaults.labels.size()) &&
           bank.SetChain(*MakeModel(0.75f));
}

}  // namespace storagetest
