// The key/value, profiling, restore-defaults and job-slot bindings through
// the synchronous test driver, on a client's interface over a started job
// storage: the complete replies as the wire carries them, the client keys
// the store may not see, and a commit the store refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BindingCalls.hpp"
#include "ConfigurationInterface.hpp"
#include "DescriptionWalk.hpp"
#include "FilesPaths.hpp"
#include "JobStorage.hpp"
#include "OwnerToken.hpp"
#include "ScriptedTransport.hpp"
#include "StorageTestSupport.h"

namespace key_value_bindings_test {

namespace {

using namespace ORK710_NS;
using thrifttest::Bytes;
using thrifttest::I16;
using thrifttest::I32;
using thrifttest::Str;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using Code = HierarchicalConfigurator::Code;

const std::string kStop = Bytes({0});

std::string Header(const std::string& name, int32_t type) { return rpctest::MessageHeader(name, type, 9); }

// A reply: the header, field 0 and the result structure's stop byte.
std::string Reply(const std::string& name, const std::string& field0) { return Header(name, 2) + field0 + kStop; }
std::string CodeReply(const std::string& name, int32_t code) {
    return Reply(name, Bytes({8, 0, 0}) + I32(code));
}
std::string ValueReply(const std::string& name, int32_t code, const std::string& value) {
    return Reply(name, Bytes({12, 0, 0, 8, 0, 1}) + I32(code) + Bytes({11, 0, 2}) + Str(value) + kStop);
}
std::string KeysReply(const std::string& name, int32_t code, const std::vector<std::string>& keys) {
    std::string list = Bytes({11}) + I32(static_cast<int32_t>(keys.size()));
    for (const std::string& key : keys) {
        list += Str(key);
    }
    return Reply(name, Bytes({12, 0, 0, 8, 0, 1}) + I32(code) + Bytes({15, 0, 2}) + list + kStop);
}
std::string KeyArgument(const std::string& key) { return Bytes({11, 0, 1}) + Str(key); }
std::string AddArguments(const std::string& key, const std::string& value) {
    return KeyArgument(key) + Bytes({11, 0, 2}) + Str(value);
}

class KeyValueBindingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage = std::make_unique<storagetest::StartedStorage>(root);
        ASSERT_TRUE(storage->storage && storage->supervisor);
        storage->supervisor->jobStorage = storage->storage;
        client = NewClient(storage->supervisor);
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        client.Reset();
        if (storage) {
            storage->supervisor->jobStorage.Reset();
        }
        storage.reset();
        storagetest::Shell("rm -rf " + root);
    }

    static SharedPtr<ConfigurationInterface> NewClient(const SharedPtr<Supervisor>& supervisor) {
        SharedPtr<ConfigurationInterface> made = MakeShared<ConfigurationInterface>(
            ConfigurationInterface::Options{}, SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>());
        if (made) {
            // The Supervisor only: the interface's own Build needs the acquisition.
            made->HierarchicalConfigurator::Build(supervisor);
        }
        return made;
    }

    // The reply the driver writes for one call through the standard table.
    std::string Serve(const std::string& name, const std::string& arguments = "") {
        return Serve(*client, name, arguments);
    }
    static std::string Serve(ConfigurationInterface& on, const std::string& name, const std::string& arguments) {
        return rpctest::ServeThroughTable(on, name, arguments, 9);
    }
    // Commits a value of 4 MiB under "large" and answers it.
    std::string CommitLargeValue() {
        std::string value(4 << 20, '\0');
        for (size_t i = 0; i < value.size(); ++i) {
            value[i] = static_cast<char>('a' + i % 23);
        }
        EXPECT_EQ(Serve("LoadKeyValue"), CodeReply("LoadKeyValue", Code::Done));
        EXPECT_EQ(Serve("AddValue", AddArguments("large", value)), CodeReply("AddValue", Code::Done));
        EXPECT_EQ(Serve("EndKeyValue"), CodeReply("EndKeyValue", Code::Done));
        return value;
    }
    std::string DumpKV() {
        return storagetest::Peer("sh -c 'mdb_dump -p -s KV \"$1\" | sed -n \"/HEADER=END/,/DATA=END/p\"' dump",
                                 root + "/AppData/KeyValue");
    }

    std::string root = storagetest::NewRoot();
    std::unique_ptr<storagetest::StartedStorage> storage;
    SharedPtr<ConfigurationInterface> client;
};

// Without a configuration session, without a profilable state and with an
// empty store: every method answers, each reply complete.
TEST_F(KeyValueBindingsTest, RefusalsAnswerWithCompleteReplies) {
    const std::pair<std::string, std::string> calls[] = {
        {"AddValue", AddArguments("k", "v")},
        {"RemoveValue", KeyArgument("k")},
        {"Clear", ""},
        {"EndKeyValue", ""},
        {"CancelKeyValue", ""},
        {"ClearJob", Bytes({6, 0, 1}) + I16(0)},
        {"ClearJob", Bytes({6, 0, 1}) + I16(-1)},
        {"SetRunningJob", Bytes({6, 0, 1}) + I16(0)},
        {"SetRunningJob", Bytes({6, 0, 1}) + I16(-1)},
    };
    for (const auto& [name, arguments] : calls) {
        EXPECT_EQ(Serve(name, arguments), CodeReply(name, Code::NoSession)) << name << " " << rpctest::Hex(arguments);
    }
    for (const char* name : {"RegisterToProfile", "UnRegisterToProfile"}) {
        EXPECT_EQ(Serve(name), CodeReply(name, Code::Refused)) << name;
    }
    EXPECT_EQ(Serve("DumpProfileData"),
              Reply("DumpProfileData", Bytes({12, 0, 0, 8, 0, 1}) + I32(2) + Bytes({15, 0, 2, 11}) + I32(0) + kStop));
    EXPECT_EQ(Serve("GetValue", KeyArgument("k")), ValueReply("GetValue", 1, ""));
    EXPECT_EQ(Serve("ListKeys"), KeysReply("ListKeys", 0, {}));
    // A refused restore is answered (restoredWhat 0), so is the next call.
    for (int32_t mask : {7, 0}) {
        EXPECT_EQ(Serve("RestoreDefaults", Bytes({8, 0, 1}) + I32(mask)),
                  Reply("RestoreDefaults", Bytes({12, 0, 0, 8, 0, 1}) + I32(1) + Bytes({8, 0, 2}) + I32(0) + kStop))
            << mask;
    }
    // A value left out of the call is an empty value.
    EXPECT_EQ(Serve("LoadKeyValue"), CodeReply("LoadKeyValue", Code::Done));
    EXPECT_EQ(Serve("AddValue", KeyArgument("k")), CodeReply("AddValue", Code::Done));
    EXPECT_EQ(Serve("GetValue", KeyArgument("k")), ValueReply("GetValue", 0, ""));
    EXPECT_EQ(Serve("ListKeys"), KeysReply("ListKeys", 0, {"k"}));
    EXPECT_EQ(Serve("CancelKeyValue"), CodeReply("CancelKeyValue", Code::Done));

    // An interface without a store: 2 with an empty buffer or list.
    const SharedPtr<Supervisor> bare = MakeShared<Supervisor>(storage->context, CommandLineSettings{});
    ASSERT_TRUE(bare);
    const SharedPtr<ConfigurationInterface> storeless = NewClient(bare);
    ASSERT_TRUE(storeless);
    EXPECT_EQ(Serve(*storeless, "GetActualValue", KeyArgument("k")), ValueReply("GetActualValue", 2, ""));
    EXPECT_EQ(Serve(*storeless, "ListActualKeys", ""), KeysReply("ListActualKeys", 2, {}));
    EXPECT_EQ(Serve(*storeless, "LoadKeyValue", ""), CodeReply("LoadKeyValue", Code::Refused));
    // A key no client may name is absent before any store is asked for.
    EXPECT_EQ(Serve(*storeless, "GetValue", KeyArgument("KV")), ValueReply("GetValue", 1, ""));
}

// Every key gets an answer; the ones the store may not hold never reach it:
// 8 to change them, 1 with zero bytes to read them, nothing committed.
TEST_F(KeyValueBindingsTest, ClientKeysTheStoreRefusesAreAnsweredAndChangeNothing) {
    struct Case {
        const char* name;
        std::string key;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", false},
        {"one byte", "k", true},
        {"511 bytes", std::string(511, 'a'), true},
        {"512 bytes", std::string(512, 'b'), false},
        {"4096 bytes", std::string(4096, 'c'), false},
        {"KV", "KV", false},
        {"softwareversion", "softwareversion", false},
        {"zero byte", std::string("a\0b", 3), false},
    };
    ASSERT_EQ(Serve("LoadKeyValue"), CodeReply("LoadKeyValue", Code::Done));
    for (const Case& c : cases) {
        const int32_t change = c.valid ? Code::Done : Code::InvalidArgument;
        EXPECT_EQ(Serve("AddValue", AddArguments(c.key, c.name)), CodeReply("AddValue", change)) << c.name;
        EXPECT_EQ(Serve("GetValue", KeyArgument(c.key)), ValueReply("GetValue", c.valid ? 0 : 1, c.valid ? c.name : ""))
            << c.name;
        EXPECT_EQ(Serve("GetActualValue", KeyArgument(c.key)), ValueReply("GetActualValue", 1, "")) << c.name;
    }
    EXPECT_EQ(Serve("ListKeys"), KeysReply("ListKeys", 0, {std::string(511, 'a'), "k"}));
    EXPECT_EQ(Serve("ListActualKeys"), KeysReply("ListActualKeys", 0, {}));
    EXPECT_EQ(Serve("EndKeyValue"), CodeReply("EndKeyValue", Code::Done));
    EXPECT_EQ(DumpKV(), "HEADER=END\n " + std::string(511, 'a') + "\n 511 bytes\n k\n one byte\nDATA=END\n");

    ASSERT_EQ(Serve("LoadKeyValue"), CodeReply("LoadKeyValue", Code::Done));
    for (const Case& c : cases) {
        EXPECT_EQ(Serve("GetActualValue", KeyArgument(c.key)),
                  ValueReply("GetActualValue", c.valid ? 0 : 1, c.valid ? c.name : ""))
            << c.name;
        EXPECT_EQ(Serve("RemoveValue", KeyArgument(c.key)),
                  CodeReply("RemoveValue", c.valid ? Code::Done : Code::InvalidArgument))
            << c.name;
    }
    EXPECT_EQ(Serve("ListKeys"), KeysReply("ListKeys", 0, {}));
    EXPECT_EQ(Serve("CancelKeyValue"), CodeReply("CancelKeyValue", Code::Done));
    EXPECT_EQ(Serve("ListKeys"), KeysReply("ListKeys", 0, {std::string(511, 'a'), "k"}));
}

// A key/value session that ends, committed or cancelled, gives the store
// back: it has no owner and another owner can take it.
TEST_F(KeyValueBindingsTest, AnEndedSessionGivesTheStoreBack) {
    const struct {
        const char* end;
        const char* key;
        bool committed;
    } cases[] = {
        {"EndKeyValue", "committed", true},
        {"CancelKeyValue", "cancelled", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        ASSERT_EQ(Serve("LoadKeyValue"), CodeReply("LoadKeyValue", Code::Done));
        ASSERT_EQ(Serve("AddValue", AddArguments(c.key, "v")), CodeReply("AddValue", Code::Done));
        ASSERT_TRUE(storage->storage->GetOwner()) << "the open session holds the store";
        EXPECT_EQ(Serve(c.end), CodeReply(c.end, Code::Done));
        EXPECT_EQ(Serve("GetActualValue", KeyArgument(c.key)),
                  ValueReply("GetActualValue", c.committed ? 0 : 1, c.committed ? "v" : ""));
        EXPECT_FALSE(storage->storage->GetOwner()) << "the ended session still holds the store";
        const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
        EXPECT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(storage->storage))) << "another owner cannot take it";
        other->ReleaseAll();
    }
}

// A commit the store refuses answers 2 and leaves the edit open: the
// client may commit it later or cancel it; nothing stored is lost.
TEST_F(KeyValueBindingsTest, ARefusedCommitAnswersTwoAndKeepsTheEditOpen) {
    ASSERT_EQ(Serve("LoadKeyValue"), CodeReply("LoadKeyValue", Code::Done));
    ASSERT_EQ(Serve("AddValue", AddArguments("kept", "1")), CodeReply("AddValue", Code::Done));
    ASSERT_EQ(Serve("EndKeyValue"), CodeReply("EndKeyValue", Code::Done));

    // Another owner takes the store while the edit is open.
    ASSERT_EQ(Serve("LoadKeyValue"), CodeReply("LoadKeyValue", Code::Done));
    ASSERT_EQ(Serve("AddValue", AddArguments("staged", "2")), CodeReply("AddValue", Code::Done));
    client->GetOwnerToken()->ReleaseAll();
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    ASSERT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(storage->storage)));
    EXPECT_EQ(Serve("EndKeyValue"), CodeReply("EndKeyValue", Code::Refused));
    EXPECT_EQ(Serve("LoadKeyValue"), CodeReply("LoadKeyValue", Code::AlreadyOpen));
    EXPECT_EQ(Serve("GetValue", KeyArgument("staged")), ValueReply("GetValue", 0, "2"));
    other->ReleaseAll();
    EXPECT_EQ(Serve("EndKeyValue"), CodeReply("EndKeyValue", Code::Done));
    EXPECT_EQ(Serve("GetActualValue", KeyArgument("staged")), ValueReply("GetActualValue", 0, "2"));

    // The full store: the addition that does not fit is refused with
    // nothing staged, the edit goes on until cancelled, the store keeps its
    // entries.
    ASSERT_EQ(Serve("LoadKeyValue"), CodeReply("LoadKeyValue", Code::Done));
    const std::string mebibyte(1 << 20, 'm');
    int added = 0;
    while (added < 12 && Serve("AddValue", AddArguments("big" + std::to_string(added), mebibyte)) ==
                             CodeReply("AddValue", Code::Done)) {
        ++added;
    }
    EXPECT_LT(added, 12) << "a 10 MiB store cannot take 12 MiB";
    EXPECT_EQ(Serve("GetValue", KeyArgument("big" + std::to_string(added))), ValueReply("GetValue", 1, ""));
    EXPECT_EQ(Serve("AddValue", AddArguments("small", "s")), CodeReply("AddValue", Code::Done));
    EXPECT_EQ(Serve("LoadKeyValue"), CodeReply("LoadKeyValue", Code::AlreadyOpen));
    EXPECT_EQ(Serve("GetActualValue", KeyArgument("kept")), ValueReply("GetActualValue", 0, "1"));
    EXPECT_EQ(Serve("CancelKeyValue"), CodeReply("CancelKeyValue", Code::Done));
    EXPECT_EQ(DumpKV(), "HEADER=END\n kept\n 1\n staged\n 2\nDATA=END\n");
    EXPECT_FALSE(storage->storage->GetOwner()) << "the cancelled edit gave the store back";
}

// Clients keep reading a large value while the store stops and starts
// again, as at a program's stop: every reply is the whole value, or 2 with
// nothing once the store is closed, never bytes of a closed map.
TEST_F(KeyValueBindingsTest, ReadsInFlightWhenTheStoreStopsAnswerTheValueOrTwo) {
    const std::string value = CommitLargeValue();
    const std::string whole = ValueReply("GetValue", 0, value);
    const std::string closed = ValueReply("GetValue", 2, "");

    constexpr int kReaders = 3;
    constexpr int kRounds = 10;
    std::vector<SharedPtr<ConfigurationInterface>> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(NewClient(storage->supervisor));
        ASSERT_TRUE(readers.back());
    }
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (const SharedPtr<ConfigurationInterface>& reader : readers) {
        threads.emplace_back([&, reader] {
            while (!done.load()) {
                const std::string reply = Serve(*reader, "GetValue", KeyArgument("large"));
                if (reply != whole && reply != closed) {
                    ++wrong;
                }
                ++reads;
            }
        });
    }
    const auto readsGrow = [&](int by) {
        const int target = reads.load() + by;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (reads.load() < target && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return reads.load() >= target;
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(readsGrow(2 * kReaders)) << "the readers stalled";
        ASSERT_TRUE(storage->storage->Stop());
        EXPECT_EQ(Serve("GetValue", KeyArgument("large")), closed);
        ASSERT_TRUE(readsGrow(kReaders)) << "the readers stalled on the closed store";
        ASSERT_TRUE(storage->storage->Start());
        EXPECT_EQ(Serve("GetValue", KeyArgument("large")), whole);
    }
    done.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0) << "replies that were neither the value nor 2";
}

// An edit open when the store stops is ended with it: its reads, its
// changes and its commit answer 2 and touch no closed map, the client can
// still end it, and the started store is open to edits again with what was
// committed before.
TEST_F(KeyValueBindingsTest, AnEditOpenWhenTheStoreStopsAnswersTwoAndEnds) {
    const std::string value = CommitLargeValue();
    const std::string whole = ValueReply("GetValue", 0, value);
    for (const char* end : {"CancelKeyValue", "EndKeyValue"}) {
        SCOPED_TRACE(end);
        ASSERT_EQ(Serve("LoadKeyValue"), CodeReply("LoadKeyValue", Code::Done));
        ASSERT_EQ(Serve("AddValue", AddArguments("staged", "s")), CodeReply("AddValue", Code::Done));
        ASSERT_TRUE(storage->storage->Stop());
        EXPECT_EQ(Serve("GetValue", KeyArgument("large")), ValueReply("GetValue", 2, ""));
        EXPECT_EQ(Serve("GetActualValue", KeyArgument("large")), ValueReply("GetActualValue", 2, ""));
        EXPECT_EQ(Serve("ListKeys"), KeysReply("ListKeys", 2, {}));
        EXPECT_NE(Serve("AddValue", AddArguments("later", "l")), CodeReply("AddValue", Code::Done));
        EXPECT_NE(Serve("RemoveValue", KeyArgument("large")), CodeReply("RemoveValue", Code::Done));
        if (std::string(end) == "EndKeyValue") {
            // Refused, which leaves the edit open: the client cancels it.
            EXPECT_EQ(Serve(end), CodeReply(end, Code::Refused));
        }
        EXPECT_EQ(Serve("CancelKeyValue"), CodeReply("CancelKeyValue", Code::Done));
        ASSERT_TRUE(storage->storage->Start());
        EXPECT_EQ(Serve("GetValue", KeyArgument("large")), whole);
        EXPECT_EQ(Serve("GetValue", KeyArgument("staged")), ValueReply("GetValue", 1, ""));
        ASSERT_EQ(Serve("LoadKeyValue"), CodeReply("LoadKeyValue", Code::Done));
        EXPECT_EQ(Serve("CancelKeyValue"), CodeReply("CancelKeyValue", Code::Done));
    }
    EXPECT_EQ(Serve("ListActualKeys"), KeysReply("ListActualKeys", 0, {"large"}));
}

}  // namespace

}  // namespace key_value_bindings_test
