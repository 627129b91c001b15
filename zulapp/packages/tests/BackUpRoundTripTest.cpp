// A whole device goes out as a back-up and comes back: three trained banks,
// the environment and the key/value entries are backed up, the stores are
// wiped, and the package is restored with force. The environment's document
// and every key's current value equal the originals, every bank holds the
// same samples and classifies test images as before, and the result is the
// start-up bank.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "BackUpTestSupport.hpp"
#include "ClassificationChain.hpp"
#include "SerialClassification.hpp"
#include "StripeTextures.hpp"

namespace back_up_round_trip_test {

using namespace backuptest;
using VivedOzuzoveDezezazudNs::RawView;

// The labels of the banks ("Good" and "Bad") for the classification chain.
class TwoLabels : public IChainLabelSource {
public:
    bool FindLabel(int32_t labelIndex, float& openness) const override {
        openness = 0.0f;
        return labelIndex == 0 || labelIndex == 1;
    }
};

struct Sample {
    int32_t label;
    RowColumn anchor;
    std::string pixels;
    bool operator==(const Sample&) const = default;
};

static std::vector<Sample> Samples(BankAccessorBase& bank) {
    std::vector<Sample> samples;
    const SampleIterator end = bank.EndSamples();
    for (SampleIterator it = bank.BeginSamples(); it && end && *it != *end; ++*it) {
        BankSample sample;
        EXPECT_TRUE((**it).GetSample(sample));
        std::string pixels;
        if (sample.image) {
            RawView view;
            ImageHandler::GetRawView(view, *sample.image);
            for (int64_t r = 0; r < view.lines; ++r) {
                pixels.append(reinterpret_cast<const char*>(view.firstPixel + r * view.pitch),
                              static_cast<size_t>(view.lineLength));
            }
        }
        samples.push_back({sample.labelId, sample.trainAnchor, pixels});
    }
    return samples;
}

// The decisions of a bank's model on textures of both classes.
static std::vector<uint32_t> Decisions(BankAccessorBase& bank) {
    SharedPtr<ModelParameters> model;
    SharedPtr<ClassificationChain> chain;
    EXPECT_TRUE(bank.GetChain(model) && model);
    if (!model || ClassificationChain::Bind(model, TwoLabels(), -1, chain) != ChainBindResult::Bound) {
        ADD_FAILURE() << "no chain";
        return {};
    }
    InferenceContext window(*model);
    SingleThreadInferenceContext thread(*model);
    std::vector<uint32_t> decisions;
    for (uint32_t seed = 0; seed < 8; ++seed) {
        for (int texture = 0; texture < 2; ++texture) {
            const SharedPtr<ImageHandler> image = StripeTexture(texture, 48, 48, 80'000 + 2 * seed + texture);
            uint32_t label = 99;
            EXPECT_EQ(ClassifySerial(*chain, image, RowColumn{seed % 8, (3 * seed) % 8}, window, thread, nullptr, label),
                      SerialRunResult::Classified);
            decisions.push_back(label);
        }
    }
    return decisions;
}

class BackUpRoundTrip : public BackUpCamera {
protected:
    // The device's back-up as the creation work item makes it.
    SharedPtr<BytesBuffer> MakeBackUp() {
        SharedPtr<CreateBackUpWorkItem> create = MakeShared<CreateBackUpWorkItem>();
        EXPECT_TRUE(create->Start(GetSupervisorShared(), pool, kMargin));
        EXPECT_EQ(create->Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
        EXPECT_EQ(create->ReadState().state, BState::Completed);
        return create->ReadResult() ? create->ReadResult()->GetBuffer() : SharedPtr<BytesBuffer>();
    }

    // Restores bytes with force under a session's token; the restore's final
    // state, and its result into startUpBank.
    BState::scope Restore(const SharedPtr<BytesBuffer>& bytes, uint64_t& startUpBank) {
        SharedPtr<ApplyBackUpWorkItem> restore = MakeShared<ApplyBackUpWorkItem>();
        const SharedPtr<OwnerToken> token = SessionToken();
        EXPECT_EQ(restore->Start(GetSupervisorShared(), pool, token, true, kMargin, packagestest::OpenZip(bytes)), 0);
        EXPECT_EQ(restore->Wait(kTrainingUs), PromiseWaitResult::Resolved);
        token->ReleaseAll();
        startUpBank = restore->ReadResult();
        return restore->ReadState();
    }
};

TEST_F(BackUpRoundTrip, AWipedDeviceComesBackFromItsBackUp) {
    const std::vector<uint64_t> slots = {1, 4, 6};
    uint32_t seed = 0;
    for (uint64_t slot : slots) {
        ASSERT_TRUE(ApplyJob(TrainableSpec(slot, "bank" + std::to_string(slot), seed++))) << slot;
    }
    ASSERT_TRUE(SetEnvironment());
    ASSERT_TRUE(PutValues({{"alpha", "one"}, {"beta", std::string("\0\xff", 2)}, {"gamma", "first"}}));
    ASSERT_TRUE(PutValues({{"gamma", "current"}}));

    const std::string environment = EnvironmentXml();
    const std::map<std::string, std::string> values = Values();
    ASSERT_EQ(values.size(), 3u);
    std::map<uint64_t, std::vector<Sample>> samples;
    std::map<uint64_t, std::vector<uint32_t>> decisions;
    for (uint64_t slot : slots) {
        SharedPtr<Bank> bank;
        ASSERT_TRUE(Store().Load(slot, bank) && bank);
        samples[slot] = Samples(*bank);
        decisions[slot] = Decisions(*bank);
        ASSERT_FALSE(samples[slot].empty());
    }

    const SharedPtr<BytesBuffer> bytes = MakeBackUp();
    ASSERT_TRUE(bytes);

    // Wiped: no bank, the default environment, no key.
    ASSERT_EQ(Store().RestoreDefault(static_cast<JobStorage::RestoreDefaultEnum>(7), nullptr), 7);
    for (uint64_t slot : slots) EXPECT_EQ(BankName(slot), "");
    ASSERT_NE(EnvironmentXml(), environment);
    ASSERT_TRUE(Values().empty());

    uint64_t startUpBank = 0;
    ASSERT_EQ(Restore(bytes, startUpBank), BState::Completed);
    EXPECT_EQ(startUpBank, 4u);

    EXPECT_EQ(EnvironmentXml(), environment);
    EXPECT_EQ(Values(), values);
    for (uint64_t slot : slots) {
        SCOPED_TRACE(slot);
        SharedPtr<Bank> bank;
        ASSERT_TRUE(Store().Load(slot, bank) && bank);
        EXPECT_EQ(BankName(slot), "bank" + std::to_string(slot));
        EXPECT_TRUE(Samples(*bank) == samples[slot]);
        EXPECT_EQ(Decisions(*bank), decisions[slot]);
    }
}

// A device whose key/value store is at its key limit, some keys added a
// modification each, restores its own back-up over itself: every key comes
// back with the value it had when backed up, in one key/value modification.
TEST_F(BackUpRoundTrip, ADeviceAtItsKeyLimitComesBackFromItsBackUpOverItself) {
    ASSERT_TRUE(ApplyJob(TrainableSpec(2, "bank2", 0)));
    const uint64_t limit = Store().KeyValueKeyLimit();
    const auto key = [](uint64_t i) { return "k" + std::to_string(i); };
    for (uint64_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(PutValues({{key(i), "single " + std::to_string(i)}})) << i;
    }
    {
        SharedPtr<KeyValueUpdate> update = Store().ModifyKeyValue();
        ASSERT_TRUE(update);
        for (uint64_t i = 20; i < limit; ++i) {
            ASSERT_TRUE(update->AddValue(key(i), storagetest::Bytes(std::to_string(i)))) << i;
        }
        ASSERT_TRUE(update->Commit(nullptr));
    }
    const std::map<std::string, std::string> values = Values();
    ASSERT_EQ(values.size(), limit);

    const SharedPtr<BytesBuffer> bytes = MakeBackUp();
    ASSERT_TRUE(bytes);

    // Changed since: a replaced value and a removed key, whose room a new key took.
    ASSERT_TRUE(PutValues({{key(3), "changed"}}));
    {
        SharedPtr<KeyValueUpdate> update = Store().ModifyKeyValue();
        ASSERT_TRUE(update->RemoveValue(key(30)));
        ASSERT_TRUE(update->AddValue("newer", storagetest::Bytes("x")));
        ASSERT_TRUE(update->Commit(nullptr));
    }
    ASSERT_NE(Values(), values);

    uint64_t startUpBank = 0;
    EXPECT_EQ(Restore(bytes, startUpBank), BState::Completed);
    EXPECT_TRUE(Values() == values) << "every key back";
    EXPECT_EQ(BankName(2), "bank2");
}

}  // namespace back_up_round_trip_test
