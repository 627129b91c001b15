// The up-conversion, bank-list, document, live-image and check bindings
// through the synchronous test driver, on the configuration tests' camera
// (a started store with stored banks): the complete replies as the wire
// carries them, the session's view against the stored one, a list that fails
// whole, refused documents with zero bytes, and the session's edits read
// under the interface's lock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "BindingCalls.hpp"
#include "ConfigurationTestSupport.hpp"
#include "DefaultOptions.hpp"
#include "DescriptionWalk.hpp"
#include "FilesPaths.hpp"
#include "JobStorage.hpp"
#include "ReservedArea.hpp"
#include "ScriptedTransport.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"

namespace information_bindings_test {

using namespace configtest;
using thrifttest::Bytes;
using thrifttest::I16;
using thrifttest::I32;
using thrifttest::Str;
using rpctest::I64;
using Interface = ConfigurationInterface;

const std::string kStop = Bytes({0});

static std::string Header(const std::string& name, int32_t type) { return rpctest::MessageHeader(name, type, 5); }

static std::string TextOf(const Interface::Document& document) { return document ? storagetest::Text(document) : ""; }

// Field 0 of each reply shape, without the reply's own stop byte.
static std::string CodeField(int32_t code) { return Bytes({8, 0, 0}) + I32(code); }
static std::string DocumentField(int32_t code, const std::string& document) {
    return Bytes({12, 0, 0, 8, 0, 1}) + I32(code) + Bytes({11, 0, 2}) + Str(document) + kStop;
}
static std::string DocumentField(const Interface::DocumentResult& answer) {
    return DocumentField(answer.returnType, TextOf(answer.rawData));
}
static std::string ListField(int32_t code, const std::vector<std::string>& elements) {
    std::string field = Bytes({12, 0, 0, 8, 0, 1}) + I32(code) + Bytes({15, 0, 2, 12}) +
                        I32(static_cast<int32_t>(elements.size()));
    for (const std::string& element : elements) {
        field += element + kStop;
    }
    return field + kStop;
}
static std::string JobListField(const Interface::JobListResult& answer) {
    std::vector<std::string> elements;
    for (const Interface::JobEntry& entry : answer.jobs) {
        elements.push_back(Bytes({6, 0, 1}) + I16(entry.id) + Bytes({11, 0, 2}) + Str(entry.name));
    }
    return ListField(answer.returnType, elements);
}
static std::string DocumentListField(const Interface::CumulativeListResult& answer) {
    std::vector<std::string> elements;
    for (const Interface::CumulativeDocument& entry : answer.jobs) {
        elements.push_back(Bytes({6, 0, 1}) + I16(entry.id) + Bytes({11, 0, 2}) + Str(TextOf(entry.rawData)));
    }
    return ListField(answer.returnType, elements);
}
static std::string StorageField(const Interface::StorageValidityResult& answer) {
    return Bytes({12, 0, 0, 8, 0, 1}) + I32(answer.returnType) + Bytes({8, 0, 2}) + I32(answer.storageState) + kStop;
}
// A live poll without an image: an empty binary, a shape of zeros, state
// and timestamps 0.
static std::string NoLiveImageField(int32_t code) {
    const std::string zeroShape = Bytes({6, 0, 1, 0, 0, 6, 0, 2, 0, 0, 6, 0, 3, 0, 0, 6, 0, 4, 0, 0}) +
                                  Bytes({8, 0, 5}) + I32(0) + Bytes({8, 0, 6}) + I32(0) + Bytes({8, 0, 7}) + I32(0) +
                                  Bytes({8, 0, 8}) + I32(0) + kStop;
    return Bytes({12, 0, 0, 8, 0, 1}) + I32(code) + Bytes({8, 0, 2}) + I32(0) + Bytes({12, 0, 3, 11, 0, 1}) + I32(0) +
           Bytes({12, 0, 2}) + zeroShape + kStop + Bytes({10, 0, 4}) + I64(0) + Bytes({10, 0, 5}) + I64(0) + kStop;
}

static std::string BinaryArgument(const std::string& bytes) { return Bytes({11, 0, 1}) + Str(bytes); }

const std::string kEntityJob =
    "<?xml version=\"1.0\"?><!DOCTYPE job [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
    "<job><schemaversion>2.0.0</schemaversion><unclassified>&x;</unclassified></job>";

class InformationBindingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.SetUp());
        client = rig.Client();
        ASSERT_TRUE(client);
        banks = static_cast<int16_t>(ReservedArea::NumberOfBanks());
        ASSERT_GT(banks, 4);
    }
    void TearDown() override {
        if (client) {
            (void)CancelSession(*client);
            client.Reset();
        }
        rig.TearDown();
    }

    // The reply the driver writes for one call through the standard table.
    std::string Serve(const std::string& name, const std::string& arguments = "") {
        return rpctest::ServeThroughTable(*client, name, arguments);
    }
    std::string Reply(const std::string& name, const std::string& field) { return Header(name, 2) + field + kStop; }

    // The store closed and opened again; between the two its files can be
    // changed.
    void Restart(const std::function<void()>& whileClosed) {
        ASSERT_TRUE(rig.Switch(MakeShared<HMIDeviceState>()));
        ASSERT_TRUE(rig.job.storage->Stop());
        whileClosed();
        ASSERT_TRUE(rig.job.storage->Start());
        ASSERT_TRUE(rig.Switch(rig.job.supervisor->runningState));
    }

    SessionRig rig;
    SharedPtr<Interface> client;
    int16_t banks = 0;
};

// Each reply is what the operation answered, written in its shape; the
// documents and lists that should exist do.
TEST_F(InformationBindingsTest, RepliesCarryTheOperationsAnswersInTheirShapes) {
    ASSERT_TRUE(rig.job.StoreBank(0));
    ASSERT_TRUE(rig.job.StoreBank(2));
    const Interface::JobListResult names = client->GetJobList();
    ASSERT_EQ(names.returnType, Code::Done);
    ASSERT_EQ(names.jobs.size(), static_cast<size_t>(banks));
    EXPECT_EQ(names.jobs[0].name, "job");
    EXPECT_EQ(names.jobs[1].name, "");
    const Interface::CumulativeListResult jobs = client->DownloadCumulativeJobInfo();
    ASSERT_EQ(jobs.jobs.size(), 2u);
    EXPECT_EQ(jobs.jobs[1].id, 2);
    const Interface::DocumentResult environment = client->DownloadActualEnvironmentInfo();
    ASSERT_EQ(environment.returnType, Code::Done);
    ASSERT_NE(TextOf(environment.rawData).find("<environment"), std::string::npos);

    const std::pair<std::string, std::string> cases[] = {
        {"GetJobList", JobListField(names)},
        {"GetActualJobList", JobListField(client->GetActualJobList())},
        {"DownloadCumulativeAPrioriInfo", DocumentListField(client->DownloadCumulativeAPrioriInfo())},
        {"DownloadCumulativeJobInfo", DocumentListField(jobs)},
        {"DownloadCumulativeTrainingStats", DocumentListField(client->DownloadCumulativeTrainingStats())},
        {"DownloadActualCumulativeAPrioriInfo", DocumentListField(client->DownloadActualCumulativeAPrioriInfo())},
        {"DownloadActualCumulativeJobInfo", DocumentListField(client->DownloadActualCumulativeJobInfo())},
        {"DownloadActualCumulativeTrainingStats",
         DocumentListField(client->DownloadActualCumulativeTrainingStats())},
        {"DownloadEnvironmentInfo", DocumentField(client->DownloadEnvironmentInfo())},
        {"DownloadActualEnvironmentInfo", DocumentField(environment)},
        {"DownloadJobInfo", DocumentField(client->DownloadJobInfo())},
        {"DownloadActualJobInfo", DocumentField(client->DownloadActualJobInfo())},
        {"DownloadTrainingStats", DocumentField(client->DownloadTrainingStats())},
        {"DownloadActualTrainingStats", DocumentField(client->DownloadActualTrainingStats())},
        {"CheckStorageValidity", StorageField(client->CheckStorageValidity())},
        {"CheckActualStorageValidity", StorageField(client->CheckActualStorageValidity())},
        // Without a session.
        {"RegisterToLive", CodeField(Code::NoSession)},
        {"UnRegisterToLive", CodeField(Code::NoSession)},
        {"GetLiveImage", NoLiveImageField(Code::NoSession)},
    };
    for (const auto& [name, field] : cases) {
        EXPECT_EQ(rpctest::Hex(Serve(name)), rpctest::Hex(Reply(name, field))) << name;
    }
}

// Refused documents and model texts answer their code with zero bytes; no
// file is read through an entity.
TEST_F(InformationBindingsTest, RefusedDocumentsAnswerTheirCodeWithZeroBytes) {
    struct Case {
        const char* name;
        std::string arguments;
        std::string field;
    };
    const std::string refusedDocument = DocumentField(Code::Refused, "");
    const Case cases[] = {
        {"UpConvertJobInfo", "", refusedDocument},
        {"UpConvertJobInfo", BinaryArgument(""), refusedDocument},
        {"UpConvertJobInfo", BinaryArgument("not xml"), refusedDocument},
        {"UpConvertEnvironmentInfo", "", refusedDocument},
        {"UpConvertEnvironmentInfo", BinaryArgument("not xml"), refusedDocument},
        // A document of the other kind, a root of no kind, an entity.
        {"UpConvertJobInfo", BinaryArgument("<environment><schemaversion>2.0.0</schemaversion></environment>"),
         refusedDocument},
        {"UpConvertJobInfo", BinaryArgument("<Job><schemaversion>2.0.0</schemaversion></Job>"), refusedDocument},
        {"UpConvertJobInfo", BinaryArgument(kEntityJob), refusedDocument},
        {"UpConvertEnvironmentInfo", BinaryArgument("<job><schemaversion>2.0.0</schemaversion></job>"),
         refusedDocument},
        {"UpConvertEnvironmentInfo", BinaryArgument("<unknown><schemaversion>2.0.0</schemaversion></unknown>"),
         refusedDocument},
        {"UpConvertEnvironmentInfo",
         BinaryArgument("<!DOCTYPE environment [<!ENTITY x \"2.0.0\">]><environment><schemaversion>&x;"
                        "</schemaversion></environment>"),
         refusedDocument},
        {"CheckManifestCompatibility", "", CodeField(Code::BadSchema)},
        {"CheckManifestCompatibility", BinaryArgument(""), CodeField(Code::BadSchema)},
        {"CheckManifestCompatibility", BinaryArgument("not xml"), CodeField(Code::BadSchema)},
        {"CheckManifestCompatibility", BinaryArgument("<unknown><modelName>x</modelName></unknown>"),
         CodeField(Code::BadSchema)},
        {"CheckManifestCompatibility",
         BinaryArgument("<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
                        "<manifest><modelName>&x;</modelName></manifest>"),
         CodeField(Code::BadSchema)},
        {"CheckDeviceCompatibility", BinaryArgument(""), CodeField(Code::BadSchema)},
        {"CheckDeviceCompatibility", BinaryArgument(std::string(70000, 'x')), CodeField(Code::BadSchema)},
        {"CheckDeviceCompatibility", BinaryArgument(std::string("\0\xff<>", 4)), CodeField(Code::BadSchema)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rpctest::Hex(Serve(c.name, c.arguments)), rpctest::Hex(Reply(c.name, c.field)))
            << c.name << " " << rpctest::Hex(c.arguments);
    }
}


// A model text is compatible when it is the device's family, separator and
// one of its model codes, a lower-case 'x' matching any character, or a
// shorter code ending at a separator; anything else answers 7.
TEST_F(InformationBindingsTest, ModelTextsAreMatchedAgainstTheDevicesModels) {
    const std::string family = ReservedArea::PublicFamilyName().ToString();
    const DefaultOptions& defaults = rig.job.storage->Defaults();
    const std::string separator = defaults.publicFamilyModelSeparator;
    ASSERT_FALSE(family.empty());
    ASSERT_FALSE(separator.empty());
    ASSERT_FALSE(defaults.modelNames.empty());
    const std::string code = defaults.modelNames.front();
    ASSERT_GT(code.size(), 1u);
    std::string wildcard = code;
    wildcard[0] = 'x';
    std::string otherFamily = family;
    otherFamily[0] = otherFamily[0] == 'Q' ? 'R' : 'Q';
    const std::pair<std::string, int32_t> cases[] = {
        {family + separator + code, Code::Done},
        {family + separator + wildcard, Code::Done},
        {family + separator + std::string(code.size(), 'x'), Code::Done},
        {family + separator + code + "9", Code::BadSchema},
        {otherFamily + separator + code, Code::BadSchema},
        {family + code, Code::BadSchema},
        {"", Code::BadSchema},
        {std::string(100000, 'x'), Code::BadSchema},
    };
    for (const auto& [text, answer] : cases) {
        EXPECT_EQ(Serve("CheckDeviceCompatibility", BinaryArgument(text)),
                  Reply("CheckDeviceCompatibility", CodeField(answer)))
            << text.substr(0, 80);
    }
}

// An older job document comes back in the current form.
TEST_F(InformationBindingsTest, UpConversionAnswersTheCurrentForm) {
    const std::string older =
        "<job><schemaversion>1.0.0</schemaversion><unclassified>Older</unclassified></job>";
    const Interface::DocumentResult converted = client->UpConvertJobInfo(storagetest::Bytes(older));
    ASSERT_EQ(converted.returnType, Code::Done) << older;
    const std::string text = TextOf(converted.rawData);
    EXPECT_NE(text.find("Older"), std::string::npos) << text;
    EXPECT_EQ(text.find("<schemaversion>1.0.0<"), std::string::npos) << text;
    EXPECT_EQ(Serve("UpConvertJobInfo", BinaryArgument(older)),
              Reply("UpConvertJobInfo", DocumentField(Code::Done, text)));
}

// A bank loaded and edited in the session shows in the session's view only.
TEST_F(InformationBindingsTest, TheSessionsEditsShowOnlyInTheSessionView) {
    ASSERT_TRUE(rig.job.StoreBank(0));
    ASSERT_EQ(Serve("StartSession"), Reply("StartSession", CodeField(Code::Done)));
    ASSERT_EQ(Serve("LoadJob", Bytes({6, 0, 1}) + I16(0)), Reply("LoadJob", CodeField(Code::Done)));
    ASSERT_EQ(Serve("SetJobName", Bytes({11, 0, 1}) + Str("Renamed")), Reply("SetJobName", CodeField(Code::Done)));
    ASSERT_EQ(client->UploadJobInfo(storagetest::Bytes(
                  "<job><schemaversion>2.0.0</schemaversion><unclassified>Edited</unclassified></job>")),
              Code::Done);
    struct Case {
        const char* name;
        const char* shows;
        bool inSessionView;
    };
    const Case cases[] = {
        {"GetJobList", "Renamed", true},
        {"GetActualJobList", "Renamed", false},
        {"DownloadJobInfo", "Edited", true},
        {"DownloadActualJobInfo", "Edited", false},
        {"DownloadCumulativeJobInfo", "Edited", true},
        {"DownloadActualCumulativeJobInfo", "Edited", false},
    };
    for (const Case& c : cases) {
        const std::string reply = Serve(c.name);
        EXPECT_EQ(reply.find(c.shows) != std::string::npos, c.inSessionView) << c.name << " " << reply;
        // Each succeeded, with its bank.
        EXPECT_EQ(reply.substr(Header(c.name, 2).size(), 10), Bytes({12, 0, 0, 8, 0, 1}) + I32(0)) << c.name;
    }
    // A live poll or end without a registration: 2, nothing blocks.
    EXPECT_EQ(Serve("GetLiveImage"), Reply("GetLiveImage", NoLiveImageField(Code::Refused)));
    EXPECT_EQ(Serve("UnRegisterToLive"), Reply("UnRegisterToLive", CodeField(Code::Refused)));
}

// One bank that cannot be read fails every list whole: 2 and no element,
// also for the banks before it.
TEST_F(InformationBindingsTest, AListWithAnUnreadableBankIsEmpty) {
    for (uint64_t slot = 0; slot < 5; ++slot) {
        ASSERT_TRUE(rig.job.StoreBank(slot));
    }
    // Each step spoils one record of another bank; the lists that read it
    // answer 2 and nothing, from then on. A record a list decodes after the
    // interface's lock is released fails the list as one it opens under it.
    const struct {
        const char* database;
        const char* key;
        std::vector<const char*> lists;
    } steps[] = {
        {"1.ENV", "labels", {"DownloadCumulativeJobInfo", "DownloadActualCumulativeJobInfo"}},
        {"2.ENV", "photometry", {"DownloadCumulativeAPrioriInfo", "DownloadActualCumulativeAPrioriInfo"}},
        {"3.ENV",
         "samplesdescriptor",
         {"DownloadCumulativeAPrioriInfo", "DownloadCumulativeJobInfo", "DownloadCumulativeTrainingStats",
          "DownloadActualCumulativeAPrioriInfo", "DownloadActualCumulativeJobInfo",
          "DownloadActualCumulativeTrainingStats"}},
    };
    const std::string empty = ListField(Code::Refused, {});
    for (const char* name : steps[2].lists) {
        EXPECT_NE(rpctest::Hex(Serve(name)), rpctest::Hex(Reply(name, empty))) << name;
    }
    for (const auto& step : steps) {
        SCOPED_TRACE(step.key);
        Restart([&] {
            const std::string spoilt = storagetest::Shell(
                std::string(PYTHON3) +
                " -c \"import lmdb,sys; e=lmdb.open(sys.argv[1], lock=False, max_dbs=200); "
                "d=e.open_db(sys.argv[2].encode(), create=False); t=e.begin(write=True); "
                "t.put(sys.argv[3].encode(), b'?', db=d); t.commit(); print('spoilt')\" '" +
                FilesPaths::JobsFolderPath() + "' '" + step.database + "' '" + step.key + "' 2>&1");
            EXPECT_EQ(spoilt, "spoilt\n");
        });
        for (const char* name : step.lists) {
            EXPECT_EQ(rpctest::Hex(Serve(name)), rpctest::Hex(Reply(name, empty))) << name;
        }
    }
}

// The up-conversions and the job list read the session's edits under the
// interface's lock: while another call holds it they wait, then answer.
TEST_F(InformationBindingsTest, EditReadersWaitForTheInterfaceLock) {
    ASSERT_TRUE(rig.job.StoreBank(0));
    const std::pair<const char*, std::string> calls[] = {
        {"GetJobList", ""},
        {"UpConvertJobInfo", BinaryArgument("<job><schemaversion>2.0.0</schemaversion></job>")},
        {"UpConvertEnvironmentInfo", BinaryArgument("<environment><schemaversion>2.0.0</schemaversion></environment>")},
    };
    const auto held = std::chrono::milliseconds(static_cast<int64_t>(100 * ZUL_TEST_TIME_SCALE));
    for (const auto& [name, arguments] : calls) {
        std::future<std::string> reply;
        {
            SafeObjectLock lock(*client);
            reply = std::async(std::launch::async, [&, n = std::string(name), a = arguments] { return Serve(n, a); });
            EXPECT_EQ(reply.wait_for(held), std::future_status::timeout) << name;
        }
        const std::string answer = reply.get();
        EXPECT_EQ(answer.substr(Header(name, 2).size(), 10), Bytes({12, 0, 0, 8, 0, 1}) + I32(0)) << name;
    }
}

}  // namespace information_bindings_test
