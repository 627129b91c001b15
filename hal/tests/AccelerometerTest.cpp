// The IIO accelerometer: its conversions, the files and sensitivity it
// finds, the smoothing of samples injected into the raw files, the interrupt
// line and a failing sample stream, on a generated tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "Gos.h"
#include "HalDeviceAccess.hpp"
#include "HalLinuxIIOAccel.hpp"
#include "HalTestTree.hpp"
#include "SimDrivers.hpp"

namespace accelerometer_test {

using namespace HalNs;
using Accelerometer::Vector3;
using LINUX::LinuxIIOAccel;

namespace {

constexpr double Scale = 0.009576806;
constexpr double Sensitivity = Scale * 101.97162129779284;   // about 0.9766 milli-g per count

LinuxIIOAccel::HardwareInfo* info(double sensitivity) {
    auto* hardwareInfo = new LinuxIIOAccel::HardwareInfo(ACCELEROMETER_3AXIS);
    hardwareInfo->Sensitivity = sensitivity;
    return hardwareInfo;
}

TEST(AccelerometerConversions, TiltRollPitchAndAccelerations) {
    LinuxIIOAccel accelerometer(info(2.0), 1);
    const double c = 512.0;
    const double half = std::atan2(1.0, std::sqrt(2.0)) * 57.29577951308232;   // 35.26 degrees
    struct Case {
        Vector3 sample;
        Vector3 tilt;
        double roll;
        double pitch;
    } cases[] = {
        {{0, 0, c}, {0, 0, 0}, 0, 0},                 // lying flat
        {{c, 0, 0}, {90, 0, 90}, 0, 90},              // on its side
        {{0, c, 0}, {0, 90, 90}, 90, 0},
        {{0, 0, -c}, {0, 0, 180}, 0, 0},              // upside down
        {{1, 1, 1}, {half, half, std::atan2(std::sqrt(2.0), 1.0) * 57.29577951308232},
         std::atan2(1.0, std::sqrt(1.1)) * 57.29577951308232, half},
        // The roll weighs x squared by 0.1: 72.45 degrees, not 45.
        {{1, 1, 0}, {45, 45, 90}, 72.4516, 45},
    };
    for (const Case& k : cases) {
        Vector3 tilt;
        accelerometer.ToTiltAngles(k.sample, tilt);
        EXPECT_NEAR(tilt.x, k.tilt.x, 1e-3);
        EXPECT_NEAR(tilt.y, k.tilt.y, 1e-3);
        EXPECT_NEAR(tilt.z, k.tilt.z, 1e-3);
        double roll = 0;
        double pitch = 0;
        accelerometer.ToRoll(k.sample, roll);
        accelerometer.ToPitch(k.sample, pitch);
        EXPECT_NEAR(roll, k.roll, 1e-3) << k.sample.x << "," << k.sample.y << "," << k.sample.z;
        EXPECT_NEAR(pitch, k.pitch, 1e-3);
    }
    Vector3 g;
    accelerometer.ToAccelerations({500, -250, 1000}, g);
    EXPECT_DOUBLE_EQ(g.x, 1.0);
    EXPECT_DOUBLE_EQ(g.y, -0.5);
    EXPECT_DOUBLE_EQ(g.z, 2.0);

    // Unbuilt, it has no sample: every reading is zero and false.
    Vector3 out{1, 1, 1};
    double angle = 1;
    EXPECT_FALSE(accelerometer.GetRawSample(out));
    EXPECT_FALSE(accelerometer.GetAccelerations(out));
    EXPECT_EQ(out.x + out.y + out.z, 0.0);
    EXPECT_FALSE(accelerometer.GetTiltAngles(out));
    EXPECT_FALSE(accelerometer.GetRoll(angle));
    EXPECT_FALSE(accelerometer.GetPitch(angle));
    EXPECT_EQ(angle, 0.0);

    Accelerometer::Configuration configuration;
    EXPECT_TRUE(accelerometer.Configure(&configuration));
    EXPECT_TRUE(accelerometer.IsConfiguredOnce());
    EXPECT_EQ(&accelerometer.GetConfiguration(), &accelerometer.GetDefaultConfiguration());
}

class AccelerometerTree : public HalTest::SimulatedTree {
protected:
    void SetUp() override {
        HalTest::SimulatedTree::SetUp();
        LinuxIIOAccel::ForgetFiles();
    }
    void TearDown() override {
        handlerHold.release = true;
        accelerometer.reset();
        LinuxIIOAccel::ForgetFiles();
        HalTest::SimulatedTree::TearDown();
    }
    std::string iio(const char* file) const { return root + "/sys/bus/iio/devices/iio:device0/" + file; }
    // Raw counts as the driver shows them in the three files.
    void inject(int x, int y, int z) {
        ASSERT_TRUE(HalTest::WriteText(iio("in_accel_x_raw"), std::to_string(x) + "\n"));
        ASSERT_TRUE(HalTest::WriteText(iio("in_accel_y_raw"), std::to_string(y) + "\n"));
        ASSERT_TRUE(HalTest::WriteText(iio("in_accel_z_raw"), std::to_string(z) + "\n"));
    }
    void build() {
        auto* hardwareInfo = new LinuxIIOAccel::HardwareInfo;
        Accelerometer::Configuration configuration;
        ASSERT_TRUE(LinuxIIOAccel::ExtractHardwareInfo(ACCELEROMETER_3AXIS, *hardwareInfo, configuration));
        accelerometer = std::make_unique<LinuxIIOAccel>(hardwareInfo, GOS_get_process_cpu_mask());
        ASSERT_TRUE(accelerometer->Build(&GpioSysfsName, 5));
    }
    // Waits (generously) until the condition holds on the smoothed sample.
    bool waitFor(const std::function<bool(const Vector3&, bool)>& condition) {
        for (int i = 0; i < 1000; ++i) {
            Vector3 sample;
            const bool valid = accelerometer->GetRawSample(sample);
            if (condition(sample, valid)) {
                return true;
            }
            GOS_task_sleep_ns(10000000);
        }
        return false;
    }
    // Holds the accelerometer's thread in the interrupt callback, which it
    // runs between its ticks: while held, no tick reads the files, so that
    // the three can change together. The line rises again until the
    // callback runs (an edge pending when the thread starts waiting is
    // dropped).
    bool holdTicks() {
        handlerHold.release = false;
        handlerHold.entered = false;
        if (!accelerometer->SetInterruptCallback(&HandlerHold::Callback, &handlerHold)) {
            return false;
        }
        for (int attempt = 0; attempt < 200 && !handlerHold.entered.load(); ++attempt) {
            if (!ZulSim::SetGpioValue(5, 0) || !ZulSim::SetGpioValue(5, 1)) {
                return false;
            }
            for (int i = 0; i < 50 && !handlerHold.entered.load(); ++i) {
                GOS_task_sleep_ns(1000000);
            }
        }
        return handlerHold.entered.load();
    }
    void releaseTicks() {
        accelerometer->ClearInterruptCallback();
        handlerHold.release = true;
    }
    struct HandlerHold {
        static void Callback(void* argument) {
            auto* hold = static_cast<HandlerHold*>(argument);
            hold->entered = true;
            while (!hold->release.load()) {
                GOS_task_sleep_ns(200000);
            }
        }
        std::atomic<bool> entered{false};
        std::atomic<bool> release{true};
    };
    HandlerHold handlerHold;
    std::unique_ptr<LinuxIIOAccel> accelerometer;
};

TEST_F(AccelerometerTree, FindsItsFilesAndSensitivity) {
    LinuxIIOAccel::HardwareInfo hardwareInfo;
    Accelerometer::Configuration configuration;
    ASSERT_TRUE(LinuxIIOAccel::ExtractHardwareInfo(ACCELEROMETER_3AXIS, hardwareInfo, configuration));
    EXPECT_EQ(hardwareInfo.Function, ACCELEROMETER_3AXIS);
    EXPECT_NEAR(hardwareInfo.Sensitivity, Sensitivity, 1e-12);

    struct Case {
        const char* command;   // run in the IIO device's folder
        const char* error;
    } cases[] = {
        {"printf 'abc\\n' > in_accel_x_scale", "LinuxIIOAccel: failed to read sensitivity file"},
        {"chmod 000 in_accel_x_scale", "LinuxIIOAccel: failed to open sensitivity file"},
        {"rm in_accel_z_scale", "LinuxIIOAccel: LinuxIIOAccel accelerometer not present"},
    };
    for (const Case& c : cases) {
        if (std::string(c.command).rfind("chmod", 0) == 0 && ::geteuid() == 0) {
            continue;   // root opens it all the same
        }
        ASSERT_TRUE(HalTest::Run("cd '" + iio("") + "' && " + c.command));
        LinuxIIOAccel::ForgetFiles();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(LinuxIIOAccel::ExtractHardwareInfo(ACCELEROMETER_3AXIS, hardwareInfo, configuration));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(std::string(" - Error - ") + c.error), std::string::npos) << c.command << log;
    }
}

TEST_F(AccelerometerTree, SmoothsInjectedSamplesEveryTick) {
    inject(10, 1000, -20);
    build();
    // The first sample is taken whole, with the axes turned as the sensor lies.
    Vector3 first;
    ASSERT_TRUE(accelerometer->GetRawSample(first));
    EXPECT_EQ(first.x, -20.0);
    EXPECT_EQ(first.y, -10.0);
    EXPECT_EQ(first.z, 1000.0);

    // Every tick after the change reads all three new values.
    ASSERT_TRUE(holdTicks());
    inject(110, 800, 380);
    releaseTicks();
    const Vector3 target{380, -110, 800};
    Vector3 seen;
    ASSERT_TRUE(waitFor([&](const Vector3& s, bool valid) {
        seen = s;
        return valid && s.x != first.x;
    }));
    // After n ticks each axis has gone 1 - 0.885^n of the way, the same n for all.
    const double remaining = (seen.x - target.x) / (first.x - target.x);
    const double ticks = std::log(remaining) / std::log(0.885);
    const int n = static_cast<int>(std::lround(ticks));
    ASSERT_GE(n, 1);
    EXPECT_NEAR(ticks, n, 1e-6);
    const double keep = std::pow(0.885, n);
    EXPECT_NEAR(seen.y, target.y + (first.y - target.y) * keep, 1e-6);
    EXPECT_NEAR(seen.z, target.z + (first.z - target.z) * keep, 1e-6);

    // The readings convert the smoothed sample: compared between two equal
    // reads of it, so that no tick falls in between.
    bool compared = false;
    for (int i = 0; i < 100 && !compared; ++i) {
        Vector3 before;
        Vector3 after;
        Vector3 g;
        Vector3 tilt;
        double pitch = 0;
        double roll = 0;
        ASSERT_TRUE(accelerometer->GetRawSample(before));
        ASSERT_TRUE(accelerometer->GetAccelerations(g));
        ASSERT_TRUE(accelerometer->GetTiltAngles(tilt));
        ASSERT_TRUE(accelerometer->GetPitch(pitch));
        ASSERT_TRUE(accelerometer->GetRoll(roll));
        ASSERT_TRUE(accelerometer->GetRawSample(after));
        if (before.x != after.x || before.y != after.y || before.z != after.z) {
            continue;
        }
        compared = true;
        EXPECT_DOUBLE_EQ(g.z, before.z * 0.001 * Sensitivity);
        EXPECT_DOUBLE_EQ(pitch, std::atan2(before.x, std::hypot(before.y, before.z)) * 57.29577951308232);
        EXPECT_DOUBLE_EQ(roll, std::atan2(before.y, std::sqrt(0.1 * before.x * before.x + before.z * before.z)) *
                                   57.29577951308232);
        EXPECT_DOUBLE_EQ(tilt.x, pitch);
    }
    EXPECT_TRUE(compared);
}

// A stream that fails is reported once and read again on the next ticks;
// meanwhile the readings say there is no sample, and the smoothing starts
// afresh from the first good one.
TEST_F(AccelerometerTree, FailingStreamIsReportedAndRecovers) {
    inject(0, 1024, 0);
    build();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(HalTest::WriteText(iio("in_accel_y_raw"), "busy\n"));
    EXPECT_TRUE(waitFor([](const Vector3&, bool valid) { return !valid; }));
    Vector3 out{1, 2, 3};
    EXPECT_FALSE(accelerometer->GetTiltAngles(out));
    EXPECT_EQ(out.x + out.y + out.z, 0.0);
    GOS_task_sleep_ns(300000000);   // a few failing ticks
    inject(-300, 0, 400);
    EXPECT_TRUE(waitFor([](const Vector3&, bool valid) { return valid; }));
    const std::string log = testing::internal::GetCapturedStdout();
    Vector3 sample;
    ASSERT_TRUE(accelerometer->GetRawSample(sample));
    EXPECT_EQ(sample.x, 400.0) << "taken whole, not smoothed from the old sample";
    EXPECT_EQ(sample.y, 300.0);
    const std::string failure = "LinuxIIOAccel: failed to read acceleration files";
    const size_t first = log.find(failure);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(failure, first + 1), std::string::npos) << "reported once per failure" << log;
    EXPECT_NE(log.find("LinuxIIOAccel: acceleration files readable again"), std::string::npos) << log;
    EXPECT_TRUE(accelerometer->IsHandlerRunning());
}

TEST_F(AccelerometerTree, RisingInterruptLineCallsTheCallbackOnce) {
    build();
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/gpio/gpio5/edge"), "rising");
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/gpio/gpio5/direction").substr(0, 2), "in");
    static std::atomic<int> calls{0};
    static std::atomic<void*> argument{nullptr};
    calls = 0;
    int marker = 0;
    ASSERT_TRUE(accelerometer->SetInterruptCallback(
        [](void* a) {
            argument = a;
            ++calls;
        },
        &marker));
    // The thread drops an edge that is pending when it starts waiting, and a
    // sample taken does not yet mean that it waits: the line rises again
    // until an edge is reported.
    ASSERT_TRUE(waitFor([](const Vector3&, bool valid) { return valid; }));
    for (int attempt = 0; attempt < 200 && calls.load() == 0; ++attempt) {
        ASSERT_TRUE(ZulSim::SetGpioValue(5, 0));
        ASSERT_TRUE(ZulSim::SetGpioValue(5, 1));
        GOS_task_sleep_ns(50000000);
    }
    ASSERT_GE(calls.load(), 1);
    EXPECT_EQ(argument.load(), &marker);
    GOS_task_sleep_ns(300000000);
    const int before = calls.load();
    // A falling line is no event; the next rise is one more call.
    ASSERT_TRUE(ZulSim::SetGpioValue(5, 0));
    ASSERT_TRUE(ZulSim::SetGpioValue(5, 1));
    ASSERT_TRUE(waitFor([before](const Vector3&, bool) { return calls.load() >= before + 1; }));
    GOS_task_sleep_ns(300000000);
    EXPECT_EQ(calls.load(), before + 1);

    accelerometer->ClearInterruptCallback();
    ASSERT_TRUE(ZulSim::SetGpioValue(5, 0));
    ASSERT_TRUE(ZulSim::SetGpioValue(5, 1));
    GOS_task_sleep_ns(300000000);
    EXPECT_EQ(calls.load(), before + 1);

    // Destruction stops the thread and unexports the line.
    accelerometer.reset();
    struct stat status {};
    EXPECT_NE(::stat((root + "/sys/class/gpio/gpio5").c_str(), &status), 0);
}

TEST_F(AccelerometerTree, BuildRefusesAMissingInterruptLine) {
    auto* hardwareInfo = new LinuxIIOAccel::HardwareInfo;
    Accelerometer::Configuration configuration;
    ASSERT_TRUE(LinuxIIOAccel::ExtractHardwareInfo(ACCELEROMETER_3AXIS, *hardwareInfo, configuration));
    accelerometer = std::make_unique<LinuxIIOAccel>(hardwareInfo, GOS_get_process_cpu_mask());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(accelerometer->Build(&GpioSysfsName, -1));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(" - Error - Build gpio params wrong"), std::string::npos) << log;
    EXPECT_NE(log.find(" - Error - GPIO setup failed"), std::string::npos) << log;
    EXPECT_FALSE(accelerometer->IsHandlerRunning());
}

}  // namespace

}  // namespace accelerometer_test
