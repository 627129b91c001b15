// The demonstration job: a bank taught from synthetic stripes, stripes
// running down as the environment's first job label and stripes running
// across as its second, with the default job options (the trigger inputs
// the camera has, label names and their output actions). A freshly set-up camera given this job in
// its start-up bank inspects at once.
#pragma once

#include <cstdint>
#include <string>

#include "Acquisition.hpp"
#include "Bank.hpp"
#include "JobStorage.hpp"
#include "OwnerToken.hpp"
#include "Supervisor.hpp"
#include "ThreadPool.hpp"

namespace ORK710_NS {

struct DemoJobSettings {
    // Where the classified shape lies on the sensor, and its size.
    RowColumn sensorAnchor;
    RowColumn shape{80, 120};
    BankPhotometry photometry;
    int32_t readingDistance = 0;
    // Samples of each texture.
    uint32_t samplesPerLabel = 12;
};

// The default shape in the middle of the sensor (the area classified around
// it on the capture's 16-pixel steps), seen with the acquisition's default
// configuration.
DemoJobSettings DemoJobSettingsFor(const Acquisition& acquisition);

enum class DemoJobResult : int32_t {
    Taught = 0,
    // The slot holds a bank already; it is left as it is.
    Occupied = 1,
    // The bank could not be made or committed (slot out of range, store
    // closed, a modification open, another owner).
    NotStored = 2,
    // The training gave no model (for example a shape the device's cells do
    // not fit).
    NotTrained = 3,
    // Taught, but the environment has none of the default job's inputs (the
    // R610Q has no INPUT_1): no trigger runs the job, only a configuration
    // client's continuous run.
    TaughtWithoutTrigger = 4,
};

// Teaches the slot the demonstration job, training on pool with the
// device's training parameters, and commits it with token.
DemoJobResult TeachDemoJob(JobStorage& storage, const SharedPtr<Supervisor>& supervisor,
                           const SharedPtr<ThreadPool>& pool, uint64_t bankId, const DemoJobSettings& settings,
                           const SharedPtr<OwnerToken>& token);

const char* DemoJobResultText(DemoJobResult result);

}  // namespace ORK710_NS
