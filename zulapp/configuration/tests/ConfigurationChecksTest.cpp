// The compatibility and storage checks of the configuration interface on the
// simulated camera: model names against the family, separator and model
// codes of the device, exchanged documents, and trial loads of fixture jobs
// with and without a session (an environment record damaged with
// python3-lmdb included).
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "ConfigurationTestSupport.hpp"
#include "EnvironmentDamage.hpp"
#include "FilesPaths.hpp"
#include "ReservedArea.hpp"
#include "StorageTestSupport.h"

namespace configuration_checks_test {

using namespace configtest;
using modestest::BankSpec;

// The simulated defaults with the given separator and the model codes 12x4
// and 99.
static std::string DefaultsWith(const std::string& separator) {
    std::string text = storagetest::SimulatedDefaults();
    text = std::regex_replace(text, std::regex("publicfamilymodelseparator=\"[^\"]*\""),
                              "publicfamilymodelseparator=\"" + separator + "\"");
    text = std::regex_replace(text, std::regex("[ \t]*<modelName>[^<]*</modelName>\n?"), "");
    const size_t root = text.find('>', text.find("<defaults"));
    return text.insert(root + 1, "\n<modelName>12x4</modelName>\n<modelName>99</modelName>\n");
}

// The device's public family name, FAM.
static void PublishFamily() {
    DeviceInformation information;
    information.numberOfBanks = 32;
    std::strcpy(information.publicFamilyName, "FAM");
    ReservedArea::Publish(information);
}

static std::string Document(const std::string& root, const std::string& version, const std::string& model) {
    std::string text = "<?xml version=\"1.0\"?>\n<" + root + ">";
    if (!version.empty()) {
        text += "<schemaversion>" + version + "</schemaversion>";
    }
    if (!model.empty()) {
        text += "<modelName>" + model + "</modelName>";
    }
    return text + "</" + root + ">";
}

class CompatibilityTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.SetUp(DefaultsWith(GetParam())));
        PublishFamily();
        client = rig.Client();
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        client.Reset();
        rig.TearDown();
    }

    SessionRig rig;
    SharedPtr<ConfigurationInterface> client;
};

class HyphenSeparatorTest : public CompatibilityTest {};
class EmptySeparatorTest : public CompatibilityTest {};

TEST_P(HyphenSeparatorTest, ModelNamesAndDocuments) {
    const std::pair<const char*, int32_t> names[] = {
        {"FAM-1234", Code::Done},
        {"FAM-12a4", Code::Done},  // the code's x matches any character
        {"FAMx12x4", Code::BadSchema},  // no separator
        {"FAM-99", Code::Done},
        {"FAM-1235", Code::BadSchema},
        {"FAM-12345", Code::BadSchema},
        {"FAM-xxxx", Code::Done},  // an x in the name matches too
        {"FAM-12", Code::BadSchema},  // shorter, and no separator at position 2
        {"FAM-9", Code::BadSchema},
        {"FAM", Code::BadSchema},
        {"", Code::BadSchema},
        {"OTHER-1234", Code::BadSchema},
        {"fam-1234", Code::BadSchema},
    };
    for (const auto& [name, expected] : names) {
        EXPECT_EQ(client->CheckDeviceCompatibility(name), expected) << name;
    }

    const std::pair<std::string, int32_t> documents[] = {
        {Document("Configuration", "2.0.0", "FAM-1234"), Code::Done},
        {Document("environment", "1.5.0", "FAM-99"), Code::Done},
        {Document("job", "2.0.0", "FAM-1235"), Code::BadSchema},
        {Document("trainstatistics", "2.0.0", "FAM-1234"), Code::BadSchema},
        {Document("Configuration", "3.0.0", "FAM-1234"), Code::BadSchema},
        {Document("Configuration", "", "FAM-1234"), Code::BadSchema},
        {Document("Configuration", "two", "FAM-1234"), Code::BadSchema},
        {Document("Configuration", "2.0.0", ""), Code::BadSchema},
        {Document("unknown", "2.0.0", "FAM-1234"), Code::BadSchema},
        {"not a document", Code::BadSchema},
        {"<?xml version=\"1.0\"?>", Code::BadSchema},
        {"", Code::BadSchema},
        {std::string("<Configuration>\0</Configuration>", 31), Code::BadSchema},
    };
    for (const auto& [document, expected] : documents) {
        EXPECT_EQ(client->CheckManifestCompatibility(document), expected) << document;
    }
}

TEST_P(EmptySeparatorTest, NamesMatchButDocumentsDoNot) {
    EXPECT_EQ(client->CheckDeviceCompatibility("FAM1234"), Code::Done);
    EXPECT_EQ(client->CheckDeviceCompatibility("FAM12"), Code::Done);  // the beginning of a code
    EXPECT_EQ(client->CheckDeviceCompatibility("FAM1235"), Code::BadSchema);
    EXPECT_EQ(client->CheckManifestCompatibility(Document("Configuration", "2.0.0", "FAM1234")), Code::BadSchema);
    EXPECT_EQ(client->CheckManifestCompatibility(Document("Configuration", "2.0.0", "FAM99")), Code::BadSchema);
}

INSTANTIATE_TEST_SUITE_P(Hyphen, HyphenSeparatorTest, ::testing::Values("-"));
INSTANTIATE_TEST_SUITE_P(Empty, EmptySeparatorTest, ::testing::Values(""));

// ---- storage checks ----

class StorageCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.SetUp());
        client = rig.Client();
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        client.Reset();
        token->ReleaseAll();
        rig.TearDown();
    }

    using Result = std::pair<int32_t, int32_t>;
    static Result Of(const ConfigurationInterface::StorageValidityResult& result) {
        return {result.returnType, result.storageState};
    }
    // The running state made to run slot.
    bool Run(uint64_t slot) { return rig.Running().SwitchCurrentBank(slot, nullptr, token); }

    SessionRig rig;
    SharedPtr<ConfigurationInterface> client;
    const SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
};

TEST_F(StorageCheckTest, FixtureJobsWithAndWithoutASession) {
    ASSERT_TRUE(rig.job.StoreBank(3));
    ASSERT_TRUE(rig.job.StoreBank(4, BankSpec{NullableInt(1)}));  // below the pipeline's latency
    ASSERT_TRUE(rig.job.StoreBank(5));
    ASSERT_TRUE(rig.job.SpoilChain(5));

    struct Case {
        const char* name;
        uint64_t slot;
        Result withoutSession;
        Result withSession;
    };
    const Case cases[] = {
        {"a job that loads", 3, {0, 0}, {0, 0}},
        {"a job that loads with a warning", 4, {0, 4}, {0, 4}},
        {"a job whose model cannot be read", 5, {0, 1}, {0, 1}},
        {"an empty slot", 7, {0, 2}, {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)Run(c.slot);
        ASSERT_EQ(rig.Running().GetSnapshot().bankId, c.slot);
        EXPECT_EQ(Of(client->CheckStorageValidity()), c.withoutSession);
        EXPECT_EQ(Of(client->CheckActualStorageValidity()), c.withoutSession);
        ASSERT_EQ(StartSession(*client), Code::Done);
        EXPECT_EQ(Of(client->CheckStorageValidity()), c.withSession);
        EXPECT_EQ(Of(client->CheckActualStorageValidity()), c.withSession);
        EXPECT_EQ(EndSession(*client), Code::Done);
    }

    // The session's view: a job loaded in the session is the one checked,
    // while the actual check stays on the running job.
    ASSERT_TRUE(Run(3));
    ASSERT_EQ(StartSession(*client), Code::Done);
    ASSERT_EQ(Locked(*client, [&] { return client->LoadJob(5); }), Code::Done);
    EXPECT_EQ(Of(client->CheckStorageValidity()), Result(0, 1));
    EXPECT_EQ(Of(client->CheckActualStorageValidity()), Result(0, 0));
    EXPECT_EQ(EndSession(*client), Code::Done);
}

TEST_F(StorageCheckTest, ARunningJobNotConfigured) {
    // The running job cannot have one of its outputs: recorded as 3.
    ASSERT_TRUE(rig.job.StoreBank(3));
    ASSERT_TRUE(Run(3));
    RunningDeviceState& state = rig.Running();
    const SharedPtr<IOwningInitiziator> held(rig.job.supervisor->GetOutput(HalNs::OUTPUT_2));
    state.OutputToken()->Release(held);
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    ASSERT_TRUE(other->TryOwn(held));
    state.ReplaceRunningJob(3, state.GetSnapshot().bank, rig.job.storage->GetEnvironment());
    ASSERT_EQ(state.GetJobState(), NotConfigured);
    EXPECT_EQ(Of(client->CheckStorageValidity()), Result(0, 3));
    EXPECT_EQ(Of(client->CheckActualStorageValidity()), Result(0, 3));
    other->ReleaseAll();
}

TEST_F(StorageCheckTest, AnEnvironmentThatCannotBeReadGives1) {
    // The start-up bank, which the running state loads when the store starts.
    uint64_t slot = 99;
    ASSERT_TRUE(rig.job.storage->GetEnvironment()->GetStartUpBank(slot));
    ASSERT_TRUE(rig.job.StoreBank(slot));
    ASSERT_TRUE(Run(slot));
    // Damaged while the store is closed (an open store keeps reading the
    // transaction it knows of), then read by a trial load in a session.
    JobStorage& storage = *rig.job.storage;
    ASSERT_TRUE(storage.Stop());
    ASSERT_TRUE(DamageEnvironmentRecord("assertiondelayinms"));
    ASSERT_TRUE(storage.Start());
    ASSERT_EQ(StartSession(*client), Code::Done);
    EXPECT_EQ(Of(client->CheckStorageValidity()), Result(0, 1));
    // The running state loaded the job on the damaged environment when the
    // store started, as not configured: it has no actual job to check.
    EXPECT_EQ(Of(client->CheckActualStorageValidity()), Result(2, 128));
    EXPECT_EQ(EndSession(*client), Code::Done);
    // The running state reloads the job on the damaged environment and
    // records it as not configured, which the check without a session
    // reports as it stands.
    EXPECT_EQ(rig.Running().GetJobState(), NotConfigured);
    EXPECT_EQ(Of(client->CheckStorageValidity()), Result(0, 3));
}

}  // namespace configuration_checks_test
