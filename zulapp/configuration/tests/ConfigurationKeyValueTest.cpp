// The key/value methods on the simulated camera, called as the drivers call
// them: the staged modification and its two views, the hold on the store
// shared with a session, hostile keys, a refused commit, and the committed
// values as mdb_dump reads them from the store's file.
#include <gtest/gtest.h>

#include <functional>

#include "ConfigurationTestSupport.hpp"
#include "FilesPaths.hpp"
#include "StorageTestSupport.h"

namespace configuration_key_value_test {

using namespace configtest;

using Result = ConfigurationInterface::BinaryResult;

// The driver's calls that take the lock around the method, or before it.
static int32_t EndKeyValue(ConfigurationInterface& client) {
    OwnerTermination termination;
    int32_t code;
    {
        SafeObjectLock lock(client);
        code = client.EndKeyValue(termination);
    }
    termination.Execute();
    return code;
}
static int32_t CancelKeyValue(ConfigurationInterface& client) {
    client.Lock();
    return client.CancelKeyValue();
}
static Result GetValue(ConfigurationInterface& client, const std::string& key) {
    return Locked(client, [&] { return client.GetValue(key); });
}
static Result GetActualValue(ConfigurationInterface& client, const std::string& key) {
    return Locked(client, [&] { return client.GetActualValue(key); });
}
static std::vector<std::string> Keys(const ConfigurationInterface::KeyListResult& result) {
    EXPECT_EQ(result.returnType, Code::Done);
    return result.keys;
}

class ConfigurationKeyValueTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.SetUp()); }
    void TearDown() override { rig.TearDown(); }

    bool StoreOwnedBy(ConfigurationInterface& client) {
        return rig.job.storage->GetOwner().Get() == client.GetOwnerToken().Get();
    }
    // The "KV" records of the committed file, as mdb_dump prints them.
    std::string DumpKV() {
        return storagetest::Peer("sh -c 'mdb_dump -p -s KV \"$1\" | sed -n \"/HEADER=END/,/DATA=END/p\"' dump",
                                 FilesPaths::KeyValueFolderPath());
    }

    SessionRig rig;
};

TEST_F(ConfigurationKeyValueTest, StagedChangesAndTheirViews) {
    SharedPtr<ConfigurationInterface> a = rig.Client();
    ASSERT_TRUE(a);
    const std::string nul("a\0b", 3);
    // Each step with its answer; the steps run in order on one client.
    const std::vector<std::tuple<const char*, std::function<int32_t()>, int32_t>> steps = {
        {"AddValue without modification", [&] { return a->AddValue("colour", "red"); }, Code::NoSession},
        {"RemoveValue without modification", [&] { return a->RemoveValue("colour"); }, Code::NoSession},
        {"Clear without modification", [&] { return a->Clear(); }, Code::NoSession},
        {"EndKeyValue without modification", [&] { return EndKeyValue(*a); }, Code::NoSession},
        {"CancelKeyValue without modification", [&] { return CancelKeyValue(*a); }, Code::NoSession},
        {"GetValue of a missing key", [&] { return GetValue(*a, "colour").returnType; }, Code::NoSession},
        {"LoadKeyValue", [&] { return a->LoadKeyValue(); }, Code::Done},
        {"LoadKeyValue again", [&] { return a->LoadKeyValue(); }, Code::AlreadyOpen},
        {"AddValue", [&] { return a->AddValue("colour", "red"); }, Code::Done},
        {"AddValue of a present key", [&] { return a->AddValue("colour", "blue"); }, Code::InvalidArgument},
        {"GetValue sees the modification", [&] { return GetValue(*a, "colour").rawData == "red" ? 0 : -1; }, 0},
        {"GetActualValue before the commit", [&] { return GetActualValue(*a, "colour").returnType; },
         Code::NoSession},
        {"RemoveValue of a key never stored", [&] { return a->RemoveValue("never"); }, Code::InvalidArgument},
        {"RemoveValue", [&] { return a->RemoveValue("colour"); }, Code::Done},
        {"RemoveValue again", [&] { return a->RemoveValue("colour"); }, Code::InvalidArgument},
        {"AddValue after the removal", [&] { return a->AddValue("colour", "green"); }, Code::Done},
        {"AddValue of an empty key", [&] { return a->AddValue("", "v"); }, Code::InvalidArgument},
        {"AddValue of \"KV\"", [&] { return a->AddValue("KV", "v"); }, Code::InvalidArgument},
        {"AddValue of \"softwareversion\"", [&] { return a->AddValue("softwareversion", "v"); },
         Code::InvalidArgument},
        {"AddValue of a key with a zero byte", [&] { return a->AddValue(nul, "v"); }, Code::InvalidArgument},
        // ListKeys sends keys as Thrift strings, which are UTF-8 text.
        {"AddValue of a key that is no UTF-8", [&] { return a->AddValue("colour\xff", "v"); }, Code::InvalidArgument},
        {"AddValue of an over-long key", [&] { return a->AddValue(std::string(4096, 'k'), "v"); },
         Code::InvalidArgument},
        {"RemoveValue of \"KV\"", [&] { return a->RemoveValue("KV"); }, Code::InvalidArgument},
        {"AddValue of an empty value", [&] { return a->AddValue("empty", ""); }, Code::Done},
        {"EndKeyValue", [&] { return EndKeyValue(*a); }, Code::Done},
        {"EndKeyValue after the commit", [&] { return EndKeyValue(*a); }, Code::NoSession},
        {"GetActualValue after the commit", [&] { return GetActualValue(*a, "colour").rawData == "green" ? 0 : -1; },
         0},
        {"GetValue of an empty value", [&] { return GetValue(*a, "empty").returnType; }, Code::Done},
        // A Clear drops every key: an old key is absent and may be added.
        {"LoadKeyValue for the Clear", [&] { return a->LoadKeyValue(); }, Code::Done},
        {"AddValue before the Clear", [&] { return a->AddValue("size", "1"); }, Code::Done},
        {"Clear", [&] { return a->Clear(); }, Code::Done},
        {"GetValue after the Clear", [&] { return GetValue(*a, "colour").returnType; }, Code::NoSession},
        {"AddValue of an old key after the Clear", [&] { return a->AddValue("colour", "x"); }, Code::Done},
        {"RemoveValue of a dropped key", [&] { return a->RemoveValue("size"); }, Code::InvalidArgument},
        {"CancelKeyValue", [&] { return CancelKeyValue(*a); }, Code::Done},
        {"CancelKeyValue again", [&] { return CancelKeyValue(*a); }, Code::NoSession},
        {"the cancelled changes never reached the store",
         [&] { return GetActualValue(*a, "colour").rawData == "green" ? 0 : -1; }, 0},
    };
    for (const auto& [name, call, expected] : steps) {
        EXPECT_EQ(call(), expected) << name;
    }
    EXPECT_EQ(Keys(a->ListKeys()), (std::vector<std::string>{"colour", "empty"}));
    EXPECT_EQ(Keys(a->ListActualKeys()), (std::vector<std::string>{"colour", "empty"}));
    EXPECT_TRUE(rig.DeviceFree());

    // The session view lists the modification's keys, the committed view
    // the store's.
    ASSERT_EQ(a->LoadKeyValue(), Code::Done);
    ASSERT_EQ(a->AddValue("new", "n"), Code::Done);
    ASSERT_EQ(a->RemoveValue("empty"), Code::Done);
    EXPECT_EQ(Keys(a->ListKeys()), (std::vector<std::string>{"colour", "new"}));
    EXPECT_EQ(Keys(a->ListActualKeys()), (std::vector<std::string>{"colour", "empty"}));
    ASSERT_EQ(EndKeyValue(*a), Code::Done);

    // Committed to the file: only the valid keys, with their values.
    EXPECT_EQ(DumpKV(), "HEADER=END\n colour\n green\n new\n n\nDATA=END\n");
    EXPECT_TRUE(rig.DeviceFree());
}

TEST_F(ConfigurationKeyValueTest, TheHoldOnTheStoreIsSharedWithASession) {
    SharedPtr<ConfigurationInterface> a = rig.Client();
    SharedPtr<ConfigurationInterface> b = rig.Client();
    ASSERT_TRUE(a && b);

    // The session ends first: the modification keeps the store.
    ASSERT_EQ(StartSession(*a), Code::Done);
    ASSERT_EQ(a->LoadKeyValue(), Code::Done);
    ASSERT_EQ(a->AddValue("k", "1"), Code::Done);
    EXPECT_EQ(EndSession(*a), Code::Done);
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(StoreOwnedBy(*a));
    EXPECT_FALSE(rig.job.supervisor->GetOwner());
    // Another client can take neither the store nor a session.
    EXPECT_EQ(b->LoadKeyValue(), Code::NoSession);
    EXPECT_EQ(StartSession(*b), Code::NoSession);
    EXPECT_EQ(EndKeyValue(*a), Code::Done);
    EXPECT_TRUE(rig.DeviceFree());

    // The modification ends first: the session keeps the store.
    ASSERT_EQ(a->LoadKeyValue(), Code::Done);
    ASSERT_EQ(StartSession(*a), Code::Done);
    EXPECT_EQ(CancelKeyValue(*a), Code::Done);
    EXPECT_TRUE(StoreOwnedBy(*a));
    EXPECT_EQ(EndSession(*a), Code::Done);
    EXPECT_TRUE(rig.DeviceFree());

    // The store gives one modification at a time: 2 for a second client
    // whose token could take the store, the count left as it was.
    const SharedPtr<KeyValueUpdate> held = rig.job.storage->ModifyKeyValue();
    ASSERT_TRUE(held);
    EXPECT_EQ(b->LoadKeyValue(), Code::Refused);
    EXPECT_TRUE(rig.DeviceFree());
    EXPECT_EQ(Locked(*b, [&] { return b->SessionFlags(); }), 0u);
    EXPECT_EQ(GetActualValue(*b, "k").rawData, "1");
}

TEST_F(ConfigurationKeyValueTest, ACommitTheStoreRefusesAnswers2AndKeepsTheModificationOpen) {
    SharedPtr<ConfigurationInterface> a = rig.Client();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->LoadKeyValue(), Code::Done);
    ASSERT_EQ(a->AddValue("k", "1"), Code::Done);
    // Another owner has taken the store meanwhile.
    a->GetOwnerToken()->ReleaseAll();
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    ASSERT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(rig.job.storage)));

    EXPECT_EQ(EndKeyValue(*a), Code::Refused);
    EXPECT_EQ(Locked(*a, [&] { return a->SessionFlags(); }), HierarchicalConfigurator::KeyValueOpen);
    EXPECT_EQ(GetValue(*a, "k").rawData, "1") << "the staged value is kept";
    EXPECT_EQ(GetActualValue(*a, "k").returnType, Code::NoSession);
    EXPECT_EQ(a->LoadKeyValue(), Code::AlreadyOpen);
    other->ReleaseAll();
    // Once the other owner is gone the same modification commits.
    EXPECT_EQ(EndKeyValue(*a), Code::Done);
    EXPECT_EQ(GetActualValue(*a, "k").rawData, "1");
    EXPECT_TRUE(rig.DeviceFree());
    // A refused commit can also be given up.
    ASSERT_EQ(a->LoadKeyValue(), Code::Done);
    ASSERT_EQ(a->AddValue("j", "2"), Code::Done);
    a->GetOwnerToken()->ReleaseAll();
    ASSERT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(rig.job.storage)));
    EXPECT_EQ(EndKeyValue(*a), Code::Refused);
    other->ReleaseAll();
    EXPECT_EQ(CancelKeyValue(*a), Code::Done);
    EXPECT_EQ(GetActualValue(*a, "j").returnType, Code::NoSession);
    EXPECT_TRUE(rig.DeviceFree());
}

TEST_F(ConfigurationKeyValueTest, AModificationLeftOpenGoesWithTheClient) {
    SharedPtr<ConfigurationInterface> a = rig.Client();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->LoadKeyValue(), Code::Done);
    ASSERT_EQ(a->AddValue("k", "1"), Code::Done);
    a.Reset();
    EXPECT_TRUE(rig.DeviceFree());
    const SharedPtr<KeyValue> committed = rig.job.storage->GetKeyValue();
    ASSERT_TRUE(committed);
    EXPECT_TRUE(*committed->FindEntry("k") == *committed->EndEntries());
    EXPECT_TRUE(rig.job.storage->ModifyKeyValue());
}

}  // namespace configuration_key_value_test
