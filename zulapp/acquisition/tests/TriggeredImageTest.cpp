// Image working item and photometry set-up with a real trigger source: an
// input registration over a digital input of a generated simulated camera,
// whose line the test drives.
#include <gtest/gtest.h>

#include "DigitalIOTestSupport.hpp"
#include "HalLinuxDigitalIO.hpp"
#include "ImageSetupTestSupport.hpp"
#include "ImageWorkingItem.hpp"
#include "PhotometryWorkingItem.hpp"

namespace triggered_image_test {

using namespace ImageSetupTest;
using HalTest::WaitFor;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using S = ImageWorkingItemState;

namespace {

constexpr int InputGpio = 48;

// Counts the transitions an input delivers.
class EdgeCounter {
public:
    // Edges are delivered while the test thread polls the count, hence the atomic counter.
    void On(Input&, TransitionTypeEnum, unsigned long) { count.fetch_add(1); }
    std::atomic<int> count{0};
    ZIDUD_INSTANCE_DELEGATE(EdgeCounter, 3, handler, On, Input&, TransitionTypeEnum, unsigned long);
};

class TriggeredImage : public ImageSetupFixtureOn<HalTest::TimedTree> {
protected:
    void SetUp() override {
        ImageSetupFixtureOn<HalTest::TimedTree>::SetUp();
        // A fatal assertion in the base SetUp leaves just that function, so the failure has to be
        // asked for here before anything is built on a half-made fixture.
        if (HasFatalFailure()) {
            return;
        }
        // The order follows the dependencies: the device is built on the line, the listener
        // watches it, the input wraps it, and the registration offers the input as a trigger
        // source.
        device = std::make_unique<HalNs::LINUX::LinuxInput>(
            new HalNs::Input::HardwareInfo(HalNs::INPUT_1, true, 7, 0x0C));
        ASSERT_TRUE(device->Build(&HalNs::GpioSysfsName, InputGpio, nullptr));
        ASSERT_TRUE(listener.Start({device.get()}, ~0ull));
        input = MakeShared<Input>(*device);
        ASSERT_TRUE(input);
        ASSERT_TRUE(input->Start());
        registration = InputRegistration::Create(supervisor, InputBlockEntry{0, input, {1, 4, 0}});
        ASSERT_TRUE(registration);
    }
    // Undoes SetUp from the top down. The input may be missing if SetUp stopped early. The
    // listener received a plain pointer to the device, so it has to stop before the device is
    // destroyed.
    void TearDown() override {
        registration = SharedPtr<InputRegistration>();
        if (input) {
            input->UnsubscribeTransitions(edges.handler, 3);
            (void)input->Stop();
        }
        input = SharedPtr<Input>();
        listener.Stop();
        device.reset();
        ImageSetupFixtureOn<HalTest::TimedTree>::TearDown();
    }
    // Drives the line and waits until the input has delivered the edge (a
    // line changed twice before the listener reads it would show none).
    // Counting edges: only once the sources are configured (a started input
    // with listeners refuses a configuration).
    void Listen() { input->SubscribeTransitions(edges.handler, 3); }
    void Line(int raw) {
        // The count is read before the line changes, so an edge delivered very quickly is not
        // missed. Listen must have been called, and raw must differ from the current level:
        // without a change there is no edge and the wait fails.
        const int before = edges.count.load();
        ASSERT_TRUE(ZulSim::SetGpioValue(InputGpio, raw));
        ASSERT_TRUE(WaitFor([&] { return edges.count.load() > before; }));
    }
    // A rising then a falling edge.
    void Pulse() {
        Line(1);
        Line(0);
    }

    // Members are destroyed in reverse order, so the counter, whose handler the input may hold,
    // goes last.
    EdgeCounter edges;
    std::unique_ptr<HalNs::LINUX::LinuxInput> device;
    HalNs::LINUX::InputListener listener;
    SharedPtr<Input> input;
    SharedPtr<InputRegistration> registration;
};

// Follows ownership of the input through a whole acquisition: taken at the start, refused to a
// rival with another token, and given back at the end without the test releasing anything.
TEST_F(TriggeredImage, AnEdgeOnTheInputAcquiresAndTheInputIsGivenBack) {
    SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    SharedPtr<ImageWorkingItem> item = MakeShared<ImageWorkingItem>(ImageWorkingItem::Sources{registration});
    ASSERT_TRUE(item->TryStart(supervisor, acquisition, token, true, token, NewBuffer(), nullptr));
    Listen();
    EXPECT_EQ(item->ReadState().value, S::WaitingForTrigger);
    EXPECT_TRUE(registration->IsStarted());
    EXPECT_EQ(token->OwnedCount(), 1) << "the input is owned while the item waits";
    SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    SharedPtr<ImageWorkingItem> rival = MakeShared<ImageWorkingItem>(ImageWorkingItem::Sources{registration});
    EXPECT_FALSE(rival->TryStart(supervisor, acquisition, other, true, other, NewBuffer(), nullptr))
        << "the owned input refuses another token";
    const int before = sensor->starts.load();
    // A pulse sent before the item has registered its promise would find nobody waiting. A count
    // of exactly 1 also shows that the refused rival left no promise behind.
    ASSERT_TRUE(WaitFor([&] { return registration->PendingPromiseCount() == 1; }));
    Pulse();
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadState().value, S::Acquired);
    // The pulse has two edges, yet one image is taken.
    EXPECT_EQ(sensor->starts.load(), before + 1);
    EXPECT_FALSE(registration->IsStarted()) << "the item stopped what it started";
    EXPECT_EQ(token->OwnedCount(), 0);
    EXPECT_EQ(registration->PendingPromiseCount(), 0);
}

TEST_F(TriggeredImage, CancelWhileWaitingLeavesNoPromiseOnTheInput) {
    SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    SharedPtr<ImageWorkingItem> item = MakeShared<ImageWorkingItem>(ImageWorkingItem::Sources{registration});
    ASSERT_TRUE(item->TryStart(supervisor, acquisition, token, true, token, NewBuffer(), nullptr));
    // Cancelled, not Requested: the checks below follow without any wait, so the promise, the
    // input and the ownership must be gone when Cancel returns.
    EXPECT_EQ(item->Cancel(), VivedOzuzoveDezezazudNs::PromiseCancelResult::Cancelled);
    EXPECT_EQ(registration->PendingPromiseCount(), 0);
    EXPECT_FALSE(registration->IsStarted());
    EXPECT_EQ(token->OwnedCount(), 0);
}

TEST_F(TriggeredImage, PhotometryTakesOneImagePerEdge) {
    RadArodavu::ResetCurrent();
    sensor->pixel = [](uint64_t, const HalNs::Sensor::Configuration& c) {
        return static_cast<uint8_t>(std::min(255.0, 0.5 * c.ExposureTime * c.AnalogGain / 64.0));
    };
    SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    SharedPtr<PhotometryWorkingItem> item = MakeShared<PhotometryWorkingItem>();
    item->triggerSources.push_back(registration);
    const int before = sensor->starts.load();
    ASSERT_TRUE(item->TryStart(supervisor, acquisition, pool, token, true, token,
                               acquisition->GetDefaultConfiguration(), 2, INT32_MAX));
    Listen();
    int pulses = 0;
    // The search decides how many images it needs, so the loop supplies pulses until the item
    // leaves Running. MaxImages bounds it should the search fail to end.
    while (item->ReadState() == PhotometryWorkingItemState::Running && pulses < PhotometrySearch::MaxImages) {
        // Two events can end this wait: the next image asks for an edge, or the last score has
        // finished the set-up. Waiting for the promise alone would run into the time limit after
        // the final image.
        if (!WaitFor([&] {
                return registration->PendingPromiseCount() == 1 ||
                       item->ReadState() != PhotometryWorkingItemState::Running;
            })) {
            break;
        }
        if (item->ReadState() != PhotometryWorkingItemState::Running) {
            break;
        }
        EXPECT_EQ(sensor->starts.load(), before + pulses) << "no image before its edge";
        Pulse();
        ++pulses;
        // The next round must not begin before this image has started, because the promise just
        // used could still be counted as pending. Comparing for equality also shows that the
        // second edge of the pulse started no extra image.
        ASSERT_TRUE(WaitFor([&] { return sensor->starts.load() == before + pulses; }))
            << "the edge started an image; pending " << registration->PendingPromiseCount() << " state "
            << item->ReadState() << " starts " << sensor->starts.load() - before << " pulses " << pulses;
    }
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadState(), PhotometryWorkingItemState::ComputationEnded);
    EXPECT_EQ(sensor->starts.load(), before + pulses);
    // One pulse, one acquisition and one score belong together; the three counts have to agree at
    // the end.
    EXPECT_EQ(item->ImagesScored(), pulses);
    EXPECT_FALSE(registration->IsStarted());
    EXPECT_EQ(token->OwnedCount(), 0);
    std::printf("photometry over a triggered input: %d edges, exposure %u\n", pulses, item->ReadResult().exposureTime);
}

}  // namespace

}  // namespace triggered_image_test
