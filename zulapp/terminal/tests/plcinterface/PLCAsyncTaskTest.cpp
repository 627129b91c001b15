// The PLC's asynchronous tasks on the configuration tests' camera: the codes
// without a session or task (every refusal leaves no session), the training
// of a modified job stored and a one-label training refused, a job file and
// a back-up made into the file buffer, a back-up over 64 MiB made,
// downloaded, uploaded and restored over the PLC port, refused uploads (not
// a ZIP, no manifest, another model, banks this device does not have), a failed
// application's answer, a set-up that cannot start and a field of view
// larger than the sensor closing their session, and a finalize command that
// sleeps while its task waits and returns when the server stops.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>
#include <future>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CapturedOutput.hpp"
#include "ConfigurationTestSupport.hpp"
#include "Gos.h"
#include "JobStorage.hpp"
#include "PLCInterface.hpp"
#include "StorageTestSupport.h"
#include "TCPTransportServer.hpp"
#include "ThreadPoolTestSupport.h"

namespace plc_async_task_test {

using namespace configtest;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::WaitToken;
using VivedOzuzoveDezezazudNs::WaitTokenSource;
using VivedOzuzoveDezezazudNs::ZipArchive;

constexpr int16_t Stored = 1;  // a runnable job "job", one sample of each of two labels
constexpr int16_t Empty = 2;

static std::string Text(const SharedPtr<BytesBuffer>& bytes) {
    return bytes && bytes->Count() > 0
               ? std::string(reinterpret_cast<const char*>(bytes->GetBuffer()), static_cast<size_t>(bytes->Count()))
               : std::string();
}

// A ZIP holding one entry.
static SharedPtr<BytesBuffer> ZipOf(const char* name, const std::string& content) {
    const SharedPtr<ZipArchive> zip = MakeShared<ZipArchive>();
    EXPECT_TRUE(zip->AddEntry(name, MakeShared<BytesBuffer>(content.data(), static_cast<int32_t>(content.size()))));
    return zip->GetBuffer();
}

// The package with its manifest's text passed through edit; every other
// entry copied unchanged.
template <class Edit>
SharedPtr<BytesBuffer> EditManifest(const SharedPtr<BytesBuffer>& package, Edit edit) {
    const SharedPtr<ZipArchive> from = MakeShared<ZipArchive>(package);
    const SharedPtr<ZipArchive> to = MakeShared<ZipArchive>();
    const auto entries = from->GetEntryEnumerator();
    while (entries && entries->MoveNext()) {
        const SharedPtr<ZipArchive::ZipArchiveEntry> entry = entries->Current();
        const std::string name = entry->name->ToString();
        SharedPtr<BytesBuffer> content;
        EXPECT_EQ(from->Extract(name.c_str(), content), 0) << name;
        if (name == "package.manifest") {
            const std::string text = edit(Text(content));
            content = MakeShared<BytesBuffer>(text.data(), static_cast<int32_t>(text.size()));
        }
        EXPECT_TRUE(to->AddEntry(name.c_str(), content)) << name;
    }
    return to->GetBuffer();
}

static std::string Replace(const std::string& text, const char* pattern, const std::string& by) {
    return std::regex_replace(text, std::regex(pattern), by);
}

// A PLC on a loopback connection to port: one request, its whole reply line
// (without the message end); empty when the connection ended first.
class PlcLine {
public:
    explicit PlcLine(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~PlcLine() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    PlcLine(const PlcLine&) = delete;
    PlcLine& operator=(const PlcLine&) = delete;

    std::string Ask(const std::string& request) {
        const std::string line = request + "\r\n";
        for (size_t sent = 0; sent < line.size();) {
            const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return {};
            }
            sent += static_cast<size_t>(n);
        }
        std::string reply;
        char chunk[1 << 16];
        while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                return {};
            }
            reply.append(chunk, static_cast<size_t>(n));
        }
        reply.resize(reply.size() - 2);
        return reply;
    }

private:
    int fd_;
};

class PLCAsyncTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A sensor size, so that packaged samples fit it.
        rig.job.sensorColumns = 1280;
        rig.job.sensorRows = 960;
        ASSERT_TRUE(rig.SetUp());
        Publish(0);
        ASSERT_TRUE(rig.job.StoreBank(Stored, spec));
        Make();
    }
    // Training that takes a moment, a model the store's defaults know, and
    // the field of view (0: the stored job's).
    void Publish(uint64_t fieldOfView) {
        DeviceInformation information;
        information.numberOfBanks = 32;
        TrainParameters& train = information.trainParameters;
        train.xCellSize = train.yCellSize = 20;
        train.xAugmentationStepCount = train.yAugmentationStepCount = 1;
        train.xAugmentationStep = train.yAugmentationStep = 2;
        const std::vector<std::string>& models = rig.job.storage->Defaults().modelNames;
        ASSERT_FALSE(models.empty());
        std::snprintf(information.publicFamilyName, sizeof(information.publicFamilyName), "Family");
        std::snprintf(information.publicModelName, sizeof(information.publicModelName), "%s", models.front().c_str());
        information.fovRow = fieldOfView != 0 ? fieldOfView : 40;
        information.fovCol = fieldOfView != 0 ? fieldOfView : 60;
        ReservedArea::Publish(information);
    }
    void Make() {
        stop = MakeShared<WaitTokenSource>();
        plc = MakeShared<PLCInterface>(SharedPtr<WaitToken>(stop));
        ASSERT_TRUE(plc);
        plc->Build(rig.job.supervisor);
    }
    void TearDown() override {
        gate.Open();
        for (const SharedPtr<ConcreteThreadPoolWorkItem>& item : held) {
            (void)item->Wait(-1);
        }
        plc.Reset();
        rig.TearDown();
        ReservedArea::Publish(DeviceInformation{});
    }

    template <class F>
    int32_t Context(F command) {
        EndSessionContext context;
        const int32_t code = command(context);
        plc->ExecuteOwnerTermination(code, context);
        return code;
    }
    PlcTaskStatus Task() {
        PlcTaskStatus status;
        plc->GetAsyncTaskStatus(status);
        return status;
    }
    bool InSession() {
        SafeObjectLock lock(*plc);
        return plc->IsSessionOpen();
    }
    PlcBankStatus FinalizeApplyJob() {
        PlcBankStatus result;
        (void)Context([&](EndSessionContext& x) {
            plc->FinalizeApplyJob(x, result);
            return result.returnType;
        });
        return result;
    }
    PlcBankStatus FinalizeApplyBackUp() {
        PlcBankStatus result;
        (void)Context([&](EndSessionContext& x) {
            plc->FinalizeApplyBackUp(x, result);
            return result.returnType;
        });
        return result;
    }
    PlcBankStatus FinalizeTrain() {
        PlcBankStatus result;
        (void)Context([&](EndSessionContext& x) {
            plc->FinalizeTrain(x, result);
            return result.returnType;
        });
        return result;
    }
    SharedPtr<BytesBuffer> Download() {
        PlcFileData file;
        plc->DownloadFile(file);
        return file.rawData;
    }
    SharedPtr<BytesBuffer> JobFile(int16_t bank) {
        EXPECT_EQ(plc->StartCreateJobFile(bank), 0);
        PlcFileSize size;
        plc->FinalizeCreateJobFile(size);
        EXPECT_EQ(size.returnType, 0);
        const SharedPtr<BytesBuffer> bytes = Download();
        EXPECT_EQ(size.fileSizeByte, bytes->Count());
        return bytes;
    }
    std::string StoredName(int16_t index) {
        SharedPtr<Bank> bank;
        std::string name;
        return rig.job.storage->Load(static_cast<uint64_t>(index), bank) && bank && bank->GetName(name) ? name : "";
    }
    // A server of the PLC port (and a configuration port) on 127.0.0.1 with
    // the real PLC interface over the rig's Supervisor, started; empty when
    // it cannot start.
    SharedPtr<TCPTransportServer> StartedServer(TCPTransportServer::Settings settings) {
        settings.address = "127.0.0.1";
        settings.configurationPort = 0;
        settings.plcPort = 0;
        settings.createPlcOperations = &CreatePlcInterface;
        settings.buildInterface = [](ConfigurationInterface&, const SharedPtr<Supervisor>&) {};
        const SharedPtr<TCPTransportServer> server = MakeShared<TCPTransportServer>(settings);
        if (!server) {
            return {};
        }
        server->Build(rig.job.supervisor);
        return server->Start() ? server : SharedPtr<TCPTransportServer>();
    }
    // Every worker of the interface's pool held at the gate, so that a task
    // queued there never runs until the test ends.
    void BlockThePool() {
        const uint32_t middle = (GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2;
        const SharedPtr<ThreadPool> pool = rig.job.supervisor->GetSharedThreadPool(
            middle | GOS_PRIORITY_CLASS_NORMAL, GOS_get_configuration()->defaultCpuMask);
        ASSERT_TRUE(pool);
        blocking.gate = &gate;
        for (uint64_t i = 0; i < pool->GetThreadCount(); ++i) {
            const SharedPtr<ConcreteThreadPoolWorkItem> item = MakeShared<ConcreteThreadPoolWorkItem>(&blocking.function);
            uint64_t enqueued = 0;
            ASSERT_TRUE(item && pool->Enqueue(item, enqueued));
            held.push_back(item);
        }
        ASSERT_TRUE(runtimetest::Eventually([&] { return blocking.started.load() == static_cast<int>(held.size()); }));
    }

    modestest::BankSpec spec;
    SessionRig rig;
    SharedPtr<WaitTokenSource> stop;
    SharedPtr<PLCInterface> plc;
    runtimetest::Gate gate;
    runtimetest::Work blocking;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> held;
};

TEST_F(PLCAsyncTaskTest, CodesWithoutSessionOrTask) {
    const PlcTaskStatus none = Task();
    EXPECT_EQ(none.returnType, 12);
    EXPECT_EQ(none.reason, 0);
    EXPECT_EQ(none.state, 1);
    struct Row {
        const char* command;
        std::function<int32_t()> run;
        int32_t code;
        const char* logged = nullptr;   // the refusal's reason in the log
    };
    constexpr const char* NoFile = "PLC Interface: the file buffer is empty, nothing to apply (ULBF fills it)\n";
    constexpr const char* NoZip = "PLC Interface: the file buffer holds no readable ZIP archive\n";
    const std::vector<Row> rows{
        {"FNZJB", [&] { return plc->FinalizeNewJob(); }, 12},
        {"FNZTRN", [&] { return FinalizeTrain().returnType; }, 12},
        {"FNZJBF", [&] { PlcFileSize s; plc->FinalizeCreateJobFile(s); return s.returnType; }, 12},
        {"FNZBCK", [&] { PlcFileSize s; plc->FinalizeCreateBackUp(s); return s.returnType; }, 12},
        {"FNZJST", [&] { return FinalizeApplyJob().returnType; }, 12},
        {"FNZBST", [&] { return FinalizeApplyBackUp().returnType; }, 12},
        {"TRNJB", [&] { return plc->StartTrain(); }, 1},
        {"CRTJB;-1;x", [&] { return plc->StartNewJob(-1, "x"); }, 8},
        {"CRTJB;count;x", [&] { return plc->StartNewJob(plc->BankCount(), "x"); }, 8},
        {"CRTJB;2;", [&] { return plc->StartNewJob(Empty, ""); }, 8},
        // A name is listed to every client as text: bytes that are no UTF-8 are refused.
        {"CRTJB;2;a\\;b\\\\c<FF><01>end", [&] { return plc->StartNewJob(Empty, "a;b\\c\xff\x01" "end"); }, 8},
        {"CRTJB;2;<lead byte cut short>", [&] { return plc->StartNewJob(Empty, "Caps \xe2\x82"); }, 8},
        {"STJBF before ULBF", [&] { return plc->StartApplyJob(false, Empty); }, 8, NoFile},
        {"STBCK before ULBF", [&] { return plc->StartApplyBackUp(false); }, 8, NoFile},
        {"STJBF;0;count", [&] { return plc->UploadFile(ZipOf("a", "b")) + plc->StartApplyJob(false, plc->BankCount()); }, 8},
        {"STJBF not a ZIP", [&] { return plc->UploadFile(MakeShared<BytesBuffer>("PK\3\4no", 6)) + plc->StartApplyJob(false, Empty); }, 8, NoZip},
        {"STBCK not a ZIP", [&] { return plc->StartApplyBackUp(true); }, 8, NoZip},
        {"STJBF no manifest", [&] { return plc->UploadFile(ZipOf("other.txt", "x")) + plc->StartApplyJob(true, Empty); }, 8,
         "ApplyJobWorkItem: the job package has no readable manifest\n"},
        {"STBCK no manifest", [&] { return plc->StartApplyBackUp(true); }, 8,
         "ApplyBackUpWorkItem: the back-up has no readable manifest\n"},
        {"STBCK manifest not XML", [&] { return plc->UploadFile(ZipOf("package.manifest", "<Configuration")) + plc->StartApplyBackUp(true); }, 8,
         "ApplyBackUpWorkItem: the back-up has no readable manifest\n"},
    };
    for (const Row& row : rows) {
        testing::internal::CaptureStdout();
        const int32_t code = row.run();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, row.code) << row.command;
        if (row.logged != nullptr) {
            EXPECT_NE(log.find(row.logged), std::string::npos) << row.command << ":\n" << log;
        }
        EXPECT_FALSE(InSession()) << row.command << ": every refusal leaves no session";
        EXPECT_TRUE(rig.RunningIsCurrent()) << row.command;
    }
    // Opening commands while another command's session is open.
    ASSERT_EQ(plc->ModifyJob(Stored), 0);
    EXPECT_EQ(plc->StartNewJob(Empty, "x"), 10);
    EXPECT_EQ(plc->StartCreateJobFile(Stored), 10);
    EXPECT_EQ(plc->StartCreateBackUp(), 10);
    EXPECT_EQ(plc->FinalizeNewJob(), 12) << "the session holds a job already";
    EXPECT_TRUE(InSession());
    EXPECT_EQ(plc->ExitJob(), 0);
}

TEST_F(PLCAsyncTaskTest, TrainingAModifiedJobCommitsItsModel) {
    ASSERT_EQ(plc->ModifyJob(Stored), 0);
    ASSERT_EQ(plc->StartTrain(), 0);
    EXPECT_EQ(plc->StartTrain(), 6);
    EXPECT_EQ(Task().returnType, 0);
    EXPECT_EQ(Task().reason, 1);
    PlcFileSize wrong;
    plc->FinalizeCreateJobFile(wrong);
    EXPECT_EQ(wrong.returnType, 6) << "another kind's finalize leaves the task recorded";
    EXPECT_EQ(Task().returnType, 0);
    const PlcBankStatus trained = FinalizeTrain();
    EXPECT_EQ(trained.returnType, 0);
    EXPECT_EQ(trained.status, 1);
    EXPECT_EQ(trained.name, "job");
    EXPECT_FALSE(InSession());
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.DeviceFree());
    EXPECT_EQ(FinalizeTrain().returnType, 12);
}

TEST_F(PLCAsyncTaskTest, TrainingOnOneLabelIsRefusedAndTheSessionStays) {
    SharedPtr<BankUpdate> update;
    ASSERT_TRUE(rig.job.storage->ModifyBank(Stored, update) && update);
    BankSample removed;
    uint64_t id = 0;
    while (id < 8 && !update->RemoveSample(id, removed)) {
        ++id;
    }
    ASSERT_LT(id, 8u) << "one sample removed";
    ASSERT_TRUE(update->Commit(SharedPtr<OwnerToken>()));
    update.Reset();
    ASSERT_EQ(plc->ModifyJob(Stored), 0);
    EXPECT_EQ(plc->StartTrain(), 2);
    EXPECT_TRUE(InSession());
    EXPECT_EQ(Task().returnType, 12);
    EXPECT_EQ(plc->ExitJob(), 0);
}

// The package's manifest alone: it starts, and its fill fails on the first
// missing sample entry.
static SharedPtr<BytesBuffer> ManifestOnly(const SharedPtr<BytesBuffer>& package) {
    SharedPtr<BytesBuffer> manifest;
    EXPECT_EQ(MakeShared<ZipArchive>(package)->Extract("package.manifest", manifest), 0);
    return ZipOf("package.manifest", Text(manifest));
}

// The job file applies back (the rig's samples are larger than the window
// their model names: the package carries their own geometry); one whose
// samples are missing fails, which the PLC sees as 2 without status or name
// (the whole road runs in the program test).
TEST_F(PLCAsyncTaskTest, JobFileMadeStartedAndAFailedApplicationAnswered) {
    const SharedPtr<BytesBuffer> file = JobFile(Stored);
    ASSERT_GT(file->Count(), 0);
    EXPECT_FALSE(InSession());
    PlcFileSize again;
    plc->FinalizeCreateJobFile(again);
    EXPECT_EQ(again.returnType, 12);
    EXPECT_EQ(again.fileSizeByte, 0);
    EXPECT_EQ(Download().Get(), file.Get()) << "the buffer stays until replaced";

    ASSERT_EQ(plc->UploadFile(ManifestOnly(file)), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(plc->StartApplyJob(false, Stored), 2) << "a used bank without force";
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ApplyJobWorkItem: bank 1 holds a job; a job package replaces it only with force\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(InSession());
    ASSERT_EQ(plc->StartApplyJob(false, Empty), 0);
    EXPECT_EQ(Task().reason, 4);
    PlcFileSize wrong;
    plc->FinalizeCreateBackUp(wrong);
    EXPECT_EQ(wrong.returnType, 6);
    const PlcBankStatus failed = FinalizeApplyJob();
    EXPECT_EQ(failed.returnType, 2);
    EXPECT_EQ(failed.status, 128);
    EXPECT_EQ(failed.name, "");
    EXPECT_FALSE(InSession());
    EXPECT_EQ(StoredName(Empty), "");
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.DeviceFree());
    ASSERT_EQ(plc->StartApplyJob(true, Stored), 0) << "a used bank with force";
    EXPECT_EQ(FinalizeApplyJob().returnType, 2);
    EXPECT_EQ(StoredName(Stored), "job");

    // A job whose name is no UTF-8 text (as a back-up's jobs are read): the
    // package is unreadable, 8, and nothing is stored.
    ASSERT_EQ(plc->UploadFile(EditManifest(file, [](const std::string& text) {
                  return Replace(text, "name=\"job\"", "name=\"j\xff" "b\"");
              })),
              0);
    EXPECT_EQ(plc->StartApplyJob(true, Empty), 8);
    EXPECT_FALSE(InSession());
    EXPECT_EQ(StoredName(Empty), "");

    // The whole file onto the empty bank.
    ASSERT_EQ(plc->UploadFile(file), 0);
    ASSERT_EQ(plc->StartApplyJob(false, Empty), 0);
    const PlcBankStatus applied = FinalizeApplyJob();
    EXPECT_EQ(applied.returnType, 0);
    EXPECT_EQ(applied.name, "job");
    EXPECT_FALSE(InSession());
    EXPECT_EQ(StoredName(Empty), "job");
    EXPECT_TRUE(rig.DeviceFree());

    // The same package for another model: 7, nothing stored.
    ASSERT_EQ(plc->UploadFile(EditManifest(file, [](const std::string& text) {
                  return Replace(text, "<modelName>[^<]*</modelName>", "<modelName>Other</modelName>");
              })),
              0);
    EXPECT_EQ(plc->StartApplyJob(true, 3), 7);
    EXPECT_FALSE(InSession());
    EXPECT_EQ(StoredName(3), "");
}

TEST_F(PLCAsyncTaskTest, BackUpMadeAndForeignBanksRefused) {
    ASSERT_EQ(plc->StartCreateBackUp(), 0);
    EXPECT_EQ(Task().reason, 3);
    EXPECT_EQ(plc->FinalizeNewJob(), 6);
    PlcFileSize size;
    plc->FinalizeCreateBackUp(size);
    ASSERT_EQ(size.returnType, 0);
    const SharedPtr<BytesBuffer> backUp = Download();
    EXPECT_EQ(size.fileSizeByte, backUp->Count());
    EXPECT_FALSE(InSession());

    // Banks this device does not have, or that do not read as numbers: 8
    // with and without force, and nothing is stored.
    SharedPtr<BytesBuffer> manifest;
    ASSERT_EQ(MakeShared<ZipArchive>(backUp)->Extract("package.manifest", manifest), 0);
    const std::string text = Text(manifest);
    ASSERT_NE(text.find("bank=\"1\""), std::string::npos) << text.substr(0, 400);
    for (const char* bank : {"999", "32", "-1", "x1", "1x", ""}) {
        const std::string edited = std::regex_replace(text, std::regex("bank=\"1\""), std::string("bank=\"") + bank + "\"");
        ASSERT_EQ(plc->UploadFile(ZipOf("package.manifest", edited)), 0);
        for (const bool force : {false, true}) {
            EXPECT_EQ(plc->StartApplyBackUp(force), 8) << bank << " force " << force;
            EXPECT_FALSE(InSession());
        }
    }

    // The back-up over the stored bank: refused without force; on the
    // emptied bank it starts. Without its sample entries it fails, which
    // answers 2 without status or name and closes the session; whole, it
    // restores the bank.
    ASSERT_EQ(plc->UploadFile(backUp), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(plc->StartApplyBackUp(false), 2);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ApplyBackUpWorkItem: bank 1 holds a job; a back-up replaces jobs only with force\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(InSession());
    ASSERT_TRUE(rig.job.storage->DeleteBank(Stored, SharedPtr<OwnerToken>()));
    ASSERT_EQ(plc->UploadFile(ManifestOnly(backUp)), 0);
    ASSERT_EQ(plc->StartApplyBackUp(false), 0);
    EXPECT_EQ(Task().reason, 4);
    const PlcBankStatus failed = FinalizeApplyBackUp();
    EXPECT_EQ(failed.returnType, 2);
    EXPECT_EQ(failed.status, 128);
    EXPECT_EQ(failed.name, "");
    EXPECT_FALSE(InSession());
    EXPECT_EQ(StoredName(Stored), "");
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.DeviceFree());

    ASSERT_EQ(plc->UploadFile(backUp), 0);
    ASSERT_EQ(plc->StartApplyBackUp(false), 0);
    EXPECT_EQ(FinalizeApplyBackUp().returnType, 0);
    EXPECT_FALSE(InSession());
    EXPECT_EQ(StoredName(Stored), "job");
    EXPECT_TRUE(rig.DeviceFree());
}

// The rig's scripted sensor offers no gain steps, so the image set-up
// cannot start; the stopped set-up runs in the program test.
// A back-up larger than 64 MiB, made over the PLC port, downloaded, uploaded
// again on another connection and restored: the device takes back every
// back-up it makes.
TEST_F(PLCAsyncTaskTest, ABackUpMadeOverThePortIsRestoredOverThePort) {
    // Two banks of 30 samples per label, 960 x 640 noise each, so that the
    // archive stays large; around the field the labels' noise lies in the
    // lower or the upper half of the grey levels.
    constexpr int PerLabel = 30;
    constexpr int64_t Width = 960, Height = 640, Apart = 100;
    const std::vector<uint64_t> banks = {3, 4};
    std::mt19937 random(128);
    for (const uint64_t slot : banks) {
        const AcquisitionConfiguration& c = rig.job.acquisition->GetDefaultConfiguration();
        const BankPhotometry photometry{static_cast<int32_t>(c.analogGain), static_cast<int32_t>(c.digitalGain),
                                        static_cast<int32_t>(c.exposureTime)};
        const SharedPtr<BankFill> fill =
            rig.job.storage->FillBank(slot, spec.anchor, RowColumn{modestest::JobRig::Rows, modestest::JobRig::Columns},
                                      photometry, static_cast<int32_t>(c.readingDistance));
        const SharedPtr<ModelParameters> model = modestest::JobRig::Model();
        ASSERT_TRUE(fill && model);
        std::vector<JobInput> inputs(1);
        inputs[0].name = "INPUT_1";
        const std::vector<JobLabel> labels = {JobLabel{0.5f, "Good"}, JobLabel{0.5f, "Bad"}};
        ASSERT_TRUE(fill->SetName("large " + std::to_string(slot)) && fill->SetUnclassifiedName("Unclassified") &&
                    fill->SetUnknownName("Unknown") && fill->SetAssertionDelayInMs(spec.delay) &&
                    fill->SetInputs(inputs.data(), inputs.data() + inputs.size()) &&
                    fill->SetLabels(labels.data(), labels.data() + labels.size()) && fill->SetChain(*model));
        for (int k = 0; k < 2 * PerLabel; ++k) {
            const int32_t label = k % 2;
            const SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> image = classificationtest::MakeImage(Width, Height);
            VivedOzuzoveDezezazudNs::RawView view;
            VivedOzuzoveDezezazudNs::ImageHandler::GetRawView(view, *image);
            for (int64_t r = 0; r < Height; ++r) {
                uint8_t* line = view.firstPixel + r * view.pitch;
                for (int64_t col = 0; col < Width; ++col) {
                    line[col] = static_cast<uint8_t>(random());
                    if (r < Apart && col < Apart) {
                        line[col] = static_cast<uint8_t>((line[col] & 0x7F) | (label == 1 ? 0x80 : 0));
                    }
                }
            }
            ASSERT_NE(fill->AddSample(label, RowColumn{0, 0}, *image), ~uint64_t{0});
        }
        ASSERT_TRUE(fill->Commit(SharedPtr<OwnerToken>()));
    }

    const SharedPtr<TCPTransportServer> server = StartedServer(TCPTransportServer::Settings{});
    ASSERT_TRUE(server);

    std::string backUp;
    {
        PlcLine line(server->PlcPort());
        ASSERT_EQ(line.Ask("CRTBCK"), "CRTBCK;0");
        const std::string size = line.Ask("FNZBCK");
        ASSERT_EQ(size.rfind("FNZBCK;0;", 0), 0u) << size;
        EXPECT_GT(std::stoll(size.substr(9)), 64ll * 1024 * 1024) << "the back-up is smaller than wanted";
        backUp = line.Ask("DLBF");
        ASSERT_EQ(backUp.rfind("DLBF;0;", 0), 0u) << backUp.substr(0, 40);
        backUp.erase(0, 7);
        for (const uint64_t slot : banks) {
            EXPECT_EQ(line.Ask("CLRBNK;" + std::to_string(slot)), "CLRBNK;0");
        }
    }
    for (const uint64_t slot : banks) {
        EXPECT_EQ(StoredName(static_cast<int16_t>(slot)), "");
    }
    {
        PlcLine line(server->PlcPort());
        EXPECT_EQ(line.Ask("ULBF;" + backUp), "ULBF;0");
        backUp.clear();
        ASSERT_EQ(line.Ask("STBCK;1"), "STBCK;0");
        const std::string restored = line.Ask("FNZBST");
        EXPECT_EQ(restored.rfind("FNZBST;0;", 0), 0u) << restored;
    }
    EXPECT_TRUE(server->Stop());
    for (const uint64_t slot : banks) {
        SharedPtr<Bank> bank;
        ASSERT_TRUE(rig.job.storage->Load(slot, bank) && bank) << "bank " << slot;
        std::string name;
        EXPECT_TRUE(bank->GetName(name));
        EXPECT_EQ(name, "large " + std::to_string(slot));
        uint64_t samples = 0;
        const SampleIterator end = bank->EndSamples();
        for (SampleIterator it = bank->BeginSamples(); it && end && *it != *end; ++*it) {
            ++samples;
        }
        EXPECT_EQ(samples, 2u * PerLabel) << "bank " << slot;
    }
    EXPECT_EQ(StoredName(Stored), "job");
    EXPECT_TRUE(rig.DeviceFree());
}

// Every PLC slot held: a newcomer takes the slot of the connection idle
// longest, unless that connection started a task that still runs. The first
// connection starts a back-up's creation (held at the pool's gate) and stays
// silent; the second, idle for a shorter time, gives its slot.
TEST_F(PLCAsyncTaskTest, ATaskTheConnectionStartedKeepsItsSlot) {
    BlockThePool();
    TCPTransportServer::Settings settings;
    settings.maxPlcConnections = 2;
    const SharedPtr<TCPTransportServer> server = StartedServer(settings);
    ASSERT_TRUE(server);
    {
        PlcLine tasked(server->PlcPort());
        ASSERT_EQ(tasked.Ask("CRTBCK"), "CRTBCK;0");
        PlcLine idle(server->PlcPort());
        EXPECT_EQ(idle.Ask("GTATS").rfind("GTATS;", 0), 0u);
        PlcLine newcomer(server->PlcPort());
        EXPECT_EQ(newcomer.Ask("GTATS").rfind("GTATS;", 0), 0u) << "the newcomer is served";
        EXPECT_EQ(idle.Ask("GTATS"), "") << "the idle connection gave its slot";
        const std::string status = tasked.Ask("GTATS");
        EXPECT_EQ(status.rfind("GTATS;0;", 0), 0u) << "the connection with a task kept its slot: " << status;
    }
    gate.Open();
    EXPECT_TRUE(server->Stop());
}

TEST_F(PLCAsyncTaskTest, NewJobWhoseSetUpCannotStartClosesItsSession) {
    EXPECT_EQ(plc->StartNewJob(Empty, "Bottles"), 2);
    EXPECT_FALSE(InSession());
    EXPECT_EQ(Task().returnType, 12);
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.DeviceFree());
}

// A thread's state letter and its CPU ticks (user and system) from
// /proc/self/task/<tid>/stat; state '?' when it cannot be read.
static std::pair<char, uint64_t> ThreadStat(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name = text.rfind(')');
    if (name == std::string::npos) {
        return {'?', 0};
    }
    std::istringstream fields(text.substr(name + 2));
    char state = '?';
    std::string skip;
    fields >> state;
    for (int field = 4; field <= 13; ++field) {
        fields >> skip;
    }
    uint64_t user = 0;
    uint64_t system = 0;
    fields >> user >> system;
    return {state, user + system};
}

TEST_F(PLCAsyncTaskTest, FinalizeWaitsAsleepAndReturnsWhenTheServerStops) {
    BlockThePool();
    ASSERT_EQ(plc->StartCreateBackUp(), 0);
    EXPECT_EQ(Task().state, 0);
    std::promise<pid_t> waiter;
    std::future<PlcFileSize> waiting = std::async(std::launch::async, [&] {
        waiter.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        PlcFileSize size;
        plc->FinalizeCreateBackUp(size);
        return size;
    });
    const pid_t tid = waiter.get_future().get();
    // Asleep in the wait (the task never runs), and it stays so.
    ASSERT_TRUE(runtimetest::Eventually([&] { return ThreadStat(tid).first == 'S'; }));
    const uint64_t ticks = ThreadStat(tid).second;
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * ZUL_TEST_TIME_SCALE));
    const auto [state, later] = ThreadStat(tid);
    EXPECT_EQ(state, 'S');
    EXPECT_LE(later - ticks, 1u) << "the wait spins";
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    (void)stop->Cancel();
    const PlcFileSize size = waiting.get();
    EXPECT_EQ(size.returnType, 2);
    EXPECT_EQ(size.fileSizeByte, 0);
    EXPECT_FALSE(InSession());
    EXPECT_TRUE(rig.RunningIsCurrent());
}

class PLCLargeFieldOfViewTest : public PLCAsyncTaskTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.SetUp());
        Publish(1u << 20);
        Make();
    }
};

TEST_F(PLCLargeFieldOfViewTest, NewJobLargerThanTheSensorAnswersTwo) {
    thrifttest::CapturedOutput output;
    EXPECT_EQ(plc->StartNewJob(Empty, "Bottles"), 2);
    EXPECT_NE(output.Take().find("does not fit the usable sensor area"), std::string::npos)
        << "refused for its size, before any set-up";
    EXPECT_FALSE(InSession());
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.DeviceFree());
}

}  // namespace plc_async_task_test
