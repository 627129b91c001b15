// Devices for the acquisition tests: a sensor that plays a script of
// outcomes (delivered, failed, refused inside the start, never ended) on a
// completion thread of its own, an allocator that counts the buffers alive,
// an illuminator and a motorized lens that record what they were given.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Acquisition.hpp"
#include "HalIlluminator.hpp"
#include "HalMotorizedLens.hpp"
#include "HalSensor.hpp"
#include "HalVirtualSensor.hpp"

namespace AcquisitionTest {

// Buffers alive in every counting allocator of the process.
inline std::atomic<int> liveBuffers{0};

// Allocate raises liveBuffers and Free of a non-null buffer lowers it, so a test can compare the
// count before and after a run to see whether the buffers it caused came back. The counter is
// global, so clones and the allocators of several sensors add to the same number.
class CountingAllocator : public HalNs::MemoryAllocator {
public:
    HalNs::MemoryBuffer* Allocate(size_t size) override {
        ++liveBuffers;
        return new HalNs::VSImageMemoryAllocator::AcqImageMemoryBuffer(new uint8_t[size], size);
    }
    void Free(HalNs::MemoryBuffer* buffer) override {
        // A null buffer is accepted and leaves the count alone; without the check the count would
        // drop below the number of buffers really alive.
        if (buffer != nullptr) {
            --liveBuffers;
            delete buffer;
        }
    }
    HalNs::MemoryAllocator* Clone() override { return new CountingAllocator; }
};

// Deliver and Fail let the start succeed and end later on the worker thread, with Acquired or
// Faulted. FailInStart raises Faulted inside the call and then returns false. Never succeeds but
// queues no end, so the image stays held until EndHeld. Refuse returns false without an event.
enum class Outcome { Deliver, Fail, FailInStart, Never, Refuse };

// A 64 x 48 image has 3072 pixels, which keeps scenes cheap to render. The blur scene's exposure
// is worked out for the gain of 4, so changing the gain here shifts its grey levels.
inline HalNs::Sensor::Configuration DefaultSensorConfiguration() {
    HalNs::Sensor::Configuration c;
    c.Width = 64;
    c.Height = 48;
    c.ExposureTime = 1000;
    c.AnalogGain = 4;
    return c;
}

// StartAcquisition runs on the caller's thread: it takes one outcome, fills the image and queues
// the end, which run() then raises on the worker thread. The mutex guards script, pending, taken,
// startedAt and quit; pixel, narrowBy and applied have no lock, so set the two functions while no
// acquisition is running.
class ScriptedSensor : public HalNs::ConcreteDevice<HalNs::BaseSensor, HalNs::Sensor::Configuration> {
public:
    // The worker starts running inside this constructor. That works because it is the last member
    // declared, so the mutex, the queues and quit already exist when run() first touches them.
    explicit ScriptedSensor(HalNs::Sensor::HardwareInfo* info)
        : ConcreteDevice("ScriptedSensor", info, DefaultSensorConfiguration()), worker([this] { run(); }) {}
    ~ScriptedSensor() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the lock so that the worker cannot check its predicate, miss the change
            // and then sleep through the notification. The join that follows keeps the members
            // alive until run() has returned.
            quit = true;
        }
        wake.notify_all();
        worker.join();
    }

    // Outcomes of the next acquisitions; Deliver once the script is used up.
    void Script(std::initializer_list<Outcome> outcomes) {
        std::lock_guard<std::mutex> lock(mutex);
        script.insert(script.end(), outcomes);
    }
    void Push(Outcome outcome) {
        std::lock_guard<std::mutex> lock(mutex);
        script.push_back(outcome);
    }
    // Ends the acquisition held (a Never) from the test's thread.
    void EndHeld(HalNs::AcquisitionEventEnum event) { endAcquisitionEvent(event); }

    // Each call uses up one script entry, including calls that end in a refusal. Those calls also
    // count in starts and startedAt, whereas taken only gets acquisitions whose buffer was
    // prepared and held.
    bool StartAcquisition(HalNs::MemoryBuffer* buffer, HalNs::ImageDimensions& dimensions) override {
        Outcome outcome = Outcome::Deliver;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!script.empty()) {
                outcome = script.front();
                script.pop_front();
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            startedAt.push_back(std::chrono::steady_clock::now());
        }
        ++starts;
        // The cast gives null both for a null buffer and for a buffer that is not an acquisition
        // image; either is refused whatever the script said.
        auto* image = dynamic_cast<HalNs::AcquisitionImage*>(buffer);
        if (outcome == Outcome::Refuse || image == nullptr) {
            return false;
        }
        if (outcome == Outcome::FailInStart) {
            // The handler is called directly, before the false return and before any buffer is
            // held, so the caller sees the Faulted event while it is still inside its own start.
            if (acquisitionEvent_ != nullptr) {
                acquisitionEvent_(HalNs::Faulted, image, acquisitionEventUserData_);
            }
            return false;
        }
        const HalNs::Sensor::Configuration& c = GetConfiguration();
        const uint32_t narrower = narrowBy ? narrowBy(c) : 0;
        // Binning halves a side per step: width 64 with HorizontalBinning 1 gives 32. With
        // narrowBy returning 2 and no binning the image is 62 x 48. The subtraction is unsigned,
        // so narrowBy must stay below the binned width.
        const HalNs::ImageDimensions wanted((c.Width >> c.HorizontalBinning) - narrower, c.Height >> c.VerticalBinning);
        if (!holdAcquisitionBuffer(image->PrepareForAcquisition(wanted))) {
            return false;
        }
        // Pixels are asked in rising order from 0, which BlurScene depends on because it renders
        // the whole image at pixel 0. Without a pixel function the value is the low byte of i +
        // starts, so the first image begins 1, 2, 3 and successive images differ.
        for (uint64_t i = 0; i < wanted.ImageSize; ++i) {
            image->data[i] = pixel ? pixel(i, c) : static_cast<uint8_t>(i + starts);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken.push_back(c);
        }
        // Set before the end is queued, since the worker may raise the event before this call has
        // returned.
        dimensions = wanted;
        if (outcome != Outcome::Never) {
            std::lock_guard<std::mutex> lock(mutex);
            pending.push_back(outcome == Outcome::Deliver ? HalNs::Acquired : HalNs::Faulted);
            wake.notify_all();
        }
        return true;
    }
    bool StartAcquisition(HalNs::MemoryBuffer* buffer) override {
        HalNs::ImageDimensions dimensions;
        return StartAcquisition(buffer, dimensions);
    }
    HalNs::MemoryAllocator* CreateImageMemoryAllocator() override { return new CountingAllocator; }
    // narrowBy is left out on purpose of the sum: the size announced is the one asked for, so a
    // narrowed image disagrees with it. A configuration that fails the check leaves width and
    // height untouched.
    bool GetEffectiveImageSize(const HalNs::Sensor::Configuration* c, uint32_t& width, uint32_t& height) override {
        if (!CheckConfiguration(c)) {
            return false;
        }
        width = c->Width >> c->HorizontalBinning;
        height = c->Height >> c->VerticalBinning;
        return true;
    }

    // The configurations the acquisitions were taken with, in order.
    std::vector<HalNs::Sensor::Configuration> Taken() {
        // The copy is made under the lock, so a test can walk through it while further
        // acquisitions are being recorded.
        std::lock_guard<std::mutex> lock(mutex);
        return taken;
    }

    // When each start was asked for, in order.
    std::vector<std::chrono::steady_clock::time_point> StartTimes() {
        std::lock_guard<std::mutex> lock(mutex);
        return startedAt;
    }

    std::atomic<int> starts{0};
    std::vector<HalNs::Sensor::Configuration> applied;
    // Pixel i of an image taken with the configuration; set before the first
    // acquisition (a counting pattern when empty).
    std::function<uint8_t(uint64_t, const HalNs::Sensor::Configuration&)> pixel;
    // Columns an image taken with the configuration lacks (a frame that
    // does not match what was asked); none when empty.
    std::function<uint32_t(const HalNs::Sensor::Configuration&)> narrowBy;

protected:
    bool lowDeviceOpen() override { return true; }
    bool testConfiguration(const HalNs::Sensor::Configuration& c) const override {
        return HalNs::CheckSensorConfiguration(hardwareInfo_, &c);
    }
    bool localApplyConfiguration(const HalNs::Sensor::Configuration& c) override {
        applied.push_back(c);
        return true;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return quit || !pending.empty(); });
            // quit is looked at before the queue, so ends still pending at destruction are dropped
            // and not raised.
            if (quit) {
                return;
            }
            const HalNs::AcquisitionEventEnum event = pending.front();
            pending.pop_front();
            // The lock must be released here: a handler that starts the next acquisition from this
            // thread enters StartAcquisition, which locks the same non-recursive mutex and would
            // deadlock.
            lock.unlock();
            endAcquisitionEvent(event);
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Outcome> script;
    std::deque<HalNs::AcquisitionEventEnum> pending;
    std::vector<HalNs::Sensor::Configuration> taken;
    std::vector<std::chrono::steady_clock::time_point> startedAt;
    bool quit = false;
    std::thread worker;
};

class RecordingIlluminator
    : public HalNs::ConcreteDevice<HalNs::BaseIlluminator, HalNs::Illuminator::Configuration> {
public:
    static HalNs::Illuminator::HardwareInfo* MakeInfo() {
        auto* info = new HalNs::Illuminator::HardwareInfo(HalNs::ILLUMINATOR_0);
        info->Modes[HalNs::Illuminator::AlwaysOff] = {true, {1, 100000, 1}, 1};
        info->Modes[HalNs::Illuminator::VeryHighPowerStrobed] = {true, {1, 20000, 1}, 1};
        info->Groups[HalNs::Illuminator::CentralGroup] = {true, 0b110};
        return info;
    }
    RecordingIlluminator()
        : ConcreteDevice("RecordingIlluminator", MakeInfo(),
                         HalNs::Illuminator::Configuration(HalNs::Illuminator::AlwaysOff, 0, 1,
                                                           HalNs::Illuminator::CentralGroup, 0)) {}

    float GetFloatValue() override { return 0.0f; }
    // Hands back whatever the test has put into preparatory, 0 unless changed.
    uint32_t GetAcquisitionStep() override { return preparatory; }
    int32_t GetModelCode() override { return 0; }
    bool SetModelCode(int32_t) override { return true; }

    uint32_t preparatory = 0;
    std::vector<HalNs::Illuminator::Configuration> applied;

protected:
    bool lowDeviceOpen() override { return true; }
    bool testConfiguration(const HalNs::Illuminator::Configuration& c) const override {
        return HalNs::Illuminator::IsConfigurationAllowed(hardwareInfo_, &c);
    }
    bool localApplyConfiguration(const HalNs::Illuminator::Configuration& c) override {
        applied.push_back(c);
        return true;
    }
};

class RecordingLens
    : public HalNs::ConcreteDevice<HalNs::BaseMotorizedLens, HalNs::Lens::MotorizedLens::Configuration> {
public:
    static HalNs::Lens::MotorizedLens::HardwareInfo* MakeInfo() {
        auto* info = new HalNs::Lens::MotorizedLens::HardwareInfo(HalNs::LENS_0);
        // The starting distance of 120 given by the constructor lies within these limits.
        info->AllowedReadingDistance = {50, 500, 1};
        return info;
    }
    RecordingLens()
        : ConcreteDevice("RecordingLens", MakeInfo(), HalNs::Lens::MotorizedLens::Configuration(120)) {}

    bool IsEncoderWorking() override { return true; }
    uint16_t GetFocusErrors() override { return 0; }
    uint16_t GetMaxFocusErrors() const override { return 5; }
    bool GetMotorMovesAndReset(uint32_t& moves) override {
        moves = 0;
        return true;
    }
    void SetMovedCallback(MovedCallback, void*) override {}
    int32_t GetLensFocalCode() const override { return 0; }
    // Offers no positions to a focus scan; SampleLens overrides this to supply them.
    std::vector<int32_t> GetSamplesForAutofocus(int32_t, int32_t, int32_t) override { return {}; }

    std::vector<uint32_t> applied;

protected:
    bool lowDeviceOpen() override { return true; }
    bool testConfiguration(const HalNs::Lens::MotorizedLens::Configuration& c) const override {
        // Both ends are allowed: 50 and 500 pass, 49 and 501 do not.
        return c.ReadingDistance >= hardwareInfo_->AllowedReadingDistance.Min &&
               c.ReadingDistance <= hardwareInfo_->AllowedReadingDistance.Max;
    }
    bool localApplyConfiguration(const HalNs::Lens::MotorizedLens::Configuration& c) override {
        applied.push_back(c.ReadingDistance);
        return true;
    }
};

// The acquisition component over the virtual sensor (which ends each
// acquisition on the fine timer) and a recording illuminator, set to 1 ms at
// gain 1 and started; ok tells whether all of that worked.
struct VirtualSensorAcquisition {
    // Each failed step returns early with ok still false, and acquisition may then be empty, so a
    // test has to check ok before using it.
    VirtualSensorAcquisition() : sensor(new HalNs::Sensor::HardwareInfo, nullptr) {
        if (!sensor.Build() || !illuminator.Build()) {
            return;
        }
        acquisition = VivedOzuzoveDezezazudNs::MakeShared<ORK710_NS::Acquisition>(&sensor, &illuminator, nullptr, 500u);
        if (!acquisition) {
            return;
        }
        configuration = acquisition->GetDefaultConfiguration();
        configuration.exposureTime = 1000;
        configuration.analogGain = 1;
        configuration.digitalGain = 0;
        // Start is tried only once the configuration has been accepted.
        ok = acquisition->TrySetConfiguration(configuration) && acquisition->Start();
    }

    // The acquisition is given pointers to the sensor and the illuminator. Both are declared
    // before it and are therefore destroyed after this struct has released its reference.
    HalNs::VirtualSensor sensor;
    RecordingIlluminator illuminator;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::Acquisition> acquisition;
    ORK710_NS::AcquisitionConfiguration configuration;
    bool ok = false;
};

}  // namespace AcquisitionTest
