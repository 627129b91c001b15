// Key/value store: staged changes and their visibility, commits checked
// with LMDB's own tools (mdb_stat, mdb_dump), stores written by the Python
// binding in older and newer layouts, hostile keys, and a writer killed
// in the middle of its commit loop.
#include <gtest/gtest.h>
#include <lmdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "FilesPaths.hpp"
#include "OwnerToken.hpp"
#include "StorageTestSupport.h"
#include "TestPaths.hpp"

namespace key_value_store_test {
namespace {

using namespace ORK710_NS;
using storagetest::Bytes;
using storagetest::Shell;
using storagetest::Peer;
using storagetest::StartedStorage;
using storagetest::Text;
using VivedOzuzoveDezezazudNs::MakeShared;

// Keys of "KV" with their values as mdb_dump prints them (printable form).
std::string DumpKV(const std::string& root) {
    return Peer("sh -c 'mdb_dump -p -s KV \"$1\" | sed -n \"/HEADER=END/,/DATA=END/p\"' dump", root + "/AppData/KeyValue");
}

std::vector<std::string> Keys(KeyValueAccessorBase& view) {
    std::vector<std::string> keys;
    for (auto it = view.BeginEntries(), end = view.EndEntries(); *it != *end; ++*it) {
        keys.push_back((**it).Key());
    }
    return keys;
}

std::string ValueOf(KeyValueAccessorBase& view, const std::string& key) {
    auto it = view.FindEntry(key);
    if (*it == *view.EndEntries()) {
        return "<none>";
    }
    SharedPtr<BytesBuffer> value;
    return (**it).GetValue(value) ? Text(value) : "<unreadable>";
}

class KeyValueStoreTest : public ::testing::Test {
protected:
    std::string root = storagetest::NewRoot();
    void TearDown() override { Shell("rm -rf " + root); }
};

TEST_F(KeyValueStoreTest, FirstStartCreatesTheThreeStoresWithTheCurrentRecord) {
    StartedStorage storage(root);
    EXPECT_TRUE(storage->IsJobStoreOpen());
    EXPECT_TRUE(storage->IsEnvironmentStoreOpen());
    EXPECT_TRUE(storage->IsKeyValueStoreOpen());
    EXPECT_EQ(storage->StoredKeyValueVersion().version.ToString(), "4.0.0");
    for (const char* store : {"Jobs", "Environment", "KeyValue"}) {
        // The record as the Python binding reads it: 4.0.0, flags false, true, false.
        const std::string record = Shell(std::string(PYTHON3) + " -c \"import lmdb; e = lmdb.open('" + root +
                                       "/AppData/" + store +
                                       "', readonly=True, lock=False, max_dbs=0); "
                                       "print(e.begin().get(b'softwareversion').hex())\"");
        EXPECT_EQ(record, "0b000100000005342e302e300c0002020001000200020102000300" "0000\n") << store;
    }
    const std::string stat = Peer("mdb_stat -a", root + "/AppData/KeyValue");
    EXPECT_NE(stat.find("Status of KV"), std::string::npos) << stat;
    EXPECT_NE(Peer("mdb_stat -a", root + "/AppData/Environment").find("Status of ENV"), std::string::npos);
    EXPECT_FALSE(storage->Start());
}

TEST_F(KeyValueStoreTest, StagedChangesFollowTheirStampsAndTheFlushWritesTheNetResult) {
    StartedStorage storage(root);
    {
        auto update = storage->ModifyKeyValue();
        ASSERT_TRUE(update);
        EXPECT_FALSE(storage->ModifyKeyValue()) << "one modification at a time";
        EXPECT_EQ(update->GetTimestamp(), 2u);
        for (const char* key : {"b", "ab", "A", "a"}) {
            EXPECT_TRUE(update->AddValue(key, Bytes(std::string("v-") + key)));
        }
        EXPECT_EQ(update->GetTimestamp(), 6u);
        EXPECT_FALSE(update->AddValue("a", Bytes("again"))) << "a live key keeps its value";
        EXPECT_EQ(update->GetTimestamp(), 6u);
        EXPECT_EQ(Keys(*update), (std::vector<std::string>{"A", "a", "ab", "b"}));
        ASSERT_TRUE(update->Commit(nullptr));
    }
    SharedPtr<KeyValue> held = storage->GetKeyValue();
    auto first = held->FindEntry("a");
    auto second = held->BeginEntries();
    ++*second;
    EXPECT_EQ(&**first, &**second) << "one entry object per key";
    {
        auto update = storage->ModifyKeyValue();
        ASSERT_TRUE(update);
        EXPECT_TRUE(update->RemoveValue("a"));
        EXPECT_FALSE(update->RemoveValue("a"));
        EXPECT_FALSE(update->RemoveValue("missing"));
        EXPECT_TRUE(update->AddValue("a", Bytes("new")));
        EXPECT_EQ(ValueOf(*update, "a"), "new");
        EXPECT_EQ(ValueOf(*held, "a"), "v-a") << "the stored view is unchanged until the commit";
        EXPECT_TRUE(update->RemoveValue("b"));
        EXPECT_EQ(Keys(*update), (std::vector<std::string>{"A", "a", "ab"}));
        EXPECT_EQ(update->EntriesCount(), 4) << "hidden keys are still counted";
        auto stale = update->BeginEntries();
        // The view held before is renewed in place; iterators of the
        // modification are cut loose by its commit.
        ASSERT_EQ(update->Commit(nullptr).Get(), held.Get());
        EXPECT_TRUE(*stale == *update->EndEntries()) << "detached by the commit";
    }
    EXPECT_EQ(ValueOf(*held, "a"), "new");
    EXPECT_EQ(Keys(*held), (std::vector<std::string>{"A", "a", "ab"}));
    EXPECT_EQ(DumpKV(root), "HEADER=END\n A\n v-A\n a\n new\n ab\n v-ab\nDATA=END\n");
    // The replaced key's history database is gone with its name.
    const std::string stat = Peer("mdb_stat -a", root + "/AppData/KeyValue");
    EXPECT_EQ(stat.find("Status of a\n"), std::string::npos) << stat;
    EXPECT_NE(stat.find("Status of KV\n"), std::string::npos) << stat;
    {
        auto update = storage->ModifyKeyValue();
        update->Drop();
        EXPECT_EQ(*update->BeginEntries(), *update->EndEntries());
        EXPECT_EQ(*update->FindEntry("A"), *update->EndEntries());
        EXPECT_FALSE(update->RemoveValue("A"));
        EXPECT_EQ(update->EntriesCount(), 0) << "a drop empties \"KV\" at once";
        EXPECT_TRUE(update->AddValue("ab", Bytes("after drop")));
        EXPECT_TRUE(update->AddValue("x", Bytes("x")));
        ASSERT_TRUE(update->Commit(nullptr));
    }
    EXPECT_EQ(DumpKV(root), "HEADER=END\n ab\n after drop\n x\n x\nDATA=END\n");
    {
        auto update = storage->ModifyKeyValue();
        update->Drop();
        ASSERT_TRUE(update->Flush());
        EXPECT_FALSE(update->Flush()) << "a flushed modification holds no transaction";
    }
    EXPECT_EQ(DumpKV(root), "HEADER=END\nDATA=END\n");
}

TEST_F(KeyValueStoreTest, IteratorsStepCloneCompareAndAreCutLooseWithTheirTransaction) {
    StartedStorage storage(root);
    {
        auto update = storage->ModifyKeyValue();
        for (const char* key : {"a", "b", "c"}) {
            ASSERT_TRUE(update->AddValue(key, Bytes(key)));
        }
        ASSERT_TRUE(update->Commit(nullptr));
    }
    SharedPtr<KeyValue> view = storage->GetKeyValue();
    EXPECT_EQ(view.Get(), storage->GetKeyValue().Get()) << "one shared view while held";
    auto it = view->FindEntry("b");
    auto clone = it->Clone();
    EXPECT_TRUE(*it == *clone);
    ++*clone;
    EXPECT_EQ((**clone).Key(), "c");
    EXPECT_EQ((**it).Key(), "b") << "the clone moves on its own";
    --*it;
    EXPECT_EQ((**it).Key(), "a");
    --*it;
    EXPECT_TRUE(*it == *view->EndEntries()) << "before the first is the end";
    --*it;
    EXPECT_TRUE(*it == *view->EndEntries()) << "nothing brings it back";
    EXPECT_TRUE(*view->FindEntry("missing") == *view->EndEntries());

    auto update = storage->ModifyKeyValue();
    ASSERT_TRUE(update);
    EXPECT_FALSE(*update->BeginEntries(update->GetTimestamp()) == *update->EndEntries())
        << "iterators of different stamps never compare equal";
    auto modifier = update->FindEntryModifier("c");
    EXPECT_EQ((**modifier).GetModifier(), static_cast<KeyValueModifierBase*>(update.Get()));
    auto accessor = update->FindEntry("c");
    EXPECT_EQ(static_cast<LMDBIteratorEntryPairAccessor*>(&**modifier), &**accessor)
        << "both views of one key share the entry";
    auto held = update->BeginEntries();
    update.Reset();  // dropped: its iterators are detached
    EXPECT_EQ((**clone).Key(), "c") << "the stored view's iterators are not the modification's";
    auto detachedClone = held->Clone();
    EXPECT_TRUE(*held == *detachedClone);
    view.Reset();
    it.Reset();
    clone.Reset();
    EXPECT_TRUE(*held == *detachedClone) << "detached iterators outlive their owners";
}

TEST_F(KeyValueStoreTest, AKeyAddedBeforeADropAndAddedAgainAfterItKeepsTheLaterValue) {
    StartedStorage storage(root);
    auto update = storage->ModifyKeyValue();
    ASSERT_TRUE(update->AddValue("n", Bytes("before")));
    ASSERT_TRUE(update->AddValue("gone", Bytes("before")));
    update->Drop();
    EXPECT_EQ(ValueOf(*update, "n"), "<none>");
    EXPECT_FALSE(update->RemoveValue("n"));
    ASSERT_TRUE(update->AddValue("n", Bytes("after")));
    EXPECT_EQ(ValueOf(*update, "n"), "after");
    EXPECT_EQ(Keys(*update), std::vector<std::string>{"n"});
    ASSERT_TRUE(update->Commit(nullptr));
    EXPECT_EQ(DumpKV(root), "HEADER=END\n n\n after\nDATA=END\n");
}

// The store's content limit: the value that would take it beyond is refused
// and taken out again, a value larger than the store before it is written;
// the modification goes on and commits what fit. A store at its limit is
// emptied and refilled with as much in one modification, as a restore does.
TEST_F(KeyValueStoreTest, AStoreAtItsContentLimitRefusesWhatDoesNotFitAndIsRefilledInOneModification) {
    StartedStorage storage(root);
    {
        auto update = storage->ModifyKeyValue();
        ASSERT_TRUE(update->AddValue("kept", Bytes("1")));
        ASSERT_TRUE(update->Commit(nullptr));
    }
    const std::string mebibyte(1 << 20, 'm');
    int fitted = 0;
    {
        auto update = storage->ModifyKeyValue();
        EXPECT_FALSE(update->AddValue("huge", Bytes(std::string(JobStorage::KeyValueContentSize, 'h'))));
        while (fitted < 12 && update->AddValue("big" + std::to_string(fitted), Bytes(mebibyte))) {
            ++fitted;
        }
        EXPECT_LT(fitted, 12) << "a 10 MiB store cannot take 12 MiB";
        EXPECT_GE(fitted, 8);
        EXPECT_EQ(ValueOf(*update, "big" + std::to_string(fitted)), "<none>") << "the refused value is not staged";
        EXPECT_TRUE(update->AddValue("small", Bytes("2"))) << "the modification goes on";
        EXPECT_EQ(update->EntriesCount(), fitted + 2);
        ASSERT_TRUE(update->Commit(nullptr));
    }
    EXPECT_EQ(Keys(*storage->GetKeyValue()).size(), static_cast<size_t>(fitted + 2));
    {
        auto update = storage->ModifyKeyValue();
        update->Drop();
        const std::string other(1 << 20, 'o');
        for (int i = 0; i < fitted; ++i) {
            ASSERT_TRUE(update->AddValue("big" + std::to_string(i), Bytes(other))) << i;
        }
        ASSERT_TRUE(update->AddValue("kept", Bytes("3")));
        ASSERT_TRUE(update->Commit(nullptr));
    }
    SharedPtr<KeyValue> view = storage->GetKeyValue();
    EXPECT_EQ(Keys(*view).size(), static_cast<size_t>(fitted + 1));
    EXPECT_EQ(ValueOf(*view, "big0"), std::string(1 << 20, 'o'));
    EXPECT_EQ(ValueOf(*view, "kept"), "3");
}

TEST_F(KeyValueStoreTest, ADroppedModificationLeavesTheStoreAsItWas) {
    StartedStorage storage(root);
    {
        auto update = storage->ModifyKeyValue();
        ASSERT_TRUE(update->AddValue("kept", Bytes("1")));
        ASSERT_TRUE(update->Commit(nullptr));
    }
    {
        auto update = storage->ModifyKeyValue();
        ASSERT_TRUE(update->AddValue("lost", Bytes("2")));
        ASSERT_TRUE(update->RemoveValue("kept"));
    }
    EXPECT_EQ(DumpKV(root), "HEADER=END\n kept\n 1\nDATA=END\n");
    EXPECT_TRUE(storage->ModifyKeyValue()) << "the dropped modification is no longer live";
}

TEST_F(KeyValueStoreTest, AModificationMadeOnOneThreadIsCommittedOrDroppedOnAnother) {
    StartedStorage storage(root);
    SharedPtr<KeyValueUpdate> update = storage->ModifyKeyValue();
    ASSERT_TRUE(update->AddValue("made", Bytes("here")));
    SharedPtr<KeyValue> committed;
    std::thread([&] {
        committed = update->Commit(nullptr);
        update.Reset();
    }).join();
    ASSERT_TRUE(committed);
    committed.Reset();
    // The store's writer lock went with that commit, and goes with a
    // modification dropped on another thread: the next ones begin.
    SharedPtr<KeyValueUpdate> dropped = storage->ModifyKeyValue();
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->AddValue("dropped", Bytes("x")));
    std::thread([&] { dropped.Reset(); }).join();
    SharedPtr<KeyValueUpdate> last;
    std::thread([&] { last = storage->ModifyKeyValue(); }).join();
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->AddValue("last", Bytes("y")));
    EXPECT_TRUE(last->Commit(nullptr));
    EXPECT_EQ(DumpKV(root), "HEADER=END\n last\n y\n made\n here\nDATA=END\n");
}

TEST_F(KeyValueStoreTest, ACommitOfAnotherOwnerIsRefusedWithoutEvents) {
    StartedStorage storage(root);
    SharedPtr<OwnerToken> owner = MakeShared<OwnerToken>();
    SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    ASSERT_TRUE(owner->TryOwn(SharedPtr<IOwningInitiziator>(storage.storage)));
    struct Counter : VivedOzuzoveDezezazudNs::BaseDelegate2<JobStorage&, const SharedPtr<KeyValue>&> {
        void Invoke(JobStorage&, const SharedPtr<KeyValue>& view) override { seen.push_back(view.Get() != nullptr); }
        int Count() const override { return 1; }
        bool Equals(const BaseDelegate2& other) const override { return &other == this; }
        std::vector<bool> seen;
    } changing, changed;
    storage->keyValueChanging.Subscribe(changing);
    storage->keyValueChanged.Subscribe(changed);
    auto update = storage->ModifyKeyValue();
    ASSERT_TRUE(update->AddValue("k", Bytes("v")));
    EXPECT_FALSE(update->Commit(other));
    EXPECT_TRUE(changing.seen.empty());
    EXPECT_TRUE(update->AddValue("k2", Bytes("v2"))) << "the refused modification stays usable";
    EXPECT_TRUE(update->Commit(owner));
    EXPECT_EQ(changing.seen, std::vector<bool>{true});
    EXPECT_EQ(changed.seen, std::vector<bool>{true});
    storage->keyValueChanging.Unsubscribe(changing);
    storage->keyValueChanged.Unsubscribe(changed);
}

TEST_F(KeyValueStoreTest, HostileKeysAreRefusedAndLeaveTheStoreIntact) {
    StartedStorage storage(root);
    auto update = storage->ModifyKeyValue();
    ASSERT_TRUE(update->AddValue("good", Bytes("1")));
    const std::vector<std::string> hostile = {"", std::string(600, 'k'), std::string("a\0b", 3), "KV",
                                              "softwareversion"};
    for (const std::string& key : hostile) {
        EXPECT_FALSE(update->AddValue(key, Bytes("x"))) << key.size();
        EXPECT_FALSE(update->RemoveValue(key));
        EXPECT_EQ(*update->FindEntry(key), *update->EndEntries());
    }
    ASSERT_TRUE(update->Commit(nullptr));
    update.Reset();
    EXPECT_EQ(DumpKV(root), "HEADER=END\n good\n 1\nDATA=END\n");
    storage->Stop();
    storagetest::StartedStorage again(root);
    EXPECT_TRUE(again->IsKeyValueStoreOpen()) << "the version record is intact";
}

// The named databases of the key/value environment, as the Python binding
// lists them from its main database.
std::string NamedDatabases(const std::string& root) {
    return Shell(std::string(PYTHON3) + " -c \"import lmdb; e = lmdb.open('" + root +
                 "/AppData/KeyValue', readonly=True, lock=False, max_dbs=0); "
                 "print(sorted(k.decode() for k, v in e.begin().cursor() if k != b'softwareversion'))\"");
}

// Replacing a stored key takes a history database for the modification's
// life: one modification replaces as many keys as it likes, every value
// reads back, and no emptied history database leaves its name behind.
TEST_F(KeyValueStoreTest, TenAHundredAndAThousandKeysAreReplacedInOneModification) {
    StartedStorage storage(root);
    for (const int count : {10, 100, 1000}) {
        const auto key = [count](int i) { return std::to_string(count) + "/key" + std::to_string(i); };
        {
            auto update = storage->ModifyKeyValue();
            for (int i = 0; i < count; ++i) {
                ASSERT_TRUE(update->AddValue(key(i), Bytes("old"))) << key(i);
            }
            ASSERT_TRUE(update->Commit(nullptr)) << count;
        }
        {
            auto update = storage->ModifyKeyValue();
            for (int i = 0; i < count; ++i) {
                ASSERT_TRUE(update->RemoveValue(key(i))) << key(i);
                ASSERT_TRUE(update->AddValue(key(i), Bytes("new" + std::to_string(i)))) << key(i);
            }
            ASSERT_TRUE(update->Commit(nullptr)) << count;
        }
        SharedPtr<KeyValue> view = storage->GetKeyValue();
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(ValueOf(*view, key(i)), "new" + std::to_string(i)) << key(i);
        }
    }
    EXPECT_EQ(NamedDatabases(root), "['KV']\n");
}

TEST_F(KeyValueStoreTest, AHundredKeysAreReplacedInOneRunEachWithItsHistoryDatabase) {
    StartedStorage storage(root);
    constexpr int Keys = 100;
    const auto key = [](int i) { return "key" + std::to_string(i); };
    {
        auto update = storage->ModifyKeyValue();
        for (int i = 0; i < Keys; ++i) {
            ASSERT_TRUE(update->AddValue(key(i), Bytes("old")));
        }
        ASSERT_TRUE(update->Commit(nullptr));
    }
    // Five keys per modification: each replaced value is read back from the
    // key's history database before the commit and from "KV" after it.
    for (int first = 0; first < Keys; first += 5) {
        auto update = storage->ModifyKeyValue();
        ASSERT_TRUE(update) << first;
        for (int i = first; i < first + 5; ++i) {
            ASSERT_TRUE(update->RemoveValue(key(i))) << i;
            ASSERT_TRUE(update->AddValue(key(i), Bytes("new" + std::to_string(i)))) << i;
            EXPECT_EQ(ValueOf(*update, key(i)), "new" + std::to_string(i));
        }
        ASSERT_TRUE(update->Commit(nullptr)) << first;
    }
    SharedPtr<KeyValue> view = storage->GetKeyValue();
    for (int i = 0; i < Keys; ++i) {
        EXPECT_EQ(ValueOf(*view, key(i)), "new" + std::to_string(i));
    }
    view.Reset();
    // The layout as the Python binding reads it: "KV" with the new values and
    // no history database left.
    const std::string stored = Shell(std::string(PYTHON3) + " -c \"import lmdb; e = lmdb.open('" + root +
                                     "/AppData/KeyValue', readonly=True, lock=False, max_dbs=2); "
                                     "t = e.begin(); print(t.get(b'key99', db=e.open_db(b'KV', txn=t, create=False)))\"");
    EXPECT_EQ(stored, "b'new99'\n");
    EXPECT_EQ(NamedDatabases(root), "['KV']\n");
}

// A store whose keys were added one modification each, as a client adds
// them, is emptied and refilled in one modification, as a restore does it:
// every key comes back with its new value, and the environment needs no
// database beside "KV" for it.
TEST_F(KeyValueStoreTest, AStoreFilledAKeyPerModificationIsEmptiedAndRefilledInOne) {
    StartedStorage storage(root);
    constexpr int Count = 50;
    const auto key = [](int i) { return "k" + std::to_string(i); };
    for (int i = 0; i < Count; ++i) {
        auto update = storage->ModifyKeyValue();
        ASSERT_TRUE(update->AddValue(key(i), Bytes("old")));
        ASSERT_TRUE(update->Commit(nullptr)) << i;
    }
    {
        auto update = storage->ModifyKeyValue();
        update->Drop();
        for (int i = 0; i < Count; ++i) {
            ASSERT_TRUE(update->AddValue(key(i), Bytes("new" + std::to_string(i)))) << key(i);
        }
        EXPECT_EQ(ValueOf(*update, key(7)), "new7");
        ASSERT_TRUE(update->Commit(nullptr));
    }
    SharedPtr<KeyValue> view = storage->GetKeyValue();
    EXPECT_EQ(Keys(*view).size(), static_cast<size_t>(Count));
    for (int i = 0; i < Count; ++i) {
        EXPECT_EQ(ValueOf(*view, key(i)), "new" + std::to_string(i));
    }
    view.Reset();
    EXPECT_EQ(NamedDatabases(root), "['KV']\n");
}

// A reader in another process that holds a snapshot of the key/value store
// for every pin, so that the writer cannot reuse the pages of those snapshots
// and its map fills. The reader is a child of this process, not a program of
// the host (such as the Python binding): LMDB's lock file holds the readers'
// table and its mutexes in the layout of the reader's own C library, so both
// sides must be of one architecture, as they are on the camera (and not in an
// emulated run).
class SnapshotPins {
public:
    explicit SnapshotPins(const std::string& root) {
        int commands[2];
        int answers[2];
        if (pipe(commands) != 0) {
            return;
        }
        if (pipe(answers) != 0) {
            close(commands[0]);
            close(commands[1]);
            return;
        }
        child = fork();
        if (child == 0) {
            close(commands[1]);
            close(answers[0]);
            _exit(Hold(root + "/AppData/KeyValue", commands[0], answers[1]));
        }
        close(commands[0]);
        close(answers[1]);
        toReader = commands[1];
        fromReader = answers[0];
    }
    ~SnapshotPins() {
        if (toReader >= 0) {
            close(toReader);
        }
        if (fromReader >= 0) {
            close(fromReader);
        }
        if (child > 0) {
            int status = 0;
            waitpid(child, &status, 0);
        }
    }
    // True once the reader holds the latest commit.
    bool Pin() {
        const char command = 'p';
        if (child <= 0 || write(toReader, &command, 1) != 1) {
            return false;
        }
        pollfd answer{fromReader, POLLIN, 0};
        char held = 0;
        return poll(&answer, 1, 60000) == 1 && read(fromReader, &held, 1) == 1 && held == '+';
    }

private:
    // The reader: a read transaction begun for every command byte, answered
    // '+' or '-', all held until the commands end.
    static int Hold(const std::string& path, int commands, int answers) {
        MDB_env* env = nullptr;
        if (mdb_env_create(&env) != MDB_SUCCESS || mdb_env_set_maxdbs(env, 2) != MDB_SUCCESS ||
            mdb_env_open(env, path.c_str(), MDB_RDONLY | MDB_NOTLS, 0664) != MDB_SUCCESS) {
            return 1;
        }
        std::vector<MDB_txn*> held;
        char command = 0;
        while (read(commands, &command, 1) == 1) {
            MDB_txn* txn = nullptr;
            const bool begun = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == MDB_SUCCESS;
            if (begun) {
                held.push_back(txn);
            }
            const char answer = begun ? '+' : '-';
            if (write(answers, &answer, 1) != 1) {
                break;
            }
        }
        for (MDB_txn* txn : held) {
            mdb_txn_abort(txn);
        }
        mdb_env_close(env);
        return 0;
    }

    pid_t child = -1;
    int toReader = -1;
    int fromReader = -1;
};

// A drop that fails (here in a transaction that a full map has failed)
// ends the modification: its commit is refused, the reason is logged once,
// and a new reader finds every key and value the store held.
TEST_F(KeyValueStoreTest, ADropThatFailsEndsTheModificationAndTheStoreKeepsWhatItHeld) {
    StartedStorage storage(root);
    const std::string mebibyte(1 << 20, 'x');
    const auto fill = [&](const std::string& round) {
        auto update = storage->ModifyKeyValue();
        update->Drop();
        for (int i = 0; i < 9; ++i) {
            if (!update->AddValue("key" + std::to_string(i), Bytes(round + mebibyte))) {
                return false;
            }
        }
        return static_cast<bool>(update->Commit(nullptr));
    };
    // Three commits of 9 MiB, the first two held by the other reader: with
    // the third they fill 27 of the map's 32 MiB.
    SnapshotPins pins(root);
    ASSERT_TRUE(fill("a"));
    ASSERT_TRUE(pins.Pin());
    ASSERT_TRUE(fill("b"));
    ASSERT_TRUE(pins.Pin());
    ASSERT_TRUE(fill("c"));

    auto update = storage->ModifyKeyValue();
    ASSERT_TRUE(update);
    update->Drop();
    int added = 0;
    while (added < 9 && update->AddValue("new" + std::to_string(added), Bytes(mebibyte))) {
        ++added;
    }
    ASSERT_LT(added, 9) << "the map did not fill";
    testing::internal::CaptureStdout();
    update->Drop();
    const bool open = update->IsOpen();
    const bool addedAfter = update->AddValue("after", Bytes("1"));
    const bool committed = static_cast<bool>(update->Commit(nullptr));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(open) << "the modification ends with the failed drop";
    EXPECT_FALSE(addedAfter);
    EXPECT_FALSE(committed);
    size_t reasons = 0;
    for (size_t at = log.find("cannot be emptied"); at != std::string::npos; at = log.find("cannot be emptied", at + 1)) {
        ++reasons;
    }
    EXPECT_EQ(reasons, 1u) << log;
    update.Reset();

    SharedPtr<KeyValue> view = storage->GetKeyValue();
    ASSERT_TRUE(view);
    EXPECT_EQ(Keys(*view).size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_TRUE(ValueOf(*view, "key" + std::to_string(i)) == "c" + mebibyte) << i;
    }
}

// The store's key limit: a store that shows that many keys takes no new one
// (a removal in the same modification makes room), and a store at its limit
// is emptied and refilled at its limit in one modification.
TEST_F(KeyValueStoreTest, AStoreAtItsKeyLimitTakesNoMoreAndIsRefilledAtItInOneModification) {
    StartedStorage storage(root);
    const uint64_t limit = storage->KeyValueKeyLimit();
    // What a back-up of the simulated camera leaves for keys: 65535 archive
    // entries less the manifest and 32 banks of 200 samples.
    ASSERT_EQ(limit, 65535u - 1 - 32 * 200);
    const auto key = [](uint64_t i) { return "key" + std::to_string(i); };
    {
        auto update = storage->ModifyKeyValue();
        for (uint64_t i = 0; i < limit; ++i) {
            ASSERT_TRUE(update->AddValue(key(i), Bytes("v"))) << i;
        }
        EXPECT_FALSE(update->AddValue("one more", Bytes("v")));
        ASSERT_TRUE(update->Commit(nullptr));
    }
    {
        auto update = storage->ModifyKeyValue();
        EXPECT_FALSE(update->AddValue("one more", Bytes("v")));
        EXPECT_FALSE(update->AddValue(key(0), Bytes("w"))) << "a live key keeps its value";
        ASSERT_TRUE(update->RemoveValue(key(1)));
        EXPECT_TRUE(update->AddValue("one more", Bytes("v"))) << "the removal made room";
        EXPECT_FALSE(update->AddValue("and another", Bytes("v")));
        update->Drop();
        for (uint64_t i = 0; i < limit; ++i) {
            ASSERT_TRUE(update->AddValue(key(i), Bytes("w" + std::to_string(i % 10)))) << i;
        }
        EXPECT_FALSE(update->AddValue("one more", Bytes("v")));
        ASSERT_TRUE(update->Commit(nullptr));
    }
    SharedPtr<KeyValue> view = storage->GetKeyValue();
    EXPECT_EQ(view->EntriesCount(), static_cast<int64_t>(limit));
    EXPECT_EQ(ValueOf(*view, key(limit - 1)), "w" + std::to_string((limit - 1) % 10));
    EXPECT_EQ(ValueOf(*view, "one more"), "<none>");
}

// Stores written by the Python binding: (what is written, whether the
// key/value store opens, its version).
struct CraftedCase {
    const char* name;
    const char* script;  // Python statements over env_store, kv_store, jobs_store helpers
    bool keyValueOpens;
    const char* version;
};

const char* CraftPrelude =
    "import lmdb, os, struct, sys\n"
    "root = sys.argv[1]\n"
    "def record(text, flags=(0, 1, 0)):\n"
    "    t = text.encode()\n"
    "    f = b''.join(bytes([2, 0, i + 1, v]) for i, v in enumerate(flags))\n"
    "    return b'\\x0b\\x00\\x01' + struct.pack('>i', len(t)) + t + b'\\x0c\\x00\\x02' + f + b'\\x00\\x00'\n"
    "def store(name, version=None, named=None):\n"
    "    os.makedirs(root + '/AppData/' + name, exist_ok=True)\n"
    "    e = lmdb.open(root + '/AppData/' + name, max_dbs=10, map_size=10485760)\n"
    "    with e.begin(write=True) as t:\n"
    "        if version is not None: t.put(b'softwareversion', version)\n"
    "    if named:\n"
    "        d = e.open_db(named[0].encode())\n"
    "        with e.begin(write=True, db=d) as t:\n"
    "            for k, v in named[1].items(): t.put(k, v)\n"
    "    e.close()\n";

TEST_F(KeyValueStoreTest, StoresOfOlderAndNewerLayoutsAreOpenedOrRefused) {
    const CraftedCase cases[] = {
        {"accepted 3.7.1", "store('Environment', record('3.7.1'))\nstore('KeyValue', record('3.7.1'))\n", true,
         "3.7.1"},
        {"accepted 4.0.0 with suffix and build", "store('Environment', record('4.0.0'))\n"
         "store('KeyValue', record('4.0.0-rc+7'))\n", true, "4.0.0-rc+7"},
        {"refused 1.9.9", "store('Environment', record('4.0.0'))\nstore('KeyValue', record('1.9.9'))\n", false,
         ""},
        {"refused 5.0.0", "store('Environment', record('4.0.0'))\nstore('KeyValue', record('5.0.0'))\n", false,
         ""},
        {"refused unreadable record", "store('Environment', record('4.0.0'))\nstore('KeyValue', b'\\x0b\\x00')\n",
         false, ""},
        {"older layout hands its version on",
         "store('Environment', None, ('ENV', {b'softwareversion': b'\\x0b\\x00\\x01\\x00\\x00\\x00\\x053.2.0\\x00'}))\n"
         "store('KeyValue')\n", true, "3.2.0"},
        {"no record without an older environment", "store('Environment', record('4.0.0'))\nstore('KeyValue')\n",
         false, ""},
    };
    for (const CraftedCase& c : cases) {
        const std::string where = storagetest::NewRoot();
        const std::string script = where + "/craft.py";
        FILE* file = fopen(script.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(CraftPrelude, file);
        fputs(c.script, file);
        fclose(file);
        ASSERT_EQ(system((std::string(PYTHON3) + " " + script + " " + where).c_str()), 0) << c.name;
        const std::string before = Shell("md5sum < " + where + "/AppData/KeyValue/data.mdb");
        {
            StartedStorage storage(where);
            EXPECT_EQ(storage->IsKeyValueStoreOpen(), c.keyValueOpens) << c.name;
            if (c.keyValueOpens) {
                EXPECT_EQ(storage->StoredKeyValueVersion().version.ToString(), c.version) << c.name;
                if (std::string(c.version) == "3.2.0") {
                    EXPECT_FALSE(storage->StoredKeyValueVersion().flags.flag1);
                    EXPECT_TRUE(storage->StoredKeyValueVersion().flags.flag2);
                    EXPECT_TRUE(storage->StoredKeyValueVersion().flags.flag3);
                }
            } else {
                EXPECT_FALSE(storage->ModifyKeyValue()) << c.name;
                EXPECT_FALSE(storage->GetKeyValue()) << c.name;
            }
        }
        if (!c.keyValueOpens) {
            EXPECT_EQ(Shell("md5sum < " + where + "/AppData/KeyValue/data.mdb"), before)
                << c.name << ": a refused store is not changed";
        }
        Shell("rm -rf " + where);
    }
}

TEST_F(KeyValueStoreTest, AWriterKilledDuringItsCommitLoopLeavesEveryCommittedKey) {
    const std::string program = testpaths::TargetFile("zulstorage_commit_loop");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(program.c_str(), program.c_str(), root.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // Wait for a good number of reported commits, then kill it mid-loop.
    std::vector<std::string> committed;
    std::string pending;
    char buffer[256];
    while (committed.size() < 60) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0) << "the writer stopped early";
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            // The writer's own log lines ("[ time] ...") are not keys.
            if (pending[0] != '[') {
                committed.push_back(pending.substr(0, end));
            }
        }
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Everything reported after the last read also counts.
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            // The writer's own log lines ("[ time] ...") are not keys.
            if (pending[0] != '[') {
                committed.push_back(pending.substr(0, end));
            }
        }
    }
    close(out[0]);

    StartedStorage storage(root);
    ASSERT_TRUE(storage->IsKeyValueStoreOpen());
    SharedPtr<KeyValue> view = storage->GetKeyValue();
    ASSERT_TRUE(view);
    for (const std::string& key : committed) {
        EXPECT_EQ(ValueOf(*view, key), key + std::string(1024, 'v'));
    }
    // The store still takes a commit.
    view.Reset();
    auto update = storage->ModifyKeyValue();
    ASSERT_TRUE(update);
    EXPECT_TRUE(update->AddValue("after", Bytes("1")));
    EXPECT_TRUE(update->Commit(nullptr));
}

}  // namespace
}  // namespace key_value_store_test
