#include "DemoJob.hpp"

#include <vector>

#include "HalContext.hpp"
#include "HalFunction.hpp"
#include "ReservedArea.hpp"
#include "SensorWindow.hpp"
#include "StripeTextures.hpp"
#include "TrainWorkingItem.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;

namespace demo_job {
namespace {

uint64_t Centred(uint64_t extent, uint64_t size) { return extent > size ? (extent - size) / 32 * 16 : 0; }

// The default job inputs the camera has: a job naming one it lacks cannot
// run at all.
std::vector<JobInput> TriggerInputs(const HalNs::IContext& context, const std::vector<JobInput>& wanted) {
    std::vector<JobInput> kept;
    for (const JobInput& input : wanted) {
        HalNs::FunctionEnum function = HalNs::NONE;
        if (HalNs::ParseFunctionEnum(input.name.c_str(), function) && context.GetInput(function) != nullptr) {
            kept.push_back(input);
        }
    }
    return kept;
}

}  // namespace
}  // namespace demo_job

DemoJobSettings DemoJobSettingsFor(const Acquisition& acquisition) {
    DemoJobSettings settings;
    const HalNs::Sensor::HardwareInfo& sensor = acquisition.GetSensorInfo();
    // The anchor is the shape's corner in the pixels of the sensor's binned
    // read-out; the area the classification reads around it (the shape with
    // the augmentation margins) is centred.
    const uint64_t rows = static_cast<uint32_t>(sensor.AllowedHeight.max) >> BinningShift(sensor.AllowedVerticalBinningMask);
    const uint64_t columns =
        static_cast<uint32_t>(sensor.AllowedWidth.max) >> BinningShift(sensor.AllowedHorizontalBinningMask);
    RowColumn area;
    RowColumn origin;
    RowColumn margin;
    if (ComputeClassificationArea(ReservedArea::TrainParams(), settings.shape.row, settings.shape.column,
                                  RowColumn{UINT32_MAX, UINT32_MAX}, area, origin, margin)) {
        settings.sensorAnchor = RowColumn{demo_job::Centred(rows, area.row) + margin.row,
                                          demo_job::Centred(columns, area.column) + margin.column};
    }
    const AcquisitionConfiguration& configuration = acquisition.GetDefaultConfiguration();
    settings.photometry = BankPhotometry{static_cast<int32_t>(configuration.analogGain),
                                         static_cast<int32_t>(configuration.digitalGain),
                                         static_cast<int32_t>(configuration.exposureTime)};
    settings.readingDistance = static_cast<int32_t>(configuration.readingDistance);
    return settings;
}

DemoJobResult TeachDemoJob(JobStorage& storage, const SharedPtr<Supervisor>& supervisor,
                           const SharedPtr<ThreadPool>& pool, uint64_t bankId, const DemoJobSettings& settings,
                           const SharedPtr<OwnerToken>& token) {
    SharedPtr<Bank> existing;
    if (!storage.Load(bankId, existing)) {
        return DemoJobResult::NotStored;
    }
    if (existing) {
        return DemoJobResult::Occupied;
    }
    const DefaultJobOptions& job = storage.Defaults().defaultEnvironmentOptions.defaultJobOptions;
    if (job.labels.size() < 2) {
        return DemoJobResult::NotStored;
    }
    // Only the trigger inputs the camera has: a job naming one it lacks
    // could not run at all. Without any, the job runs only where it
    // triggers itself (a configuration client's continuous run).
    const std::vector<JobInput> inputs = demo_job::TriggerInputs(supervisor->context, job.inputs);

    SharedPtr<BankFill> fill =
        storage.FillBank(bankId, settings.sensorAnchor, settings.shape, settings.photometry, settings.readingDistance);
    if (!fill) {
        return DemoJobResult::NotStored;
    }
    // Each sample holds the shape with the full augmentation margin around
    // it and the smoothing border, the area the training reads from its
    // anchor (0, 0).
    const TrainParameters& parameters = ReservedArea::TrainParams();
    const TrainingGeometry geometry(parameters, settings.shape);
    const uint64_t rows = geometry.areaRows + 6;
    const uint64_t columns = geometry.areaColumns + 6;
    for (uint32_t i = 0; i < settings.samplesPerLabel; ++i) {
        for (int32_t label = 0; label < 2; ++label) {
            const SharedPtr<ImageHandler> image =
                StripeTexture(label, rows, columns, 7919u * i + static_cast<uint32_t>(label));
            if (!image || fill->AddSample(label, RowColumn{0, 0}, *image) == ~uint64_t{0}) {
                return DemoJobResult::NotStored;
            }
        }
    }

    SharedPtr<TrainWorkingItem> training = MakeShared<TrainWorkingItem>();
    const std::vector<int> labels(2, 0);
    uint64_t enqueued = 0;
    if (!training || !training->TryStart(supervisor, pool, settings.shape, fill->BeginSamplesModifier(),
                                         fill->EndSamplesModifier(), labels.begin(), labels.end(), parameters,
                                         enqueued)) {
        return DemoJobResult::NotTrained;
    }
    (void)training->Wait(-1);
    SharedPtr<ModelParameters> model;
    training->GetResult(model);
    if (training->ReadState() != TrainingWorkItemState::Trained || !model) {
        return DemoJobResult::NotTrained;
    }
    training.Reset();

    // The default job options' labels, two of which were taught; the job
    // names the environment's unclassified and unknown labels.
    const bool keys = fill->SetName("Demo: stripes") && fill->SetUnclassifiedName(job.unclassifiedName) &&
                      fill->SetUnknownName(job.unknownName) && fill->SetAssertionDelayInMs(job.assertionDelay) &&
                      fill->SetInputs(inputs.data(), inputs.data() + inputs.size()) &&
                      fill->SetLabels(job.labels.data(), job.labels.data() + 2) && fill->SetChain(*model);
    if (!keys || !fill->Commit(token)) {
        return DemoJobResult::NotStored;
    }
    return inputs.empty() ? DemoJobResult::TaughtWithoutTrigger : DemoJobResult::Taught;
}

const char* DemoJobResultText(DemoJobResult result) {
    switch (result) {
        case DemoJobResult::Taught:
            return "taught";
        case DemoJobResult::Occupied:
            return "the slot holds a bank already";
        case DemoJobResult::NotStored:
            return "the bank could not be stored";
        case DemoJobResult::NotTrained:
            return "the training gave no model";
        case DemoJobResult::TaughtWithoutTrigger:
            return "stored without a trigger input, which this camera lacks: no trigger runs it, a configuration "
                   "client's continuous run does (LoadJob, StartContinuous)";
    }
    return "unknown result";
}

}  // namespace ORK710_NS
