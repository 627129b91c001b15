// The running job's test rig: a started job storage (with its running
// state) over the simulated camera's defaults, a Supervisor over a context
// of a driven trigger input INPUT_1, a second input INPUT_2, three
// recorded output lines and the HMI LEDs, with an acquisition component
// over a scripted sensor; and banks of a small model of labels 0 and 1.
#pragma once

#include <lmdb.h>

#include <cstring>
#include <memory>
#include <string>

#include "ClassificationReference.hpp"
#include "DigitalIo.hpp"
#include "HalIMXContext.hpp"
#include "HalVirtualSensor.hpp"
#include "RunningDeviceState.hpp"
#include "RunningModeTestSupport.hpp"
#include "StorageTestSupport.h"
#include "WindowGeometry.hpp"

namespace modestest {

struct BankSpec {
    NullableInt delay = NullableInt(10000);
    std::vector<std::string> inputs = {"INPUT_1"};
    std::vector<std::string> labels = {"Good", "Bad"};
    RowColumn anchor{200, 200};
    std::string name = "job";
};

// The rig's context: the fake devices and, when a test asks for it, the
// board's factory upgrade on the recovery partition (taken under the
// simulation root the test sets); without it no factory copy can begin.
class JobContext final : public runtimetest::FakeContext, public HalNs::IFactoryUpgrade {
public:
    bool BeginFactoryUpgrade(std::string& path) override { return board && board->BeginFactoryUpgrade(path); }
    bool CommitFactoryUpgrade() override { return board && board->CommitFactoryUpgrade(); }
    bool AbortFactoryUpgrade() override { return board && board->AbortFactoryUpgrade(); }

    void OfferFactoryUpgrade() {
        HalNs::PlatformData_IMX data;
        data.NoCrashHandler = true;
        board = std::make_unique<HalNs::IMX::R510QContext>(HalNs::DeviceGel{17, 3}, data);
    }

private:
    std::unique_ptr<HalNs::IMX::R510QContext> board;
};

class JobRig {
public:
    static constexpr uint64_t Rows = 40, Columns = 60;

    bool SetUp(const std::string& defaults = storagetest::SimulatedDefaults()) {
        // The fine timer is the test environment's (FineTimerEnvironment).
        if (!runtimetest::EnsureRuntime()) {
            return false;
        }
        InstallRunningDeviceState();
        InstallDigitalIo();
        if (factoryUpgrade) {
            context.OfferFactoryUpgrade();
        }
        if (fallingTrigger) {
            runtimetest::FakeInput* falling = context.Add<runtimetest::FakeInput>(HalNs::INPUT_1);
            if (falling == nullptr) {
                return false;
            }
            falling->fallsThrough = true;
            trigger = context.Add<runtimetest::DrivenInput>(HalNs::INPUT_2);
        } else {
            trigger = context.Add<runtimetest::DrivenInput>(HalNs::INPUT_1);
            (void)context.Add<runtimetest::FakeInput>(HalNs::INPUT_2);
        }
        lines[0] = context.Add<RecordingOutput>(HalNs::OUTPUT_1);
        lines[1] = context.Add<RecordingOutput>(HalNs::OUTPUT_2);
        lines[2] = context.Add<RecordingOutput>(HalNs::OUTPUT_3);
        for (HalNs::FunctionEnum led : {HalNs::LED_HMI_STATUS, HalNs::LED_HMI_GOODREAD}) {
            (void)context.Add<runtimetest::FakeLed>(led);
        }
        auto* info = new HalNs::Sensor::HardwareInfo;
        info->AllowedGain = {1, 16, 1};
        info->AllowedDigitalGainMask = 0b1111;
        if (sensorColumns != 0 && sensorRows != 0) {
            info->AllowedWidth = {1, static_cast<int32_t>(sensorColumns), 1};
            info->AllowedHeight = {1, static_cast<int32_t>(sensorRows), 1};
            info->AllowedX = {0, static_cast<int32_t>(sensorColumns) - 1, 1};
            info->AllowedY = {0, static_cast<int32_t>(sensorRows) - 1, 1};
        }
        sensor = std::make_unique<AcquisitionTest::ScriptedSensor>(info);
        AcquisitionTest::RecordingLens& used = focusLens != nullptr ? *focusLens : lens;
        if (!trigger || !lines[2] || !sensor->Build() || !illuminator.Build() || !used.Build()) {
            return false;
        }
        HalNs::ISensor* acquiring = sensor.get();
        if (!imageFolder.empty()) {
            virtualSensor = std::make_unique<HalNs::VirtualSensor>(
                HalNs::VirtualSensor::ExtractHardwareInfo(HalNs::SENSOR_0, HalNs::PlatformData_IMX{}),
                imageFolder.c_str());
            if (!virtualSensor->Build()) {
                return false;
            }
            acquiring = virtualSensor.get();
        }
        acquisition = MakeShared<Acquisition>(acquiring, &illuminator, &used, 500u);
        if (!acquisition) {
            return false;
        }
        if (virtualSensor) {
            // The virtual sensor's own default exposure is longer than any
            // illuminator pulse.
            AcquisitionConfiguration c = acquisition->GetDefaultConfiguration();
            c.exposureTime = 1000;
            c.analogGain = 1;
            c.digitalGain = 0;
            if (!acquisition->TrySetConfiguration(c)) {
                return false;
            }
        }
        if (!acquisition->Start()) {
            return false;
        }
        storagetest::UseRoot(root, defaults);
        CommandLineSettings commandLine;
        commandLine.processingMask = TwoProcessingCpus();
        commandLine.extraProcessingTime = extraMs;
        supervisor = MakeShared<Supervisor>(context, commandLine);
        if (!supervisor || !supervisor->StartFinalizationQueue()) {
            return false;
        }
        supervisor->acquisition = acquisition;
        for (auto& [function, input] : supervisor->inputs) {
            (void)input->Start();
        }
        for (auto& [function, output] : supervisor->outputs) {
            (void)output->Start();
        }
        storage = MakeShared<JobStorage>();
        if (!storage) {
            return false;
        }
        storage->Build(supervisor);
        return storage->Start() && storage->runningState;
    }

    void TearDown() {
        if (storage) {
            (void)storage->runningState->Stop();
            (void)storage->Stop();
            storage.Reset();
        }
        if (supervisor) {
            (void)supervisor->StopFinalizationQueue();
            for (auto& [function, output] : supervisor->outputs) {
                (void)output->Stop();
            }
            for (auto& [function, input] : supervisor->inputs) {
                (void)input->Stop();
            }
            supervisor.Reset();
        }
        if (acquisition) {
            (void)acquisition->Stop();
            acquisition.Reset();
        }
        virtualSensor.reset();
        sensor.reset();
        storagetest::Shell("rm -rf '" + root + "'");
    }

    RunningDeviceState& State() { return dynamic_cast<RunningDeviceState&>(*storage->runningState); }

    // Two support vectors of two textures, labels 0 and 1.
    static SharedPtr<ModelParameters> Model() {
        classificationtest::ModelSpec spec;
        spec.rows = Rows;
        spec.columns = Columns;
        spec.cell = 20;
        spec.labels = {0, 1};
        spec.perLabel = {1, 1};
        for (uint32_t seed : {5u, 17u}) {
            SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> image =
                classificationtest::MakeImage(Columns + 6, Rows + 6);
            classificationtest::Fill(image, seed);
            spec.supportVectors.push_back(
                classificationtest::ReferenceFeatures(image, 0, 0, Rows, Columns, 20, 0, 0.0f));
        }
        spec.coefficients[0] = {{1.0f, -1.0f}};
        spec.gamma = 0.002f;
        return classificationtest::BuildModel(spec);
    }

    // Writes and commits a bank of the model into slot: two samples, each
    // with a scene map. The committed bank, or empty.
    SharedPtr<Bank> StoreBank(uint64_t slot, const BankSpec& spec = BankSpec()) {
        const AcquisitionConfiguration& c = acquisition->GetDefaultConfiguration();
        const BankPhotometry photometry{static_cast<int32_t>(c.analogGain), static_cast<int32_t>(c.digitalGain),
                                        static_cast<int32_t>(c.exposureTime)};
        SharedPtr<BankFill> fill = storage->FillBank(slot, spec.anchor, RowColumn{Rows, Columns}, photometry,
                                                     static_cast<int32_t>(c.readingDistance));
        const SharedPtr<ModelParameters> model = Model();
        if (!fill || !model) {
            return {};
        }
        std::vector<JobInput> inputs;
        for (const std::string& name : spec.inputs) {
            JobInput input;
            input.name = name;
            inputs.push_back(input);
        }
        std::vector<JobLabel> labels;
        for (const std::string& name : spec.labels) {
            labels.push_back(JobLabel{0.5f, name});
        }
        if (!fill->SetName(spec.name) || !fill->SetUnclassifiedName("Unclassified") || !fill->SetUnknownName("Unknown") ||
            !fill->SetAssertionDelayInMs(spec.delay) ||
            !fill->SetInputs(inputs.data(), inputs.data() + inputs.size()) ||
            !fill->SetLabels(labels.data(), labels.data() + labels.size()) || !fill->SetChain(*model)) {
            return {};
        }
        for (int32_t label : {0, 1}) {
            SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> image =
                classificationtest::MakeImage(Columns + 20, Rows + 20);
            classificationtest::Fill(image, 5u + 12u * static_cast<uint32_t>(label));
            if (fill->AddSample(label, RowColumn{0, 0}, *image) == ~uint64_t{0}) {
                return {};
            }
        }
        const RowColumn mapShape = HalfPaddedShape(model->trainParameters, Rows, Columns);
        const SampleModifierIterator end = fill->EndSamplesModifier();
        for (SampleModifierIterator it = fill->BeginSamplesModifier(); *it != *end; ++*it) {
            if (!(**it).CreateSceneMap(mapShape, [](ImageHandler& map) {
                    VivedOzuzoveDezezazudNs::RawView view;
                    ImageHandler::GetRawView(view, map);
                    for (int64_t r = 0; r < view.lines; ++r) {
                        std::memset(view.firstPixel + r * view.pitch, 1, static_cast<size_t>(view.lineLength));
                    }
                })) {
                return {};
            }
        }
        return fill->Commit(SharedPtr<OwnerToken>());
    }

    // Replaces the stored "chain" record of slot with bytes no reader takes.
    bool SpoilChain(uint64_t slot) {
        MDB_txn* txn = nullptr;
        MDB_dbi dbi;
        const std::string name = BankAccessorBase::DatabaseName(slot, ".ENV");
        MDB_val key{5, const_cast<char*>("chain")};
        MDB_val value{3, const_cast<char*>("bad")};
        if (mdb_txn_begin(storage->JobsEnvironment(), nullptr, 0, &txn) != MDB_SUCCESS) {
            return false;
        }
        if (mdb_dbi_open(txn, name.c_str(), 0, &dbi) != MDB_SUCCESS ||
            mdb_put(txn, dbi, &key, &value, 0) != MDB_SUCCESS) {
            mdb_txn_abort(txn);
            return false;
        }
        return mdb_txn_commit(txn) == MDB_SUCCESS;
    }

    // The site the running state loads jobs at.
    RunningJobSite Site() {
        return RunningJobSite{supervisor, &storage->DefaultsUnsafe(), State().OutputToken()};
    }

    // Edges on all three lines.
    size_t EdgeCount() {
        size_t count = 0;
        for (RecordingOutput* line : lines) {
            count += line->Edges().size();
        }
        return count;
    }

    std::string root = storagetest::NewRoot();
    uint32_t extraMs = 0;
    // INPUT_1, the job's trigger, is an input whose hardware adjusts every
    // configuration.
    bool fallingTrigger = false;
    // The scripted sensor's full frame; the hardware description's own when 0.
    uint32_t sensorColumns = 0;
    uint32_t sensorRows = 0;
    // The context offers the board's factory upgrade.
    bool factoryUpgrade = false;
    JobContext context;
    runtimetest::DrivenInput* trigger = nullptr;
    RecordingOutput* lines[3] = {};
    std::unique_ptr<AcquisitionTest::ScriptedSensor> sensor;
    AcquisitionTest::RecordingIlluminator illuminator;
    AcquisitionTest::RecordingLens lens;
    // The acquisitions come from the virtual sensor playing the bitmaps of
    // this folder (ending in "/") instead of the scripted sensor.
    std::string imageFolder;
    std::unique_ptr<HalNs::VirtualSensor> virtualSensor;
    // A lens of the test's own used instead of lens; it outlives the rig.
    AcquisitionTest::RecordingLens* focusLens = nullptr;
    SharedPtr<Acquisition> acquisition;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<JobStorage> storage;
};

}  // namespace modestest
