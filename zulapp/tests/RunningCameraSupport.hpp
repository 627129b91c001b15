// The camera inspecting on its own in this process: a generated simulated
// R510Q, its hardware context and the program's folders and device
// information, a store holding the demonstration job, and the Supervisor
// running it on a thread of its own. Shared by the running job's tests and
// benchmarks; each step answers false with the reason in Error().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "ProgramTestSupport.h"
#include "RunningDeviceState.hpp"
#include "StartupParameters.hpp"
#include "Supervisor.hpp"

namespace cameratest {

using VivedOzuzoveDezezazudNs::SharedPtr;

class RunningCamera {
public:
    RunningCamera();
    // Stops a running program and lets the tree's simulated devices go.
    ~RunningCamera();
    RunningCamera(const RunningCamera&) = delete;
    RunningCamera& operator=(const RunningCamera&) = delete;

    // The process's runtime, the program's folders and device information
    // (small cells, so that teaching takes moments), the hardware context of
    // the tree and the program's component factories.
    bool SetUp();
    // Writes the store the program starts with: the environment (label
    // pulses of labelPulseMs, start-up bank startUpBank) and, with a job, a bank 0
    // trained on two textures, taught with the given exposure time when one
    // is given.
    bool PrepareStore(uint64_t startUpBank, bool withJob, std::optional<uint32_t> exposureTime = std::nullopt);
    // The hardware context of this process goes, so that a program started
    // next owns the tree's simulated devices alone.
    void ReleaseTree();
    // The program's Supervisor on its own thread, until Stop, classifying on
    // the first two CPUs the process may use; true once it runs. The job
    // storage and, when its factory was installed, the web server are built.
    bool Run(CommandLineSettings settings = {});
    void Stop();
    // A copy of the job in bank from, written to bank to, without trigger
    // inputs and without an assertion delay: the automatic trigger runs it as
    // fast as the camera goes.
    bool CopyFreeRunning(uint64_t from, uint64_t to);

    ORK710_NS::RunningDeviceState& State();
    // One command to the simulator of the running program; its reply line.
    std::string Control(const std::string& command) const;
    const std::string& Error() const { return error_; }

    GeneratedTree tree{"r510q"};
    // Each label's output pulse, in the environment PrepareStore writes. The
    // running job drives the pulses of its containers one after another.
    uint32_t labelPulseMs = 400;
    SharedPtr<ORK710_NS::Supervisor> supervisor;
    std::thread program;

private:
    bool Fail(const std::string& why);
    std::string error_;
};

}  // namespace cameratest
