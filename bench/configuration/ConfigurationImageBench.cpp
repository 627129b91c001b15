// A staged image of a client's session: StartAcquireImage1 to the image
// FinalizeAcquireImage(-1) hands back, for a 1024 x 1024 crop, on the
// scripted sensor that ends each acquisition at once on its own thread.
// Beside it, on the same rig and window, the bare acquisition hand-off
// (start, Acquired reported on the sensor's thread, the caller woken) plus
// one copy of the crop: the ratio is what the session's item, the window
// arithmetic and the compact copy add.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ConfigurationBenchRig.hpp"
#include "SensorWindow.hpp"

namespace configuration_image_bench {

namespace {

using namespace configtest;
using Interface = ConfigurationInterface;

constexpr int32_t CropRows = 1024;
constexpr int32_t CropColumns = 1024;

// A started session on a sensor larger than the crop with its margins.
struct Bench {
    bool SetUp() {
        rig.job.sensorColumns = 1280;
        rig.job.sensorRows = 1280;
        if (!configbench::SetUp(rig)) {
            return false;
        }
        client = rig.Client();
        if (!client || StartSession(*client) != Code::Done) {
            return false;
        }
        margin = Locked(*client, [&] { return client->BorderMargin(); });
        const AcquisitionConfiguration current = rig.job.acquisition->GetCurrentConfiguration();
        settings.exposureTime = static_cast<int32_t>(current.exposureTime);
        settings.gain = static_cast<int32_t>(current.analogGain);
        settings.gainIncreasing = 0;
        distance = static_cast<int32_t>(current.readingDistance);
        shape.cropHeigth = static_cast<int16_t>(CropRows);
        shape.cropWidth = static_cast<int16_t>(CropColumns);
        shape.sensorAnchorRow = 16;
        shape.sensorAnchorCol = 32;
        return true;
    }
    void TearDown() {
        if (client) {
            (void)EndSession(*client);
            client.Reset();
        }
        rig.TearDown();
    }

    SessionRig rig;
    SharedPtr<Interface> client;
    RowColumn margin;
    Interface::AcquisitionSettings settings;
    int32_t distance = 0;
    Interface::ImageShape shape;
};

void BM_StagedImageStartToFinalize(benchmark::State& state) {
    Bench bench;
    if (!bench.SetUp()) {
        state.SkipWithError("the session could not be set up");
        bench.TearDown();
        return;
    }
    Interface& client = *bench.client;
    for (auto _ : state) {
        if (client.StartAcquireImage1(bench.settings, bench.distance, bench.shape) != Code::Done) {
            state.SkipWithError("start refused");
            break;
        }
        const Interface::AcquiredImageResult r = client.FinalizeAcquireImage(-1);
        if (r.returnType != Code::Done || r.state != 0 || !r.image.rawData ||
            r.image.rawData->Count() < static_cast<int64_t>(CropRows) * CropColumns) {
            state.SkipWithError("no image");
            break;
        }
        benchmark::DoNotOptimize(r.image.rawData->GetBuffer());
    }
    state.SetBytesProcessed(state.iterations() * CropRows * CropColumns);
    bench.TearDown();
}
BENCHMARK(BM_StagedImageStartToFinalize)->UseRealTime();

// The same window through the acquisition component, the caller waiting for
// the final state, then the crop copied out row by row.
void BM_AcquisitionHandOffPlusCropCopy(benchmark::State& state) {
    Bench bench;
    if (!bench.SetUp()) {
        state.SkipWithError("the session could not be set up");
        bench.TearDown();
        return;
    }
    const SharedPtr<Acquisition>& acquisition = bench.rig.job.acquisition;
    AcquisitionConfiguration configuration = acquisition->GetCurrentConfiguration();
    RowColumn offset;
    AlignAcquisitionWindow(acquisition,
                           RowColumn{CropRows + 2 * bench.margin.row, CropColumns + 2 * bench.margin.column},
                           RowColumn{static_cast<uint64_t>(bench.shape.sensorAnchorRow),
                                     static_cast<uint64_t>(bench.shape.sensorAnchorCol)},
                           configuration, offset);
    uint32_t width = 0;
    uint32_t height = 0;
    if (!acquisition->GetImageSize(configuration, width, height)) {
        state.SkipWithError("window refused");
        bench.TearDown();
        return;
    }
    std::vector<uint8_t> crop(static_cast<size_t>(CropRows) * CropColumns);
    for (auto _ : state) {
        const SharedPtr<AcquisitionWorkItem> item = MakeShared<AcquisitionWorkItem>();
        if (!acquisition->StartAcquisition(item, acquisition->CreateImageBuffer(width, height), configuration) ||
            item->Wait(10'000'000) != VivedOzuzoveDezezazudNs::PromiseWaitResult::Resolved) {
            state.SkipWithError("acquisition failed");
            break;
        }
        const AcquisitionImagePtr image = item->ReadImage();
        VivedOzuzoveDezezazudNs::RawView view;
        if (!image) {
            state.SkipWithError("no image");
            break;
        }
        VivedOzuzoveDezezazudNs::ImageHandler::GetRawView(view, *image);
        const uint8_t* first = view.firstPixel + static_cast<int64_t>(offset.row + bench.margin.row) * view.pitch +
                               static_cast<int64_t>(offset.column + bench.margin.column);
        for (int32_t row = 0; row < CropRows; ++row) {
            std::memcpy(crop.data() + static_cast<size_t>(row) * CropColumns, first + row * view.pitch, CropColumns);
        }
        benchmark::DoNotOptimize(crop.data());
    }
    state.SetBytesProcessed(state.iterations() * CropRows * CropColumns);
    bench.TearDown();
}
BENCHMARK(BM_AcquisitionHandOffPlusCropCopy)->UseRealTime();

}  // namespace

}  // namespace configuration_image_bench
