// Banks: a bank filled from 100 images is checked with mdb_stat and mdb_dump,
// then samples are removed, dropped and re-added across a restart; the
// stored model goes round and a bad one is refused; two bank writers never
// wait on each other's LMDB writer lock; pixels and scene maps written in
// reserved space survive the writes that follow.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Bank.hpp"
#include "Environment.hpp"
#include "ChainRecord.hpp"
#include "ExternalInterfaceData.hpp"
#include "FilesPaths.hpp"
#include "LMDBUtils.hpp"
#include "OwnerToken.hpp"
#include "ReservedArea.hpp"
#include "StorageTestSupport.h"

namespace bank_store_test {
namespace {

using namespace ORK710_NS;
using storagetest::MakeModel;
using storagetest::Peer;
using storagetest::Shell;
using storagetest::WriteRequiredKeys;
using storagetest::StartedStorage;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::MakeShared;

// The sample image size: 48 lines of 64 pixels, 3072 bytes. The record sizes and the expected dump
// are worked out from it.
constexpr uint64_t Rows = 48;
constexpr uint64_t Columns = 64;
// A time limit that only a hang should reach, stretched by the scale for slow runs.
constexpr auto Generous = std::chrono::seconds(60 * ZUL_TEST_TIME_SCALE);

// The sum is cut to its low 8 bits: seed 5 gives 155 at index 0 and 604 - 512 = 92 at index 64.
// index * 7 alone repeats every 256 pixels, four lines of a sample; index / 64 breaks that, so
// lines stored in the wrong place show up.
uint8_t PixelOf(uint64_t seed, uint64_t index) { return static_cast<uint8_t>(seed * 31 + index * 7 + index / 64); }

// The buffer is filled as one run with no gap between lines, so the pixel at line y and column x
// is PixelOf(seed, y * columns + x). The checks below index it the same way.
SharedPtr<ImageHandler> Pattern(uint64_t seed, uint64_t rows = Rows, uint64_t columns = Columns) {
    ImageGeometry geometry;
    geometry.lineLength = static_cast<int64_t>(columns);
    geometry.lines = static_cast<int64_t>(rows);
    SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(geometry);
    for (uint64_t i = 0; i < rows * columns; ++i) {
        image->UnderlyingBuffer()[i] = PixelOf(seed, i);
    }
    return image;
}

// Takes the size from the image it is given, so it serves both the 48 x 64 samples and the 5 x 9
// scene maps that are written in place.
void FillPattern(ImageHandler& pixels, uint64_t seed) {
    const uint64_t count = static_cast<uint64_t>(pixels.GetLines() * pixels.GetLineLength());
    for (uint64_t i = 0; i < count; ++i) {
        pixels.UnderlyingBuffer()[i] = PixelOf(seed, i);
    }
}

// The loop advances the iterator behind begin itself, so the caller's begin stands at the end
// afterwards; pass a fresh one for each walk.
template <class Iterator>
std::vector<uint64_t> Ids(const Iterator& begin, const Iterator& end) {
    std::vector<uint64_t> ids;
    for (; *begin != *end; ++*begin) {
        ids.push_back((**begin).Id());
    }
    return ids;
}

// The sample's label is its id mod 3 and its pixels the pattern of its seed.
void ExpectSample(LMDBIteratorSamplePairAccessor& pair, uint64_t seed) {
    BankSample sample;
    // A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_TRUE(pair.GetSample(sample)) << pair.Id();
    EXPECT_EQ(sample.labelId, static_cast<int32_t>(pair.Id() % 3));
    EXPECT_EQ(sample.trainAnchor, (RowColumn{pair.Id(), 2 * pair.Id()}));
    ASSERT_TRUE(sample.image);
    ASSERT_EQ(sample.image->GetLines(), static_cast<int64_t>(Rows));
    ASSERT_EQ(sample.image->GetLineLength(), static_cast<int64_t>(Columns));
    // ASSERT stops at the first wrong pixel, which keeps a broken image from printing up to 3072
    // failures.
    for (uint64_t i = 0; i < Rows * Columns; ++i) {
        ASSERT_EQ(sample.image->UnderlyingBuffer()[i], PixelOf(seed, i)) << "sample " << pair.Id() << " pixel " << i;
    }
}

// Even ids copy an image, odd ids are written in place.
uint64_t AddPatterned(BankModifierBase& bank, uint64_t expectedId, uint64_t seed) {
    // Anchor and label follow from the id the caller expects, so ExpectSample can work them out
    // again from the stored id alone. The store picks the real id and returns it; callers compare
    // the two.
    const RowColumn anchor{expectedId, 2 * expectedId};
    const auto label = static_cast<int32_t>(expectedId % 3);
    if (expectedId % 2 == 0) {
        return bank.AddSample(label, anchor, *Pattern(seed));
    }
    return bank.AddSample(label, anchor, Rows, Columns, [seed](ImageHandler& pixels) { FillPattern(pixels, seed); });
}

// "Entries: N" of one database in mdb_stat -a, -1 when it is not listed.
long StatEntries(const std::string& stat, const std::string& database) {
    // After the database's header line only lines indented by two blanks may be skipped, as few as
    // possible, so the count cannot come from the next database's block. A listed but empty
    // database gives 0, not -1.
    const std::regex pattern("Status of " + database + "\\n(?:  [^\\n]*\\n)*?  Entries: (\\d+)");
    std::smatch match;
    return std::regex_search(stat, match, pattern) ? std::stol(match[1]) : -1;
}

class BankStoreTest : public ::testing::Test {
protected:
    void SetUp() override { storage = std::make_unique<StartedStorage>(root); }
    void TearDown() override {
        // The storage is closed before its folder is deleted.
        storage.reset();
        Shell("rm -rf " + root);
    }
    void Restart() {
        // The old storage must be gone before the new one opens the same folder. Assigning
        // straight away would build the second while the first is still open.
        storage.reset();
        storage = std::make_unique<StartedStorage>(root);
    }
    // The tools read a copy of the committed file (see Peer).
    std::string Stat() { return Peer("mdb_stat -a", std::string(FilesPaths::JobsFolderPath())); }
    std::string Dump(const std::string& database) {
        return Peer("mdb_dump -s '" + database + "'", std::string(FilesPaths::JobsFolderPath()));
    }
    JobStorage& Store() { return **storage; }

    std::string root = storagetest::NewRoot();
    std::unique_ptr<StartedStorage> storage;
};

// One bank goes through its whole life: filled, committed, two samples removed, the rest dropped,
// reopened after a restart. The counts and ids of each step depend on the ones before, so the
// steps cannot be reordered.
TEST_F(BankStoreTest, AHundredImagesAreStoredRemovedDroppedAndReaddedAcrossARestart) {
    SharedPtr<BankFill> fill = Store().FillBank(3, RowColumn{10, 20}, RowColumn{480, 640}, BankPhotometry{7, 1, 900}, 150);
    ASSERT_TRUE(fill);
    EXPECT_FALSE(Store().FillBank(3, {}, {}, {}, 0)) << "one modification per slot";
    ASSERT_TRUE(fill->SetName("hundred"));
    // A new bank refuses a flush while required keys are absent; an update of an existing bank
    // does not, as the settings test shows.
    EXPECT_FALSE(fill->Flush()) << "six keys are still missing";
    for (uint64_t id = 0; id < 100; ++id) {
        ASSERT_EQ(AddPatterned(*fill, id, id), id);
    }
    ASSERT_TRUE(WriteRequiredKeys(Store(), *fill, "hundred"));
    EXPECT_EQ(fill->SamplesCount(), 100u);
    SharedPtr<Bank> bank = fill->Commit(nullptr);
    ASSERT_TRUE(bank);
    fill.Reset();

    // The tools see the databases, their entries and the record layout.
    const std::string stat = Stat();
    EXPECT_EQ(StatEntries(stat, "3.IMAGES"), 100) << stat;
    EXPECT_EQ(StatEntries(stat, "3.ENV"), 12) << "eleven keys and the samples descriptor\n" << stat;
    EXPECT_EQ(StatEntries(stat, "3.MAPS"), 0) << stat;
    const std::string dump = Dump("3.IMAGES");
    // Sample 5: key 5 in native order; label 2, anchor (5, 10), the bare
    // image block (pixels + 4, rows), the pixels and one end byte.
    std::string expected = " 0500000000000000\n 080001000000020c0002080001000000050800020000000a000c0003";
    // Sixteen hex digits and the terminator. 3072 + 4 is 0xc04 and 48 is 0x30, so the text is
    // 00000c0400000030.
    char header[17];
    std::snprintf(header, sizeof header, "%08x%08x", static_cast<unsigned>(Rows * Columns + 4),
                  static_cast<unsigned>(Rows));
    expected += header;
    // mdb_dump prints two hex digits per byte; the first pixel of seed 5 is 155, printed as 9b.
    for (uint64_t i = 0; i < Rows * Columns; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", PixelOf(5, i));
        expected += byte;
    }
    // The line end belongs to the expected text: a record with further bytes after its end byte
    // would not match.
    expected += "00\n";
    EXPECT_NE(dump.find(expected), std::string::npos) << dump.substr(0, 400);

    std::vector<uint64_t> all(100);
    for (uint64_t id = 0; id < 100; ++id) {
        all[id] = id;
    }
    EXPECT_EQ(Ids(bank->BeginSamples(), bank->EndSamples()), all);
    // 0 and 50 were stored from a copied image, 1 and 99 written in place, so both ways of adding
    // are read back.
    for (uint64_t id : {0u, 1u, 50u, 99u}) {
        ExpectSample(**bank->FindSample(id), id);
    }
    std::string name;
    ASSERT_TRUE(bank->GetName(name));
    EXPECT_EQ(name, "hundred");
    RowColumn anchor;
    BankPhotometry photometry;
    int32_t distance = 0;
    ASSERT_TRUE(bank->GetSensorAnchor(anchor) && bank->GetPhotometry(photometry) && bank->GetReadingDistance(distance));
    EXPECT_EQ(anchor, (RowColumn{10, 20}));
    EXPECT_EQ(photometry, (BankPhotometry{7, 1, 900}));
    EXPECT_EQ(distance, 150);

    // Removal of 10 and 20 and one addition: views before the removal keep 10.
    SharedPtr<BankUpdate> update;
    ASSERT_TRUE(Store().ModifyBank(3, update));
    ASSERT_TRUE(update);
    BankSample removed;
    // The removal carries the update's own timestamp, so a view one tick earlier still contains
    // sample 10 and a view at the stamp does not.
    const uint64_t removalStamp = update->GetTimestamp();
    const uint64_t beforeRemoval = removalStamp - 1;
    ASSERT_TRUE(update->RemoveSample(10, removed));
    EXPECT_EQ(removed.labelId, 1);
    EXPECT_FALSE(update->RemoveSample(10, removed)) << "already removed";
    ASSERT_TRUE(update->RemoveSample(20, removed));
    EXPECT_TRUE(*update->FindSample(10) == *update->EndSamples());
    EXPECT_TRUE(*update->FindSample(10, beforeRemoval) != *update->EndSamples(beforeRemoval));
    EXPECT_TRUE(*update->FindSample(10, removalStamp) == *update->EndSamples(removalStamp)) << "gone at its removal";
    // Ids go on from the highest given out: 10 and 20 are removed but not reused, and 100 comes
    // next.
    EXPECT_EQ(AddPatterned(*update, 100, 100), 100u);
    EXPECT_EQ(update->SamplesCount(), 101u) << "removals reach the database at the flush";
    ASSERT_EQ(update->Commit(nullptr).Get(), bank.Get()) << "the held view is renewed in place";
    update.Reset();
    // The 101 from before the commit, less the two removals it applied.
    EXPECT_EQ(bank->SamplesCount(), 99u);
    EXPECT_EQ(StatEntries(Stat(), "3.IMAGES"), 99);

    // Drop, then two new samples: only they remain, with fresh ids.
    ASSERT_TRUE(Store().ModifyBank(3, update) && update);
    EXPECT_FALSE(update->RemoveSample(10, removed)) << "removed by the previous commit";
    EXPECT_EQ(update->Drop(), 1u);
    EXPECT_FALSE(update->RemoveSample(30, removed)) << "hidden by the drop";
    // The seeds 1001 and 1002 differ from the ids, so pixels left over from an earlier pattern
    // would not pass.
    EXPECT_EQ(AddPatterned(*update, 101, 1001), 101u);
    EXPECT_EQ(AddPatterned(*update, 102, 1002), 102u);
    EXPECT_EQ(Ids(update->BeginSamples(), update->EndSamples()), (std::vector<uint64_t>{101, 102}));
    ASSERT_TRUE(update->Commit(nullptr));
    update.Reset();
    // Handles into the storage are let go before Restart destroys it.
    bank.Reset();

    Restart();
    ASSERT_TRUE(Store().Load(3, bank) && bank);
    // A new bank's databases created while bank 3's view is open leave
    // that view on its own databases.
    fill = Store().FillBank(9, {}, {}, {}, 0);
    ASSERT_TRUE(fill);
    ASSERT_EQ(AddPatterned(*fill, 0, 900), 0u);
    ASSERT_TRUE(WriteRequiredKeys(Store(), *fill, "nine"));
    ASSERT_TRUE(fill->Commit(nullptr));
    fill.Reset();
    SharedPtr<Bank> nine;
    ASSERT_TRUE(Store().Load(9, nine) && nine);
    ExpectSample(**nine->FindSample(0), 900);
    EXPECT_EQ(Ids(bank->BeginSamples(), bank->EndSamples()), (std::vector<uint64_t>{101, 102}));
    // With neither view held, both banks are opened afresh and must still find their own
    // databases: bank 9 has sample 0 with seed 900, bank 3 starts at sample 101.
    bank.Reset();
    nine.Reset();
    ASSERT_TRUE(Store().Load(9, nine) && nine);
    ExpectSample(**nine->FindSample(0), 900);
    ASSERT_TRUE(Store().Load(3, bank) && bank);
    ExpectSample(**bank->FindSample(101), 1001);
    ExpectSample(**bank->FindSample(102), 1002);
    ASSERT_TRUE(bank->GetName(name));
    EXPECT_EQ(name, "hundred");
    EXPECT_EQ(StatEntries(Stat(), "3.IMAGES"), 2);
    // The next id follows 102 although only two samples are left after the restart; taking it from
    // the number of samples would give 2.
    ASSERT_TRUE(Store().ModifyBank(3, update) && update);
    EXPECT_EQ(AddPatterned(*update, 103, 1), 103u) << "ids are never given out twice";
}

TEST_F(BankStoreTest, SlotsOutOfRangeEmptyOrDeletedAnswerAsTheyShould) {
    SharedPtr<Bank> bank;
    EXPECT_FALSE(Store().Load(32, bank)) << "32 slots";
    // Load's result and its pointer answer different questions: slot 32 lies beyond the last slot,
    // 31, and gives false, while a valid slot without a bank gives true and an empty pointer.
    // ModifyBank treats the empty slot the same way.
    EXPECT_TRUE(Store().Load(4, bank));
    EXPECT_FALSE(bank) << "no bank in the slot";
    SharedPtr<BankUpdate> update;
    EXPECT_TRUE(Store().ModifyBank(4, update));
    EXPECT_FALSE(update);
    EXPECT_FALSE(Store().DeleteBank(4, nullptr));

    SharedPtr<BankFill> fill = Store().FillBank(4, {}, {}, {}, 0);
    ASSERT_TRUE(fill);
    ASSERT_TRUE(WriteRequiredKeys(Store(), *fill, "short-lived"));
    ASSERT_TRUE(fill->Commit(nullptr));
    fill.Reset();
    // Writes each event into one shared log as "changed 4", with " empty" added when no bank comes
    // with it, so the order of the two events is checked too.
    struct Events : VivedOzuzoveDezezazudNs::BaseDelegate3<JobStorage&, unsigned long, const SharedPtr<Bank>&> {
        explicit Events(std::vector<std::string>& record, const char* what) : log(record), name(what) {}
        void Invoke(JobStorage&, unsigned long id, const SharedPtr<Bank>& bank) override {
            log.push_back(std::string(name) + " " + std::to_string(id) + (bank ? "" : " empty"));
        }
        int Count() const override { return 1; }
        // Equality is identity: two recorders with the same log are still different subscribers.
        bool Equals(const BaseDelegate3& other) const override { return &other == this; }
        std::vector<std::string>& log;
        const char* name;
    };
    std::vector<std::string> log;
    Events changing(log, "changing");
    Events changed(log, "changed");
    Store().bankChanging.Subscribe(changing);
    Store().bankChanged.Subscribe(changed);
    SharedPtr<OwnerToken> owner = MakeShared<OwnerToken>();
    SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    // From here on the storage has an owner, and a commit or deletion that brings another token is
    // refused.
    ASSERT_TRUE(owner->TryOwn(SharedPtr<IOwningInitiziator>(storage->storage)));
    ASSERT_TRUE(Store().ModifyBank(4, update) && update);
    EXPECT_FALSE(update->Commit(other)) << "another owner";
    EXPECT_TRUE(log.empty()) << "a refused commit raises nothing";
    EXPECT_TRUE(update->Commit(owner));
    update.Reset();
    EXPECT_FALSE(Store().DeleteBank(4, other));
    bank.Reset();
    EXPECT_TRUE(Store().DeleteBank(4, owner)) << "never loaded: no changing event";
    EXPECT_TRUE(Store().Load(4, bank));
    EXPECT_FALSE(bank);
    EXPECT_EQ(StatEntries(Stat(), "4.ENV"), -1) << "the three databases are gone";
    // The owner's commit gives the first two entries and the deletion the third; the refused
    // commit and the refused deletion leave no trace.
    EXPECT_EQ(log, (std::vector<std::string>{"changing 4", "changed 4", "changed 4 empty"}));
    // The recorders are locals of this test, so they come off the events before they go out of
    // scope.
    Store().bankChanging.Unsubscribe(changing);
    Store().bankChanged.Unsubscribe(changed);
}

TEST_F(BankStoreTest, TheStoredModelGoesRoundAndABadOneIsRefused) {
    SharedPtr<BankFill> fill = Store().FillBank(1, {}, {}, {}, 0);
    ASSERT_TRUE(fill);
    ASSERT_TRUE(WriteRequiredKeys(Store(), *fill, "model"));
    SharedPtr<ModelParameters> model;
    ASSERT_TRUE(fill->GetChain(model)) << "a modification reads its own writes";
    SharedPtr<Bank> bank = fill->Commit(nullptr);
    ASSERT_TRUE(bank);
    fill.Reset();
    ASSERT_TRUE(bank->GetChain(model));
    EXPECT_EQ(model->labels, (std::vector<int32_t>{4, 9}));
    EXPECT_EQ(model->supportVectorCount, 2u);
    EXPECT_EQ(model->gamma, 0.75f);
    EXPECT_EQ(model->supportVectors.Data()[96], 48.0f);
    SharedPtr<ModelParameters> again;
    ASSERT_TRUE(bank->GetChain(again));
    EXPECT_EQ(again.Get(), model.Get()) << "one shared model per accessor";

    VivedOzuzoveDezezazudNs::BytesBuffer good;
    ASSERT_TRUE(ChainRecord::Write(*MakeModel(0.5f), good));
    const std::string record(reinterpret_cast<const char*>(good.UnderlyingBuffer()), good.Count());
    // Each row breaks the record in one way. The byte string with zeros inside is given its
    // length, since a plain literal would end at the first zero.
    const struct {
        const char* what;
        std::string bytes;
    } refused[] = {
        {"cut short", record.substr(0, record.size() - 9)},
        {"empty", std::string()},
        {"version 9", std::string("\x08\x00\x01\x00\x00\x00\x09\x00", 8)},
        {"no version first", record.substr(7)},
    };
    for (const auto& row : refused) {
        SharedPtr<BankUpdate> update;
        ASSERT_TRUE(Store().ModifyBank(1, update) && update) << row.what;
        const MDB_val value{row.bytes.size(), const_cast<char*>(row.bytes.data())};
        // The bytes go straight under the "chain" key, past SetChain, which would encode a proper
        // record. The commit takes them: a bad model is noticed only at reading.
        ASSERT_TRUE(LMDBUtils::WriteDataToDB(update->Transaction(), update->EnvironmentDatabase(), "chain", value));
        ASSERT_TRUE(update->Commit(nullptr)) << row.what;
        update.Reset();
        SharedPtr<ModelParameters> none;
        // bank is the view from the first commit, renewed in place by each update, so the good
        // model it served earlier must be gone.
        EXPECT_FALSE(bank->GetChain(none)) << row.what;
        EXPECT_FALSE(bank->GetChain(none)) << row.what << ": nothing cached, read again";
        EXPECT_FALSE(none);
    }
    SharedPtr<BankUpdate> update;
    ASSERT_TRUE(Store().ModifyBank(1, update) && update);
    ASSERT_TRUE(update->SetChain(*MakeModel(0.5f)));
    ASSERT_TRUE(update->Commit(nullptr));
    // A good record after four bad ones is read again through the same view; 0.5 tells it from the
    // first model's 0.75.
    ASSERT_TRUE(bank->GetChain(model));
    EXPECT_EQ(model->gamma, 0.5f);
}

// Stored settings are read over the defaults: absent keys give theirs (or
// false), a stored label list keeps the defaults' labels and order, a label
// the defaults do not know fails; and the bank's labels and inputs resolve
// against the environment.
TEST_F(BankStoreTest, StoredSettingsReadOverTheDefaultsAndResolveAgainstTheEnvironment) {
    SharedPtr<BankFill> fill = Store().FillBank(2, RowColumn{1, 2}, RowColumn{3, 4}, {}, 0);
    ASSERT_TRUE(fill);
    ASSERT_TRUE(WriteRequiredKeys(Store(), *fill, "settings"));
    SharedPtr<Bank> bank = fill->Commit(nullptr);
    ASSERT_TRUE(bank);
    fill.Reset();
    // Encodes a label list in its stored form, so the table can hold it as raw bytes.
    auto labelsRecord = [](std::vector<JobLabel> labels) {
        VivedOzuzoveDezezazudNs::BytesBuffer out;
        EXPECT_TRUE(Records::Write(out, labels));
        return std::string(reinterpret_cast<const char*>(out.UnderlyingBuffer()), out.Count());
    };
    // Each row changes one key, commits and checks the same open bank. The changes build up in the
    // order of the table, since nothing is put back between rows; each check looks only at its own
    // key.
    const struct {
        const char* key;
        std::optional<std::string> stored;  // none: the key is deleted
        std::function<void(Bank&)> check;
    } rows[] = {
        {"Unclassified", std::nullopt,
         [](Bank& b) {
             std::string text;
             EXPECT_TRUE(b.GetUnclassifiedName(text));
             EXPECT_EQ(text, "Unclassified") << "the defaults' name";
         }},
        {"Unknown", std::string(4, '\0'),
         [](Bank& b) {
             std::string text = "x";
             EXPECT_TRUE(b.GetUnknownName(text));
             EXPECT_EQ(text, "") << "a stored empty name stays empty";
         }},
        {"assertiondelayinms", std::string("\x0c\x00\x01\x02\x00\x01\x00\x00\x00", 9),
         [](Bank& b) {
             // Starts with a value, so the check fails unless the getter clears it.
             NullableInt delay = 5;
             EXPECT_TRUE(b.GetAssertionDelayInMs(delay));
             EXPECT_FALSE(delay.has_value()) << "stored without value, not the default";
         }},
        {"labels", labelsRecord({JobLabel{0.25f, "Bad"}}),
         [](Bank& b) {
             const JobLabel* begin = nullptr;
             const JobLabel* end = nullptr;
             // The stored list names only Bad, yet two labels come back: Good keeps its default
             // 0.5 and its place, Bad takes the stored 0.25.
             ASSERT_TRUE(b.GetLabels(begin, end));
             ASSERT_EQ(end - begin, 2);
             EXPECT_EQ(begin[0].name, "Good");
             EXPECT_EQ(begin[0].openness, 0.5f);
             EXPECT_EQ(begin[1].name, "Bad");
             EXPECT_EQ(begin[1].openness, 0.25f);
         }},
        {"labels", labelsRecord({JobLabel{0.25f, "Ugly"}}),
         [](Bank& b) {
             const JobLabel* begin = nullptr;
             const JobLabel* end = nullptr;
             EXPECT_FALSE(b.GetLabels(begin, end)) << "not among the defaults";
         }},
        {"shape", std::nullopt,
         [](Bank& b) {
             RowColumn shape;
             EXPECT_TRUE(b.GetShape(shape));
             EXPECT_EQ(shape, (RowColumn{ReservedArea::FovRow(), ReservedArea::FovCol()}));
         }},
        {"sensoranchor", std::nullopt,
         [](Bank& b) {
             RowColumn anchor;
             EXPECT_FALSE(b.GetSensorAnchor(anchor)) << "no default";
         }},
        {"name", std::string("\x0b\x00\x01\x00\x00\x10\x00", 7),
         [](Bank& b) {
             std::string name;
             EXPECT_FALSE(b.GetName(name)) << "string longer than the record";
             EXPECT_FALSE(b.GetName(name)) << "nothing cached";
         }},
    };
    for (const auto& row : rows) {
        SharedPtr<BankUpdate> update;
        ASSERT_TRUE(Store().ModifyBank(2, update) && update);
        // MDB_val has no const pointer, hence the cast; LMDB only reads the key here. The length
        // leaves out the terminator.
        MDB_val key{std::strlen(row.key), const_cast<char*>(row.key)};
        if (row.stored) {
            const MDB_val value{row.stored->size(), const_cast<char*>(row.stored->data())};
            ASSERT_TRUE(LMDBUtils::WriteDataToDB(update->Transaction(), update->EnvironmentDatabase(), row.key, value));
        } else {
            // Deleting a key that is not there gives MDB_NOTFOUND, so this also proves the key was
            // written before.
            ASSERT_EQ(mdb_del(update->Transaction(), update->EnvironmentDatabase(), &key, nullptr), MDB_SUCCESS);
        }
        ASSERT_TRUE(update->Commit(nullptr)) << "an update flushes without writing a key";
        update.Reset();
        SCOPED_TRACE(row.key);
        row.check(*bank);
    }

    // The labels of the last good list resolve against the environment.
    SharedPtr<BankUpdate> update;
    ASSERT_TRUE(Store().ModifyBank(2, update) && update);
    const std::vector<JobLabel> labels{{0.5f, "Good"}, {0.75f, "Bad"}};
    // Replaces the list with the unknown label that the table left behind.
    ASSERT_TRUE(update->SetLabels(labels.data(), labels.data() + labels.size()));
    ASSERT_TRUE(update->Commit(nullptr));
    update.Reset();
    SharedPtr<Environment> environment = Store().GetEnvironment();
    ASSERT_TRUE(environment);
    std::vector<ResolvedLabel> resolved;
    ASSERT_TRUE(ResolveLabelReference(*bank, *environment, resolved));
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_EQ(resolved[1].label->name, "Bad");
    // The description comes from the environment, the openness from the bank.
    EXPECT_EQ(resolved[1].label->description, "Object rejected");
    EXPECT_EQ(resolved[1].openness, 0.75f);
    InputInstance input;
    // Only name and delay are set, so 17 must come through unchanged while the active state is
    // filled in from the environment.
    JobInput own;
    own.name = "INPUT_1";
    own.delay = 17;
    ASSERT_TRUE(ResolveInputReference(own, *environment, input));
    EXPECT_EQ(input.function, HalNs::INPUT_1);
    EXPECT_EQ(input.delay, 17);
    EXPECT_EQ(input.activeState, 1) << "the environment's value";
    own.name = "INPUT_9";
    EXPECT_FALSE(ResolveInputReference(own, *environment, input));
}

// Runs read beside a committer that renews the bank in place 1000 times (a
// real commit every 200th, a Refresh otherwise), from the reader's first read
// until the committer is done;
// true when read succeeded at least once. A hang of either thread cannot be
// undone (each waits on a lock the other holds), so it ends the program with
// the failure.
bool ReadBesideRenewals(JobStorage& store, uint64_t bankId, Bank& bank, const std::function<bool()>& read) {
    // done is set after the last renewal and ends the reader; reading is set before the first read
    // and releases the committer.
    std::atomic<bool> done{false};
    std::atomic<bool> reading{false};
    auto reader = std::async(std::launch::async, [&] {
        bool succeeded = false;
        // At least one read, however late the reader gets its CPU.
        do {
            reading.store(true);
            // read() stands left of ||, so it runs on each pass; one success is enough for the
            // result.
            succeeded = read() || succeeded;
        } while (!done.load());
        return succeeded;
    });
    auto committer = std::async(std::launch::async, [&] {
        // The renewals start once the reader runs, so that they overlap its
        // reads on a loaded machine too.
        while (!reading.load()) {
            std::this_thread::yield();
        }
        int failed = -1;
        for (int round = 0; round < 1000; ++round) {
            bool renewed = false;
            // Rounds 0, 200, 400, 600 and 800 commit; the other 995 only refresh.
            if (round % 200 == 0) {
                SharedPtr<BankUpdate> update;
                // The commit must hand back the same Bank object the reader is using, not a new
                // one.
                renewed = store.ModifyBank(bankId, update) && update && update->SetName("round") &&
                          update->Commit(nullptr).Get() == &bank;
            } else {
                renewed = bank.Refresh();
            }
            // Keeps the first failing round: if rounds 7 and 9 fail, 7 stays, and -1 means that
            // none did.
            failed = renewed || failed >= 0 ? failed : round;
        }
        done.store(true);
        return failed;
    });
    // A future from std::async waits for its thread when destroyed, so returning from here with a
    // failure would hang as well; hence the exit below.
    if (committer.wait_for(Generous) != std::future_status::ready ||
        reader.wait_for(Generous) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: the reader and the committer hang on each other's lock\n");
        // _Exit need not flush open streams, so the message is pushed out first.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_EQ(committer.get(), -1) << "the first renewal that failed";
    return reader.get();
}

// A reader walks the samples of a shared bank (each dereference makes or
// binds the sample's pair) while commits renew the bank: neither waits for
// ever on the other, and no walk reads a transaction that ended.
TEST_F(BankStoreTest, AReaderWalksTheSamplesWhileCommitsRenewTheBank) {
    SharedPtr<BankFill> fill = Store().FillBank(4, {}, {}, {}, 0);
    ASSERT_TRUE(fill);
    for (uint64_t id = 0; id < 10; ++id) {
        ASSERT_EQ(AddPatterned(*fill, id, id), id);
    }
    ASSERT_TRUE(WriteRequiredKeys(Store(), *fill, "walked"));
    SharedPtr<Bank> bank = fill->Commit(nullptr);
    ASSERT_TRUE(bank);
    fill.Reset();
    std::atomic<int> wrong{0};
    const bool read = ReadBesideRenewals(Store(), 4, *bank, [&] {
        int seen = 0;
        // Both iterators are made anew for each walk, so a walk cut short does not spoil the next.
        for (auto it = bank->BeginSamples(), end = bank->EndSamples(); *it != *end; ++*it) {
            LMDBIteratorSamplePairAccessor& pair = **it;
            BankSample sample;
            // A renewal between two steps cuts the walk short; a pair it cut
            // loose reads nothing until it is dereferenced again.
            if (pair.GetSample(sample)) {
                wrong += sample.labelId == static_cast<int32_t>(pair.Id() % 3) && sample.image ? 0 : 1;
                ++seen;
            }
        }
        // A walk counts once one sample was read; a full walk of ten is not required while
        // renewals run.
        return seen > 0;
    });
    EXPECT_TRUE(read);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Ids(bank->BeginSamples(), bank->EndSamples()).size(), 10u);
}

// A bank's labels and inputs read while commits renew the bank are copies
// made under its lock: the renewal frees the cache they came from.
TEST_F(BankStoreTest, LabelsAndInputsReadWhileCommitsRenewTheBankAreCopies) {
    SharedPtr<BankFill> fill = Store().FillBank(4, {}, {}, {}, 0);
    ASSERT_TRUE(fill);
    ASSERT_TRUE(WriteRequiredKeys(Store(), *fill, "labelled"));
    SharedPtr<Bank> bank = fill->Commit(nullptr);
    ASSERT_TRUE(bank);
    fill.Reset();
    SharedPtr<Environment> environment = Store().GetEnvironment();
    ASSERT_TRUE(environment);
    std::atomic<int> wrong{0};
    // Both calls must succeed on every pass: unlike in the sample walk, a renewal in between is no
    // excuse here.
    const bool read = ReadBesideRenewals(Store(), 4, *bank, [&] {
        std::vector<ResolvedLabel> resolved;
        SharedPtr<BytesBuffer> job;
        const bool labels = ResolveLabelReference(*bank, *environment, resolved);
        const bool document = ExternalInterfaceData::WriteJobXml(*bank, job) && job;
        EXPECT_TRUE(labels && resolved.size() == 2 && resolved[1].label->name == "Bad")
            << labels << " " << resolved.size();
        EXPECT_TRUE(document);
        wrong += labels && resolved.size() == 2 && resolved[1].label->name == "Bad" && document ? 0 : 1;
        return labels && document;
    });
    EXPECT_TRUE(read);
    EXPECT_EQ(wrong.load(), 0);
}

// One bank writer at a time: a second one is refused at once, never left
// waiting on LMDB's writer lock, which the store's write thread holds for
// the first.
TEST_F(BankStoreTest, TwoBankWritersNeverDeadlock) {
    LMDBWriter& writer = Store().Writer();
    MDB_txn* first = nullptr;
    MDB_txn* second = nullptr;
    // Both begins run on a helper thread, so that a hang shows as a timeout in the wait below.
    auto busy = std::async(std::launch::async, [&] {
        EXPECT_EQ(writer.Begin(Store().JobsEnvironment(), &first), MDB_SUCCESS);
        return writer.Begin(Store().JobsEnvironment(), &second);
    });
    ASSERT_EQ(busy.wait_for(Generous), std::future_status::ready) << "the second Begin hangs";
    EXPECT_EQ(busy.get(), EBUSY);
    // The transaction was begun from the helper thread and is aborted from this one. That works
    // because the write thread makes the LMDB call in both cases.
    writer.Abort(first);
    ASSERT_EQ(writer.Begin(Store().JobsEnvironment(), &second), MDB_SUCCESS) << "free again after the abort";
    writer.Abort(second);

    // Two threads fill two banks concurrently, each retrying while the other
    // holds the writer.
    auto fillOne = [this](uint64_t bankId) {
        for (int attempt = 0; attempt < 100000; ++attempt) {
            SharedPtr<BankFill> fill = Store().FillBank(bankId, {}, {}, {}, 0);
            // FillBank comes back empty while the other bank holds the writer, so the loop yields
            // and tries again, up to 100000 times.
            if (!fill) {
                std::this_thread::yield();
                continue;
            }
            for (uint64_t id = 0; id < 5; ++id) {
                // Seeds keep the banks apart: sample 3 has seed 53 in bank 5 and 63 in bank 6, so
                // samples written into the wrong bank fail below.
                if (AddPatterned(*fill, id, bankId * 10 + id) != id) {
                    return false;
                }
            }
            return WriteRequiredKeys(Store(), *fill, "writer " + std::to_string(bankId)) &&
                   static_cast<bool>(fill->Commit(nullptr));
        }
        return false;
    };
    auto a = std::async(std::launch::async, fillOne, 5);
    auto b = std::async(std::launch::async, fillOne, 6);
    ASSERT_EQ(a.wait_for(Generous), std::future_status::ready);
    ASSERT_EQ(b.wait_for(Generous), std::future_status::ready);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    for (uint64_t bankId : {5u, 6u}) {
        SharedPtr<Bank> bank;
        ASSERT_TRUE(Store().Load(bankId, bank) && bank);
        EXPECT_EQ(bank->SamplesCount(), 5u);
        ExpectSample(**bank->FindSample(3), bankId * 10 + 3);
    }
}

// Reserved space is written before anything else is put: every sample and
// scene map keeps its pixels although more records follow in the same
// transaction; in both image layouts, at the sizes the layouts give.
TEST_F(BankStoreTest, ReservedPixelsSurviveTheWritesThatFollow) {
    // The overheads are the bytes of a record beyond its pixels. A sample takes 3072 + 37 = 3109
    // bytes plain and 3123 structured, a 5 x 9 map 45 + 8 = 53 and 67.
    const struct {
        bool structured;
        size_t sampleOverhead;
        size_t mapOverhead;
    } layouts[] = {{false, 37, 8}, {true, 51, 22}};
    uint64_t bankId = 7;
    for (const auto& layout : layouts) {
        // Set before FillBank, so that the new bank is written in this layout; bank 7 is plain,
        // bank 8 structured.
        Store().StoredJobsVersionRecord().flags.flag3 = layout.structured;
        SharedPtr<BankFill> fill = Store().FillBank(bankId, {}, {}, {}, 0);
        ASSERT_TRUE(fill);
        for (uint64_t id = 0; id < 6; ++id) {
            // The images use seeds 40 to 45 and the maps 0 to 5, so neither passes for the other.
            ASSERT_EQ(AddPatterned(*fill, id, id + 40), id);
        }
        // Scene maps of other shapes, written in place through the pairs.
        auto end = fill->EndSamplesModifier();
        for (auto it = fill->BeginSamplesModifier(); *it != *end; ++*it) {
            const uint64_t id = (**it).Id();
            // The maps are created after the six samples are stored, so these writes get the
            // chance to disturb pixels written earlier, and each map does the same to the maps
            // before it.
            ASSERT_TRUE((**it).CreateSceneMap(RowColumn{5, 9}, [id](ImageHandler& map) { FillPattern(map, id); }));
        }
        ASSERT_TRUE(WriteRequiredKeys(Store(), *fill, "reserved"));
        SharedPtr<Bank> bank = fill->Commit(nullptr);
        ASSERT_TRUE(bank);
        fill.Reset();
        const std::string dbName = std::to_string(bankId) + ".MAPS";
        for (uint64_t id = 0; id < 6; ++id) {
            ExpectSample(**bank->FindSample(id), id + 40);
            SharedPtr<ImageHandler> map;
            // GetSceneMap also returns true when there is no map, hence the separate check of the
            // pointer.
            ASSERT_TRUE((**bank->FindSample(id)).GetSceneMap(map));
            ASSERT_TRUE(map);
            ASSERT_EQ(map->GetLines(), 5);
            ASSERT_EQ(map->GetLineLength(), 9);
            for (uint64_t i = 0; i < 45; ++i) {
                ASSERT_EQ(map->UnderlyingBuffer()[i], PixelOf(id, i)) << "map " << id << " pixel " << i;
            }
        }
        // Record sizes as the store holds them (python3-lmdb as the reader).
        const std::string sizes = Shell(
            std::string(PYTHON3) + " -c \"import lmdb,sys; e=lmdb.open(sys.argv[1], readonly=True, lock=False, "
            "max_dbs=200); t=e.begin(); print(*(len(t.get((0).to_bytes(8,sys.byteorder), db=e.open_db(n.encode(), "
            "txn=t, integerkey=True, create=False))) for n in sys.argv[2:]))\" '" +
            std::string(FilesPaths::JobsFolderPath()) + "' " + std::to_string(bankId) + ".IMAGES " + dbName);
        // print ends its line, so the newline is part of the output. Only sample 0 is measured;
        // the six have the same shape.
        EXPECT_EQ(sizes, std::to_string(Rows * Columns + layout.sampleOverhead) + " " +
                             std::to_string(45 + layout.mapOverhead) + "\n");
        ++bankId;
    }
}

}  // namespace
}  // namespace bank_store_test
