// Digital inputs on simulated GPIO lines: logical level, configuration and
// fall-through, edge filter, software and hardware debouncing, and the
// listener of the context; edges come from the simulator.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "DigitalIOTestSupport.hpp"
#include "HalIMXContext.hpp"
#include "HalLinuxDigitalIO.hpp"

namespace digital_input_test {

using namespace HalNs;
using HalTest::EdgeLog;
using HalTest::WaitFor;
using LINUX::LinuxInput;

namespace {

// The tests also spell this number out in sysfs paths such as gpio48 and in simulator commands, so
// changing it here means changing those strings too.
constexpr int Gpio = 48;

// The fixture owns one input and one listener, and a test puts them together in order: make()
// builds the input, listen() starts the listener on it, and edges set in the simulator then reach
// the registered handler on the listener's side. The tests therefore wait with WaitFor instead of
// checking right after a level change.
class DigitalInput : public HalTest::TimedTree {
protected:
    // The listener must stop before the input is deleted, because it was started with a pointer to
    // it. Stop() also runs here for tests that never started the listener or have already stopped
    // it.
    void TearDown() override {
        listener.Stop();
        delete input;
        HalTest::TimedTree::TearDown();
    }
    // Every set-up allowed; steps 16 to 64 in software, 4 to 64 with a setter.
    LinuxInput* make(std::unique_ptr<LinuxInput::IDebouncingSetter> setter = nullptr) {
        // The masks are sums of single steps: 112 is 16 + 32 + 64, and 124 adds 4 and 8. The
        // setter is tested here, before std::move hands it to Build.
        const uint32_t steps = setter ? 124 : 112;
        input = new LinuxInput(new Input::HardwareInfo(INPUT_1, false, 7, steps));
        // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function
        // that returns a value. After a failed Build the test goes on with the unbuilt input.
        EXPECT_TRUE(input->Build(&GpioSysfsName, Gpio, std::move(setter)));
        return input;
    }
    // A failing ASSERT in a helper leaves only the helper, not the test that called it. The same
    // holds for drive().
    void listen() { ASSERT_TRUE(listener.Start({input}, ~0ull)); }
    // Drives the line and waits until the listener has read it.
    void drive(int level) {
        // Use this where the handler is not expected to report the change, so that there is no
        // count to wait for. It needs a running listener.
        ASSERT_TRUE(ZulSim::SetGpioValue(Gpio, level));
        ASSERT_TRUE(WaitFor([&] { return input->RawLevel() == (level != 0); }));
    }

    // Null until make() runs, so TearDown's delete does nothing in a test that builds no input of
    // its own.
    LinuxInput* input = nullptr;
    LINUX::InputListener listener;
    EdgeLog log;
};

TEST_F(DigitalInput, BuildExportsTheLineAsInputAndReadsItsLevel) {
    ASSERT_TRUE(ZulSim::RunCommand("gpio 48") != "0");   // not exported yet
    make();
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/gpio/gpio48/direction"), "in");
    EXPECT_TRUE(HalTest::HasLine("gpio-export write 48"));
    EXPECT_FALSE(input->RawLevel());
    // Deleted within the test so that the unexport can be checked, then set to null so that
    // TearDown does not delete it a second time.
    delete input;
    input = nullptr;
    EXPECT_TRUE(HalTest::HasLine("gpio-unexport write 48")) << "destruction unexports";

    LinuxInput failing(new Input::HardwareInfo(INPUT_1, false, 7, 112));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(failing.Build(&GpioSysfsName, 5000, nullptr));
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" - Error - Build failed while export input GPIO"),
              std::string::npos);
}

TEST_F(DigitalInput, LogicalLevelOverSetupAndPolarity) {
    make();
    for (uint32_t polarity : {0u, 1u}) {
        for (uint32_t setup : {1u, 2u, 4u}) {
            const Input::Configuration configuration(polarity, setup, 0);
            ASSERT_TRUE(input->Configure(&configuration));
            for (int raw : {0, 1}) {
                ASSERT_TRUE(ZulSim::SetGpioValue(Gpio, raw));
                // Set-up 1 and polarity 0 each invert the level, so together they cancel out. For
                // raw 1, set-up 1 and polarity 0, (true != true) is false and false != true gives
                // true. With set-up 4 and polarity 0 the same raw level gives false.
                const bool expected = ((raw == 1) != (setup == 1)) != (polarity == 0);
                EXPECT_EQ(input->GetValue(), expected) << polarity << " " << setup << " " << raw;
            }
        }
    }
}

TEST_F(DigitalInput, ConfigurationCheckAndFallthrough) {
    make();
    struct Check {
        // The fields are polarity, set-up and debouncing step. A set-up or step has to be one
        // single bit of its mask: set-up 3 is 1 + 2 and step 48 is 16 + 32, so both are refused
        // although their bits are allowed one by one. Steps 8 and 128 lie outside 112, while step
        // 0 passes without being in the mask.
        Input::Configuration configuration;
        bool ok;
    } checks[] = {
        {{1, 4, 0}, true},   {{0, 1, 16}, true},  {{1, 2, 64}, true},   {{2, 4, 0}, false},
        {{1, 0, 0}, false},  {{1, 3, 0}, false},  {{1, 4, 8}, false},   {{1, 4, 128}, false},
        {{1, 4, 48}, false},
    };
    for (const Check& c : checks) {
        EXPECT_EQ(input->CheckConfiguration(&c.configuration), c.ok)
            << c.configuration.Polarity << " " << c.configuration.ElectricalSetup << " " << c.configuration.Debouncing;
    }
    EXPECT_FALSE(input->CheckConfiguration(nullptr));

    // higher and lower say in which direction the step may be moved. The result is 1 for an
    // unchanged configuration, 2 for an adjusted one and 0 for none found.
    struct Fall {
        uint32_t mask;
        uint32_t step;
        bool higher, lower;
        int32_t result;
        uint32_t out;
    } falls[] = {
        {112, 32, true, true, 1, 32},   // valid: copied
        {112, 1, true, false, 2, 16},   // raised to the first allowed step
        {124, 128, false, true, 2, 64}, // lowered
        {112, 2, false, true, 0, 2},    // may not be raised
        {124, 128, true, false, 0, 128},
        {0, 1, true, true, 0, 1},       // nothing allowed
    };
    for (const Fall& f : falls) {
        // The probe is never built: the answer depends on the hardware info alone and needs no
        // line.
        LinuxInput probe(new Input::HardwareInfo(INPUT_1, false, 4, f.mask));
        Input::Configuration out;
        EXPECT_EQ(probe.GetFallthroughConfiguration({1, 4, f.step}, {f.higher, f.lower}, out), f.result) << f.step;
        // On result 0 the output still carries the requested step, as with 128 in the fifth row,
        // so a caller has to look at the result and not at the output.
        EXPECT_EQ(out.Debouncing, f.out) << f.step;
        EXPECT_EQ(out.ElectricalSetup, 4u);
    }
    // A step of 0 cannot be adjusted: the other fields are wrong.
    Input::Configuration out;
    EXPECT_EQ(input->GetFallthroughConfiguration({2, 4, 0}, {true, true}, out), 0);
}

TEST_F(DigitalInput, EdgeModesFilterTheEdges) {
    make();
    // A null handler is refused even with a valid mode.
    EXPECT_FALSE(input->RegisterEdgeHandler(Input::EdgeModeBoth, nullptr, &log)) << "no handler";
    listen();

    ASSERT_TRUE(input->RegisterEdgeHandler(Input::EdgeModeActive, &EdgeLog::Handler, &log));
    // The kernel reports both edges although only active ones are wanted; the choice is made
    // afterwards in software. That is why the listener still reads the falls that the handler
    // never gets.
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/gpio/gpio48/edge"), "both");
    ASSERT_TRUE(ZulSim::SetGpioValue(Gpio, 1));
    ASSERT_TRUE(WaitFor([&] { return log.count == 1; }));
    // The fall is filtered out and leaves no count to wait for, so drive() waits for the level
    // instead. Without that wait the line could rise again before the listener had seen it low.
    drive(0);
    ASSERT_TRUE(ZulSim::SetGpioValue(Gpio, 1));
    ASSERT_TRUE(WaitFor([&] { return log.count == 2; }));
    EXPECT_EQ(log.Edges(), (std::vector<uint32_t>{Input::EdgeActive, Input::EdgeActive}));

    // Setting the count to 0 starts the log over, so Edges() below holds just the new entries. The
    // line is high at this point, which makes the next change a fall.
    log.count = 0;
    ASSERT_TRUE(input->RegisterEdgeHandler(Input::EdgeModeInactive, &EdgeLog::Handler, &log));
    ASSERT_TRUE(ZulSim::SetGpioValue(Gpio, 0));
    ASSERT_TRUE(WaitFor([&] { return log.count == 1; }));
    drive(1);
    ASSERT_TRUE(ZulSim::SetGpioValue(Gpio, 0));
    ASSERT_TRUE(WaitFor([&] { return log.count == 2; }));
    EXPECT_EQ(log.Edges(), (std::vector<uint32_t>{Input::EdgeInactive, Input::EdgeInactive}));

    // Both edges, and polarity 0 turns the raw rise into an inactive edge.
    log.count = 0;
    const Input::Configuration inverted(0, 4, 0);
    ASSERT_TRUE(input->Configure(&inverted));
    ASSERT_TRUE(input->RegisterEdgeHandler(Input::EdgeModeBoth, &EdgeLog::Handler, &log));
    ASSERT_TRUE(ZulSim::SetGpioValue(Gpio, 1));
    ASSERT_TRUE(WaitFor([&] { return log.count == 1; }));
    ASSERT_TRUE(ZulSim::SetGpioValue(Gpio, 0));
    ASSERT_TRUE(WaitFor([&] { return log.count == 2; }));
    EXPECT_EQ(log.Edges(), (std::vector<uint32_t>{Input::EdgeInactive, Input::EdgeActive}));

    // A mode of none is accepted together with a handler and switches the kernel's edge reporting
    // off. Unregistering afterwards leaves it off.
    ASSERT_TRUE(input->RegisterEdgeHandler(Input::EdgeModeNone, &EdgeLog::Handler, &log));
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/gpio/gpio48/edge"), "none");
    input->UnregisterEdgeHandler();
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/gpio/gpio48/edge"), "none");
}

TEST_F(DigitalInput, SoftwareDebouncingDropsAGlitchAndPassesALastingChange) {
    make();
    const Input::Configuration debounced(1, 4, IODebouncing_10ms);
    ASSERT_TRUE(input->Configure(&debounced));
    ASSERT_TRUE(input->RegisterEdgeHandler(Input::EdgeModeBoth, &EdgeLog::Handler, &log));
    listen();

    {
        // Up and down again while no timer can expire: shorter than the delay.
        HalTest::FineTimerHold hold;
        ASSERT_TRUE(hold.Held());
        drive(1);
        drive(0);
    }
    // Time has to pass before the count is checked, or an edge that was merely delayed would go
    // unnoticed.
    ASSERT_TRUE(HalTest::FineTimerPassed(50000));
    EXPECT_EQ(log.count, 0) << "a glitch within the debouncing delay is no edge";

    drive(1);
    ASSERT_TRUE(WaitFor([&] { return log.count == 1; }));
    // This second wait would reveal a duplicate edge arriving after the first.
    ASSERT_TRUE(HalTest::FineTimerPassed(50000));
    EXPECT_EQ(log.Edges(), (std::vector<uint32_t>{Input::EdgeActive})) << "one edge for a lasting change";
}

// Inverting the line in the kernel flips what the value file shows; that
// is the new starting level, not an edge, and the next real change is one.
TEST_F(DigitalInput, SetActiveLowIsNoEdge) {
    make();
    ASSERT_TRUE(input->RegisterEdgeHandler(Input::EdgeModeBoth, &EdgeLog::Handler, &log));
    listen();
    // The line itself stays low; only the reading turns from 0 to 1. Since the listener is already
    // running, a flip mistaken for an edge would appear in the log as an extra entry before the
    // inactive one expected below.
    ASSERT_TRUE(input->SetActiveLow(true));
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/gpio/gpio48/value"), "1\n");
    EXPECT_TRUE(input->RawLevel());
    EXPECT_TRUE(input->GetValue());
    ASSERT_TRUE(ZulSim::SetGpioValue(Gpio, 1));   // the line rises: the file shows 0
    ASSERT_TRUE(WaitFor([&] { return log.count == 1; }));
    EXPECT_EQ(log.Edges(), (std::vector<uint32_t>{Input::EdgeInactive}));
    EXPECT_FALSE(input->GetValue());
}

// A handler runs under the input's lock, yet may unregister itself.
TEST_F(DigitalInput, HandlerMayUnregisterItself) {
    make();
    struct Once {
        LinuxInput* input;
        // Atomic because the handler counts on the listener's side while the test polls the value.
        std::atomic<int> calls{0};
        static void Handler(uint32_t, void* argument) {
            auto* self = static_cast<Once*>(argument);
            self->input->UnregisterEdgeHandler();
            // Counted after unregistering, so that once the test sees 1 the edge file already
            // reads "none".
            ++self->calls;
        }
    } once{input};
    ASSERT_TRUE(input->RegisterEdgeHandler(Input::EdgeModeBoth, &Once::Handler, &once));
    listen();
    ASSERT_TRUE(ZulSim::SetGpioValue(Gpio, 1));
    ASSERT_TRUE(WaitFor([&] { return once.calls == 1; }));
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/gpio/gpio48/edge"), "none");
    // Registered again from here, it reports the next edge.
    ASSERT_TRUE(input->RegisterEdgeHandler(Input::EdgeModeBoth, &EdgeLog::Handler, &log));
    ASSERT_TRUE(ZulSim::SetGpioValue(Gpio, 0));
    ASSERT_TRUE(WaitFor([&] { return log.count == 1; }));
    EXPECT_EQ(once.calls, 1);
}

// A pulse that comes and goes while the listener is busy still gives both
// of its edges, whether the simulator's lines are set in the process or
// through one connection of the control socket (socat as the client).
TEST_F(DigitalInput, APulseShorterThanTheListenersReactionKeepsBothEdges) {
    // This handler keeps the listener busy on purpose. It logs the edge first, so a count of 1
    // tells the test that the listener is inside the handler, and then loops until released. The
    // flag stays set afterwards, so later edges pass without blocking.
    struct Held {
        static void Handler(uint32_t edge, void* argument) {
            auto* self = static_cast<Held*>(argument);
            EdgeLog::Handler(edge, &self->log);
            while (!self->release.load()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        EdgeLog log;
        std::atomic<bool> release{false};
    };
    struct Sender {
        const char* name;
        // Each sender sets the line to 0, 1 and 0 and returns whether every step was accepted.
        // Both leave the line low, so the next round starts with a rise again.
        std::function<bool()> send;
    } senders[] = {
        {"in process", [] { return ZulSim::SetGpioValue(Gpio, 0) && ZulSim::SetGpioValue(Gpio, 1) &&
                                   ZulSim::SetGpioValue(Gpio, 0); }},
        {"one control-socket connection",
         [&] {
             // The doubled backslashes leave \n for the shell's printf to turn into line ends, so
             // socat sends three commands over one connection.
             const std::string command =
                 "printf 'gpio 48 0\\ngpio 48 1\\ngpio 48 0\\n' | socat - UNIX-CONNECT:'" + root + "/run/control'";
             FILE* pipe = ::popen(command.c_str(), "r");
             if (pipe == nullptr) {
                 return false;
             }
             char replies[64] = {};
             // One byte is left free in the buffer. The expected answer is three times "ok" and a
             // line end, 9 bytes in all, and pclose is called before the text is compared.
             const size_t got = std::fread(replies, 1, sizeof replies - 1, pipe);
             return ::pclose(pipe) == 0 && std::string(replies, got) == "ok\nok\nok\n";
         }},
    };
    for (const Sender& sender : senders) {
        SCOPED_TRACE(sender.name);
        // Release stopped the listener at the end of the previous round, so it no longer uses this
        // input. In the first round the pointer is null.
        delete input;   // the previous case's
        input = nullptr;
        make();
        Held held;
        // The listener lets go of the handler before it goes, however the case ends.
        struct Release {
            // Declared after held, so it is destroyed first, also when an ASSERT leaves the test
            // early. The flag is set before Stop(), since the listener may still be looping in the
            // handler.
            Held& held;
            LINUX::InputListener& listener;
            ~Release() {
                held.release = true;
                listener.Stop();
            }
        } release{held, listener};
        ASSERT_TRUE(input->RegisterEdgeHandler(Input::EdgeModeBoth, &Held::Handler, &held));
        listen();
        ASSERT_TRUE(ZulSim::SetGpioValue(Gpio, 1));
        ASSERT_TRUE(WaitFor([&] { return held.log.count == 1; })) << "the listener in the first edge's handler";
        // Down, up and down again while the listener is held.
        ASSERT_TRUE(sender.send());
        held.release = true;
        // One rise from the test and three changes from the sender make four edges.
        EXPECT_TRUE(WaitFor([&] { return held.log.count == 4; })) << "four edges, got " << held.log.count;
        EXPECT_EQ(held.log.Edges(), (std::vector<uint32_t>{Input::EdgeActive, Input::EdgeInactive, Input::EdgeActive,
                                                           Input::EdgeInactive}));
    }
}

// A setter that fails: the manager has no input channel 2.
TEST_F(DigitalInput, HardwareDebouncingGoesToTheManagerAndAFailureIsNotCurrent) {
    make(std::make_unique<IMX::DigitalIOManagerDebouncingSetter>(1));
    const Input::Configuration fast(1, 4, IODebouncing_100us);
    ASSERT_TRUE(input->Configure(&fast));
    EXPECT_TRUE(HalTest::HasLine("digitalIO input 1 debounce 100"));
    EXPECT_TRUE(input->IsConfigurationValid());
    // Edges go out at once: the manager has debounced them.
    ASSERT_TRUE(input->RegisterEdgeHandler(Input::EdgeModeBoth, &EdgeLog::Handler, &log));
    listen();
    ASSERT_TRUE(ZulSim::SetGpioValue(Gpio, 1));
    ASSERT_TRUE(WaitFor([&] { return log.count == 1; }));
    // The listener has to let go of the first input before it is deleted; make() then replaces the
    // pointer.
    listener.Stop();
    delete input;

    make(std::make_unique<IMX::DigitalIOManagerDebouncingSetter>(2));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(input->Configure(&fast));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" - Error - Failed to call ioctl DGTIOMNG_CONTROLLER_IOCTL_INPUT_CONFIGURE: Invalid argument"),
              std::string::npos)
        << out;
    // After the failure two things hold at once: the input counts as not validly configured, and
    // GetConfiguration() still returns what was current before, here the initial step of 0.
    EXPECT_FALSE(input->IsConfigurationValid());
    EXPECT_EQ(input->GetConfiguration().Debouncing, 0u) << "the previous configuration stays";
}

// The context's builders, the listener over its inputs and the button's
// inversion, driven through the simulator's control commands.
TEST_F(DigitalInput, ContextListensToItsInputs) {
    PlatformData_IMX data;
    data.HasInput1 = 1;
    IMX::R510QContext context({17, 3}, data);
    const int32_t line = IMX::IMXContext::getLinuxGpioId(1, 16);
    const int32_t button = IMX::IMXContext::getLinuxGpioId(3, 10);
    ASSERT_TRUE(context.createInput(INPUT_1, line, -1));
    ASSERT_TRUE(context.createInput(INPUT_BUTTON_1, button, -1));
    // Only input 1 is enabled in the platform data, so this call reports success without creating
    // anything and the size stays at 2. The button needs no such entry.
    EXPECT_TRUE(context.createInput(INPUT_2, 49, -1)) << "not available: nothing to do";
    EXPECT_EQ(context.GetInputs().size(), 2u);
    const auto* info = context.GetInput(INPUT_1)->GetHardwareInfo();
    EXPECT_EQ(info->Setups, 4u);
    // With -1 as the last argument the input offers just the software steps, 16 + 32 + 64.
    EXPECT_EQ(info->Debouncings, 112u);

    ASSERT_TRUE(context.SetActiveLow(true));
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/gpio/gpio" + std::to_string(button) + "/active_low"), "1\n");
    ASSERT_TRUE(context.StartListener());
    EdgeLog buttonLog;
    ASSERT_TRUE(context.GetInput(INPUT_1)->RegisterEdgeHandler(Input::EdgeModeBoth, &EdgeLog::Handler, &log));
    ASSERT_TRUE(context.GetInput(INPUT_BUTTON_1)->RegisterEdgeHandler(Input::EdgeModeBoth, &EdgeLog::Handler, &buttonLog));
    EXPECT_EQ(ZulSim::RunCommand("gpio " + std::to_string(button) + " 1"), "ok");
    EXPECT_EQ(ZulSim::RunCommand("gpio " + std::to_string(line) + " 1"), "ok");
    ASSERT_TRUE(WaitFor([&] { return log.count == 1 && buttonLog.count == 1; }));
    // The rise of input 1 arrives as an active edge, so SetActiveLow on the context has not
    // inverted this input. For the button only the number of edges is checked.
    EXPECT_EQ(log.Edges(), (std::vector<uint32_t>{Input::EdgeActive}));
    testing::internal::CaptureStdout();
    // The refused second start prints a message, which is captured to keep it out of the test
    // output.
    EXPECT_FALSE(context.StartListener()) << "one listener";
    testing::internal::GetCapturedStdout();
}

}  // namespace

}  // namespace digital_input_test
