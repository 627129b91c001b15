// The training of a client's edited job on the test camera: stripe samples
// of two labels are staged, trained on the general pool and the model
// becomes the job's "chain"; samples added to a trained job that the model
// misnames fail the training, leave the job its model and are not stored
// with it; one label
// refuses; a training held in the pool's queue (every worker blocked at a
// gate) times out, is stopped, and leaves the chain alone; a session that
// ends and loads the job again while a Finalize waits gets nothing written
// into the new modification.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "ConfigurationTestSupport.hpp"
#include "QuickTraining.hpp"
#include "StripeTextures.hpp"
#include "ThreadPoolTestSupport.h"
#include "TrainWorkingItem.hpp"

namespace configuration_training_test {

using namespace configtest;
using Interface = ConfigurationInterface;
constexpr uint64_t Slot = 4;

class ConfigurationTrainingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.SetUp());
        PublishQuickTraining();
        ASSERT_TRUE(rig.job.StoreBank(Slot));  // the two-vector model, one sample of each label
        client = rig.Client();
        ASSERT_TRUE(client);
        ASSERT_EQ(StartSession(*client), Code::Done);
        ASSERT_EQ(Locked(*client, [&] { return client->LoadJob(static_cast<int16_t>(Slot)); }), Code::Done);
        margin = Locked(*client, [&] { return client->BorderMargin(); });
    }
    void TearDown() override {
        OpenGates();
        if (client) {
            (void)CancelSession(*client);
            client.Reset();
        }
        rig.TearDown();
        ReservedArea::Publish(DeviceInformation{});
    }

    // Uploads 70 x 90 pixels and stages them with label.
    int32_t StagePixels(const void* pixels, int32_t label) {
        const int32_t uploaded = UploadAtOrigin(*client, margin, pixels, 70, 90);
        return uploaded != 0 ? uploaded : client->StageImage(label).returnType;
    }
    // Uploads a stripe image of texture and stages it with label.
    int32_t StageStripe(int texture, uint32_t seed, int32_t label) {
        return StagePixels(StripeTexture(texture, 70, 90, seed)->GetBuffer(), label);
    }
    void StageBoth(int perLabel) {
        for (int i = 0; i < perLabel; ++i) {
            ASSERT_EQ(StageStripe(0, 100 + i, 0), 0);
            ASSERT_EQ(StageStripe(1, 200 + i, 1), 0);
        }
    }
    // Uploads the stripe image of texture and seed seen two pixels further
    // down and right, and stages it with label.
    int32_t StageShiftedStripe(int texture, uint32_t seed, int32_t label) {
        const SharedPtr<ImageHandler> image = StripeTexture(texture, 70, 90, seed);
        std::vector<uint8_t> shifted(70 * 90);
        const uint8_t* pixels = static_cast<const uint8_t*>(image->GetBuffer());
        for (int r = 0; r < 70; ++r) {
            for (int c = 0; c < 90; ++c) {
                shifted[r * 90 + c] = pixels[std::min(r + 2, 69) * 90 + std::min(c + 2, 89)];
            }
        }
        return StagePixels(shifted.data(), label);
    }
    // The model the session's job holds.
    SharedPtr<ModelParameters> SessionModel() {
        return Locked(*client, [&] {
            SharedPtr<ModelParameters> model;
            const SharedPtr<BankModifierBase> job = client->JobModification();
            return job && job->GetChain(model) ? model : SharedPtr<ModelParameters>();
        });
    }
    // Commits the session's job and loads it again.
    void CommitAndReload() {
        SharedPtr<CancellablePromiseBase> stopped;
        ASSERT_EQ(Locked(*client, [&] { return client->Commit(stopped); }), 0);
        ASSERT_EQ(Locked(*client, [&] { return client->LoadJob(static_cast<int16_t>(Slot)); }), Code::Done);
    }
    // The support vectors per label of the chain the session's job holds.
    std::vector<uint64_t> SessionChain() {
        return Locked(*client, [&] {
            SharedPtr<ModelParameters> model;
            const SharedPtr<BankModifierBase> job = client->JobModification();
            return job && job->GetChain(model) && model ? model->supportVectorsPerLabel : std::vector<uint64_t>{};
        });
    }
    // Every worker of the general pool held at a gate.
    void BlockGeneralPool() {
        const SharedPtr<ThreadPool> pool = Locked(*client, [&] { return client->GeneralPool(); });
        ASSERT_TRUE(pool);
        blocking.gate = &gate;
        for (uint64_t i = 0; i < pool->GetThreadCount(); ++i) {
            const SharedPtr<ConcreteThreadPoolWorkItem> item = MakeShared<ConcreteThreadPoolWorkItem>(&blocking.function);
            uint64_t enqueued = 0;
            ASSERT_TRUE(item && pool->Enqueue(item, enqueued));
            held.push_back(item);
        }
        ASSERT_TRUE(runtimetest::Eventually([&] { return blocking.started.load() == static_cast<int>(held.size()); }));
    }
    void OpenGates() {
        gate.Open();
        for (const SharedPtr<ConcreteThreadPoolWorkItem>& item : held) {
            (void)item->Wait(-1);
        }
        held.clear();
    }

    SessionRig rig;
    SharedPtr<Interface> client;
    RowColumn margin;
    runtimetest::Gate gate;
    runtimetest::Work blocking;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> held;
};

TEST_F(ConfigurationTrainingTest, TrainedModelBecomesTheJobsChain) {
    const std::vector<uint64_t> before = SessionChain();
    ASSERT_EQ(before, (std::vector<uint64_t>{1, 1}));
    StageBoth(5);
    ASSERT_EQ(client->StartTrain(), 0);
    EXPECT_EQ(client->StartTrain(), 6);
    const Interface::TrainResult trained = client->FinalizeTrain(-1);
    EXPECT_EQ(trained.returnType, 0);
    EXPECT_EQ(trained.state, 0);
    EXPECT_NE(trained.processingStartedTimestamp, 0);
    EXPECT_GE(trained.processingCompletedTimestamp, trained.processingStartedTimestamp);
    EXPECT_EQ(client->FinalizeTrain(-1).returnType, 2) << "collected once";
    EXPECT_EQ(client->StopTrain(), 2);
    const std::vector<uint64_t> after = SessionChain();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after, before) << "the trained model replaced the stored one";
}

TEST_F(ConfigurationTrainingTest, OneLabelOnlyIsRefused) {
    const Interface::TaggedImageListResult stored = client->GetStagedImageList();
    ASSERT_EQ(stored.images.size(), 2u);
    for (const Interface::TaggedImage& image : stored.images) {
        if (image.label == 1) {
            ASSERT_EQ(client->UnStageImage(image.imageId), 0);
        }
    }
    ASSERT_EQ(StageStripe(0, 7, 0), 0);
    EXPECT_EQ(client->StartTrain(), 2);
    EXPECT_EQ(client->StopTrain(), 2) << "nothing pending";
    EXPECT_EQ(client->FinalizeTrain(0).returnType, 2);
}

TEST_F(ConfigurationTrainingTest, QueuedTrainingTimesOutThenIsStopped) {
    const std::vector<uint64_t> before = SessionChain();
    StageBoth(2);
    BlockGeneralPool();
    ASSERT_EQ(client->StartTrain(), 0);
    const Interface::TrainResult waiting = client->FinalizeTrain(0);
    EXPECT_EQ(waiting.returnType, 15);
    EXPECT_EQ(waiting.state, 128);
    // A time-out below -1 does not wait: 2, and the training stays pending.
    const Interface::TrainResult unwaited = client->FinalizeTrain(-2);
    EXPECT_EQ(unwaited.returnType, 2);
    EXPECT_EQ(unwaited.state, 128);
    EXPECT_EQ(client->StartTrain(), 6);
    ASSERT_EQ(client->StopTrain(), 0);
    const Interface::TrainResult stopped = client->FinalizeTrain(-1);
    EXPECT_EQ(stopped.returnType, 0);
    EXPECT_EQ(stopped.state, 2);
    EXPECT_EQ(SessionChain(), before);
}

TEST_F(ConfigurationTrainingTest, CodesWithoutSessionJobOrTraining) {
    const SharedPtr<Interface> other = rig.Client();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->StartTrain(), 1);
    EXPECT_EQ(other->StopTrain(), 1);
    EXPECT_EQ(other->FinalizeTrain(-1).returnType, 1);
    EXPECT_EQ(other->FinalizeTrain(-1).state, 128);
    // Another kind of pending item: 6.
    const SharedPtr<FakeItem> item = MakeShared<FakeItem>();
    ASSERT_TRUE(Locked(*client, [&] {
        return client->SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item),
                                          HierarchicalConfigurator::StopAtSessionEnd);
    }));
    EXPECT_EQ(client->StartTrain(), 6);
    EXPECT_EQ(client->StopTrain(), 6);
    EXPECT_EQ(client->FinalizeTrain(0).returnType, 6);
    EXPECT_EQ(item->cancels.load(), 0);
}

TEST_F(ConfigurationTrainingTest, JobReplacedDuringTheWaitGetsNoModel) {
    const std::vector<uint64_t> before = SessionChain();
    StageBoth(3);
    BlockGeneralPool();
    ASSERT_EQ(client->StartTrain(), 0);
    const SharedPtr<TrainWorkingItem> training =
        Locked(*client, [&] { return client->PendingWorkItem().DynamicCast<TrainWorkingItem>(); });
    ASSERT_TRUE(training);
    std::future<Interface::TrainResult> finalize =
        std::async(std::launch::async, [&] { return client->FinalizeTrain(-1); });
    // The training ends while the object lock is held, then the session
    // closes and loads the job again before the waiter can take the lock.
    client->Lock();
    gate.Open();
    (void)training->Wait(-1);
    const bool trained = training->ReadState() == TrainingWorkItemState::Trained;
    EndSessionContext context;
    const int32_t ended = client->EndSession(context);
    client->ExecuteOwnerTermination(ended, context);
    ASSERT_EQ(ended, 0);
    ASSERT_EQ(StartSession(*client), Code::Done);
    // The ended session's job modification goes with its items through the
    // finalization queue: the job opens again once it is gone.
    ASSERT_TRUE(runtimetest::Eventually(
        [&] { return Locked(*client, [&] { return client->LoadJob(static_cast<int16_t>(Slot)); }) == Code::Done; }));
    const Interface::TrainResult result = finalize.get();
    EXPECT_NE(result.returnType, 0);
    EXPECT_NE(result.state, 0);
    EXPECT_EQ(SessionChain(), before) << "nothing written into the new modification";
    EXPECT_TRUE(trained);
}

TEST_F(ConfigurationTrainingTest, CommitDuringTheWaitWritesNothing) {
    const std::vector<uint64_t> before = SessionChain();
    StageBoth(3);
    BlockGeneralPool();
    ASSERT_EQ(client->StartTrain(), 0);
    const SharedPtr<TrainWorkingItem> training =
        Locked(*client, [&] { return client->PendingWorkItem().DynamicCast<TrainWorkingItem>(); });
    ASSERT_TRUE(training);
    std::future<Interface::TrainResult> finalize =
        std::async(std::launch::async, [&] { return client->FinalizeTrain(-1); });
    // The training ends while the object lock is held, and the configuration
    // is committed (EndConfiguration's core) before the waiter can take it.
    int32_t committed = 0;
    {
        SafeObjectLock lock(*client);
        gate.Open();
        (void)training->Wait(-1);
        SharedPtr<CancellablePromiseBase> stopped;
        committed = client->Commit(stopped);
    }
    const Interface::TrainResult result = finalize.get();
    ASSERT_EQ(committed, 0);
    // 2 when the waiter was waiting, 4 when it came only after the commit.
    EXPECT_TRUE(result.returnType == 2 || result.returnType == 4) << result.returnType;
    EXPECT_NE(result.state, 0);
    EXPECT_EQ(training->ReadState(), TrainingWorkItemState::Trained);
    // The committed job has the six new samples and its old model.
    ASSERT_EQ(Locked(*client, [&] { return client->LoadJob(static_cast<int16_t>(Slot)); }), Code::Done);
    EXPECT_EQ(client->GetStagedImageList().images.size(), 8u);
    EXPECT_EQ(SessionChain(), before) << "the trained model reached no job";
}

// A trained job whose label 1 is a texture is taught three views of that
// texture, two pixels off, as label 0. The model the training gives names
// them label 1, as the rest of the bank outweighs them, although nu would
// let that many of the whole bank be misnamed: the training fails, and
// fails again when retried, and the job keeps the model it had.
TEST_F(ConfigurationTrainingTest, SamplesJustTaughtThatTheModelMisnamesFailTheTraining) {
    PublishQuickTraining(0.3f);
    StageBoth(10);
    ASSERT_EQ(client->StartTrain(), 0);
    ASSERT_EQ(client->FinalizeTrain(-1).state, 0);
    CommitAndReload();
    const SharedPtr<ModelParameters> trained = SessionModel();
    ASSERT_TRUE(trained);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(StageShiftedStripe(1, 200 + i, 0), 0);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(client->StartTrain(), 0);
        const Interface::TrainResult result = client->FinalizeTrain(-1);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result.returnType, 0) << attempt;
        EXPECT_EQ(result.state, 1) << attempt << "\n" << log;
        EXPECT_NE(log.find("samples taught since the last training their label"), std::string::npos) << log;
        EXPECT_NE(log.find("Training: bank 4: the model does not give 3 of 3"), std::string::npos) << log;
    }
    // The samples the training refused stay out of the store, as a failed
    // training over the PLC or the panel keeps none: the stored job is one
    // its samples train again (a restore of a back-up does).
    ::testing::internal::CaptureStdout();
    CommitAndReload();
    const std::string committed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(client->GetStagedImageList().images.size(), 22u);
    EXPECT_NE(committed.find("bank 4 is stored without samples "), std::string::npos) << committed;
    const SharedPtr<ModelParameters> kept = SessionModel();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->supportVectorsPerLabel, trained->supportVectorsPerLabel);
    EXPECT_EQ(kept->rho[0], trained->rho[0]);
    EXPECT_EQ(kept->gamma, trained->gamma);
}

}  // namespace configuration_training_test
