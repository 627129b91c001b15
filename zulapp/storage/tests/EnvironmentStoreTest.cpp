// The environment store: an empty store reads as the defaults, stored lists
// are read over them, modifications read their own writes and commit under
// the owner rule with their events, stored values the defaults no longer
// accept fall back on them with a warning, and an uploaded document survives
// commit, restart and download (checked with xmllint and mdb_dump).
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "DomTestSupport.h"
#include "LMDBUtils.hpp"
#include "OwnerToken.hpp"
#include "StorageTestSupport.h"

namespace environment_store_test {
namespace {

using namespace ORK710_NS;
using ExternalInterfaceData::EnvironmentOptions;
using storagetest::Shell;
using storagetest::StartedStorage;
using VivedOzuzoveDezezazudNs::FieldHeader;
using VivedOzuzoveDezezazudNs::ListHeader;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::TType;

// The document in canonical form (attributes sorted), as xmllint gives it.
std::string Canonical(const std::string& text) {
    // The text goes through a temp file because xmllint is given a path. Callers must ask
    // HaveXmllint first: without the tool two different documents could give the same useless
    // output and compare equal.
    const std::string path = Testing::WriteTempFile("canonical.xml", text);
    return Shell("xmllint --c14n " + path);
}

// Writes raw bytes under key in the update's transaction, as an older or
// foreign writer could have left them.
void Plant(EnvironmentUpdate& update, const char* key, const BytesBuffer& value) {
    // MDB_val holds a length and a bare pointer, not a copy, so value must stay alive until the
    // write below has returned.
    const MDB_val data{static_cast<size_t>(value.Count()), value.UnderlyingBuffer()};
    // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
    ASSERT_TRUE(LMDBUtils::WriteDataToDB(update.Transaction(), update.EnvironmentDatabase(), key, data));
}

// { 1: list of structures } with the elements the writer adds.
template <class Fill>
BytesBuffer List(int32_t count, Fill fill) {
    // The count goes out before the elements and is not checked against them, so fill must write
    // exactly that many, each closed by its own field stop. The stop written here closes the outer
    // structure.
    BytesBuffer out;
    EXPECT_TRUE(out.WriteFieldBegin<TType::List>(FieldHeader{0, 1}) && out.WriteListBegin(count));
    fill(out);
    EXPECT_TRUE(out.WriteFieldStop());
    return out;
}

// Writes a complete element, closing stop included, so no further field can follow it. The name's
// id depends on the list: the tests use 2 for inputs and 1 for labels and outputs.
void NamedElement(BytesBuffer& out, int16_t id, const char* name) {
    EXPECT_TRUE(out.WriteFieldBegin<TType::String>(FieldHeader{0, id}) && out.WriteBinary(std::string(name)) &&
                out.WriteFieldStop());
}

class EnvironmentStoreTest : public ::testing::Test {
protected:
    // Runs after the test body has returned, also after a failed ASSERT, so the storages local to
    // the body are already destroyed when their directory is removed.
    void TearDown() override { Shell("rm -rf " + root); }
    // Set while the fixture is built, and gtest builds a new fixture for each test. Two storages
    // within one test therefore share a root, which is what a restart needs.
    std::string root = storagetest::NewRoot();
};

// Records the order of events as text. It keeps a reference to the record and a bare pointer to
// the name, so both must outlive it.
struct EnvironmentEvents : VivedOzuzoveDezezazudNs::BaseDelegate2<JobStorage&, const SharedPtr<Environment>&> {
    explicit EnvironmentEvents(std::vector<std::string>& record, const char* what) : log(record), name(what) {}
    void Invoke(JobStorage&, const SharedPtr<Environment>& environment) override {
        // A null environment is recorded as a suffix, so "changed empty" stands for a changed
        // event that carried no environment.
        log.push_back(std::string(name) + (environment ? "" : " empty"));
    }
    int Count() const override { return 1; }
    // Compares identity, not content: two delegates writing to the same record are still
    // different.
    bool Equals(const BaseDelegate2& other) const override { return &other == this; }
    std::vector<std::string>& log;
    const char* name;
};

TEST_F(EnvironmentStoreTest, AnEmptyStoreReadsAsTheDefaultsDocument) {
    StartedStorage storage(root);
    SharedPtr<Environment> environment = storage->GetEnvironment();
    ASSERT_TRUE(environment);
    EXPECT_EQ(storage->GetEnvironment().Get(), environment.Get()) << "one shared view while held";

    SharedPtr<BytesBuffer> stored;
    SharedPtr<BytesBuffer> defaults;
    // The same document is made in two ways: here by reading through the accessor of an empty
    // store, below straight from the defaults structure. They can only agree if what the accessor
    // reads falls back on its default.
    ASSERT_TRUE(ExternalInterfaceData::WriteEnvironmentXml(*environment, stored));
    ASSERT_TRUE(ExternalInterfaceData::WriteEnvironmentOptionsXml(
        storage->Defaults().defaultEnvironmentOptions, defaults));
    // The two writers order the root's attributes differently; the rest is equal.
    EXPECT_NE(Testing::Str(stored), Testing::Str(defaults));
    // The checks that need no tool come first, because GTEST_SKIP returns from the test.
    if (!Testing::HaveXmllint()) {
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    }
    const std::string canonical = Canonical(Testing::Str(stored));
    // Canonical form sorts attributes, so aiming comes first. This also rules out empty or failed
    // xmllint output, which would make the comparison below pass with nothing compared.
    ASSERT_NE(canonical.find("<environment aiming=\"0\""), std::string::npos) << canonical;
    EXPECT_EQ(canonical, Canonical(Testing::Str(defaults)));
}

TEST_F(EnvironmentStoreTest, StoredListsAreReadOverTheDefaults) {
    StartedStorage storage(root);
    SharedPtr<EnvironmentUpdate> update = storage->ModifyEnvironment();
    ASSERT_TRUE(update);
    EXPECT_FALSE(storage->ModifyEnvironment()) << "one modification at a time";

    // Inputs: only INPUT_1, with nothing but its name.
    Plant(*update, "inputs", List(1, [](BytesBuffer& out) { NamedElement(out, 2, "INPUT_1"); }));
    EnvironmentAccessorBase::Range<InputInstance> ib, ie;
    ASSERT_TRUE(update->GetInputs(ib, ie));
    ASSERT_EQ(ie - ib, 1);
    EXPECT_EQ(ib->function, HalNs::INPUT_1);
    // Only the name was stored. The active state 1 and electrical setup 4 are filled in on
    // reading.
    EXPECT_EQ(ib->activeState, 1);
    EXPECT_EQ(ib->electricalSetup, 4);

    // Labels: only the second default label yields all four, the second replaced.
    Plant(*update, "labels", List(1, [](BytesBuffer& out) {
              // Field 1 is the name that picks the default label, field 4 the description. The
              // output actions are left out on purpose, so that the check on their number shows
              // where they come from.
              EXPECT_TRUE(out.WriteFieldBegin<TType::String>(FieldHeader{0, 1}) &&
                          out.WriteBinary(std::string("Bad")) &&
                          out.WriteFieldBegin<TType::String>(FieldHeader{0, 4}) &&
                          out.WriteBinary(std::string("stored")) && out.WriteFieldStop());
          }));
    EnvironmentAccessorBase::Range<SharedPtr<Label>> lb, le;
    ASSERT_TRUE(update->GetLabels(lb, le));
    ASSERT_EQ(le - lb, 4);
    // The merge works field by field and keeps the default order: "Good" stays first although only
    // "Bad" is stored, and "Bad" takes the stored description but keeps its one default action.
    EXPECT_EQ(lb[0]->name, "Good");
    EXPECT_EQ(lb[1]->description, "stored");
    EXPECT_EQ(lb[1]->outputActions.size(), 1u) << "the default's actions";
    EXPECT_EQ(lb[3]->name, "Unknown");

    // Job options with only the unclassified name.
    BytesBuffer options;
    ASSERT_TRUE(options.WriteFieldBegin<TType::String>(FieldHeader{0, 3}) &&
                options.WriteBinary(std::string("Nobody")) && options.WriteFieldStop());
    Plant(*update, "defaultJobOptions", options);
    DefaultJobOptions jobOptions;
    ASSERT_TRUE(update->GetDefaultJobOptions(jobOptions));
    EXPECT_EQ(jobOptions.unclassifiedName, "Nobody");
    EXPECT_EQ(jobOptions.unknownName, "Unknown");
    EXPECT_EQ(jobOptions.labels.size(), 2u);
    // The delay is optional. Neither stored nor given by the defaults, it stays without a value,
    // which is not the same as a delay of 0.
    EXPECT_FALSE(jobOptions.assertionDelay.has_value());

    // An undecodable value is refused, and read again next time.
    BytesBuffer broken;
    // The header announces an I32, but the buffer ends before the number and the stop, so decoding
    // must fail.
    ASSERT_TRUE(broken.WriteFieldBegin<TType::I32>(FieldHeader{0, 1}));
    Plant(*update, "spot", broken);
    int32_t spot = 0;
    // The getter fails here instead of using the default. Falling back is for values that decode
    // but are not acceptable, as in the next test.
    EXPECT_FALSE(update->GetSpotConfiguration(spot));
}

TEST_F(EnvironmentStoreTest, ValuesTheDefaultsNoLongerAcceptFallBackOnThemWithAWarning) {
    StartedStorage storage(root);
    SharedPtr<EnvironmentUpdate> update = storage->ModifyEnvironment();
    ASSERT_TRUE(update);
    BytesBuffer bank;
    ASSERT_TRUE(bank.WriteFieldBegin<TType::I64>(FieldHeader{0, 1}) && bank.WriteI64(99) && bank.WriteFieldStop());
    Plant(*update, "startupbank", bank);
    // An input the defaults do not list, and out-of-order labels.
    Plant(*update, "inputs", List(1, [](BytesBuffer& out) { NamedElement(out, 2, "INPUT_4"); }));
    Plant(*update, "labels", List(2, [](BytesBuffer& out) {
              // Both names are known, but the defaults list "Good" before "Bad". The second
              // element therefore breaks the order, and the warning expected below names "Good".
              NamedElement(out, 1, "Bad");
              NamedElement(out, 1, "Good");
          }));
    // An output whose polarity pair is none of the four line types.
    Plant(*update, "outputs", List(1, [](BytesBuffer& out) {
              // Field 2 is a nested structure with polarity 0 and electrical setup 1. Of the two
              // stops at the end, the first closes that structure and the second the output.
              EXPECT_TRUE(out.WriteFieldBegin<TType::String>(FieldHeader{0, 1}) &&
                          out.WriteBinary(std::string("OUTPUT_2")) &&
                          out.WriteFieldBegin<TType::Struct>(FieldHeader{0, 2}) &&
                          out.WriteFieldBegin<TType::I32>(FieldHeader{0, 1}) && out.WriteI32(0) &&
                          out.WriteFieldBegin<TType::I32>(FieldHeader{0, 2}) && out.WriteI32(1) &&
                          out.WriteFieldStop() && out.WriteFieldStop());
          }));
    // The warnings go to standard output. The results are kept in variables and asserted only
    // after the capture has ended, so a failing ASSERT cannot return with the capture still
    // running.
    testing::internal::CaptureStdout();
    // Starts at a value that is neither stored nor the default, so reading 0 proves that the
    // getter wrote it.
    uint64_t startUpBank = 7;
    EnvironmentAccessorBase::Range<InputInstance> ib, ie;
    EnvironmentAccessorBase::Range<SharedPtr<Label>> lb, le;
    EnvironmentAccessorBase::Range<OutputInstance> ob, oe;
    // The chain stops at the first getter that fails and leaves the later ranges unset, so read
    // must be asserted before any of them is used.
    const bool read = update->GetStartUpBank(startUpBank) && update->GetInputs(ib, ie) &&
                      update->GetLabels(lb, le) && update->GetOutputs(ob, oe);
    SharedPtr<BytesBuffer> document;
    const bool written = ExternalInterfaceData::WriteEnvironmentXml(*update, document);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(read) << log;
    EXPECT_TRUE(written) << "the download still works";
    EXPECT_EQ(startUpBank, 0u);
    EXPECT_EQ(ie - ib, 1) << "the defaults' inputs";
    EXPECT_EQ(le - lb, 4);
    ASSERT_EQ(oe - ob, 1);
    EXPECT_EQ(ob->function, HalNs::OUTPUT_2);
    // The stored output itself is kept; only its pair of 0 and 1 is replaced, by 1 and 4. For
    // inputs and labels the whole list falls back instead.
    EXPECT_EQ(std::make_pair(ob->polarity, ob->electricalSetup), std::make_pair(1, 4));
    for (const char* warning : {"start-up bank 99 is out of range", "\"inputs\" names \"INPUT_4\"",
                                "\"labels\" names \"Good\"", "unknown polarity 0 and electrical setup 1"}) {
        EXPECT_NE(log.find(warning), std::string::npos) << warning << "\n" << log;
    }

    // The bank count itself is the first id out of range; the last bank is kept.
    update.Reset();
    // The valid ids run from 0 to 31: a stored 32 reads as 0 with a warning, a stored 31 reads as
    // 31 without one.
    for (const auto& [stored, expected] : {std::pair<int64_t, uint64_t>{32, 0}, std::pair<int64_t, uint64_t>{31, 31}}) {
        // Dropped at the end of each round without a commit. That discards the planted bank and
        // lets the next round open a modification of its own.
        SharedPtr<EnvironmentUpdate> again = storage->ModifyEnvironment();
        ASSERT_TRUE(again);
        BytesBuffer value;
        ASSERT_TRUE(value.WriteFieldBegin<TType::I64>(FieldHeader{0, 1}) && value.WriteI64(stored) &&
                     value.WriteFieldStop());
        Plant(*again, "startupbank", value);
        uint64_t bankRead = 7;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(again->GetStartUpBank(bankRead));
        const std::string bankLog = testing::internal::GetCapturedStdout();
        EXPECT_EQ(bankRead, expected) << stored;
        EXPECT_EQ(bankLog.find("out of range") != std::string::npos, stored == 32) << bankLog;
    }
}

TEST_F(EnvironmentStoreTest, ACommitIsOwnerCheckedAndRenewsTheHeldView) {
    StartedStorage storage(root);
    std::vector<std::string> events;
    EnvironmentEvents changing(events, "changing");
    EnvironmentEvents changed(events, "changed");
    storage->environmentChanging.Subscribe(changing);
    storage->environmentChanged.Subscribe(changed);
    SharedPtr<OwnerToken> owner = MakeShared<OwnerToken>();
    SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    ASSERT_TRUE(owner->TryOwn(SharedPtr<IOwningInitiziator>(storage.storage)));

    // Taken before the change and held throughout, so that the checks below can compare this very
    // object with what the commit returns.
    SharedPtr<Environment> held = storage->GetEnvironment();
    SharedPtr<EnvironmentUpdate> update = storage->ModifyEnvironment();
    ASSERT_TRUE(update);
    update->SetSpotConfiguration(3);
    int32_t spot = -1;
    ASSERT_TRUE(update->GetSpotConfiguration(spot));
    EXPECT_EQ(spot, 3) << "the update reads its own write";
    ASSERT_TRUE(held->GetSpotConfiguration(spot));
    EXPECT_EQ(spot, 0) << "the committed view does not see it yet";

    // A refusal under the owner rule leaves the update open with its edit in it, so the same
    // update can be committed with the right token next.
    EXPECT_FALSE(update->Commit(other));
    EXPECT_TRUE(events.empty()) << "no event for a refused commit";
    SharedPtr<Environment> committed = update->Commit(owner);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed.Get(), held.Get()) << "renewed in place";
    EXPECT_EQ(events, (std::vector<std::string>{"changing", "changed"}));
    ASSERT_TRUE(held->GetSpotConfiguration(spot));
    EXPECT_EQ(spot, 3);
    ASSERT_TRUE(update->GetSpotConfiguration(spot));
    EXPECT_EQ(spot, 0) << "a committed update has no transaction: it reads the defaults";

    // The variable update still holds the committed object. Only a modification that is still open
    // blocks a new one.
    SharedPtr<EnvironmentUpdate> next = storage->ModifyEnvironment();
    ASSERT_TRUE(next) << "a new modification once the last one is committed";
    // Gives up the ownership, so the token that was refused above is accepted below.
    owner->ReleaseAll();
    next->SetAimingConfiguration(5);
    EXPECT_TRUE(next->Commit(other)) << "without an owner anyone commits";

    // Stored labels that switch an output the stored outputs drop would not
    // read back: the commit is refused and the store keeps what it had.
    events.clear();
    SharedPtr<EnvironmentUpdate> broken = storage->ModifyEnvironment();
    ASSERT_TRUE(broken);
    const EnvironmentOptions& defaults = storage->Defaults().defaultEnvironmentOptions;
    broken->SetLabels(defaults.labels.cbegin(), defaults.labels.cend());
    // Keeps just the first default output, while the labels set above still switch others.
    broken->SetOutputs(defaults.outputs.cbegin(), defaults.outputs.cbegin() + 1);
    // A marker that is acceptable in itself: seeing 9 or 3 later tells whether any part of the
    // refused commit reached the committed view.
    broken->SetSpotConfiguration(9);
    testing::internal::CaptureStdout();
    // Nobody owns the storage by now, so a null token passes the owner rule and the refusal can
    // only come from reading the values back.
    EXPECT_FALSE(broken->Commit(nullptr));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("does not read back"), std::string::npos) << log;
    // Unlike a refusal under the owner rule, this one comes after the changing event. The changed
    // event still follows, with no environment, so listeners see the pair completed.
    EXPECT_EQ(events, (std::vector<std::string>{"changing", "changed empty"}));
    ASSERT_TRUE(held->GetSpotConfiguration(spot));
    EXPECT_EQ(spot, 3);
    // The refusal leaves the transaction open with the edits in it.
    EXPECT_TRUE(broken->IsOpen());
    ASSERT_TRUE(broken->GetSpotConfiguration(spot));
    EXPECT_EQ(spot, 9);
    EXPECT_FALSE(storage->ModifyEnvironment()) << "the refused modification is still live";
    broken.Reset();
    EXPECT_TRUE(storage->ModifyEnvironment()) << "the refused modification is gone once dropped";
    // The delegates are declared after the storage and so are destroyed before it. They must be
    // unsubscribed here, or the storage would outlive delegates it still refers to.
    storage->environmentChanging.Unsubscribe(changing);
    storage->environmentChanged.Unsubscribe(changed);
}

TEST_F(EnvironmentStoreTest, AnUploadedDocumentSurvivesCommitRestartAndDownload) {
    const std::string upload =
        "<environment startupbank=\"4\" vorpadlock=\"true\" spot=\"2\" aiming=\"1\">"
        "<inputinstance name=\"INPUT_1\" delay=\"25\" activestate=\"0\" inputdebouncingtime=\"300\"/>"
        "<outputinstance name=\"OUTPUT_1\" linetype=\"2\"/><outputinstance name=\"OUTPUT_2\"/>"
        "<outputinstance name=\"OUTPUT_3\" linetype=\"0\"/>"
        "<labelinstance name=\"Good\" description=\"Fine &amp; dandy\">"
        "<outputref ref=\"OUTPUT_1\" hold=\"120\"/><ledref ref=\"LED_RED_SPOT\"/></labelinstance>"
        "<defaultjoboptions assertiondelay=\"40\"><unknown>Other</unknown></defaultjoboptions>"
        "<schemaversion>2.0.0</schemaversion></environment>";
    // Declared outside the block so that the text outlives the first storage and can be compared
    // after the restart.
    std::string downloaded;
    {
        // The block ends this storage before the second one opens the same root, so what is read
        // later comes from disk and not from a view still held.
        StartedStorage storage(root);
        SharedPtr<EnvironmentUpdate> update = storage->ModifyEnvironment();
        ASSERT_TRUE(update);
        EnvironmentOptions options;
        // The store is still empty, so this fills options with the defaults, which then serve as
        // the base for reading the upload.
        ASSERT_TRUE(ExternalInterfaceData::CreateDefaultEnvironmentOptions(*update, options));
        // Without OUTPUT_2, which the default label "Bad" switches, the
        // stored labels could not be read back: refused.
        EnvironmentOptions refused;
        const std::string withoutOutput2 = std::regex_replace(upload, std::regex("<outputinstance name=\"OUTPUT_2\"/>"), "");
        // Returns 2 for the refused document and 0 for an accepted one. The result goes to a
        // separate structure, so options is still the plain base for the next call.
        EXPECT_EQ(ReadEnvironmentOptionsDocument(Testing::Bytes(withoutOutput2), *storage.supervisor, refused, &options), 2);
        // options is both base and result. What the upload leaves out keeps its base value: it has
        // no illuminatormode, and the download below shows the default 2.
        ASSERT_EQ(ReadEnvironmentOptionsDocument(Testing::Bytes(upload), *storage.supervisor, options, &options), 0);
        // Applied in the order a back-up applies a whole environment.
        update->SetStartUpBank(options.startUpBank);
        update->SetVorpadLock(options.vorpadlock);
        update->SetIlluminatorMode(options.illuminatorMode);
        update->SetUseTriggersForSetup(options.useTriggersForSetup);
        update->SetAimingConfiguration(options.aiming);
        update->SetSpotConfiguration(options.spot);
        update->SetDefaultJobOptions(options.defaultJobOptions);
        update->SetRemotes(options.remotes.cbegin(), options.remotes.cend());
        update->SetInputs(options.inputs.cbegin(), options.inputs.cend());
        update->SetOutputs(options.outputs.cbegin(), options.outputs.cend());
        update->SetLeds(options.leds.cbegin(), options.leds.cend());
        update->SetLabels(options.labels.cbegin(), options.labels.cend());
        // All the setters worked on one update, so the whole document is committed at once. No
        // token is needed because nobody owns the storage.
        ASSERT_TRUE(update->Commit(nullptr));
        SharedPtr<BytesBuffer> text;
        ASSERT_TRUE(ExternalInterfaceData::WriteEnvironmentXml(*storage->GetEnvironment(), text));
        downloaded = Testing::Str(text);
    }
    StartedStorage restarted(root);
    SharedPtr<Environment> environment = restarted->GetEnvironment();
    ASSERT_TRUE(environment);
    SharedPtr<BytesBuffer> text;
    ASSERT_TRUE(ExternalInterfaceData::WriteEnvironmentXml(*environment, text));
    const std::string after = Testing::Str(text);
    EXPECT_EQ(after, downloaded);
    // The texts mix uploaded values with ones filled in: "true" comes back as "True", the OUTPUT_1
    // reference gains delay 0, and label "Bad" appears although it was not uploaded. The root's
    // assertiondelay of 0 is separate from the 40 in the job options.
    for (const char* expected :
         {"<environment startupbank=\"4\" spot=\"2\" aiming=\"1\" assertiondelay=\"0\" usetriggersforsetup=\"False\" "
          "vorpadlock=\"True\" illuminatormode=\"2\">",
          "<inputinstance name=\"INPUT_1\" delay=\"25\" activestate=\"0\" inputdebouncingtime=\"300\"/>",
          "<outputinstance name=\"OUTPUT_1\" linetype=\"2\"/>", "<outputinstance name=\"OUTPUT_3\" linetype=\"0\"/>",
          "<labelinstance name=\"Good\" description=\"Fine &amp; dandy\">\n\t\t<outputref ref=\"OUTPUT_1\" "
          "delay=\"0\" hold=\"120\"/>\n\t\t<ledref ref=\"LED_RED_SPOT\"/>",
          "<labelinstance name=\"Bad\"", "<defaultjoboptions assertiondelay=\"40\">", "<unknown>Other</unknown>"}) {
        EXPECT_NE(after.find(expected), std::string::npos) << expected << "\n" << after;
    }
    EXPECT_EQ(after.find("INPUT_1\" delay=\"0\""), std::string::npos) << "the upload's inputs replaced the defaults'";

    if (!Testing::HaveXmllint()) {
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    }
    int status = -1;
    // With --noout xmllint only parses, so status 0 says the document is well formed, not that it
    // fits a schema.
    Testing::RunXmllint({"--noout", Testing::WriteTempFile("download.xml", after)}, status);
    EXPECT_EQ(status, 0);
    // LMDB's own dump of the committed file: the keys of "ENV" and the
    // version record in the main database.
    const std::string dump = Shell("d=$(mktemp -d) && cp " + root + "/AppData/Environment/data.mdb $d/ && "
                                   "mdb_dump -p -s ENV $d | sed -n '/HEADER=END/,/DATA=END/p' && mdb_dump -p $d; "
                                   "rm -rf $d");
    // mdb_dump -p prints each key on its own line after one space. The leading space and the line
    // break thus make " spot" match the whole key and not part of a longer one.
    for (const char* key : {" startupbank\n", " vorpadlock\n", " inputs\n", " outputs\n", " labels\n",
                            " defaultJobOptions\n", " spot\n", " aiming\n", " remotes\n", " softwareversion\n",
                            "4.0.0"}) {
        EXPECT_NE(dump.find(key), std::string::npos) << key << "\n" << dump;
    }
}

}  // namespace
}  // namespace environment_store_test
