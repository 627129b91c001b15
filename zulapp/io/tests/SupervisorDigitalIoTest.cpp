// The Supervisor's digital I/O made by the installed factory: the device
// maps and getters, the run order's start and stop of the components, and
// the search by function name over them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "DigitalIo.hpp"
#include "Input.hpp"
#include "Output.hpp"
#include "RuntimeFakeDevices.h"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"
#include "Utils.hpp"

namespace supervisor_digital_io_test {

using namespace runtimetest;

namespace {

// Fixture whose tests add their fake devices to the context first and call NewSupervisor
// afterwards: the component maps are already filled when the constructor returns, so they reflect
// the devices present at that moment.
class SupervisorDigitalIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(EnsureRuntime());
        // The factory has to be in place before a Supervisor is constructed, since the tests read
        // its maps without running it first.
        InstallDigitalIo();
    }
    // The factory is static state of the class and would outlive this test. Clearing it keeps
    // Supervisors made by later tests in the same process from picking it up. gtest calls this
    // even when SetUp failed.
    void TearDown() override { Supervisor::SetDigitalIoFactory(nullptr); }

    // Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function that
    // returns a value. A failed creation therefore still reaches the caller as an empty pointer.
    SharedPtr<Supervisor> NewSupervisor() {
        SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        EXPECT_TRUE(supervisor);
        return supervisor;
    }

    // A fixture member, so it is destroyed after the test body's local Supervisor and components,
    // whose devices it supplies.
    FakeContext context;
};

TEST_F(SupervisorDigitalIoTest, MapsHoldOneComponentPerDeviceKeyedByFunction) {
    // INPUT_3 is added before INPUT_1, so finding INPUT_1 at begin() shows that the map does not
    // follow the order of the Add calls.
    FakeInput* in3 = context.Add<FakeInput>(HalNs::INPUT_3);
    FakeInput* in1 = context.Add<FakeInput>(HalNs::INPUT_1);
    FakeOutput* out2 = context.Add<FakeOutput>(HalNs::OUTPUT_2);
    FakeLed* led = context.Add<FakeLed>(HalNs::LED_HMI_STATUS);
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    ASSERT_TRUE(supervisor);

    ASSERT_EQ(supervisor->inputs.size(), 2u);
    EXPECT_EQ(supervisor->inputs.begin()->first, HalNs::INPUT_1);
    // Comparing addresses proves that the component wraps this very device object and not merely
    // one with the same function.
    EXPECT_EQ(&supervisor->GetInput(HalNs::INPUT_1)->GetHalDevice(), in1);
    EXPECT_EQ(&supervisor->GetInput(HalNs::INPUT_3)->GetHalDevice(), in3);
    EXPECT_EQ(&supervisor->GetOutput(HalNs::OUTPUT_2)->GetHalDevice(), out2);
    EXPECT_EQ(&supervisor->GetLed(HalNs::LED_HMI_STATUS)->GetHalDevice(), led);
    EXPECT_EQ(supervisor->GetLed(HalNs::LED_HMI_STATUS)->GetFunction(), HalNs::LED_HMI_STATUS);

    // Numbers no device carries, and kinds the board lacks.
    EXPECT_FALSE(supervisor->GetInput(HalNs::INPUT_2));
    // OUTPUT_2 does exist here, but as an output: each getter searches its own kind only.
    EXPECT_FALSE(supervisor->GetInput(HalNs::OUTPUT_2));
    EXPECT_FALSE(supervisor->GetLed(HalNs::LED_HMI_COM));
    EXPECT_FALSE(supervisor->GetLed(1000));
    EXPECT_TRUE(supervisor->beepers.empty());
    EXPECT_FALSE(supervisor->GetBeeper(HalNs::BEEPER_INTERNAL));
}

TEST_F(SupervisorDigitalIoTest, TwoDevicesWithOneFunctionKeepTheLaterOne) {
    // Registered under INPUT_1 and INPUT_2, both reporting INPUT_2: the
    // context lists them in that order.
    (void)context.Add<FakeInput>(HalNs::INPUT_1, HalNs::INPUT_2);
    // The key is the function a device reports, not the one it was registered under, so both land
    // on INPUT_2 and one entry is left.
    FakeInput* later = context.Add<FakeInput>(HalNs::INPUT_2, HalNs::INPUT_2);
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    ASSERT_EQ(supervisor->inputs.size(), 1u);
    EXPECT_EQ(&supervisor->GetInput(HalNs::INPUT_2)->GetHalDevice(), later);
    EXPECT_FALSE(supervisor->GetInput(HalNs::INPUT_1));
}

TEST_F(SupervisorDigitalIoTest, AComponentHeldElsewhereOutlivesTheSupervisor) {
    (void)context.Add<FakeBeeper>(HalNs::BEEPER_INTERNAL);
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    SharedPtr<Beeper> beeper = supervisor->GetBeeper(HalNs::BEEPER_INTERNAL);
    ASSERT_TRUE(beeper);
    // Drops the test's reference to the Supervisor. The beeper lives on through its own shared
    // pointer, and its device through the context, so Start still has something to drive.
    supervisor.Reset();
    EXPECT_TRUE(beeper->IsInstanced());
    EXPECT_TRUE(beeper->Start());
    EXPECT_TRUE(beeper->IsStarted());
}

TEST_F(SupervisorDigitalIoTest, RunStartsEveryDeviceComponentAndStopsThem) {
    (void)context.Add<FakeInput>(HalNs::INPUT_1);
    (void)context.Add<FakeOutput>(HalNs::OUTPUT_1);
    (void)context.Add<FakeLed>(HalNs::LED_HMI_READY);
    (void)context.Add<FakeBeeper>(HalNs::BEEPER_INTERNAL);
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    ASSERT_TRUE(supervisor->digitalIo);

    int32_t result = -1;
    // Run blocks until a stop is requested, hence the separate thread. It writes to result by
    // reference, so the thread is joined before that variable goes out of scope.
    std::thread runner([&] { EXPECT_TRUE(supervisor->Run(result)); });
    // The started checks below do not wait: they rely on the components being started before the
    // Running state becomes visible.
    ASSERT_TRUE(Eventually([&] { return supervisor->GetRunState() == Supervisor::Running; }));
    EXPECT_TRUE(supervisor->digitalIo->IsStarted());
    EXPECT_TRUE(supervisor->GetInput(HalNs::INPUT_1)->IsStarted());
    EXPECT_TRUE(supervisor->GetOutput(HalNs::OUTPUT_1)->IsStarted());
    EXPECT_TRUE(supervisor->GetLed(HalNs::LED_HMI_READY)->IsStarted());
    EXPECT_TRUE(supervisor->GetBeeper(HalNs::BEEPER_INTERNAL)->IsStarted());

    supervisor->RequestStop();
    // Once Run has returned the components are stopped, so the checks need no polling. The maps
    // keep their entries, and the getters still return the components.
    runner.join();
    EXPECT_FALSE(supervisor->digitalIo->IsStarted());
    EXPECT_FALSE(supervisor->GetInput(HalNs::INPUT_1)->IsStarted());
    EXPECT_FALSE(supervisor->GetOutput(HalNs::OUTPUT_1)->IsStarted());
    EXPECT_FALSE(supervisor->GetLed(HalNs::LED_HMI_READY)->IsStarted());
    EXPECT_FALSE(supervisor->GetBeeper(HalNs::BEEPER_INTERNAL)->IsStarted());
}

TEST(DigitalIoSearch, FindByFunctionNameFindsTheComponentOfTheNamedFunction) {
    ASSERT_TRUE(EnsureRuntime());
    // The fakes are declared before the vector, so they are destroyed after the outputs that refer
    // to them.
    FakeOutput out1(HalNs::OUTPUT_1);
    FakeOutput out2(HalNs::OUTPUT_2);
    FakeOutput unnamed(static_cast<HalNs::FunctionEnum>(77));
    std::vector<SharedPtr<Output>> outputs = {MakeShared<Output>(out1), MakeShared<Output>(out2),
                                              MakeShared<Output>(unnamed)};
    struct Case {
        const char* name;
        // Index expected in outputs, or -1 for no match. "OUTPUT_2" gives 1, while "output_2" and
        // the name with a trailing blank give -1, because the comparison is exact.
        int found;
    } cases[] = {{"OUTPUT_2", 1}, {"OUTPUT_1", 0}, {"", 2}, {"OUTPUT_9", -1}, {"output_2", -1}, {"OUTPUT_2 ", -1}};
    for (const Case& c : cases) {
        // Reset to end() for every case, so a position left by an earlier hit cannot satisfy a
        // later one.
        auto position = outputs.end();
        const bool found = FindByFunctionName(outputs.begin(), outputs.end(), c.name, position);
        EXPECT_EQ(found, c.found >= 0) << c.name;
        if (found) {
            EXPECT_EQ(position - outputs.begin(), c.found) << c.name;
        }
    }
    auto position = outputs.end();
    // A null name is answered with false, like a name that matches nothing.
    EXPECT_FALSE(FindByFunctionName(outputs.begin(), outputs.end(), nullptr, position));
}

}  // namespace

}  // namespace supervisor_digital_io_test
