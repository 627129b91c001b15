// The classification of a client's unstaged image on the test camera: stripe
// samples of two labels are staged and trained, then held-out stripe images
// classify as their texture in both variants, on processing pools of one,
// two and three workers; runs held in the pool's queue time out, are
// stopped, and leave nothing behind; inputs that are missing, a job never
// trained and an image that does not cover the window refuse the start. And
// the live unstaged image, which waits for the job's own trigger.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "ClassificationWorkItem.hpp"
#include "ConfigurationTestSupport.hpp"
#include "QuickTraining.hpp"
#include "StripeTextures.hpp"
#include "ThreadPoolTestSupport.h"

namespace configuration_unstaged_process_test {

using namespace configtest;
using Interface = ConfigurationInterface;
constexpr uint64_t Slot = 5;
// Large enough for the window of the model that Train() produces. Tests that classify with the
// stored model pass 240 x 280 instead.
constexpr int32_t Rows = 70, Columns = 90;

// Each test starts with one client whose session has the bank of Slot loaded but not retrained.
// Tests that need a model for 70 x 90 images call Train(). Tests that need a run to stay queued
// hold the workers with BlockProcessingPool() and release them with OpenGates().
class ConfigurationUnstagedProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The program's timer, which bounds the wait for a trigger.
        ASSERT_TRUE(VivedOzuzoveDezezazudNs::GetSystemTimer() || VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0);
        ASSERT_TRUE(rig.SetUp());
        // Published before any test trains, and taken back in TearDown by publishing a default
        // DeviceInformation, so the setting does not reach the next test.
        PublishQuickTraining();
        ASSERT_TRUE(rig.job.StoreBank(Slot));
        client = rig.Client();
        ASSERT_TRUE(client);
        ASSERT_EQ(StartSession(*client), Code::Done);
        ASSERT_EQ(Locked(*client, [&] { return client->LoadJob(static_cast<int16_t>(Slot)); }), Code::Done);
        // Read only once the job is loaded; every upload places its anchor with it.
        margin = Locked(*client, [&] { return client->BorderMargin(); });
    }
    void TearDown() override {
        // The gates open first: a worker still held at one could not finish, and stopping its pool
        // or ending the session might then wait for it. After a test that opened them itself this
        // does nothing, as held is empty.
        OpenGates();
        if (client) {
            (void)CancelSession(*client);
            client.Reset();
        }
        for (const SharedPtr<ThreadPool>& pool : pools) {
            (void)pool->Stop();
        }
        rig.TearDown();
        ReservedArea::Publish(DeviceInformation{});
    }

    // Returns the code of the upload, 0 when the stripes became the unstaged image. The seed
    // selects the variation of the texture, so training and held-out images differ by using
    // different seeds.
    int32_t UploadStripe(int texture, uint32_t seed, int32_t rows = Rows, int32_t columns = Columns) {
        const SharedPtr<ImageHandler> image = StripeTexture(texture, static_cast<uint64_t>(rows),
                                                            static_cast<uint64_t>(columns), seed);
        return UploadAtOrigin(*client, margin, image->GetBuffer(), rows, columns);
    }
    // Adds ten samples, seeds 100 to 104 as label 0 and 200 to 204 as label 1, to those already in
    // the stored bank, then trains and waits for the end. Each sample needs an upload of its own,
    // because a successful stage uses up the unstaged image.
    void Train() {
        for (uint32_t i = 0; i < 5; ++i) {
            ASSERT_EQ(UploadStripe(0, 100 + i), 0);
            ASSERT_EQ(client->StageImage(0).returnType, 0);
            ASSERT_EQ(UploadStripe(1, 200 + i), 0);
            ASSERT_EQ(client->StageImage(1).returnType, 0);
        }
        ASSERT_EQ(client->StartTrain(), 0);
        const Interface::TrainResult trained = client->FinalizeTrain(-1);
        ASSERT_EQ(trained.returnType, 0);
        ASSERT_EQ(trained.state, 0);
    }
    // One run of the variant to its end.
    Interface::ProcessingResult Classify(bool parallel) {
        // Only the start differs between the variants; both are collected by the same finalize
        // call.
        const int32_t started =
            parallel ? client->StartProcessUnstagedImage() : client->StartProcessUnstagedImageSingleThread();
        if (started != 0) {
            Interface::ProcessingResult refused;
            // Shifted by 1000 so that a refused start cannot pass for a code of the finalize call:
            // a start refused with 2 comes back as 1002, while 2 means that there was nothing to
            // collect.
            refused.returnType = 1000 + started;
            return refused;
        }
        return client->FinalizeProcessUnstagedImage(-1);
    }
    // A started pool of count workers as the session's processing pool.
    void UsePool(uint64_t count) {
        const SharedPtr<ThreadPool> pool = MakeShared<ThreadPool>(count, runtimetest::NormalPriority(),
                                                                  VivedOzuzoveDezezazudNs::String("Processing"),
                                                                  GOS_get_process_cpu_mask());
        ASSERT_TRUE(pool && pool->Start());
        // Kept here as well as in the session, so that a pool replaced by a later call still
        // exists for TearDown to stop.
        pools.push_back(pool);
        Locked(*client, [&] { client->ReplaceProcessingPool(pool); });
    }
    // Every worker of the processing pool held at a gate.
    void BlockProcessingPool() {
        // Asks the session for its current pool, so this also holds the workers of a pool set by
        // UsePool(). Call it only while held is empty, that is, at first or after OpenGates().
        const SharedPtr<ThreadPool> pool = Locked(*client, [&] { return client->ProcessingPool(); });
        ASSERT_TRUE(pool);
        // A gate of its own for each blocking: an opened one stays open.
        gates.emplace_back();
        // All items share the one Work object, so the gate may change only when no earlier item is
        // still using it. OpenGates() ensures this by waiting for the items before it returns.
        blocking.gate = &gates.back();
        // The counter keeps running across calls, so the wait below counts from here. With three
        // workers the first call waits for 0 + 3 and the second for 3 + 3.
        const int before = blocking.started.load();
        // One item for each worker: every item keeps its worker at the gate, so none is left for
        // what is queued afterwards.
        for (uint64_t i = 0; i < pool->GetThreadCount(); ++i) {
            const SharedPtr<ConcreteThreadPoolWorkItem> item = MakeShared<ConcreteThreadPoolWorkItem>(&blocking.function);
            uint64_t enqueued = 0;
            ASSERT_TRUE(item && pool->Enqueue(item, enqueued));
            held.push_back(item);
        }
        // Only when all the items have started is every worker known to be held. A run started
        // after this has to stay in the queue, which is what the time-out and stop tests rely on.
        ASSERT_TRUE(runtimetest::Eventually([&] { return blocking.started.load() == before + static_cast<int>(held.size()); }));
    }
    // Opens every gate, then waits until the held items have finished. The wait matters because
    // the items point to blocking.function, and because the next BlockProcessingPool() gives that
    // object another gate.
    void OpenGates() {
        for (runtimetest::Gate& gate : gates) {
            gate.Open();
        }
        for (const SharedPtr<ConcreteThreadPoolWorkItem>& item : held) {
            (void)item->Wait(-1);
        }
        held.clear();
    }
    // Tells whether the session still keeps a work item. A refused start must leave none, and a
    // finalize call that collects the result must remove it.
    bool Pending() {
        return Locked(*client, [&] { return client->HasPendingWorkItem(); });
    }

    SessionRig rig;
    SharedPtr<Interface> client;
    RowColumn margin;
    // A deque, because adding a gate at its end does not move the others and blocking keeps a
    // pointer to one. It is declared before blocking, held and pools, so it is destroyed after
    // them.
    std::deque<runtimetest::Gate> gates;
    runtimetest::Work blocking;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> held;
    std::vector<SharedPtr<ThreadPool>> pools;
};

TEST_F(ConfigurationUnstagedProcessTest, HeldOutImagesClassifyAsTheirTextureInBothVariants) {
    Train();
    for (int texture : {0, 1}) {
        for (uint32_t seed : {900u, 901u, 902u}) {
            // Texture 0 uses seeds 900 to 902 and texture 1 uses 910 to 912, none of which occur
            // in Train().
            ASSERT_EQ(UploadStripe(texture, seed + 10 * texture), 0);
            // Both variants run on the same upload: classifying does not use up the unstaged
            // image, as the last check of this test confirms by staging it.
            const Interface::ProcessingResult two = Classify(true);
            const Interface::ProcessingResult one = Classify(false);
            for (const Interface::ProcessingResult& r : {two, one}) {
                EXPECT_EQ(r.returnType, 0) << texture << "/" << seed;
                EXPECT_TRUE(r.valid);
                EXPECT_EQ(r.label, texture) << seed;
                // Not a measure of the match: a stopped run and a refused finalize call report
                // 100.0 too.
                EXPECT_EQ(r.confidence, 100.0);
                EXPECT_NE(r.processingStartedTimestamp, 0);
                EXPECT_GE(r.processingCompletedTimestamp, r.processingStartedTimestamp);
            }
        }
    }
    EXPECT_FALSE(Pending());
    EXPECT_EQ(client->FinalizeProcessUnstagedImage(0).returnType, 2) << "collected once";
    EXPECT_EQ(client->StopProcessUnstagedImage(), 2);
    EXPECT_EQ(client->StageImage(1).returnType, 0) << "the classified image is still the unstaged one";
}

TEST_F(ConfigurationUnstagedProcessTest, PoolsOfOneTwoAndThreeWorkers) {
    Train();
    ASSERT_EQ(UploadStripe(1, 77), 0);
    struct Case {
        uint64_t workers;
        int32_t parallelStart;
    };
    // With a single worker the two-thread variant is refused with 2 instead of being queued, while
    // the single-thread variant runs on every pool size. Training is done once, before the pools
    // are exchanged, and the unstaged image serves all three cases.
    for (const Case& c : {Case{1, 2}, Case{2, 0}, Case{3, 0}}) {
        UsePool(c.workers);
        if (c.parallelStart == 0) {
            const Interface::ProcessingResult r = Classify(true);
            EXPECT_EQ(r.returnType, 0) << c.workers;
            EXPECT_EQ(r.label, 1) << c.workers;
        } else {
            EXPECT_EQ(client->StartProcessUnstagedImage(), c.parallelStart) << c.workers;
            EXPECT_FALSE(Pending()) << "nothing kept of a refused start";
        }
        const Interface::ProcessingResult single = Classify(false);
        EXPECT_EQ(single.returnType, 0) << c.workers;
        EXPECT_EQ(single.label, 1) << c.workers;
    }
}

TEST_F(ConfigurationUnstagedProcessTest, QueuedRunTimesOutThenGivesItsLabel) {
    Train();
    ASSERT_EQ(UploadStripe(0, 55), 0);
    for (bool parallel : {true, false}) {
        BlockProcessingPool();
        // The start succeeds although every worker is held: it only queues the run and does not
        // wait for it to begin.
        ASSERT_EQ(parallel ? client->StartProcessUnstagedImage() : client->StartProcessUnstagedImageSingleThread(), 0);
        // A session has one pending item at a time, so while the run is queued a second run and an
        // acquisition are both refused with 6.
        EXPECT_EQ(client->StartProcessUnstagedImage(), 6);
        EXPECT_EQ(client->StartAcquireUnstagedImage(), 6);
        // A time-out of 0 asks without waiting. Code 15 leaves the run pending, with label -1 as
        // long as there is no result, so the same run can be collected further down.
        const Interface::ProcessingResult waiting = client->FinalizeProcessUnstagedImage(0);
        EXPECT_EQ(waiting.returnType, 15);
        EXPECT_FALSE(waiting.valid);
        EXPECT_EQ(waiting.label, -1);
        EXPECT_EQ(client->FinalizeProcessUnstagedImage(-2).returnType, 2) << "a time-out below -1 does not wait";
        EXPECT_TRUE(Pending());
        OpenGates();
        const Interface::ProcessingResult done = client->FinalizeProcessUnstagedImage(-1);
        EXPECT_EQ(done.returnType, 0) << parallel;
        EXPECT_TRUE(done.valid);
        EXPECT_EQ(done.label, 0);
        EXPECT_FALSE(Pending());
    }
}

TEST_F(ConfigurationUnstagedProcessTest, StopThenFinalizeGivesNoLabel) {
    ASSERT_EQ(UploadStripe(0, 55, 240, 280), 0);  // the stored model's window
    for (bool parallel : {true, false}) {
        BlockProcessingPool();
        ASSERT_EQ(parallel ? client->StartProcessUnstagedImage() : client->StartProcessUnstagedImageSingleThread(), 0);
        EXPECT_EQ(client->StopAcquireUnstagedImage(), 6) << "not an acquisition";
        // Stopping does not collect the run. The finalize call that follows is still needed to
        // remove the pending item.
        ASSERT_EQ(client->StopProcessUnstagedImage(), 0);
        // Called while the gates are still closed: a stopped run must complete without a worker
        // becoming free, otherwise this unlimited wait would not end.
        const Interface::ProcessingResult stopped = client->FinalizeProcessUnstagedImage(-1);
        // The code is 0 because the run was collected properly. That it was stopped shows only in
        // valid, the label of -1 and the start time of 0, since no worker ever began it.
        EXPECT_EQ(stopped.returnType, 0) << parallel;
        EXPECT_FALSE(stopped.valid);
        EXPECT_EQ(stopped.label, -1);
        EXPECT_EQ(stopped.confidence, 100.0);
        EXPECT_EQ(stopped.processingStartedTimestamp, 0);
        EXPECT_FALSE(Pending());
        // Releases the workers and empties held, which the next round's BlockProcessingPool()
        // requires.
        OpenGates();
    }
}

TEST_F(ConfigurationUnstagedProcessTest, RefusedStartsKeepNothing) {
    const SharedPtr<Interface> other = rig.Client();
    ASSERT_TRUE(other);
    // A client without a session gets 1 from all four calls. It has no job and no image either, so
    // the session is checked before both.
    EXPECT_EQ(other->StartProcessUnstagedImage(), 1);
    EXPECT_EQ(other->StartProcessUnstagedImageSingleThread(), 1);
    EXPECT_EQ(other->StopProcessUnstagedImage(), 1);
    const Interface::ProcessingResult none = other->FinalizeProcessUnstagedImage(0);
    EXPECT_EQ(none.returnType, 1);
    EXPECT_EQ(none.label, -1);
    EXPECT_EQ(none.confidence, 100.0);

    // No unstaged image, then an image smaller than the window.
    EXPECT_EQ(client->StartProcessUnstagedImage(), 2);
    EXPECT_EQ(client->StartProcessUnstagedImageSingleThread(), 2);
    EXPECT_EQ(client->StopProcessUnstagedImage(), 2);
    EXPECT_EQ(client->FinalizeProcessUnstagedImage(0).returnType, 2);
    // The upload itself accepts the small image; only the start compares it with the window of the
    // model.
    ASSERT_EQ(UploadStripe(0, 3, 30, 40), 0);
    EXPECT_EQ(client->StartProcessUnstagedImage(), 2);
    EXPECT_EQ(client->StartProcessUnstagedImageSingleThread(), 2);
    EXPECT_FALSE(Pending());
    // The stored model's window (eight augmentation steps of 8 pixels).
    ASSERT_EQ(UploadStripe(0, 3, 240, 280), 0);
    EXPECT_EQ(Classify(false).returnType, 0) << "the stored two-vector model classifies";
    EXPECT_EQ(Classify(true).returnType, 0);

    // Another kind of pending item: 6, and it is not cancelled.
    const SharedPtr<FakeItem> item = MakeShared<FakeItem>();
    ASSERT_TRUE(Locked(*client, [&] {
        return client->SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item),
                                          HierarchicalConfigurator::StopAtSessionEnd);
    }));
    EXPECT_EQ(client->StartProcessUnstagedImage(), 6);
    EXPECT_EQ(client->StartProcessUnstagedImageSingleThread(), 6);
    EXPECT_EQ(client->StopProcessUnstagedImage(), 6);
    EXPECT_EQ(client->FinalizeProcessUnstagedImage(0).returnType, 6);
    // Not even StopProcessUnstagedImage may touch an item of another kind.
    EXPECT_EQ(item->cancels.load(), 0);
    // Without a job: 4 even with the item pending.
    Locked(*client, [&] { client->DropJobModification(); });
    EXPECT_EQ(client->StartProcessUnstagedImage(), 4);
    EXPECT_EQ(client->StopProcessUnstagedImage(), 4);
    EXPECT_EQ(client->FinalizeProcessUnstagedImage(0).returnType, 4);
}

TEST_F(ConfigurationUnstagedProcessTest, JobNeverTrainedIsRefused) {
    (void)CancelSession(*client);
    // The stored bank is changed between two sessions, so the job loaded afterwards is read from
    // the changed bank and not from the copy that SetUp loaded.
    ASSERT_TRUE(rig.job.SpoilChain(Slot));
    ASSERT_EQ(StartSession(*client), Code::Done);
    // Repeated until it succeeds, as the load may not be possible at once after the earlier
    // session was cancelled.
    ASSERT_TRUE(runtimetest::Eventually(
        [&] { return Locked(*client, [&] { return client->LoadJob(static_cast<int16_t>(Slot)); }) == Code::Done; }));
    ASSERT_EQ(UploadStripe(0, 3), 0);
    EXPECT_EQ(client->StartProcessUnstagedImage(), 2);
    EXPECT_EQ(client->StartProcessUnstagedImageSingleThread(), 2);
    EXPECT_FALSE(Pending());
}

TEST_F(ConfigurationUnstagedProcessTest, LiveUnstagedImageWaitsForTheJobsTrigger) {
    ASSERT_EQ(client->StartAcquireUnstagedLiveImage(), 0);
    EXPECT_EQ(client->StartAcquireUnstagedLiveImage(), 6);
    EXPECT_EQ(client->FinalizeAcquireUnstagedImage(0).returnType, 15) << "still waiting for the trigger";
    // The smallest time-out there is must be refused like any other below -1. The acquisition
    // stays pending, since the trigger below still completes it.
    const Interface::AcquisitionResult unwaited = client->FinalizeAcquireUnstagedImage(INT32_MIN);
    EXPECT_EQ(unwaited.returnType, 2) << "a time-out below -1 does not wait";
    EXPECT_EQ(unwaited.state, 128);
    // The pulse comes after the start, so it reaches an acquisition that is already waiting.
    rig.job.trigger->Pulse();
    const Interface::AcquisitionResult acquired = client->FinalizeAcquireUnstagedImage(-1);
    EXPECT_EQ(acquired.returnType, 0);
    EXPECT_EQ(acquired.state, 0);
    const Interface::ImageResult image = client->DownloadUnstagedImage();
    ASSERT_EQ(image.returnType, 0);
    EXPECT_EQ(image.image.shape.cropHeigth, static_cast<int16_t>(modestest::JobRig::Rows));
    // The job's field, placed at the anchor, has to end inside the image.
    EXPECT_GE(image.image.shape.imageHeight, image.image.shape.anchorRow + image.image.shape.cropHeigth);

    // Stopped while it waits: cancelled.
    ASSERT_EQ(client->StartAcquireUnstagedLiveImage(), 0);
    ASSERT_EQ(client->StopAcquireUnstagedImage(), 0);
    const Interface::AcquisitionResult stopped = client->FinalizeAcquireUnstagedImage(-1);
    // Unlike a stopped classification, which is collected with 0, a stopped acquisition reports 1
    // together with state 2.
    EXPECT_EQ(stopped.returnType, 1);
    EXPECT_EQ(stopped.state, 2);
    EXPECT_FALSE(Pending());
}

TEST_F(ConfigurationUnstagedProcessTest, LiveUnstagedImageOfAJobWithAnUnknownInputIsRefused) {
    JobInput unknown;
    unknown.name = "NO_SUCH_INPUT";
    // The two pointers are the begin and end of a range holding one input. Only the session's
    // modification of the job changes, not the stored bank.
    ASSERT_TRUE(Locked(*client, [&] { return client->JobModification()->SetInputs(&unknown, &unknown + 1); }));
    EXPECT_EQ(client->StartAcquireUnstagedLiveImage(), 2);
    EXPECT_FALSE(Pending());
    EXPECT_EQ(client->StartAcquireUnstagedImage(), 0) << "the immediate acquisition needs no input";
    EXPECT_EQ(client->FinalizeAcquireUnstagedImage(-1).returnType, 0);
}

}  // namespace configuration_unstaged_process_test
