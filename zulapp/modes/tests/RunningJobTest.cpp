// Loading the running job: the job state of each kind of bank and
// environment, the latency warning at its boundary, and the order of the
// output schedules.
#include <gtest/gtest.h>

#include "RunningJobTestSupport.hpp"

namespace running_job_test {

using namespace modestest;

namespace {

class RunningJobTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.SetUp()); }
    void TearDown() override { rig.TearDown(); }

    // The job state with a mode built, and without (the consistency check).
    std::pair<int32_t, int32_t> Load(const SharedPtr<Bank>& bank, SharedPtr<MinDelayRunningOperativeMode>& mode) {
        const SharedPtr<Environment> environment = rig.storage->GetEnvironment();
        const int32_t built = LoadRunningJob(rig.Site(), *bank, environment, &mode);
        const int32_t checked = LoadRunningJob(rig.Site(), *bank, environment, nullptr);
        return {built, checked};
    }

    JobRig rig;
};

TEST_F(RunningJobTest, JobStatesOfTheLoad) {
    // The pipeline estimate of this job, for the delays at its boundary.
    const SharedPtr<Bank> probe = rig.StoreBank(1);
    ASSERT_TRUE(probe);
    const uint32_t latency = EstimatePipelineLatency(*probe, rig.acquisition, rig.storage->Defaults().latencies, 2);
    ASSERT_GT(latency, 1u);
    ASSERT_LT(latency, 10000u);

    struct Case {
        const char* name;
        BankSpec spec;
        int32_t expected;
    };
    const Case cases[] = {
        {"comfortable delay", {NullableInt(10000)}, Loaded},
        {"delay equal to the latency", {NullableInt(static_cast<int32_t>(latency))}, Loaded},
        {"latency one ms over the delay", {NullableInt(static_cast<int32_t>(latency - 1))}, LoadedWithWarning},
        {"delay 0 never warns", {NullableInt(0)}, Loaded},
        {"environment's delay (0)", {NullableInt()}, Loaded},
        {"no trigger input", {NullableInt(10000), {}}, Loaded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SharedPtr<Bank> bank = rig.StoreBank(2, c.spec);
        ASSERT_TRUE(bank);
        SharedPtr<MinDelayRunningOperativeMode> mode;
        const auto [built, checked] = Load(bank, mode);
        EXPECT_EQ(built, c.expected);
        EXPECT_EQ(checked, c.expected);
        ASSERT_TRUE(mode);
        EXPECT_EQ(mode->GetAssertionDelay(), static_cast<uint32_t>(c.spec.delay.value_or(0)));
        EXPECT_EQ(mode->GetTriggerSources().size(), c.spec.inputs.size());
        ASSERT_EQ(mode->GetLabels().size(), 2u);
        EXPECT_EQ(mode->GetLabels()[1]->name, "Bad");
        ASSERT_TRUE(mode->GetUnknownLabel());
        EXPECT_EQ(mode->GetUnknownLabel()->name, "Unknown");
    }
}

// The trigger input's hardware cannot take the job's configuration as it
// is, and the Supervisor adds extra processing time to every delay.
class FallingTriggerTest : public RunningJobTest {
protected:
    void SetUp() override {
        rig.fallingTrigger = true;
        rig.extraMs = 7;
        RunningJobTest::SetUp();
    }
};

TEST_F(FallingTriggerTest, AFallingThroughInputWarns) {
    const SharedPtr<Bank> bank = rig.StoreBank(2);
    ASSERT_TRUE(bank);
    SharedPtr<MinDelayRunningOperativeMode> mode;
    EXPECT_EQ(Load(bank, mode), std::make_pair(int32_t{LoadedWithWarning}, int32_t{LoadedWithWarning}));
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->GetAssertionDelay(), 10000u + 7u);
}

TEST_F(RunningJobTest, UnusableJobsLoadNoMode) {
    // A stored model no reader takes.
    ASSERT_TRUE(rig.StoreBank(3));
    ASSERT_TRUE(rig.SpoilChain(3));
    SharedPtr<Bank> spoiled;
    ASSERT_TRUE(rig.storage->Load(3, spoiled));
    ASSERT_TRUE(spoiled);
    SharedPtr<MinDelayRunningOperativeMode> mode;
    EXPECT_EQ(Load(spoiled, mode), std::make_pair(int32_t{BankUnreadable}, int32_t{BankUnreadable}));
    EXPECT_FALSE(mode);

    // An anchor too near the sensor's edge for the window.
    const SharedPtr<Bank> edge = rig.StoreBank(4, BankSpec{NullableInt(10000), {"INPUT_1"}, {"Good", "Bad"}, {0, 0}});
    ASSERT_TRUE(edge);
    EXPECT_EQ(Load(edge, mode).first, BankUnreadable);
    EXPECT_FALSE(mode);
}

TEST(OutputSchedule, EdgesSortedByTimeThenOutput) {
    runtimetest::FakeOutput a(HalNs::OUTPUT_1), b(HalNs::OUTPUT_2);
    SharedPtr<Output> first = MakeShared<Output>(a);
    SharedPtr<Output> second = MakeShared<Output>(b);
    ASSERT_TRUE(first && second);
    // low and high: the two outputs by identity.
    const SharedPtr<Output>& low = first.Get() < second.Get() ? first : second;
    const SharedPtr<Output>& high = first.Get() < second.Get() ? second : first;
    const std::vector<OutputAction> actions = {
        {10, 5, HalNs::OUTPUT_2, high},  // on 10, off 15
        {0, 10, HalNs::OUTPUT_1, low},   // on 0, off 10
        {10, 0, HalNs::OUTPUT_1, low},   // on 10, off 10: an empty pulse
        {3, -7, HalNs::OUTPUT_1, low},   // negative hold: off with on
        {1, 1, HalNs::NONE, SharedPtr<Output>()},  // no device: no edges
    };
    struct Edge {
        uint64_t at;
        bool level;
        const Output* output;
    };
    const Edge expected[] = {
        {0, true, low.Get()},      {3000, true, low.Get()},   {3000, false, low.Get()},
        {10000, false, low.Get()}, {10000, true, low.Get()},  {10000, false, low.Get()},
        {10000, true, high.Get()}, {15000, false, high.Get()},
    };
    const OutputActions schedule = BuildOutputSchedule(actions);
    ASSERT_EQ(schedule.size(), std::size(expected));
    for (size_t i = 0; i < schedule.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(schedule[i].offsetUs, expected[i].at);
        EXPECT_EQ(schedule[i].level, expected[i].level);
        EXPECT_EQ(schedule[i].output.Get(), expected[i].output);
    }
}

}  // namespace

}  // namespace running_job_test
