// A job goes out of one camera as a package and into another: a trained bank
// of the first store is packed and applied onto another bank of a second
// store. The second bank holds the same name, options, a-priori keys, sample
// images and labels, its sensor anchor shifted from the first device's border
// margin to the second's, and both banks classify test images alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ApplyBackUpWorkItem.hpp"
#include "ApplyJobWorkItem.hpp"
#include "ClassificationChain.hpp"
#include "CreateBackUpWorkItem.hpp"
#include "CreateJobWorkItem.hpp"
#include "DemoJob.hpp"
#include "TrainingCore.hpp"
#include "JobPackageTestSupport.hpp"
#include "PackagesTestSupport.h"
#include "RunningJob.hpp"
#include "SerialClassification.hpp"
#include "ThreadPoolTestSupport.h"
#include "TrainingTestSupport.hpp"

namespace job_package_round_trip_test {

using namespace ORK710_NS;
using packagestest::JobPackageSpec;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::ZipArchive;

// A wait for a training of the small parameters on a loaded machine.
constexpr long kTrainingUs = 10L * 60 * 1'000'000;

constexpr uint64_t kSourceBank = 3;
constexpr uint64_t kDestinationBank = 5;
// The border margins of the two devices, both of the same model. (A package
// carries training anchors plus the packing device's margin and the applying
// device takes its own off: samples keep their anchors between devices of
// equal margins only.)
constexpr RowColumn kSourceMargin{3, 5};
constexpr RowColumn kDestinationMargin{3, 5};

// The labels of both banks ("Good" and "Bad") for the classification chain.
class TwoLabels : public IChainLabelSource {
public:
    bool FindLabel(int32_t labelIndex, float& openness) const override {
        openness = 0.0f;
        return labelIndex == 0 || labelIndex == 1;
    }
};

// The pixels of an image, row after row.
static std::string Pixels(const ImageHandler& image) {
    RawView view;
    ImageHandler::GetRawView(view, image);
    std::string pixels;
    for (int64_t r = 0; r < view.lines; ++r) {
        pixels.append(reinterpret_cast<const char*>(view.firstPixel + r * view.pitch),
                      static_cast<size_t>(view.lineLength));
    }
    return pixels;
}

struct Sample {
    int32_t label;
    RowColumn anchor;
    std::string pixels;
    RowColumn size{};  // lines, pixels per line
    bool operator==(const Sample&) const = default;
};

static std::vector<Sample> Samples(BankAccessorBase& bank) {
    std::vector<Sample> samples;
    const SampleIterator end = bank.EndSamples();
    for (SampleIterator it = bank.BeginSamples(); it && end && *it != *end; ++*it) {
        BankSample sample;
        EXPECT_TRUE((**it).GetSample(sample));
        samples.push_back({sample.labelId, sample.trainAnchor, sample.image ? Pixels(*sample.image) : "",
                           sample.image ? RowColumn{static_cast<uint64_t>(sample.image->GetLines()),
                                                    static_cast<uint64_t>(sample.image->GetLineLength())}
                                        : RowColumn{}});
    }
    return samples;
}

// The sample laid into a frame of size with its anchor moved to anchor, zero
// around it: what a package of samples of unequal geometry restores.
static Sample Framed(const Sample& sample, const RowColumn& size, const RowColumn& anchor) {
    Sample framed{sample.label, anchor, std::string(size.row * size.column, '\0'), size};
    const uint64_t top = anchor.row - sample.anchor.row;
    const uint64_t left = anchor.column - sample.anchor.column;
    for (uint64_t r = 0; r < sample.size.row; ++r) {
        framed.pixels.replace((top + r) * size.column + left, sample.size.column,
                              sample.pixels.substr(r * sample.size.column, sample.size.column));
    }
    return framed;
}

class JobPackageRoundTrip : public packagestest::SimulatedCamera {
protected:
    void SetUp() override {
        SimulatedCamera::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(sensor.acquisition);
        pool = runtimetest::MakeStartedPool(1, "RoundTrip");
        ASSERT_TRUE(pool);
        source = storage.get();
        destinationRoot = storagetest::NewRoot() + "/";
        destination = std::make_unique<storagetest::StartedStorage>(destinationRoot);
        ASSERT_TRUE(destination->storage->IsStarted());
        destination->supervisor->jobStorage = destination->storage;
        // Both devices train with small parameters. (Published after the
        // second Supervisor, which publishes the device of its own folders.)
        DeviceInformation device = packagestest::SimulatedDevice();
        device.trainParameters = trainingtest::Small();
        ReservedArea::Publish(device);
        for (storagetest::StartedStorage* store : {source, destination.get()}) {
            store->supervisor->acquisition = sensor.acquisition;
            ASSERT_TRUE(store->supervisor->StartFinalizationQueue());
        }
    }
    void TearDown() override {
        if (pool) (void)pool->Stop();
        pool.Reset();
        if (destination) {
            (void)destination->supervisor->StopFinalizationQueue();
            destination->supervisor->acquisition.Reset();
            destination->supervisor->jobStorage.Reset();
            destination.reset();
            storagetest::Shell("rm -rf '" + destinationRoot + "'");
        }
        if (storage) {
            (void)GetSupervisor().StopFinalizationQueue();
            GetSupervisor().acquisition.Reset();
        }
        SimulatedCamera::TearDown();
    }

    // Applies package onto bank of store with margin; the final state.
    ApplyPackageState::scope Apply(storagetest::StartedStorage& store, uint64_t bank, const RowColumn& margin,
                                   const SharedPtr<ZipArchive>& package) {
        SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
        SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
        const int32_t code = item->Start(store.supervisor, sensor.acquisition, store.storage, pool, token, token, true,
                                         bank, margin,
                                         store.storage->Defaults().defaultEnvironmentOptions.defaultJobOptions, package);
        EXPECT_EQ(code, ApplyJobWorkItem::Started);
        if (code != ApplyJobWorkItem::Started) return ApplyPackageState::NotStarted;
        EXPECT_EQ(item->Wait(kTrainingUs), PromiseWaitResult::Resolved);
        return item->ReadState();
    }

    // The job package of bank made on the source device, opened; empty when
    // it is not made.
    SharedPtr<ZipArchive> Pack(const SharedPtr<Bank>& bank) {
        SharedPtr<CreateJobWorkItem> create = MakeShared<CreateJobWorkItem>();
        EXPECT_TRUE(create->Start(source->supervisor, pool, kSourceMargin, bank));
        EXPECT_EQ(create->Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
        EXPECT_EQ(create->ReadState(), CreatePackageState::Completed);
        const SharedPtr<ZipArchive> archive = create->ReadResult();
        return archive ? packagestest::OpenZip(archive->GetBuffer()) : SharedPtr<ZipArchive>();
    }

    // The decisions of a bank's model on textures of both classes.
    std::vector<uint32_t> Decisions(BankAccessorBase& bank) {
        SharedPtr<ModelParameters> model;
        SharedPtr<ClassificationChain> chain;
        EXPECT_TRUE(bank.GetChain(model) && model);
        if (!model || ClassificationChain::Bind(model, TwoLabels(), -1, chain) != ChainBindResult::Bound) {
            ADD_FAILURE() << "no chain";
            return {};
        }
        InferenceContext window(*model);
        SingleThreadInferenceContext thread(*model);
        std::vector<uint32_t> decisions;
        for (uint32_t seed = 0; seed < 16; ++seed) {
            for (int texture = 0; texture < 2; ++texture) {
                const SharedPtr<ImageHandler> image = StripeTexture(texture, 48, 48, 70'000 + 2 * seed + texture);
                uint32_t label = 99;
                EXPECT_EQ(ClassifySerial(*chain, image, RowColumn{seed % 8, (3 * seed) % 8}, window, thread, nullptr,
                                         label),
                          SerialRunResult::Classified);
                decisions.push_back(label);
            }
        }
        return decisions;
    }

    packagestest::SensorRig sensor;
    SharedPtr<ThreadPool> pool;
    storagetest::StartedStorage* source = nullptr;
    std::string destinationRoot;
    std::unique_ptr<storagetest::StartedStorage> destination;
};

TEST_F(JobPackageRoundTrip, BankComesBackOnAnotherStoreWithItsAnchorsShiftedByTheMargins) {
    // The source bank: a package whose samples have the geometry this
    // device's acquisition gives the bank's field of view, applied, trained
    // and committed.
    JobPackageSpec spec;
    const RowColumn sensorAnchor{spec.anchor.row + kSourceMargin.row, spec.anchor.column + kSourceMargin.column};
    ExternalInterfaceData::IAcquisitionWindows::Window window;
    AcquisitionWindows windows(sensor.acquisition);
    ASSERT_TRUE(windows.WindowFor(trainingtest::Small(), spec.shape.row, spec.shape.column, sensorAnchor, window));
    spec.width = window.image.column;
    spec.height = window.image.row;
    spec.fovAnchor = RowColumn{window.fieldOfView.row + kSourceMargin.row,
                               window.fieldOfView.column + kSourceMargin.column};
    ASSERT_EQ(Apply(*source, kSourceBank, kSourceMargin, packagestest::OpenZip(packagestest::ZipBytes(spec.Make()))),
              ApplyPackageState::Completed);
    SharedPtr<Bank> from;
    ASSERT_TRUE((*source)->Load(kSourceBank, from) && from);

    // Packed on the source device, applied on the other.
    const SharedPtr<ZipArchive> package = Pack(from);
    ASSERT_TRUE(package);
    ASSERT_EQ(Apply(*destination, kDestinationBank, kDestinationMargin, package), ApplyPackageState::Completed);
    SharedPtr<Bank> to;
    ASSERT_TRUE((*destination)->Load(kDestinationBank, to) && to);
    EXPECT_EQ(to->BankId(), kDestinationBank);

    // Name, options and a-priori keys.
    std::string fromText, toText;
    ASSERT_TRUE(from->GetName(fromText) && to->GetName(toText));
    EXPECT_EQ(toText, fromText);
    EXPECT_EQ(toText, spec.name);
    ASSERT_TRUE(from->GetUnclassifiedName(fromText) && to->GetUnclassifiedName(toText));
    EXPECT_EQ(toText, fromText);
    ASSERT_TRUE(from->GetUnknownName(fromText) && to->GetUnknownName(toText));
    EXPECT_EQ(toText, fromText);
    NullableInt fromDelay, toDelay;
    ASSERT_TRUE(from->GetAssertionDelayInMs(fromDelay) && to->GetAssertionDelayInMs(toDelay));
    EXPECT_TRUE(toDelay == fromDelay);
    std::vector<JobInput> fromInputs, toInputs;
    ASSERT_TRUE(from->GetInputs(fromInputs) && to->GetInputs(toInputs));
    ASSERT_EQ(toInputs.size(), fromInputs.size());
    for (size_t i = 0; i < toInputs.size(); ++i) EXPECT_EQ(toInputs[i].name, fromInputs[i].name);
    std::vector<JobLabel> fromLabels, toLabels;
    ASSERT_TRUE(from->GetLabels(fromLabels) && to->GetLabels(toLabels));
    ASSERT_EQ(toLabels.size(), fromLabels.size());
    for (size_t i = 0; i < toLabels.size(); ++i) {
        EXPECT_EQ(toLabels[i].name, fromLabels[i].name);
        EXPECT_EQ(toLabels[i].openness, fromLabels[i].openness);
    }
    BankPhotometry fromPhotometry, toPhotometry;
    ASSERT_TRUE(from->GetPhotometry(fromPhotometry) && to->GetPhotometry(toPhotometry));
    EXPECT_EQ(toPhotometry, fromPhotometry);
    int32_t fromDistance = 0, toDistance = 0;
    ASSERT_TRUE(from->GetReadingDistance(fromDistance) && to->GetReadingDistance(toDistance));
    EXPECT_EQ(toDistance, fromDistance);
    RowColumn fromShape, toShape, fromAnchor, toAnchor;
    ASSERT_TRUE(from->GetShape(fromShape) && to->GetShape(toShape));
    EXPECT_EQ(toShape, fromShape);
    ASSERT_TRUE(from->GetSensorAnchor(fromAnchor) && to->GetSensorAnchor(toAnchor));
    EXPECT_EQ(fromAnchor, sensorAnchor);
    EXPECT_EQ(toAnchor, (RowColumn{fromAnchor.row - kSourceMargin.row + kDestinationMargin.row,
                                   fromAnchor.column - kSourceMargin.column + kDestinationMargin.column}));

    // The samples: labels, training anchors and pixels in order.
    const std::vector<Sample> fromSamples = Samples(*from);
    const std::vector<Sample> toSamples = Samples(*to);
    ASSERT_EQ(fromSamples.size(), spec.labels.size());
    ASSERT_EQ(toSamples.size(), fromSamples.size());
    for (size_t k = 0; k < toSamples.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(toSamples[k].label, fromSamples[k].label);
        EXPECT_EQ(fromSamples[k].anchor, window.fieldOfView);
        EXPECT_EQ(toSamples[k].anchor, fromSamples[k].anchor);
        EXPECT_EQ(toSamples[k].pixels.size(), window.image.row * window.image.column);
        EXPECT_TRUE(toSamples[k].pixels == fromSamples[k].pixels);
    }

    // Both trained models decide alike, and mostly right.
    const std::vector<uint32_t> fromDecisions = Decisions(*from);
    EXPECT_EQ(Decisions(*to), fromDecisions);
    int right = 0;
    for (size_t i = 0; i < fromDecisions.size(); ++i) right += fromDecisions[i] == i % 2 ? 1 : 0;
    EXPECT_GE(right * 10, static_cast<int>(fromDecisions.size()) * 9) << right << " of " << fromDecisions.size();
}

// The geometry of the samples a bank was taught with: the demonstration
// job's (each sample exactly the area the training reads, anchored at 0, 0:
// smaller than the sensor window the acquisition would align for it), or
// that plus two samples of other sizes and anchors, as uploaded images give.
enum class Taught { Demo, Mixed };

class SampleGeometryRoundTrip : public JobPackageRoundTrip, public testing::WithParamInterface<Taught> {
protected:
    // Teaches bank of the source store the demonstration job, with the extra
    // samples of the mixed case added after the training.
    SharedPtr<Bank> Teach(uint64_t bank, Taught taught) {
        DemoJobSettings settings = DemoJobSettingsFor(*sensor.acquisition);
        settings.samplesPerLabel = 4;
        EXPECT_EQ(TeachDemoJob(**source, source->supervisor, pool, bank, settings, SharedPtr<OwnerToken>()),
                  DemoJobResult::Taught);
        if (taught == Taught::Mixed) {
            SharedPtr<BankUpdate> update;
            EXPECT_TRUE((*source)->ModifyBank(bank, update) && update);
            if (!update) return {};
            const TrainingGeometry geometry(ReservedArea::TrainParams(), settings.shape);
            const struct {
                int32_t label;
                RowColumn anchor;
                RowColumn more;  // beyond the area the training reads
            } extra[] = {{0, {4, 6}, {4, 6}}, {1, {1, 2}, {9, 2}}};
            for (const auto& [label, anchor, more] : extra) {
                const SharedPtr<ImageHandler> image =
                    StripeTexture(label, geometry.areaRows + 6 + more.row, geometry.areaColumns + 6 + more.column,
                                  91u + static_cast<uint32_t>(label));
                EXPECT_TRUE(image && update->AddSample(label, anchor, *image) != ~uint64_t{0});
            }
            EXPECT_TRUE(update->Commit(nullptr));
        }
        SharedPtr<Bank> taughtBank;
        EXPECT_TRUE((*source)->Load(bank, taughtBank) && taughtBank);
        return taughtBank;
    }

    // What the samples of from come back as: the same, or for unequal
    // geometries each laid into the frame that holds them all.
    static std::vector<Sample> Restored(const std::vector<Sample>& from) {
        RowColumn anchor, below;
        for (const Sample& sample : from) {
            anchor = RowColumn{std::max(anchor.row, sample.anchor.row), std::max(anchor.column, sample.anchor.column)};
            below = RowColumn{std::max(below.row, sample.size.row - sample.anchor.row),
                              std::max(below.column, sample.size.column - sample.anchor.column)};
        }
        std::vector<Sample> restored;
        for (const Sample& sample : from) {
            restored.push_back(Framed(sample, RowColumn{anchor.row + below.row, anchor.column + below.column}, anchor));
        }
        return restored;
    }
};

INSTANTIATE_TEST_SUITE_P(Banks, SampleGeometryRoundTrip, testing::Values(Taught::Demo, Taught::Mixed),
                         [](const testing::TestParamInfo<Taught>& info) {
                             return info.param == Taught::Demo ? "Demo" : "Mixed";
                         });

TEST_P(SampleGeometryRoundTrip, JobPackageOfABankAppliesBackWithItsSamplesAnchorsAndGeometry) {
    const SharedPtr<Bank> from = Teach(kSourceBank, GetParam());
    ASSERT_TRUE(from);
    const std::vector<Sample> fromSamples = Samples(*from);
    ASSERT_GE(fromSamples.size(), 8u);

    const SharedPtr<ZipArchive> package = Pack(from);
    ASSERT_TRUE(package);

    // Onto an empty bank of the same store and of the other one.
    for (storagetest::StartedStorage* store : {source, destination.get()}) {
        SCOPED_TRACE(store == source ? "same store" : "other store");
        ASSERT_EQ(Apply(*store, kDestinationBank, kDestinationMargin, package), ApplyPackageState::Completed);
        SharedPtr<Bank> to;
        ASSERT_TRUE((*store)->Load(kDestinationBank, to) && to);
        const std::vector<Sample> toSamples = Samples(*to);
        const std::vector<Sample> wanted = GetParam() == Taught::Demo ? fromSamples : Restored(fromSamples);
        ASSERT_EQ(toSamples.size(), wanted.size());
        for (size_t k = 0; k < toSamples.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(toSamples[k].label, wanted[k].label);
            EXPECT_EQ(toSamples[k].anchor, wanted[k].anchor);
            EXPECT_EQ(toSamples[k].size, wanted[k].size);
            EXPECT_TRUE(toSamples[k].pixels == wanted[k].pixels);
        }
        RowColumn fromAnchor, toAnchor, fromShape, toShape;
        ASSERT_TRUE(from->GetSensorAnchor(fromAnchor) && to->GetSensorAnchor(toAnchor));
        EXPECT_EQ(toAnchor, fromAnchor);
        ASSERT_TRUE(from->GetShape(fromShape) && to->GetShape(toShape));
        EXPECT_EQ(toShape, fromShape);
    }
}

TEST_F(SampleGeometryRoundTrip, BackUpOfOneStoreRestoresItsBanksOnAnother) {
    const SharedPtr<Bank> from = Teach(kSourceBank, Taught::Demo);
    ASSERT_TRUE(from);
    const std::vector<Sample> fromSamples = Samples(*from);
    ASSERT_FALSE(fromSamples.empty());

    SharedPtr<CreateBackUpWorkItem> create = MakeShared<CreateBackUpWorkItem>();
    ASSERT_TRUE(create->Start(source->supervisor, pool, kSourceMargin));
    ASSERT_EQ(create->Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
    ASSERT_EQ(create->ReadState().state, ApplyBackUpState::Completed);
    const SharedPtr<ZipArchive> package = packagestest::OpenZip(create->ReadResult()->GetBuffer());
    ASSERT_TRUE(package);

    SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    ASSERT_TRUE(token->TryOwn(SharedPtr<IOwningInitiziator>(destination->storage)));
    SharedPtr<ApplyBackUpWorkItem> restore = MakeShared<ApplyBackUpWorkItem>();
    ASSERT_EQ(restore->Start(destination->supervisor, pool, token, true, kDestinationMargin, package), 0);
    ASSERT_EQ(restore->Wait(kTrainingUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(restore->ReadState(), ApplyBackUpState::Completed);
    token->ReleaseAll();

    SharedPtr<Bank> to;
    ASSERT_TRUE((*destination)->Load(kSourceBank, to) && to);
    EXPECT_TRUE(Samples(*to) == fromSamples);
    RowColumn fromAnchor, toAnchor;
    ASSERT_TRUE(from->GetSensorAnchor(fromAnchor) && to->GetSensorAnchor(toAnchor));
    EXPECT_EQ(toAnchor, fromAnchor);
}

}  // namespace job_package_round_trip_test
