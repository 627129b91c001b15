// The demonstration job: taught into an empty slot with the default job
// options and a model of the two stripe labels; an occupied slot is left as
// it is; a slot out of range or a busy store takes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DemoJob.hpp"
#include "ReservedArea.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"

namespace demo_job_test {

namespace {

using namespace ORK710_NS;
using storagetest::StartedStorage;

class DemoJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cells of 40 and two shifts of 10: a small job trains in moments.
        DeviceInformation information;
        information.numberOfBanks = 8;
        TrainParameters& train = information.trainParameters;
        train.xCellSize = train.yCellSize = 40;
        train.xAugmentationStepCount = train.yAugmentationStepCount = 2;
        train.xAugmentationStep = train.yAugmentationStep = 10;
        ReservedArea::Publish(information);
        storage = std::make_unique<StartedStorage>(root);
        pool = runtimetest::MakeStartedPool(1, "TrainPool");
        ASSERT_TRUE(pool);
        settings.shape = RowColumn{40, 80};
        settings.sensorAnchor = RowColumn{16, 32};
        settings.samplesPerLabel = 4;
    }
    void TearDown() override {
        (void)pool->Stop();
        pool.Reset();
        storage.reset();
        storagetest::Shell("rm -rf " + root);
    }
    DemoJobResult Teach(uint64_t bankId) {
        return TeachDemoJob(**storage, storage->supervisor, pool, bankId, settings, SharedPtr<OwnerToken>());
    }

    std::string root = storagetest::NewRoot();
    std::unique_ptr<StartedStorage> storage;
    SharedPtr<ThreadPool> pool;
    DemoJobSettings settings;
};

TEST_F(DemoJobTest, AnEmptySlotIsTaughtTheStripesWithTheDefaultJobOptions) {
    ASSERT_EQ(Teach(2), DemoJobResult::Taught);
    SharedPtr<Bank> bank;
    ASSERT_TRUE((*storage)->Load(2, bank) && bank);
    std::string name, unclassified;
    RowColumn anchor, shape;
    ASSERT_TRUE(bank->GetName(name) && bank->GetUnclassifiedName(unclassified) && bank->GetSensorAnchor(anchor) &&
                bank->GetShape(shape));
    EXPECT_EQ(name, "Demo: stripes");
    EXPECT_EQ(unclassified, "Unclassified");
    EXPECT_EQ(anchor, settings.sensorAnchor);
    EXPECT_EQ(shape, settings.shape);
    const JobLabel* labelsBegin = nullptr;
    const JobLabel* labelsEnd = nullptr;
    ASSERT_TRUE(bank->GetLabels(labelsBegin, labelsEnd));
    ASSERT_EQ(labelsEnd - labelsBegin, 2);
    EXPECT_EQ(labelsBegin[0].name, "Good");
    EXPECT_EQ(labelsBegin[1].name, "Bad");
    SharedPtr<ModelParameters> model;
    ASSERT_TRUE(bank->GetChain(model) && model);
    EXPECT_EQ(model->labels, (std::vector<int32_t>{0, 1}));
    int samples = 0;
    for (SampleIterator it = bank->BeginSamples(), end = bank->EndSamples(); *it != *end; ++*it) {
        ++samples;
    }
    EXPECT_EQ(samples, 8);

    EXPECT_EQ(Teach(2), DemoJobResult::Occupied);
    SharedPtr<ModelParameters> kept;
    ASSERT_TRUE(bank->GetChain(kept));
    EXPECT_EQ(kept->gamma, model->gamma) << "an occupied slot is left as it is";
}

TEST_F(DemoJobTest, NothingIsStoredWhereTheStoreCannotTakeTheJob) {
    EXPECT_EQ(Teach(ReservedArea::NumberOfBanks()), DemoJobResult::NotStored);
    // One bank writer at a time: an open fill of another slot keeps it out.
    SharedPtr<BankFill> open = (*storage)->FillBank(5, {}, RowColumn{40, 40}, {}, 0);
    ASSERT_TRUE(open);
    EXPECT_EQ(Teach(1), DemoJobResult::NotStored);
    open.Reset();
    SharedPtr<Bank> bank;
    ASSERT_TRUE((*storage)->Load(1, bank));
    EXPECT_FALSE(bank) << "the slot stays empty";
}

}  // namespace

}  // namespace demo_job_test
