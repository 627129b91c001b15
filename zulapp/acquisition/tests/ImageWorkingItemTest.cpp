// The image working item over the scripted sensor and test trigger sources:
// immediate acquisitions, trigger waits (one of two sources, already
// triggered, stopped sources, a trigger that never comes), ownership and
// cancellation in each stage.
#include <gtest/gtest.h>

#include "ImageSetupTestSupport.hpp"
#include "ImageWorkingItem.hpp"

namespace image_working_item_test {

using namespace ImageSetupTest;
using AcquisitionTest::Outcome;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using S = ImageWorkingItemState;

namespace {

// The sources list is the link between the helpers: NewSource appends to it and NewItem builds an
// item over whatever it holds at that moment. A test therefore creates its sources first, and an
// item made while the list is empty has no trigger to wait for. GoogleTest builds a new fixture
// for each test, so list and token start fresh.
class ImageWorkingItemTest : public ImageSetupFixture {
protected:
    SharedPtr<TestTriggerSource> NewSource() {
        SharedPtr<TestTriggerSource> s = MakeShared<TestTriggerSource>();
        sources.push_back(s);
        return s;
    }
    SharedPtr<ImageWorkingItem> NewItem() {
        ImageWorkingItem::Sources list(sources.begin(), sources.end());
        return MakeShared<ImageWorkingItem>(list);
    }
    // The token member is handed over as the configuration token in each call, while the owner is
    // empty unless a test passes one. Each attempt gets its own new buffer, and the null last
    // argument means that no configuration is given.
    bool Start(const SharedPtr<ImageWorkingItem>& item, const SharedPtr<OwnerToken>& owner = {},
               bool configure = true) {
        return item->TryStart(supervisor, acquisition, owner, configure, token, NewBuffer(), nullptr);
    }

    std::vector<SharedPtr<TestTriggerSource>> sources;
    SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
};

TEST_F(ImageWorkingItemTest, WithoutSourcesAcquiresAtOnce) {
    SharedPtr<ImageWorkingItem> item = NewItem();
    AcquisitionConfiguration c = acquisition->GetDefaultConfiguration();
    // 321 lies inside the 20 to 10000 exposure range the fixture publishes, so the limits give no
    // reason to change it before the image is checked.
    c.exposureTime = 321;
    ASSERT_TRUE(item->TryStart(supervisor, acquisition, SharedPtr<OwnerToken>(), false, token, NewBuffer(), c));
    EXPECT_FALSE(Start(item)) << "a started item does not start again";
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    const S s = item->ReadState();
    EXPECT_EQ(s.value, S::Acquired);
    EXPECT_NE(s.startTime, 0u);
    // With no trigger to wait for, start and acquisition share one time stamp.
    EXPECT_EQ(s.startTime, s.acquisitionTime);
    EXPECT_GE(s.endTime, s.acquisitionTime);
    ASSERT_TRUE(item->ReadImage());
    EXPECT_EQ(item->ReadImage()->configuration.exposureTime, 321u) << "the given configuration is used";
}

TEST_F(ImageWorkingItemTest, FaultedOrRefusedAcquisitionFails) {
    SharedPtr<ImageWorkingItem> faulted = NewItem();
    // The script has to be set before Start, because an item without sources begins its
    // acquisition inside TryStart. A failing acquisition does begin, so Start answers true, and
    // the failure shows up only in the state: the wait itself still ends Resolved.
    sensor->Script({Outcome::Fail});
    ASSERT_TRUE(Start(faulted));
    ASSERT_EQ(faulted->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(faulted->ReadState().value, S::Failed);
    EXPECT_FALSE(faulted->ReadImage());

    SharedPtr<ImageWorkingItem> refused = NewItem();
    sensor->Script({Outcome::Refuse});
    EXPECT_FALSE(Start(refused));
    EXPECT_EQ(refused->ReadState().value, S::Idle) << "a refused start may be tried again";
    // The script held a single refusal, which the first attempt used up, so the same item now gets
    // through.
    EXPECT_TRUE(Start(refused));
    ASSERT_EQ(refused->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(refused->ReadState().value, S::Acquired);
}

TEST_F(ImageWorkingItemTest, FirstOfTwoTriggersAcquiresAndCancelsTheOther) {
    SharedPtr<TestTriggerSource> a = NewSource();
    SharedPtr<TestTriggerSource> b = NewSource();
    SharedPtr<ImageWorkingItem> item = NewItem();
    ASSERT_TRUE(Start(item, token));
    EXPECT_EQ(item->ReadState().value, S::WaitingForTrigger);
    EXPECT_TRUE(a->started && b->started);
    EXPECT_EQ(a->configuredWith.Get(), token.Get());
    EXPECT_EQ(b->Waiting(), 1);
    // The count is taken while the item still waits, so the later difference of exactly one
    // belongs to the trigger alone.
    const int before = sensor->starts.load();
    b->Fire(77);
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadState().value, S::Acquired);
    EXPECT_EQ(sensor->starts.load(), before + 1);
    EXPECT_EQ(a->Waiting(), 0) << "the other source's promise was cancelled";
    EXPECT_FALSE(a->started) << "sources the item started are stopped when it ends";
    EXPECT_FALSE(b->started);
    // A second token can own the sources only if the item released them from the first one.
    SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    EXPECT_TRUE(other->TryOwn(sources.begin(), sources.end())) << "ownership was given back";
}

TEST_F(ImageWorkingItemTest, AlreadyTriggeredPromiseAcquiresInsideTryStart) {
    SharedPtr<TestTriggerSource> a = NewSource();
    SharedPtr<TestTriggerSource> b = NewSource();
    // The flag must be set before the item starts, since a promise copies it when the source hands
    // it out. Source a comes first in the list, so its promise is already queued when b's settles,
    // and it has to be withdrawn.
    b->triggerOnStart = true;
    SharedPtr<ImageWorkingItem> item = NewItem();
    ASSERT_TRUE(Start(item));
    EXPECT_EQ(a->Waiting(), 0) << "the collected promise was cancelled";
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadState().value, S::Acquired);
}

TEST_F(ImageWorkingItemTest, RefusalsLeaveTheItemIdleAndHoldingNothing) {
    struct Case {
        const char* name;
        bool ownedByOther;
        bool configureAnswer;
        bool secondStartAnswer;
    };
    const Case cases[] = {
        {"sources owned by another token", true, true, true},
        {"configuration refused", false, false, true},
        {"second source does not start", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the sources of earlier cases would join the next item: the third case
        // would run over six instead of two, among them one that refuses configuration.
        sources.clear();
        SharedPtr<TestTriggerSource> a = NewSource();
        SharedPtr<TestTriggerSource> b = NewSource();
        a->configureAnswer = c.configureAnswer;
        b->startAnswer = c.secondStartAnswer;
        SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
        if (c.ownedByOther) {
            // Only b is taken, so a is still free to own. The zero OwnedCount below thus also
            // rules out a partly completed ownership.
            ASSERT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(b)));
        }
        SharedPtr<ImageWorkingItem> item = NewItem();
        EXPECT_FALSE(Start(item, token));
        EXPECT_EQ(item->ReadState().value, S::Idle);
        // In the last case a itself is willing to start, so it must not be left running when b
        // refuses.
        EXPECT_FALSE(a->started);
        EXPECT_EQ(token->OwnedCount(), 0);
        EXPECT_EQ(a->Waiting() + b->Waiting(), 0);
    }
}

TEST_F(ImageWorkingItemTest, StoppedSourcesEndTheWaitAsFailed) {
    SharedPtr<TestTriggerSource> a = NewSource();
    SharedPtr<ImageWorkingItem> item = NewItem();
    ASSERT_TRUE(Start(item));
    a->Stop();  // its promise ends Cancelled, without a trigger
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    // Nobody cancelled the item itself, so losing its last promise counts as Failed and not as
    // Cancelled.
    EXPECT_EQ(item->ReadState().value, S::Failed);
}

TEST_F(ImageWorkingItemTest, AcquisitionRefusedAfterATriggerEndsFailed) {
    // No trigger is awaited any more once one came: waiting on would wait
    // for nothing.
    SharedPtr<TestTriggerSource> a = NewSource();
    SharedPtr<ImageWorkingItem> item = NewItem();
    ASSERT_TRUE(Start(item, token));
    // Scripted only now because the sensor is not asked to start until the trigger fires.
    sensor->Script({Outcome::Refuse});
    a->Fire(4);
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadState().value, S::Failed);
    EXPECT_FALSE(a->started);
    EXPECT_EQ(token->OwnedCount(), 0);
}

TEST_F(ImageWorkingItemTest, TriggerThatNeverComesEndsAsFailedAfterTheTimeout) {
    SharedPtr<TestTriggerSource> a = NewSource();
    SharedPtr<ImageWorkingItem> item = NewItem();
    // The limit is in microseconds and far below GenerousUs, so it is the item's own timeout that
    // ends the wait. With a start at 1,000,000 the end time must be at least 1,050,000.
    item->SetTriggerTimeout(50'000);
    const int before = sensor->starts.load();
    ASSERT_TRUE(Start(item, token));
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    const S s = item->ReadState();
    EXPECT_EQ(s.value, S::Failed);
    EXPECT_EQ(s.acquisitionTime, 0u);
    EXPECT_GE(s.endTime, s.startTime + 50'000);
    EXPECT_EQ(a->Waiting(), 0);
    EXPECT_FALSE(a->started);
    EXPECT_EQ(token->OwnedCount(), 0);
    EXPECT_EQ(sensor->starts.load(), before);
    // The timeout withdrew the promise from the source, so Fire finds an empty list and resolves
    // nothing.
    a->Fire(5);  // too late: nothing happens
    EXPECT_EQ(item->ReadState().value, S::Failed);
}

TEST_F(ImageWorkingItemTest, CancelInEachStage) {
    // Idle: cancelled at once, nothing acquired.
    SharedPtr<ImageWorkingItem> idle = NewItem();
    EXPECT_EQ(idle->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(idle->ReadState().value, S::Cancelled);
    // Cancelled is final, unlike a refused start, which leaves the item Idle and free to try
    // again.
    EXPECT_FALSE(Start(idle));

    // Waiting with cancellable promises: cancelled at once, endTime stays 0.
    SharedPtr<TestTriggerSource> a = NewSource();
    SharedPtr<ImageWorkingItem> waiting = NewItem();
    ASSERT_TRUE(Start(waiting, token));
    EXPECT_EQ(waiting->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(waiting->ReadState().value, S::Cancelled);
    EXPECT_EQ(waiting->ReadState().endTime, 0u);
    EXPECT_FALSE(a->started);
    EXPECT_EQ(token->OwnedCount(), 0);
    EXPECT_EQ(a->Waiting(), 0);

    // Waiting with a promise that is settling: Cancelling, then Cancelled
    // when it ends (even by a trigger).
    a->refuseCancel = true;
    // The source is still in the list and is started a second time here. Its new promise copies
    // refuseCancel on creation, which is why the flag is set beforehand.
    SharedPtr<ImageWorkingItem> settling = NewItem();
    ASSERT_TRUE(Start(settling));
    EXPECT_EQ(settling->Cancel(), PromiseCancelResult::Requested);
    EXPECT_EQ(settling->ReadState().value, S::Cancelling);
    const int before = sensor->starts.load();
    // The refused cancel left the promise in the source's list, so Fire still reaches it. The
    // trigger then only completes the cancellation and must not start the sensor.
    a->Fire(9);
    ASSERT_EQ(settling->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(settling->ReadState().value, S::Cancelled);
    EXPECT_NE(settling->ReadState().endTime, 0u);
    EXPECT_EQ(sensor->starts.load(), before);
    a->refuseCancel = false;

    // Acquiring: the acquisition is not interrupted and still delivers.
    sources.clear();
    // The acquisition is held open until EndHeld, so that both Cancel calls are sure to meet it
    // running.
    sensor->Script({Outcome::Never});
    SharedPtr<ImageWorkingItem> acquiring = NewItem();
    ASSERT_TRUE(Start(acquiring));
    EXPECT_EQ(acquiring->Cancel(), PromiseCancelResult::Requested);
    EXPECT_EQ(acquiring->ReadState().value, S::Cancelling);
    EXPECT_EQ(acquiring->Cancel(), PromiseCancelResult::AlreadyRequested);
    sensor->EndHeld(HalNs::Acquired);
    ASSERT_EQ(acquiring->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(acquiring->ReadState().value, S::Acquired);
    EXPECT_TRUE(acquiring->ReadImage());
}

}  // namespace

namespace {

TEST_F(ImageWorkingItemTest, WaitForResultCopiesTheStatusAndTheAcquiredImageOnly) {
    SharedPtr<ImageWorkingItem> earlier = NewItem();
    ASSERT_TRUE(Start(earlier));
    ASSERT_EQ(earlier->Wait(GenerousUs), PromiseWaitResult::Resolved);
    // A real image from an earlier item fills the output argument, so a wait that wrongly cleared
    // or replaced it would be noticed.
    AcquisitionImagePtr kept = earlier->ReadImage();
    ASSERT_TRUE(kept);
    SharedPtr<TestTriggerSource> a = NewSource();
    SharedPtr<ImageWorkingItem> item = NewItem();
    ASSERT_TRUE(Start(item));
    // This second handle keeps the image alive, so its address cannot be reused and the pointer
    // comparisons stay meaningful.
    const AcquisitionImagePtr before = kept;
    S status;
    // A zero timeout only looks at the item, yet the status is filled in even though the wait
    // timed out.
    EXPECT_EQ(ImageWorkingItem::WaitForResult(*item, 0, status, kept, nullptr), PromiseWaitResult::TimeOut);
    EXPECT_EQ(status.value, S::WaitingForTrigger);
    EXPECT_EQ(kept.Get(), before.Get()) << "no image before the item has one";

    VivedOzuzoveDezezazudNs::WaitTokenSource fired;
    (void)fired.Cancel();
    // The item is still waiting for its trigger, so it is the already cancelled wait token that
    // brings this call back. Only the wait is cancelled: the item goes on and acquires below.
    EXPECT_EQ(ImageWorkingItem::WaitForResult(*item, -1, status, kept, &fired), PromiseWaitResult::Cancelled);
    EXPECT_EQ(kept.Get(), before.Get());

    a->Fire(1);
    ASSERT_EQ(ImageWorkingItem::WaitForResult(*item, GenerousUs, status, kept, nullptr), PromiseWaitResult::Resolved);
    EXPECT_EQ(status.value, S::Acquired);
    EXPECT_NE(status.endTime, 0u);
    EXPECT_EQ(kept.Get(), item->ReadImage().Get());

    SharedPtr<ImageWorkingItem> cancelled = NewItem();
    ASSERT_TRUE(Start(cancelled));
    (void)cancelled->Cancel();
    AcquisitionImagePtr none;
    // A cancelled item still ends its wait as Resolved; the status tells the outcome, and the
    // empty image handle stays empty.
    ASSERT_EQ(ImageWorkingItem::WaitForResult(*cancelled, GenerousUs, status, none, nullptr),
              PromiseWaitResult::Resolved);
    EXPECT_EQ(status.value, S::Cancelled);
    EXPECT_FALSE(none);
}

}  // namespace

}  // namespace image_working_item_test
