// Runs the acquisition-only mode on the camera (the simulated one under
// ZUL_SIMROOT) for a few seconds without trigger inputs and prints one line
// per container: its id, its time stamps and its image or failure.
//
//   ZUL_SIMROOT=<tree> zulmodes_demo [zulapp options]   (ZUL_DEMO_SECONDS, default 3)
// scripts/run-sim does both: scripts/run-sim build/default/zulapp/modes/zulmodes_demo
#include <unistd.h>

#include <cstdlib>

#include "Acquisition.hpp"
#include "EmptyOperativeMode.hpp"
#include "Gos.h"
#include "HalIMXContext.hpp"
#include "LogPrint.h"
#include "SensorWindow.hpp"
#include "Supervisor.hpp"
#include "ToolStartup.hpp"

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace {

// Prints every container of the mode when its acquisition is over.
class ContainerPrinter {
public:
    void OnCreated(IOperativeMode&, const SharedPtr<IContainer>& container) {
        container->ImageAcquired.Subscribe(acquired);
        if (auto* empty = dynamic_cast<EmptyModeImageContainer*>(container.Get())) {
            empty->Completed.Subscribe(completed);
        }
    }
    void OnAcquired(IContainer&, const AcquisitionImagePtr& image, const Point2D&, const Point2D&, const Index2D&,
                    IContainer::AgentIterator&) {
        lines = image ? image->GetLines() : 0;
        lineLength = image ? image->GetLineLength() : 0;
    }
    void OnCompleted(EmptyModeImageContainer& container) {
        const IContainer::Status s = container.GetStatus();
        const bool image = s.acquisitionCompletedTimestamp != UINT64_MAX;
        LogPrint("Container %lu: trigger %lu us, started %lu us, completed %s%lu us, %s %ldx%ld",
                 static_cast<unsigned long>(container.GetId()), static_cast<unsigned long>(s.triggerTimestamp),
                 static_cast<unsigned long>(s.acquisitionStartedTimestamp), image ? "" : "(none) ",
                 static_cast<unsigned long>(image ? s.acquisitionCompletedTimestamp : 0),
                 image ? "image" : "failed", static_cast<long>(image ? lineLength : 0),
                 static_cast<long>(image ? lines : 0));
    }

    // Written and read on the acquisition's completion thread only.
    int64_t lines = 0;
    int64_t lineLength = 0;
    ZIDUD_INSTANCE_DELEGATE(ContainerPrinter, 2, created, OnCreated, IOperativeMode&, const SharedPtr<IContainer>&);
    ZIDUD_INSTANCE_DELEGATE(ContainerPrinter, 6, acquired, OnAcquired, IContainer&, const AcquisitionImagePtr&,
                            const Point2D&, const Point2D&, const Index2D&, IContainer::AgentIterator&);
    ZIDUD_INSTANCE_DELEGATE(ContainerPrinter, 1, completed, OnCompleted, EmptyModeImageContainer&);
};

int Fail(const char* line) {
    LogPrint("%s", line);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    StartupParameters parameters;
    int exitStatus = 1;
    if (!StartToolLayers("Demo", argc, argv, parameters, exitStatus)) {
        return exitStatus;
    }
    InstallAcquisition();
    SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(*HalNs::ContextFactory::Instance(), parameters.data);
    if (!supervisor || !supervisor->acquisition || !supervisor->acquisition->Start()) {
        return Fail("Demo: the acquisition component did not start");
    }

    // A 192x288 field of view with 8 pixels of margin in the middle of the
    // sensor, in the pixels of the window's binning; origin and extent on
    // whole 16-pixel steps, which the capture node takes as they are.
    const AcquisitionConfiguration configuration = supervisor->acquisition->GetDefaultConfiguration();
    const HalNs::Sensor::HardwareInfo& sensor = supervisor->acquisition->GetSensorInfo();
    const uint64_t rows = static_cast<uint32_t>(sensor.AllowedHeight.max) >> BinningShift(sensor.AllowedVerticalBinningMask);
    const uint64_t columns =
        static_cast<uint32_t>(sensor.AllowedWidth.max) >> BinningShift(sensor.AllowedHorizontalBinningMask);
    const Index2D size{192, 288};
    const Point2D origin{rows > 208 ? (rows - 208) / 32 * 16 : 0, columns > 304 ? (columns - 304) / 32 * 16 : 0};
    SharedPtr<EmptyOperativeMode> mode = MakeShared<EmptyOperativeMode>(
        configuration, origin, size, Index2D{8, 8}, EmptyOperativeMode::Sources{}, MakeShared<OwnerToken>());
    ContainerPrinter printer;
    mode->ImageContainerCreated.Subscribe(printer.created);
    mode->Build(*supervisor);
    const AcquisitionConfiguration aligned = mode->GetConfiguration();
    LogPrint("Demo: window %ux%u at (%u, %u), binning %u/%u, exposure %u us, gain %u/%u", aligned.width, aligned.height,
             aligned.x, aligned.y, aligned.horizontalBinning, aligned.verticalBinning, aligned.exposureTime,
             aligned.analogGain, aligned.digitalGain);
    if (!mode->Start()) {
        return Fail("Demo: the acquisition-only mode did not start");
    }
    const char* seconds = std::getenv("ZUL_DEMO_SECONDS");
    const long runFor = seconds != nullptr ? std::strtol(seconds, nullptr, 10) : 3;
    (void)GOS_task_sleep_ns(static_cast<uint64_t>(runFor > 0 ? runFor : 3) * 1000000000ull);
    (void)mode->Stop();
    LogPrint("Demo: %lu containers", static_cast<unsigned long>(mode->ContainersCreated()));
    mode->ImageContainerCreated.Unsubscribe(printer.created);
    mode.Reset();
    (void)supervisor->acquisition->Stop();
    supervisor.Reset();
    return 0;
}
