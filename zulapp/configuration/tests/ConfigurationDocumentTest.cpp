// The environment and job methods of a client's session on the test camera:
// bank indexes and load combinations refused, new jobs from documents and
// values, the client's documents read whole before anything is written,
// up-conversion, restoring the store's defaults, a refused commit whose edits
// stay loaded, the bank-wide documents and job lists in both views (one bank
// damaged with python3-lmdb), and a scripted session whose job survives a
// restart (checked with mdb_dump and xmllint).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ConfigurationTestSupport.hpp"
#include "FilesPaths.hpp"
#include "JobStorage.hpp"
#include "ReservedArea.hpp"
#include "StorageTestSupport.h"

namespace configuration_document_test {

using namespace configtest;
using storagetest::Bytes;
using storagetest::Shell;
using storagetest::Text;
using Interface = ConfigurationInterface;
using Document = Interface::Document;

// Builds the a-priori document that NewJob takes. The recipe values come from c, so a test spoils
// one by passing a changed copy. The anchor is raw attribute text, so a test can leave one of the
// two out or make it negative. Rows become the height and columns the width.
static std::string Apriori(const char* version, uint64_t rows, uint64_t columns, const AcquisitionConfiguration& c,
                    const std::string& anchor = "anchor_row=\"30\" anchor_col=\"40\"") {
    // A null version leaves the schemaversion element out altogether. NewJob answers
    // InvalidArgument to that, but BadSchema to a version that is readable and too new.
    const std::string schema = version == nullptr ? "" : std::string("<schemaversion>") + version + "</schemaversion>";
    return "<apriori>" + schema + "<acquisitionRecipe hdrselector=\"0\" focusingdistance=\"" +
           std::to_string(c.readingDistance) + "\" exposuretime=\"" + std::to_string(c.exposureTime) + "\" gain=\"" +
           std::to_string(c.analogGain) + "\" gainincreasing=\"1\" " + anchor + " width=\"" + std::to_string(columns) +
           "\" height=\"" + std::to_string(rows) + "\"/></apriori>";
}

// The body goes in unescaped and unchecked, which lets the tests put unknown references after
// valid elements.
static std::string JobText(const char* version, const std::string& body) {
    return std::string("<job><schemaversion>") + version + "</schemaversion>" + body + "</job>";
}
// Incomplete on purpose: it names only the label Bad and gives no unknown name. What a test then
// reads for the label Good and for the unknown name must have come from the defaults.
const std::string JobBody =
    "<inputinstance ref=\"INPUT_1\" delay=\"5\"/><labelinstance ref=\"Bad\" openness=\"0.25\"/>"
    "<unclassified>U</unclassified>";

// The attributes are pasted into the start tag as they are, so a caller can also close the tag and
// open a child. The text startupbank="5"><inputinstance name="NO_SUCH"/ gives an environment
// element holding an inputinstance, whose closing bracket is the one written here.
static std::string EnvironmentText(const char* version, const std::string& attributes) {
    return "<environment " + attributes + "><schemaversion>" + version + "</schemaversion></environment>";
}

// What xmllint makes of the document (its arguments before the file).
static std::string Xmllint(const Document& document, const std::string& arguments) {
    // A writable array, because mkstemp replaces the six X characters in place with the name it
    // has chosen.
    char path[] = "/tmp/zuldocumentXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return "no file";
    }
    // Failures come back as text instead of an assertion, since the function returns a value. The
    // text matches no expected result, so the caller's comparison fails and prints it.
    const std::string text = Text(document);
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    // Error output is merged into the result. With --noout a well-formed document therefore gives
    // an empty string, and a broken one gives the parser's messages.
    const std::string out = written ? Shell("xmllint " + arguments + " " + path + " 2>&1") : "not written";
    unlink(path);
    return out;
}
// The expression is passed to the shell in single quotes, so it may contain double quotes, as in
// [@ref="Bad"], but no single quote.
static std::string XPath(const Document& document, const std::string& expression) {
    // xmllint ends its answer with a newline. It is stripped below so that results compare
    // directly with plain values such as "30".
    std::string out = Xmllint(document, "--xpath '" + expression + "'");
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// Gives each test a started rig, a client without a session, and acquisition values the camera
// accepts. A test opens the session itself, so calls made before that run without one.
class ConfigurationDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.SetUp());
        client = rig.Client();
        ASSERT_TRUE(client);
        // Interface calls that need the object's lock go through Locked, here and in the helpers
        // below.
        margin = Locked(*client, [&] { return client->BorderMargin(); });
        banks = static_cast<int16_t>(ReservedArea::NumberOfBanks());
        // The tests store into banks up to index 3, so at least four banks must exist.
        ASSERT_GT(banks, 3);
        // The camera's own defaults serve as the valid values. A test that expects a refusal
        // changes one of them and leaves the rest acceptable.
        config = rig.job.acquisition->GetDefaultConfiguration();
        settings.exposureTime = static_cast<int32_t>(config.exposureTime);
        settings.gain = static_cast<int32_t>(config.analogGain);
        distance = static_cast<int32_t>(config.readingDistance);
    }
    // GoogleTest calls this even when SetUp stopped at a failed assertion, so the client may still
    // be null. The result of the cancel is ignored because many tests have no open session at
    // their end. The client is released before the rig is taken down.
    void TearDown() override {
        if (client) {
            (void)CancelSession(*client);
            client.Reset();
        }
        rig.TearDown();
    }

    // The default anchor 10, 20 is relative to the border margin. The store holds it with the
    // margin added, and the a-priori document shows 10 and 20 again.
    Interface::ImageShape Shape(int16_t rows, int16_t columns, int32_t anchorRow = 10, int32_t anchorColumn = 20) {
        Interface::ImageShape shape;
        shape.cropHeigth = rows;
        shape.cropWidth = columns;
        shape.sensorAnchorRow = anchorRow;
        shape.sensorAnchorCol = anchorColumn;
        return shape;
    }
    // Settings and distance are the valid ones from SetUp, so a refusal comes from the bank, the
    // size or the state of the session.
    int32_t NewJob1(int16_t bank, int16_t rows = 80, int16_t columns = 120) {
        return client->NewJob1(bank, settings, distance, Shape(rows, columns));
    }
    bool HasJob() { return Locked(*client, [&] { return client->HasJobModification(); }); }
    bool HasEnvironment() { return Locked(*client, [&] { return client->HasEnvironmentModification(); }); }
    // Hands out a further reference to the loaded job.
    // NewJobReadsItsDocumentWholeAndStoresTheAnchorWithTheMargin resets its copy before it cancels
    // the configuration.
    SharedPtr<BankModifierBase> Job() { return Locked(*client, [&] { return client->JobModification(); }); }

    // The store closed and opened again, as at a restart of the program;
    // between the two the closed store's files can be changed.
    void Restart(const std::function<void()>& whileClosed = {}) {
        // The running state is left before the store stops and entered again only once the store
        // is open, so it is not the current state while the files are closed or being changed.
        ASSERT_TRUE(rig.Switch(MakeShared<HMIDeviceState>()));
        ASSERT_TRUE(rig.job.storage->Stop());
        // The default argument is an empty function. Calling it would throw, hence the test.
        if (whileClosed) {
            whileClosed();
        }
        ASSERT_TRUE(rig.job.storage->Start());
        ASSERT_TRUE(rig.Switch(rig.job.supervisor->runningState));
    }
    // Writes value under key of database in a closed store (python3-lmdb).
    static std::string Spoil(const char* folder, const std::string& database, const std::string& key,
                             const std::string& value) {
        // The values travel as program arguments, not as part of the Python text. create=False
        // turns a misspelt database name into an error instead of a new database, and named
        // databases need max_dbs. No lock is taken, so the store must be closed. The word spoilt
        // is printed only after the commit, so a caller that compares with "spoilt\n" knows the
        // write took place.
        return Shell(std::string(PYTHON3) +
                     " -c \"import lmdb,sys; e=lmdb.open(sys.argv[1], lock=False, max_dbs=200); "
                     "d=e.open_db(sys.argv[2].encode(), create=False); t=e.begin(write=True); "
                     "t.put(sys.argv[3].encode(), sys.argv[4].encode(), db=d); t.commit(); print('spoilt')\" '" +
                     folder + "' '" + database + "' '" + key + "' '" + value + "' 2>&1");
    }

    SessionRig rig;
    SharedPtr<Interface> client;
    // The sensor anchor kept in the store is the document's anchor plus this margin, in rows and
    // columns. A document row of 30 is stored as 30 + margin.row.
    RowColumn margin;
    // Also the first bank index that is out of range. It has the index type of the interface, so
    // it can be passed as one.
    int16_t banks = 0;
    AcquisitionConfiguration config;
    Interface::AcquisitionSettings settings;
    int32_t distance = 0;
};

// Covers two kinds of refusal: calls made without a session, and bank indexes outside the device's
// range. The second part needs an open session, because the missing session would otherwise decide
// the answer.
TEST_F(ConfigurationDocumentTest, BankIndexesOutOfRangeAndSessionlessCallsAreRefused) {
    // With a job in bank 0, the refusals below come from the missing session and not from an empty
    // slot.
    ASSERT_TRUE(rig.job.StoreBank(0));
    // The calls are stored as functions and run in the loop below, so that a failure can be
    // reported with the name of the method.
    const std::vector<std::pair<const char*, std::function<int32_t()>>> sessionless = {
        {"LoadEnvironmentAndJob", [&] { return client->LoadEnvironmentAndJob(0); }},
        {"UpgradeEnvironmentConfiguration", [&] { return client->UpgradeEnvironmentConfiguration(0); }},
        {"UpgradeJobConfiguration", [&] { return client->UpgradeJobConfiguration(); }},
        {"NewJob", [&] { return client->NewJob(1, Bytes(Apriori("2.0.0", 80, 120, config))); }},
        {"NewJob1", [&] { return NewJob1(1); }},
        {"UploadEnvironmentInfo", [&] { return client->UploadEnvironmentInfo(Bytes(EnvironmentText("2.0.0", ""))); }},
        {"UploadJobInfo", [&] { return client->UploadJobInfo(Bytes(JobText("2.0.0", JobBody))); }},
        {"SetJobName", [&] { return client->SetJobName("x"); }},
        {"ClearJob", [&] { return client->ClearJob(0); }},
        {"RestoreDefaults", [&] { return client->RestoreDefaults(7).returnType; }},
        {"GetJobName", [&] { return client->GetJobName().returnType; }},
    };
    for (const auto& [name, call] : sessionless) {
        EXPECT_EQ(call(), Code::NoSession) << name;
    }
    // A refused call also leaves the other fields of its result at their neutral values: nothing
    // restored, bank 0 and an empty name.
    EXPECT_EQ(client->RestoreDefaults(7).restoredWhat, 0);
    const Interface::JobNameResult name = client->GetJobName();
    EXPECT_EQ(name.id, 0);
    EXPECT_EQ(name.name, "");
    // The acquisition checks come before the session check.
    Interface::AcquisitionSettings bad = settings;
    // One value out of range is enough. The answer is InvalidArgument although no session is open,
    // which shows which check runs first.
    bad.gain = 1000;
    EXPECT_EQ(client->NewJob1(1, bad, distance, Shape(80, 120)), Code::InvalidArgument);
    AcquisitionConfiguration badRecipe = config;
    badRecipe.analogGain = 1000;
    EXPECT_EQ(client->NewJob(1, Bytes(Apriori("2.0.0", 80, 120, badRecipe))), Code::InvalidArgument);
    EXPECT_EQ(client->NewJob1(1, settings, -1, Shape(80, 120)), Code::InvalidArgument);

    ASSERT_EQ(StartSession(*client), Code::Done);
    // The two values just outside the valid range 0 to banks - 1: with 32 banks, 31 would be the
    // last valid index and 32 is refused. The type is spelt out because both list elements must
    // have the same type.
    for (const int16_t index : {int16_t{-1}, banks}) {
        const std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
            {"SetRunningJob", [&] { return Locked(*client, [&] { return client->SetRunningJob(index); }); }},
            {"ClearJob", [&] { return client->ClearJob(index); }},
            {"LoadEnvironmentAndJob", [&] { return client->LoadEnvironmentAndJob(index); }},
            {"NewJob", [&] { return client->NewJob(index, Bytes(Apriori("2.0.0", 80, 120, config))); }},
            {"NewJob1", [&] { return NewJob1(index); }},
        };
        for (const auto& [call, run] : calls) {
            EXPECT_EQ(run(), Code::InvalidArgument) << call << " " << index;
        }
        // UpgradeEnvironmentConfiguration is refused unless an environment is loaded, so one is
        // loaded here for the index to be what decides. It is cancelled before the next round, in
        // which a loaded environment would make LoadEnvironmentAndJob answer Busy.
        ASSERT_EQ(Locked(*client, [&] { return client->LoadEnvironment(); }), Code::Done);
        EXPECT_EQ(client->UpgradeEnvironmentConfiguration(index), Code::InvalidArgument) << index;
        ASSERT_EQ(client->CancelConfiguration(), Code::Done);
        EXPECT_FALSE(HasJob());
    }
}

// Walks through what may be loaded together. Busy means that something already loaded or pending
// is in the way, while Refused means that the upgrade does not find the one part it starts from,
// or cannot open the other. Each group ends with a cancel so that the next starts with nothing
// loaded.
TEST_F(ConfigurationDocumentTest, LoadCombinationsAnswerBusyOrRefused) {
    ASSERT_TRUE(rig.job.StoreBank(0));
    ASSERT_EQ(StartSession(*client), Code::Done);
    const auto loadEnvironment = [&] { return Locked(*client, [&] { return client->LoadEnvironment(); }); };

    // A loaded job does not keep the environment out; both loaded, or
    // either, keep LoadEnvironmentAndJob out.
    ASSERT_EQ(Locked(*client, [&] { return client->LoadJob(0); }), Code::Done);
    EXPECT_EQ(client->LoadEnvironmentAndJob(0), Code::Busy);
    // Only a job is loaded, and this upgrade starts from a loaded environment to which it adds the
    // job.
    EXPECT_EQ(client->UpgradeEnvironmentConfiguration(0), Code::Refused);
    EXPECT_EQ(loadEnvironment(), Code::Done);
    EXPECT_EQ(client->LoadEnvironmentAndJob(0), Code::Busy);
    // With both parts loaded there is nothing left to add, so this upgrade is refused as well.
    EXPECT_EQ(client->UpgradeJobConfiguration(), Code::Refused);
    ASSERT_EQ(client->CancelConfiguration(), Code::Done);

    ASSERT_EQ(loadEnvironment(), Code::Done);
    EXPECT_EQ(client->LoadEnvironmentAndJob(0), Code::Busy);
    EXPECT_EQ(client->UpgradeJobConfiguration(), Code::Refused);
    EXPECT_EQ(client->UpgradeEnvironmentConfiguration(1), Code::Refused);  // an empty slot
    // The refusal for the empty slot left the environment loaded, so the same upgrade succeeds
    // with a stored bank.
    EXPECT_EQ(client->UpgradeEnvironmentConfiguration(0), Code::Done);
    // The upgrade has opened bank 0 as the session's job. Its name "job" is the one StoreBank gave
    // it.
    const Interface::JobNameResult name = client->GetJobName();
    EXPECT_EQ(name.returnType, Code::Done);
    EXPECT_EQ(name.id, 0);
    EXPECT_EQ(name.name, "job");
    ASSERT_EQ(client->CancelConfiguration(), Code::Done);

    // The job cannot be opened: the environment opened with it is dropped.
    EXPECT_EQ(client->LoadEnvironmentAndJob(1), Code::Refused);
    EXPECT_FALSE(HasEnvironment());
    EXPECT_FALSE(HasJob());
    // The mirror case: the job is loaded first and the upgrade adds the environment.
    ASSERT_EQ(Locked(*client, [&] { return client->LoadJob(0); }), Code::Done);
    EXPECT_EQ(client->UpgradeJobConfiguration(), Code::Done);
    EXPECT_TRUE(HasEnvironment());
    ASSERT_EQ(client->CancelConfiguration(), Code::Done);

    // A pending work item keeps both loads out.
    const SharedPtr<FakeItem> item = MakeShared<FakeItem>();
    // The item is pending without any job or environment loaded, so the Busy answers below come
    // from the item alone.
    ASSERT_TRUE(Locked(*client, [&] { return client->SetPendingWorkItem(item, 1); }));
    EXPECT_EQ(client->LoadEnvironmentAndJob(0), Code::Busy);
    EXPECT_EQ(NewJob1(1), Code::Busy);
    // The refused NewJob1 left no job behind, so there is no name to read or to set.
    EXPECT_EQ(client->GetJobName().returnType, Code::NoJob);
    EXPECT_EQ(client->SetJobName("x"), Code::NoJob);
}

TEST_F(ConfigurationDocumentTest, NewJobReadsItsDocumentWholeAndStoresTheAnchorWithTheMargin) {
    ASSERT_EQ(StartSession(*client), Code::Done);
    // Each row spoils one thing in an otherwise valid document. Version 3.0.0 can be read but is
    // too new and gives BadSchema; a version that is missing or is no number gives
    // InvalidArgument, like any other unreadable content.
    const std::vector<std::pair<std::string, int32_t>> refused = {
        {Apriori("3.0.0", 80, 120, config), Code::BadSchema},
        {Apriori(nullptr, 80, 120, config), Code::InvalidArgument},
        {Apriori("two", 80, 120, config), Code::InvalidArgument},
        {"<apriori", Code::InvalidArgument},
        {"", Code::InvalidArgument},
        {"<apriori><schemaversion>2.0.0</schemaversion></apriori>", Code::InvalidArgument},
        {Apriori("2.0.0", 80, 120, config, "anchor_row=\"30\""), Code::InvalidArgument},
        {Apriori("2.0.0", 80, 120, config, "anchor_row=\"-30\" anchor_col=\"40\""), Code::InvalidArgument},
        // Not whole training cells (40 x 40), and no field at all.
        {Apriori("2.0.0", 90, 120, config), Code::InvalidArgument},
        {Apriori("2.0.0", 80, 100, config), Code::InvalidArgument},
        {Apriori("2.0.0", 0, 120, config), Code::InvalidArgument},
    };
    for (const auto& [text, code] : refused) {
        EXPECT_EQ(client->NewJob(1, Bytes(text)), code) << text;
        EXPECT_FALSE(HasJob()) << text;
    }
    // A null document is refused like an unreadable one.
    EXPECT_EQ(client->NewJob(1, Document()), Code::InvalidArgument);

    // An older schema version is accepted. The field of 80 x 120 is exactly 2 x 3 training cells
    // of 40 x 40.
    ASSERT_EQ(client->NewJob(1, Bytes(Apriori("1.4.0", 80, 120, config))), Code::Done);
    // A session holds one new job at a time, even when the second is meant for another bank.
    EXPECT_EQ(client->NewJob(2, Bytes(Apriori("2.0.0", 80, 120, config))), Code::Busy);
    SharedPtr<BankModifierBase> job = Job();
    ASSERT_TRUE(job);
    RowColumn anchor, shape;
    ASSERT_TRUE(job->GetSensorAnchor(anchor) && job->GetShape(shape));
    // The document said 30 and 40; the stored anchor has the border margin added.
    EXPECT_EQ(anchor, (RowColumn{30 + margin.row, 40 + margin.column}));
    EXPECT_EQ(shape, (RowColumn{80, 120}));
    // The environment's default job options are written into it.
    const DefaultJobOptions& defaults = rig.job.storage->Defaults().defaultEnvironmentOptions.defaultJobOptions;
    std::vector<JobInput> inputs;
    std::vector<JobLabel> labels;
    std::string unknown;
    ASSERT_TRUE(job->GetInputs(inputs) && job->GetLabels(labels) && job->GetUnknownName(unknown));
    ASSERT_EQ(inputs.size(), defaults.inputs.size());
    EXPECT_EQ(inputs[0].name, "INPUT_1");
    // The document names no labels, so the two found here come from the default job options.
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[1].name, "Bad");
    EXPECT_EQ(unknown, "Unknown");
    // The client gets its own anchor back.
    const Interface::DocumentResult apriori = client->DownloadAPrioriInfo();
    ASSERT_EQ(apriori.returnType, Code::Done);
    // Download subtracts the margin that NewJob added: 30 + margin.row is stored and 30 is
    // returned.
    EXPECT_EQ(XPath(apriori.rawData, "string(/apriori/acquisitionRecipe/@anchor_row)"), "30");
    EXPECT_EQ(XPath(apriori.rawData, "string(/apriori/acquisitionRecipe/@anchor_col)"), "40");
    job.Reset();

    // NewJob1: rows from cropHeigth, columns from cropWidth, any size.
    ASSERT_EQ(client->CancelConfiguration(), Code::Done);
    // Zero rows are refused, although this call does not ask for whole training cells.
    EXPECT_EQ(NewJob1(1, 0, 640), Code::InvalidArgument);
    // The size is valid here, so the negative anchor row is what gets refused.
    EXPECT_EQ(client->NewJob1(1, settings, distance, Shape(480, 640, -1, 0)), Code::InvalidArgument);
    EXPECT_FALSE(HasJob());
    ASSERT_EQ(NewJob1(1, 480, 640), Code::Done);
    job = Job();
    ASSERT_TRUE(job && job->GetSensorAnchor(anchor) && job->GetShape(shape));
    EXPECT_EQ(anchor, (RowColumn{10 + margin.row, 20 + margin.column}));
    EXPECT_EQ(shape, (RowColumn{480, 640}));
    job.Reset();
    ASSERT_EQ(client->CancelConfiguration(), Code::Done);
    // Neither 70 nor 90 is a multiple of 40. NewJob would refuse such a field, but NewJob1 accepts
    // it.
    EXPECT_EQ(NewJob1(1, 70, 90), Code::Done);
}

// Uploads good documents first, then bad ones that carry other values, and reads the staged values
// again after each refusal. A value from a bad document would show that it was written before the
// whole document had been read.
TEST_F(ConfigurationDocumentTest, UploadedDocumentsAreReadWholeBeforeAnythingIsWritten) {
    ASSERT_TRUE(rig.job.StoreBank(0));
    ASSERT_EQ(StartSession(*client), Code::Done);
    ASSERT_EQ(Locked(*client, [&] { return client->LoadJob(0); }), Code::Done);
    // Only a job is loaded, so a valid environment document has nowhere to go.
    EXPECT_EQ(client->UploadEnvironmentInfo(Bytes(EnvironmentText("2.0.0", ""))), Code::NoEnvironment);

    ASSERT_EQ(client->UploadJobInfo(Bytes(JobText("1.0.0", JobBody))), Code::Done);
    // Fetches the job from the client on each call, so it checks what the session holds at that
    // moment. The argument tells in a failure message which upload came before.
    const auto expectJob = [&](const char* when) {
        const SharedPtr<BankModifierBase> job = Job();
        std::vector<JobInput> inputs;
        std::vector<JobLabel> labels;
        std::string unclassified, unknown;
        ASSERT_TRUE(job && job->GetInputs(inputs) && job->GetLabels(labels) &&
                    job->GetUnclassifiedName(unclassified) && job->GetUnknownName(unknown));
        ASSERT_EQ(inputs.size(), 1u) << when;
        EXPECT_EQ(inputs[0].delay, NullableInt(5)) << when;
        // A job's labels are read over the defaults' (Good, Bad).
        ASSERT_EQ(labels.size(), 2u) << when;
        EXPECT_EQ(labels[1].name, "Bad") << when;
        // The uploaded document does not mention the label Good, so it keeps the default openness
        // of 0.5, while Bad gets the 0.25 from the document.
        EXPECT_FLOAT_EQ(labels[0].openness, 0.5f) << when;
        EXPECT_FLOAT_EQ(labels[1].openness, 0.25f) << when;
        EXPECT_EQ(unclassified, "U") << when;
        EXPECT_EQ(unknown, "Unknown") << when;  // from the environment's defaults
    };
    expectJob("uploaded");
    // Each row with an unclassified name carries V. In the rows with an unknown label or input the
    // fault comes after V, so a reader that wrote as it went would leave V where expectJob wants
    // U.
    const std::vector<std::pair<std::string, int32_t>> badJobs = {
        {JobText("3.0.0", "<unclassified>V</unclassified>"), Code::BadSchema},
        {"<job><unclassified>V</unclassified></job>", Code::InvalidArgument},
        {JobText("2.0.0", "<unclassified>V</unclassified><labelinstance ref=\"Nope\"/>"), Code::InvalidArgument},
        {JobText("2.0.0", "<unclassified>V</unclassified><inputinstance ref=\"INPUT_9\"/>"), Code::InvalidArgument},
        {"<job>", Code::InvalidArgument},
    };
    for (const auto& [text, code] : badJobs) {
        EXPECT_EQ(client->UploadJobInfo(Bytes(text)), code) << text;
        expectJob(text.c_str());
    }

    // Adds the environment to the loaded job, so that both kinds of document can be uploaded from
    // here on.
    ASSERT_EQ(client->UpgradeJobConfiguration(), Code::Done);
    const SharedPtr<EnvironmentUpdate> environment =
        Locked(*client, [&] { return client->EnvironmentModification(); });
    ASSERT_TRUE(environment);
    // The illuminator mode is not the client's to store.
    ASSERT_EQ(client->UploadEnvironmentInfo(
                  Bytes(EnvironmentText("1.0.0", "startupbank=\"3\" aiming=\"1\" illuminatormode=\"0\""))),
              Code::Done);
    // Reads through the one modification fetched above, so it sees what the uploads stage in it.
    const auto expectEnvironment = [&](const std::string& when) {
        uint64_t startUp = 0;
        int32_t aiming = 0, illuminator = 0;
        ASSERT_TRUE(environment->GetStartUpBank(startUp) && environment->GetAimingConfiguration(aiming) &&
                    environment->GetIlluminatorMode(illuminator));
        EXPECT_EQ(startUp, 3u) << when;
        EXPECT_EQ(aiming, 1) << when;
        // The document asked for mode 0, yet the stored 2 stays and the upload still answers Done:
        // the attribute is passed over, not refused.
        EXPECT_EQ(illuminator, 2) << when;
    };
    expectEnvironment("uploaded");
    // The rows with a readable start-up bank say 5, where the accepted upload set 3, so a partly
    // applied document would be noticed.
    const std::vector<std::pair<std::string, int32_t>> badEnvironments = {
        {EnvironmentText("3.0.0", "startupbank=\"5\""), Code::BadSchema},
        {"<environment startupbank=\"5\"/>", Code::InvalidArgument},
        {EnvironmentText("2.0.0", "startupbank=\"five\""), Code::InvalidArgument},
        {EnvironmentText("2.0.0", "startupbank=\"5\"><inputinstance name=\"NO_SUCH\"/"), Code::InvalidArgument},
        {"environment", Code::InvalidArgument},
    };
    for (const auto& [text, code] : badEnvironments) {
        EXPECT_EQ(client->UploadEnvironmentInfo(Bytes(text)), code) << text;
        expectEnvironment(text);
    }
    // The session view shows the staged values, the committed view not.
    EXPECT_EQ(XPath(client->DownloadEnvironmentInfo().rawData, "string(/environment/@startupbank)"), "3");
    // Nothing has been committed, so the actual view still gives start-up bank 0 while the
    // session's view gives 3.
    EXPECT_EQ(XPath(client->DownloadActualEnvironmentInfo().rawData, "string(/environment/@startupbank)"), "0");
    EXPECT_EQ(XPath(client->DownloadJobInfo().rawData, "string(/job/unclassified)"), "U");
    EXPECT_EQ(XPath(client->DownloadActualJobInfo().rawData, "string(/job/unclassified)"), "Unclassified");
}

// No session is opened: up-conversion works on the document passed in and needs no loaded job or
// environment.
TEST_F(ConfigurationDocumentTest, UpConversionCompletesOldDocumentsAndRefusesNewerOnes) {
    const Interface::DocumentResult job = client->UpConvertJobInfo(Bytes(JobText("1.0.0", JobBody)));
    ASSERT_EQ(job.returnType, Code::Done);
    EXPECT_EQ(XPath(job.rawData, "name(/*)"), "job");
    EXPECT_EQ(XPath(job.rawData, "string(/job/schemaversion)"), "2.0.0");
    // The document has no unknown name, so this one was filled in from the defaults.
    EXPECT_EQ(XPath(job.rawData, "string(/job/unknown)"), "Unknown");
    // Labels are not completed in the same way: the one label of the document stays the only one
    // listed.
    EXPECT_EQ(XPath(job.rawData, "count(/job/labelinstance)"), "1");
    const Interface::DocumentResult environment =
        client->UpConvertEnvironmentInfo(Bytes(EnvironmentText("0.9.0", "aiming=\"1\"")));
    ASSERT_EQ(environment.returnType, Code::Done);
    EXPECT_EQ(XPath(environment.rawData, "string(/environment/schemaversion)"), "2.0.0");
    EXPECT_EQ(XPath(environment.rawData, "string(/environment/@aiming)"), "1");
    // The document lists no outputs. The three found here were added by the conversion.
    EXPECT_EQ(XPath(environment.rawData, "count(/environment/outputinstance)"), "3");

    // A version that is too new, a missing version and text that is no document all get the same
    // answer, Refused, where the uploads tell BadSchema and InvalidArgument apart.
    for (const std::string& text : {JobText("3.0.0", JobBody), std::string("<job/>"), std::string("job")}) {
        const Interface::DocumentResult refused = client->UpConvertJobInfo(Bytes(text));
        EXPECT_EQ(refused.returnType, Code::Refused) << text;
        EXPECT_FALSE(refused.rawData) << text;
    }
    const Interface::DocumentResult refused = client->UpConvertEnvironmentInfo(Bytes(EnvironmentText("3.0.0", "")));
    EXPECT_EQ(refused.returnType, Code::Refused);
    EXPECT_FALSE(refused.rawData);
}

// The request and the answer are bit sets: 1 is the environment, 2 the jobs and 4 the key/value
// store. Asking for 7 while a job is loaded leaves out 2, so the answer is 1 + 4 = 5.
TEST_F(ConfigurationDocumentTest, RestoreDefaultsSkipsLoadedPartsAndAnswersWhatTheStoreRestored) {
    ASSERT_TRUE(rig.job.StoreBank(3));
    ASSERT_EQ(StartSession(*client), Code::Done);
    // A committed environment change and a stored key/value entry.
    ASSERT_EQ(Locked(*client, [&] { return client->LoadEnvironment(); }), Code::Done);
    ASSERT_EQ(client->UploadEnvironmentInfo(Bytes(EnvironmentText("2.0.0", "aiming=\"1\""))), Code::Done);
    // Committed, so that the store itself differs from its defaults and the restore has something
    // to undo.
    ASSERT_EQ(client->EndConfiguration(), Code::Done);
    ASSERT_EQ(client->LoadKeyValue(), Code::Done);
    ASSERT_EQ(client->AddValue("colour", "red"), Code::Done);
    {
        // EndKeyValue fills this in under the lock, and it is executed only after Locked has
        // returned and given the lock back.
        OwnerTermination termination;
        ASSERT_EQ(Locked(*client, [&] { return client->EndKeyValue(termination); }), Code::Done);
        termination.Execute();
    }
    // Reads the committed view, so it shows what the store holds and not what a session has
    // staged.
    const auto aiming = [&] {
        return XPath(client->DownloadActualEnvironmentInfo().rawData, "string(/environment/@aiming)");
    };
    // A slot counts as stored only if the load succeeds and also yields a bank.
    const auto bankStored = [&](uint64_t slot) {
        SharedPtr<Bank> bank;
        return rig.job.storage->Load(slot, bank) && bank;
    };
    ASSERT_EQ(aiming(), "1");
    ASSERT_EQ(Locked(*client, [&] { return client->GetActualValue("colour"); }).returnType, Code::Done);

    ASSERT_EQ(Locked(*client, [&] { return client->LoadJob(3); }), Code::Done);
    // Only the jobs are asked for, and they are skipped because one is loaded. Nothing is left to
    // restore, so the call is refused.
    Interface::RestoreDefaultsResult result = client->RestoreDefaults(2);
    EXPECT_EQ(result.returnType, Code::Refused);
    EXPECT_EQ(result.restoredWhat, 0);
    // The loaded job is skipped: the answer names the environment and the
    // key/value store only.
    result = client->RestoreDefaults(7);
    EXPECT_EQ(result.returnType, Code::Done);
    EXPECT_EQ(result.restoredWhat, 5);
    EXPECT_EQ(aiming(), "0");
    // The entry could be read before the restore, so its absence shows that bit 4 of the answer
    // was carried out.
    EXPECT_NE(Locked(*client, [&] { return client->GetActualValue("colour"); }).returnType, Code::Done);
    ASSERT_EQ(client->CancelConfiguration(), Code::Done);
    EXPECT_TRUE(bankStored(3));

    // A live environment modification of someone else's: only the jobs are
    // restored, and the answer says so in the service's bits.
    {
        // Held by the test and not by the session. The block ends its life, so it is in the way of
        // this one restore only.
        const SharedPtr<EnvironmentUpdate> held = rig.job.storage->ModifyEnvironment();
        ASSERT_TRUE(held);
        result = client->RestoreDefaults(3);
        // Refused does not mean that nothing happened: of 3 = 1 + 2 the environment failed and the
        // jobs were restored. A caller has to read restoredWhat as well.
        EXPECT_EQ(result.returnType, Code::Refused);
        EXPECT_EQ(result.restoredWhat, 2);
    }
    EXPECT_FALSE(bankStored(3));
    // An empty request is refused, like one in which every part is skipped.
    result = client->RestoreDefaults(0);
    EXPECT_EQ(result.returnType, Code::Refused);
    EXPECT_EQ(result.restoredWhat, 0);
    EXPECT_EQ(client->GetRunningJob().id, 0);
}

// One damaged record is enough for these refusals, because new jobs, conversions and uploads all
// draw on the default job options. What matters is that each call answers Refused and the program
// goes on.
TEST_F(ConfigurationDocumentTest, UnreadableEnvironmentOptionsAreRefusedWithoutAborting) {
    ASSERT_TRUE(rig.job.StoreBank(0));
    // Another program left job options this software cannot read.
    Restart([&] {
        EXPECT_EQ(Spoil(FilesPaths::EnvironmentFolderPath(), "ENV", "defaultJobOptions", "bad"), "spoilt\n");
    });
    ASSERT_EQ(StartSession(*client), Code::Done);
    // The bank and the values are valid; the call fails on the default options it would write into
    // the job.
    EXPECT_EQ(NewJob1(1), Code::Refused);
    EXPECT_EQ(client->NewJob(1, Bytes(Apriori("2.0.0", 80, 120, config))), Code::Refused);
    EXPECT_FALSE(HasJob());
    EXPECT_EQ(client->UpConvertJobInfo(Bytes(JobText("2.0.0", JobBody))).returnType, Code::Refused);
    EXPECT_EQ(client->UpConvertEnvironmentInfo(Bytes(EnvironmentText("2.0.0", ""))).returnType, Code::Refused);
    EXPECT_EQ(client->DownloadEnvironmentInfo().returnType, Code::Refused);
    // Loading still succeeds. The damage shows only when an upload needs the options, in the two
    // calls below.
    ASSERT_EQ(client->LoadEnvironmentAndJob(0), Code::Done);
    EXPECT_EQ(client->UploadJobInfo(Bytes(JobText("2.0.0", JobBody))), Code::Refused);
    EXPECT_EQ(client->UploadEnvironmentInfo(Bytes(EnvironmentText("2.0.0", ""))), Code::Refused);
}

TEST_F(ConfigurationDocumentTest, ListsHoldEveryBankInTheirView) {
    // Banks 0 and 2 are filled and bank 1 is left empty, so position in a document list and bank
    // number differ.
    ASSERT_TRUE(rig.job.StoreBank(0));
    ASSERT_TRUE(rig.job.StoreBank(2, modestest::BankSpec{.anchor = RowColumn{300, 250}}));
    const auto ids = [](const Interface::CumulativeListResult& result) {
        std::vector<int16_t> list;
        for (const Interface::CumulativeDocument& element : result.jobs) {
            list.push_back(element.id);
        }
        return list;
    };
    const std::vector<int16_t> stored = {0, 2};
    // No session is open yet, so the session's lists and the actual ones must both show the stored
    // banks.
    for (const auto& result : {client->DownloadCumulativeJobInfo(), client->DownloadActualCumulativeJobInfo(),
                               client->DownloadCumulativeAPrioriInfo(), client->DownloadCumulativeTrainingStats(),
                               client->DownloadActualCumulativeTrainingStats()}) {
        EXPECT_EQ(result.returnType, Code::Done);
        EXPECT_EQ(ids(result), stored);
    }
    const Interface::CumulativeListResult apriori = client->DownloadActualCumulativeAPrioriInfo();
    ASSERT_EQ(ids(apriori), stored);
    // Element 1 is bank 2, since the document lists leave out empty banks. Its anchor row is
    // stored as 300 and is given without the margin.
    EXPECT_EQ(XPath(apriori.jobs[1].rawData, "string(/apriori/acquisitionRecipe/@anchor_row)"),
              std::to_string(300 - margin.row));
    EXPECT_EQ(XPath(client->DownloadActualCumulativeTrainingStats().jobs[0].rawData, "name(/*)"), "trainstatistics");
    Interface::JobListResult names = client->GetJobList();
    ASSERT_EQ(names.returnType, Code::Done);
    // The list of names has an entry for every bank, with an empty name where there is no job.
    // Here the position is the bank number, unlike in the document lists.
    ASSERT_EQ(names.jobs.size(), static_cast<size_t>(banks));
    EXPECT_EQ(names.jobs[0].name, "job");
    EXPECT_EQ(names.jobs[1].name, "");
    EXPECT_EQ(names.jobs[2].id, 2);
    EXPECT_EQ(names.jobs[2].name, "job");

    // A new job in bank 1, not committed: the session's view only.
    ASSERT_EQ(StartSession(*client), Code::Done);
    ASSERT_EQ(NewJob1(1), Code::Done);
    ASSERT_EQ(client->SetJobName("New"), Code::Done);
    // The session's list merges its uncommitted job among the stored ones in bank order.
    EXPECT_EQ(ids(client->DownloadCumulativeJobInfo()), (std::vector<int16_t>{0, 1, 2}));
    EXPECT_EQ(ids(client->DownloadActualCumulativeJobInfo()), stored);
    EXPECT_EQ(client->GetJobList().jobs[1].name, "New");
    EXPECT_EQ(client->GetActualJobList().jobs[1].name, "");
    // Drops the new job, so that the damage to bank 2 alone decides the results that follow.
    ASSERT_EQ(CancelSession(*client), Code::Done);

    // Bank 2 damaged while the store was closed: every list fails whole.
    Restart([&] {
        EXPECT_EQ(Spoil(FilesPaths::JobsFolderPath(), "2.ENV", "samplesdescriptor", "?"), "spoilt\n");
    });
    for (const auto& result :
         {client->DownloadCumulativeJobInfo(), client->DownloadActualCumulativeJobInfo(),
          client->DownloadCumulativeAPrioriInfo(), client->DownloadActualCumulativeAPrioriInfo(),
          client->DownloadCumulativeTrainingStats(), client->DownloadActualCumulativeTrainingStats()}) {
        // Bank 0 can still be read, but it is not returned on its own: a client gets a full list
        // or none.
        EXPECT_EQ(result.returnType, Code::Refused);
        EXPECT_TRUE(result.jobs.empty());
    }
    for (const auto& result : {client->GetJobList(), client->GetActualJobList()}) {
        EXPECT_EQ(result.returnType, Code::Refused);
        EXPECT_TRUE(result.jobs.empty());
    }
}

// A bank whose anchor lies inside the border margin has no a-priori
// document relative to it: the a-priori lists, written after the copies,
// fail whole; the other lists still hold both banks.
TEST_F(ConfigurationDocumentTest, ADocumentThatCannotBeWrittenFailsTheWholeList) {
    // The anchor below uses margin.row - 1, which must not go below zero.
    ASSERT_GT(margin.row, 0u);
    ASSERT_TRUE(rig.job.StoreBank(0));
    // Only the row lies inside the margin: margin.row - 1 would become -1 in the document. The
    // column equals the margin and would become 0.
    ASSERT_TRUE(rig.job.StoreBank(2, modestest::BankSpec{.anchor = RowColumn{margin.row - 1, margin.column}}));
    for (const auto& result :
         {client->DownloadCumulativeAPrioriInfo(), client->DownloadActualCumulativeAPrioriInfo()}) {
        EXPECT_EQ(result.returnType, Code::Refused);
        EXPECT_TRUE(result.jobs.empty());
    }
    // These documents do not contain the anchor, so the same bank does not disturb them.
    for (const auto& result : {client->DownloadCumulativeJobInfo(), client->DownloadCumulativeTrainingStats()}) {
        EXPECT_EQ(result.returnType, Code::Done);
        EXPECT_EQ(result.jobs.size(), 2u);
    }
}

// Goes the whole way of a job: create, upload, name, give it a model, commit, restart and read
// back through a new client. The outside tools check the result independently of the program's own
// reading code.
TEST_F(ConfigurationDocumentTest, AScriptedSessionsJobSurvivesARestart) {
    ASSERT_EQ(StartSession(*client), Code::Done);
    // The size is taken from JobRig, as is the model set further down.
    ASSERT_EQ(NewJob1(2, static_cast<int16_t>(modestest::JobRig::Rows),
                      static_cast<int16_t>(modestest::JobRig::Columns)),
              Code::Done);
    ASSERT_EQ(client->UploadJobInfo(Bytes(JobText("2.0.0", JobBody))), Code::Done);
    ASSERT_EQ(client->SetJobName(""), Code::InvalidArgument);
    // The name is listed to clients as text: bytes that are no UTF-8 are refused.
    ASSERT_EQ(client->SetJobName("Caps\xff"), Code::InvalidArgument);
    // The byte c3 opens a two-byte UTF-8 sequence, but 28 is an opening bracket and not a
    // continuation byte.
    ASSERT_EQ(client->SetJobName("\xc3\x28"), Code::InvalidArgument);
    // The refused names did not spoil the job, and a valid name is still accepted.
    ASSERT_EQ(client->SetJobName("Caps"), Code::Done);
    const Interface::JobNameResult name = client->GetJobName();
    EXPECT_EQ(name.returnType, Code::Done);
    EXPECT_EQ(name.id, 2);
    EXPECT_EQ(name.name, "Caps");
    // Training's part: the model.
    ASSERT_TRUE(Job()->SetChain(*modestest::JobRig::Model()));
    // Succeeds because the job now has both its name and its model.
    // ARefusedCommitKeepsTheEditsForAMendOrACancel shows the refusal when they are missing.
    ASSERT_EQ(client->EndConfiguration(), Code::Done);
    ASSERT_EQ(EndSession(*client), Code::Done);

    Restart();
    client = rig.Client();
    ASSERT_TRUE(client);
    const Interface::JobListResult names = client->GetActualJobList();
    ASSERT_EQ(names.returnType, Code::Done);
    // Guards the access to element 2 below; a shorter list must stop the test here.
    ASSERT_GT(names.jobs.size(), 2u);
    EXPECT_EQ(names.jobs[2].name, "Caps");
    EXPECT_EQ(names.jobs[0].name, "");
    // The option -s selects the database of bank 2 and -p prints readable characters as they are,
    // so the name can be searched for as plain text.
    const std::string dump = storagetest::Peer("mdb_dump -p -s 2.ENV", FilesPaths::JobsFolderPath());
    EXPECT_NE(dump.find("Caps"), std::string::npos) << dump;

    const Interface::CumulativeListResult jobs = client->DownloadActualCumulativeJobInfo();
    const Interface::CumulativeListResult apriori = client->DownloadActualCumulativeAPrioriInfo();
    // Only bank 2 has been filled, so its documents are element 0.
    ASSERT_EQ(jobs.jobs.size(), 1u);
    ASSERT_EQ(apriori.jobs.size(), 1u);
    const Interface::DocumentResult environment = client->DownloadActualEnvironmentInfo();
    ASSERT_EQ(environment.returnType, Code::Done);
    // Without output from xmllint the document is well formed; otherwise the message and the
    // document are both shown.
    for (const Document& document : {jobs.jobs[0].rawData, apriori.jobs[0].rawData, environment.rawData}) {
        EXPECT_EQ(Xmllint(document, "--noout"), "") << Text(document);
    }
    EXPECT_EQ(XPath(jobs.jobs[0].rawData, "string(/job/schemaversion)"), "2.0.0");
    EXPECT_EQ(XPath(jobs.jobs[0].rawData, "string(/job/unclassified)"), "U");
    EXPECT_EQ(XPath(jobs.jobs[0].rawData, "number(/job/labelinstance[@ref=\"Bad\"]/@openness)"), "0.25");
    EXPECT_EQ(XPath(jobs.jobs[0].rawData, "string(/job/inputinstance/@delay)"), "5");
    // The default anchor of Shape, back after the margin was added for the store and taken off
    // again for the document.
    EXPECT_EQ(XPath(apriori.jobs[0].rawData, "string(/apriori/acquisitionRecipe/@anchor_row)"), "10");
    EXPECT_EQ(XPath(apriori.jobs[0].rawData, "string(/apriori/acquisitionRecipe/@anchor_col)"), "20");
    EXPECT_EQ(XPath(apriori.jobs[0].rawData, "string(/apriori/acquisitionRecipe/@height)"),
              std::to_string(modestest::JobRig::Rows));
    EXPECT_EQ(XPath(environment.rawData, "string(/environment/@startupbank)"), "0");

    // The running job is bank 0 (empty): its documents are missing.
    EXPECT_EQ(client->GetActualRunningJob().id, 0);
    EXPECT_EQ(client->GetRunningJob().id, 0);
    // A missing job gives Refused and not an empty document.
    EXPECT_EQ(client->DownloadActualJobInfo().returnType, Code::Refused);
    // With a session the running job is the session's bank.
    ASSERT_EQ(StartSession(*client), Code::Done);
    // Changes the running job in the session only: GetRunningJob follows at once, while
    // GetActualRunningJob stays at bank 0.
    ASSERT_EQ(Locked(*client, [&] { return client->SetRunningJob(2); }), Code::Done);
    EXPECT_EQ(client->GetRunningJob().id, 2);
    EXPECT_EQ(client->GetActualRunningJob().id, 0);
    EXPECT_EQ(XPath(client->DownloadJobInfo().rawData, "string(/job/unclassified)"), "U");
    EXPECT_EQ(client->ClearJob(2), Code::Done);
    // The bank is already empty for this session, so clearing it again is refused.
    EXPECT_EQ(client->ClearJob(2), Code::Refused);
    EXPECT_TRUE(client->GetJobList().jobs[2].name.empty());
}

TEST_F(ConfigurationDocumentTest, DeviceWideDocumentsAreTheWebServersCopies) {
    // The web server has been given no copies yet, and the missing documents are refused.
    EXPECT_EQ(client->GetHardwareInfo().returnType, Code::Refused);
    EXPECT_EQ(client->GetDefaultEnvironment().returnType, Code::Refused);
    {
        // The lock covers only the two assignments and is released at the end of the block, before
        // the client's calls.
        SafeObjectLock lock(*rig.web);
        rig.web->hardwareInfo = Bytes("<hardware/>");
        rig.web->defaultEnvironment = Bytes("");
    }
    const Interface::DocumentResult hardware = client->GetHardwareInfo();
    ASSERT_EQ(hardware.returnType, Code::Done);
    EXPECT_EQ(Text(hardware.rawData), "<hardware/>");
    // The text is the same but the object is another one, so a client that changes its document
    // does not change the server's.
    EXPECT_NE(hardware.rawData.Get(), rig.web->hardwareInfo.Get());
    // The default environment was set to an empty text, which counts as no document.
    EXPECT_EQ(client->GetDefaultEnvironment().returnType, Code::Refused);
    const int64_t before = Interface::GetCurrentTimeStamp();
    EXPECT_GE(Interface::GetCurrentTimeStamp(), before);
}

// A commit the store refuses on content answers 2 and leaves the edits
// loaded: a new job without its name and classifier, an environment whose
// labels switch an output it no longer lists. Mended, EndConfiguration
// commits them; CancelConfiguration drops them. The store changes only on
// the commit that succeeds.
TEST_F(ConfigurationDocumentTest, ARefusedCommitKeepsTheEditsForAMendOrACancel) {
    // Says which edits a case stages, and whether it ends with a mend and a commit or with a
    // cancel.
    struct Case {
        const char* name;
        bool environment;
        bool job;
        bool mendAndEnd;
    };
    const std::vector<Case> cases = {
        {"job, mended", false, true, true},          {"job, cancelled", false, true, false},
        {"environment, mended", true, false, true},  {"environment, cancelled", true, false, false},
        {"both, mended", true, true, true},          {"both, cancelled", true, true, false},
    };
    JobStorage& store = *rig.job.storage;
    const auto& defaults = store.Defaults().defaultEnvironmentOptions;
    const auto storedName = [&] {
        SharedPtr<Bank> bank;
        std::string name = "<none>";
        if (store.Load(1, bank) && bank && !bank->GetName(name)) {
            name = "<unreadable>";
        }
        return name;
    };
    const auto storedSpot = [&] {
        int32_t spot = -1;
        return store.GetEnvironment()->GetSpotConfiguration(spot) ? spot : -1;
    };
    const int32_t spotBefore = storedSpot();
    // The value 9 marks the staged edit. If the store already held it, a write that slipped
    // through could not be noticed.
    ASSERT_NE(spotBefore, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartSession(*client), Code::Done);
        if (c.environment) {
            ASSERT_EQ(Locked(*client, [&] { return client->LoadEnvironment(); }), Code::Done);
        }
        if (c.job) {
            // Creates the job without a name or classifier, which is what makes its commit fail.
            ASSERT_EQ(NewJob1(1), Code::Done);
        }
        if (c.environment) {
            Locked(*client, [&] {
                EnvironmentUpdate& update = *client->EnvironmentModification();
                update.SetSpotConfiguration(9);
                update.SetLabels(defaults.labels.cbegin(), defaults.labels.cend());
                // All default labels are written but only the first of the outputs, so labels that
                // switch another output refer to one no longer listed.
                update.SetOutputs(defaults.outputs.cbegin(), defaults.outputs.cbegin() + 1);
            });
        }
        // The second attempt shows that the first refusal used up nothing: the edits are still
        // loaded and are refused again, and the store is still unchanged.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(client->EndConfiguration(), Code::Refused) << attempt;
            EXPECT_EQ(HasJob(), c.job);
            EXPECT_EQ(HasEnvironment(), c.environment);
            EXPECT_EQ(storedName(), "<none>");
            EXPECT_EQ(storedSpot(), spotBefore);
        }
        if (c.mendAndEnd) {
            Locked(*client, [&] {
                // Each part is mended only if the case staged it, so with both loaded one commit
                // has to carry both.
                if (c.job) {
                    EXPECT_TRUE(storagetest::WriteRequiredKeys(store, *client->JobModification(), "mended"));
                }
                if (c.environment) {
                    client->EnvironmentModification()->SetOutputs(defaults.outputs.cbegin(), defaults.outputs.cend());
                }
            });
            EXPECT_EQ(client->EndConfiguration(), Code::Done);
            // A part the case did not stage must be unchanged even after the successful commit.
            EXPECT_EQ(storedName(), c.job ? "mended" : "<none>");
            EXPECT_EQ(storedSpot(), c.environment ? 9 : spotBefore);
        } else {
            EXPECT_EQ(client->CancelConfiguration(), Code::Done);
            EXPECT_EQ(client->CancelConfiguration(), Code::Refused) << "nothing is loaded any more";
            EXPECT_EQ(storedName(), "<none>");
            EXPECT_EQ(storedSpot(), spotBefore);
        }
        EXPECT_FALSE(HasJob());
        EXPECT_FALSE(HasEnvironment());
        ASSERT_EQ(CancelSession(*client), Code::Done);
        // What a mended case committed is taken back for the next case.
        if (c.mendAndEnd) {
            // The clean-up works on the store directly, with an owner of its own, after the
            // session has been cancelled.
            SharedPtr<OwnerToken> owner = MakeShared<OwnerToken>();
            if (c.job) {
                ASSERT_TRUE(store.DeleteBank(1, owner));
            }
            // The spot value is put back, since storedSpot must again equal spotBefore in the
            // cases that follow.
            if (c.environment) {
                SharedPtr<EnvironmentUpdate> update = store.ModifyEnvironment();
                ASSERT_TRUE(update);
                update->SetSpotConfiguration(spotBefore);
                ASSERT_TRUE(update->Commit(owner));
            }
        }
    }
}

}  // namespace configuration_document_test
