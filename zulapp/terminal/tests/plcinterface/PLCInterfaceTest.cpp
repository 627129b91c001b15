// The PLC interface on the configuration tests' camera (a started store
// with its running state, a scripted sensor, a driven trigger INPUT_1):
// the PLC state, the status commands, the sessions the commands open and
// close, a torn-down interface, ACQIMG with its sample limits, triggers and
// the ends of its wait (server stop, PLC hang-up), and the mended answers
// (a refused window, a stored sample of an unknown label, a partial restore).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CapturedOutput.hpp"
#include "ConfigurationTestSupport.hpp"
#include "JobStorage.hpp"
#include "PLCInterface.hpp"
#include "StorageTestSupport.h"
#include "Thrift.Transport.hpp"
#include "ZIDUD.Timer.hpp"

namespace plc_interface_test {

using namespace configtest;
using VivedOzuzoveDezezazudNs::WaitToken;
using VivedOzuzoveDezezazudNs::WaitTokenSource;

constexpr int16_t Stored = 1;  // a runnable job, two samples (labels 0 and 1)
constexpr int16_t Empty = 2;

// The simulated camera's defaults with other sample limits.
static std::string DefaultsWithLimits(int maxImages, int minClasses) {
    std::string text = storagetest::SimulatedDefaults();
    for (const auto& [key, value] : {std::pair<std::string, int>{"maxnumberofimages=\"", maxImages},
                                     std::pair<std::string, int>{"minnumclasses=\"", minClasses}}) {
        const size_t at = text.find(key);
        if (at == std::string::npos) {
            return {};
        }
        const size_t end = text.find('"', at + key.size());
        text.replace(at + key.size(), end - at - key.size(), std::to_string(value));
    }
    return text;
}

class PLCInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.SetUp(defaults.empty() ? storagetest::SimulatedDefaults() : defaults));
        ASSERT_TRUE(rig.job.StoreBank(Stored, spec));
        stop = MakeShared<WaitTokenSource>();
        plc = Make();
        ASSERT_TRUE(plc);
    }
    void TearDown() override {
        plc.Reset();
        other.Reset();
        rig.TearDown();
    }

    SharedPtr<PLCInterface> Make() {
        SharedPtr<PLCInterface> made = MakeShared<PLCInterface>(SharedPtr<WaitToken>(stop));
        if (made) {
            made->Build(rig.job.supervisor);
        }
        return made;
    }
    // A context command as the driver runs it: the termination after the reply.
    template <class F>
    int32_t Context(PLCInterface& p, F command) {
        EndSessionContext context;
        const int32_t code = command(context);
        p.ExecuteOwnerTermination(code, context);
        return code;
    }
    int32_t State(PLCInterface& p) {
        PlcDeviceStatus status;
        p.GetDeviceStatus(status);
        EXPECT_EQ(status.returnType, 0);
        return status.state;
    }
    PlcBankStatus BankStatus(int16_t index) {
        PlcBankStatus status;
        plc->GetBankStatus(index, status);
        return status;
    }
    // The samples of this interface's job modification.
    uint64_t InSession() {
        SafeObjectLock lock(*plc);
        return plc->HasJobModification() ? plc->JobModification()->SamplesCount() : 0;
    }
    uint64_t Samples(int16_t index) {
        SharedPtr<Bank> bank;
        return rig.job.storage->Load(static_cast<uint64_t>(index), bank) && bank ? bank->SamplesCount() : 0;
    }

    std::string defaults;
    modestest::BankSpec spec;
    SessionRig rig;
    SharedPtr<WaitTokenSource> stop;
    SharedPtr<PLCInterface> plc;
    SharedPtr<PLCInterface> other;
};

TEST(PLCInterfaceStateTest, PassiveStateWithItsName) {
    PLCInterfaceState state;
    EXPECT_EQ(state.GetName().ToString(), "PLC Remote Configurator");
    EXPECT_FALSE(state.IsStarted());
    EXPECT_TRUE(state.Start());
    EXPECT_FALSE(state.Start());
    EXPECT_TRUE(state.IsStarted());
    EXPECT_TRUE(state.Stop());
    EXPECT_FALSE(state.Stop());
    EXPECT_FALSE(state.IsStarted());
}

TEST_F(PLCInterfaceTest, StatusOfBanksAndOfTheRunningJob) {
    struct Case {
        int16_t bank;
        int32_t returnType, status;
        std::string name;
    };
    for (const Case& c : {Case{Stored, 0, 1, "job"}, Case{Empty, 0, 0, "Empty Bank"}, Case{-1, 8, 128, ""},
                          Case{plc->BankCount(), 8, 128, ""}}) {
        const PlcBankStatus status = BankStatus(c.bank);
        EXPECT_EQ(status.returnType, c.returnType) << c.bank;
        EXPECT_EQ(status.status, c.status) << c.bank;
        EXPECT_EQ(status.name, c.name) << c.bank;
    }
    PlcBankStatus changed;
    ASSERT_EQ(Context(*plc, [&](EndSessionContext& x) {
                  plc->ChangeJob(Stored, x, changed);
                  return changed.returnType;
              }),
              0);
    EXPECT_EQ(changed.status, 1);
    EXPECT_EQ(changed.name, "job");
    PlcRunningJob running;
    plc->GetRunningJob(running);
    EXPECT_EQ(running.returnType, 0);
    EXPECT_EQ(running.bankId, Stored);
    EXPECT_EQ(running.status, 1);
    EXPECT_EQ(running.name, "job");
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.DeviceFree());
    // Within a session GTRJB reports the bank the session ends on.
    ASSERT_EQ(plc->ModifyJob(Stored), 0);
    plc->GetRunningJob(running);
    EXPECT_EQ(running.bankId, Stored);
    EXPECT_EQ(running.name, "job");
    // BNKST of the bank under this interface's modification answers like any other.
    EXPECT_EQ(BankStatus(Stored).returnType, 0);
    EXPECT_EQ(BankStatus(Stored).status, 1);
}

TEST_F(PLCInterfaceTest, DeviceStateSeenByTwoInterfaces) {
    other = Make();
    ASSERT_TRUE(other);
    EXPECT_EQ(State(*plc), 0);
    ASSERT_EQ(plc->ModifyJob(Stored), 0);
    EXPECT_TRUE(plc->State()->IsStarted());
    EXPECT_TRUE(rig.job.supervisor->GetCurrentState().Get() == plc->GetDeviceState().Get());
    EXPECT_EQ(State(*plc), 1);
    EXPECT_EQ(State(*other), 2);
    // The busy device refuses the other PLC's sessions; nothing is changed.
    EXPECT_EQ(other->ModifyJob(Stored), 1);
    EXPECT_EQ(Context(*other, [&](EndSessionContext& x) { return other->ClearBank(Stored, x); }), 10);
    EXPECT_EQ(Context(*other, [&](EndSessionContext& x) { return other->ClearJobs(x); }), 1);
    EXPECT_EQ(plc->ExitJob(), 0);
    EXPECT_FALSE(plc->State()->IsStarted());
    EXPECT_EQ(State(*other), 0);
    EXPECT_EQ(Samples(Stored), 2u);
}

// A session without job modification (what a new job's set-up holds until
// it is finalized): every command's code, and the session stays open.
TEST_F(PLCInterfaceTest, CodesInASessionWithoutJobModification) {
    {
        SafeObjectLock lock(*plc);
        ASSERT_EQ(plc->StartSession(), 0);
    }
    struct Row {
        const char* command;
        std::function<int32_t()> run;
        int32_t code;
    };
    const std::vector<Row> rows{
        {"ACQIMG;0", [&] { return plc->AcquireImage(0); }, 4},
        {"EXTJB", [&] { return plc->ExitJob(); }, 4},
        {"STPAT", [&] { return plc->StopAsyncTask(); }, 12},
        {"MDFJB;1", [&] { return plc->ModifyJob(Stored); }, 10},
        {"CLRBNK;1", [&] { return Context(*plc, [&](EndSessionContext& x) { return plc->ClearBank(Stored, x); }); }, 10},
        {"CLRJBS", [&] { return Context(*plc, [&](EndSessionContext& x) { return plc->ClearJobs(x); }); }, 10},
        {"RSTDVC", [&] { return Context(*plc, [&](EndSessionContext& x) { return plc->ResetDevice(x); }); }, 10},
        {"CNGJB;1",
         [&] {
             PlcBankStatus result;
             return Context(*plc, [&](EndSessionContext& x) {
                 plc->ChangeJob(Stored, x, result);
                 return result.returnType;
             });
         },
         10},
        {"GTDVCS", [&] { return State(*plc); }, 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.run(), row.code) << row.command;
        EXPECT_TRUE(plc->State()->IsStarted()) << row.command;
    }
    // GTRJB reports the session's end bank, the empty bank 0.
    PlcRunningJob running;
    plc->GetRunningJob(running);
    EXPECT_EQ(running.returnType, 0);
    EXPECT_EQ(running.bankId, 0);
    EXPECT_EQ(running.status, 0);
    EXPECT_EQ(running.name, "Empty Bank");
    EXPECT_EQ(Samples(Stored), 2u);
}

TEST_F(PLCInterfaceTest, ClearBankRunningAndClearJobs) {
    PlcBankStatus changed;
    ASSERT_EQ(Context(*plc, [&](EndSessionContext& x) {
                  plc->ChangeJob(Stored, x, changed);
                  return changed.returnType;
              }),
              0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Context(*plc, [&](EndSessionContext& x) { return plc->ClearBank(Empty, x); }), 2)
        << "a bank without job cannot be deleted";
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("PLC Interface: bank " + std::to_string(Empty) + " holds no job, nothing to clear\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(Context(*plc, [&](EndSessionContext& x) { return plc->ClearBank(Stored, x); }), 0);
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_FALSE(plc->State()->IsStarted());
    EXPECT_EQ(BankStatus(Stored).status, 0);
    EXPECT_EQ(BankStatus(Stored).name, "Empty Bank");
    ASSERT_TRUE(rig.job.StoreBank(Stored, spec));
    EXPECT_EQ(Context(*plc, [&](EndSessionContext& x) { return plc->ClearJobs(x); }), 0);
    EXPECT_EQ(BankStatus(Stored).name, "Empty Bank");
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.DeviceFree());
}

TEST_F(PLCInterfaceTest, ResetDeviceRestoringOnlyPartAnswersTwoAndEndsTheSession) {
    // An open key/value modification keeps its store from being recreated.
    SharedPtr<KeyValueUpdate> held = rig.job.storage->ModifyKeyValue();
    ASSERT_TRUE(held);
    EXPECT_EQ(Context(*plc, [&](EndSessionContext& x) { return plc->ResetDevice(x); }), 2);
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.DeviceFree());
    EXPECT_EQ(BankStatus(Stored).name, "Empty Bank") << "the jobs were restored all the same";
    held.Reset();
    ASSERT_TRUE(rig.job.StoreBank(Stored, spec));
    EXPECT_EQ(Context(*plc, [&](EndSessionContext& x) { return plc->ResetDevice(x); }), 0);
    EXPECT_EQ(BankStatus(Stored).name, "Empty Bank");
    EXPECT_EQ(State(*plc), 0);
}

TEST_F(PLCInterfaceTest, TornDownInterfaceGivesTheDeviceBackUncommitted) {
    ASSERT_EQ(plc->ModifyJob(Stored), 0);
    ASSERT_EQ(plc->AcquireImage(0), 0);
    const SharedPtr<PLCInterfaceState> state = plc->State();
    plc.Reset();
    EXPECT_FALSE(state->IsStarted());
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.DeviceFree());
    EXPECT_EQ(Samples(Stored), 2u);
}

TEST_F(PLCInterfaceTest, FileBufferSharedUntilReplaced) {
    PlcFileData file;
    plc->DownloadFile(file);
    EXPECT_EQ(file.returnType, 2);
    ASSERT_TRUE(file.rawData);
    EXPECT_EQ(file.rawData->Count(), 0);
    const auto uploaded = MakeShared<VivedOzuzoveDezezazudNs::BytesBuffer>("abc", 3);
    EXPECT_EQ(plc->UploadFile(uploaded), 0);
    for (int i = 0; i < 2; ++i) {
        PlcFileData again;
        plc->DownloadFile(again);
        EXPECT_EQ(again.returnType, 0);
        EXPECT_EQ(again.rawData.Get(), uploaded.Get());
    }
}

TEST_F(PLCInterfaceTest, AcquiredSampleStaysInTheSessionUntilItEnds) {
    ASSERT_EQ(plc->ModifyJob(Stored), 0);
    EXPECT_EQ(plc->AcquireImage(-1), 8);
    EXPECT_EQ(plc->AcquireImage(2), 8);
    EXPECT_EQ(plc->AcquireImage(1), 0);
    EXPECT_EQ(InSession(), 3u);
    EXPECT_EQ(Samples(Stored), 2u);
    EXPECT_EQ(plc->ExitJob(), 0);
    EXPECT_EQ(Samples(Stored), 2u);
    EXPECT_EQ(plc->AcquireImage(0), 1);
}

TEST_F(PLCInterfaceTest, StoredSampleOfAnUnknownLabelIsUnreadable) {
    SharedPtr<BankUpdate> update;
    ASSERT_TRUE(rig.job.storage->ModifyBank(Stored, update) && update);
    const auto image = classificationtest::MakeImage(80, 60);
    ASSERT_NE(update->AddSample(5, RowColumn{0, 0}, *image), ~uint64_t{0});
    ASSERT_TRUE(update->Commit(SharedPtr<OwnerToken>()));
    update.Reset();
    ASSERT_EQ(plc->ModifyJob(Stored), 0);
    EXPECT_EQ(plc->AcquireImage(0), 8);
}

class PLCWindowTest : public PLCInterfaceTest {
protected:
    void SetUp() override {
        spec.anchor = RowColumn{60000, 60000};
        PLCInterfaceTest::SetUp();
    }
};

TEST_F(PLCWindowTest, WindowTheSensorRefusesAnswersTwo) {
    ASSERT_EQ(plc->ModifyJob(Stored), 0);
    EXPECT_EQ(plc->AcquireImage(0), 2);
    EXPECT_EQ(InSession(), 2u);
}

// Limits (maxnumberofimages, minnumclasses) and ACQIMG's labels in turn with
// their codes; the stored job holds one sample of each of its two labels.
struct LimitCase {
    int maxImages, minClasses;
    std::vector<std::pair<int16_t, int32_t>> steps;
};

class PLCSampleLimitTest : public PLCInterfaceTest, public ::testing::WithParamInterface<LimitCase> {
protected:
    void SetUp() override {
        defaults = DefaultsWithLimits(GetParam().maxImages, GetParam().minClasses);
        PLCInterfaceTest::SetUp();
    }
};

TEST_P(PLCSampleLimitTest, LabelAndJobLimitsAtTheirBoundaries) {
    ASSERT_EQ(plc->ModifyJob(Stored), 0);
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const auto& [label, code] = GetParam().steps[i];
        EXPECT_EQ(plc->AcquireImage(label), code) << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PLCSampleLimitTest,
    ::testing::Values(
        // A label holds max - min + 1 = 3 samples (a fourth of label 0 is
        // refused while the job has room); the job holds 5.
        LimitCase{5, 3, {{0, 0}, {0, 0}, {0, 11}, {1, 0}, {1, 11}}},
        // The job's limit comes first: 4 samples in all.
        LimitCase{4, 2, {{1, 0}, {0, 0}, {0, 11}, {1, 11}}},
        // More classes than images leave no label any room.
        LimitCase{3, 5, {{0, 11}, {1, 11}}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) {
        return "Max" + std::to_string(info.param.maxImages) + "Min" + std::to_string(info.param.minClasses);
    });

class PLCTriggerTest : public PLCInterfaceTest {
protected:
    void SetUp() override {
        // The trigger wait's bound runs on the system timer.
        ASSERT_TRUE(VivedOzuzoveDezezazudNs::GetSystemTimer() || VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0);
        PLCInterfaceTest::SetUp();
        SharedPtr<EnvironmentUpdate> environment = rig.job.storage->ModifyEnvironment();
        ASSERT_TRUE(environment);
        environment->SetUseTriggersForSetup(true);
        ASSERT_TRUE(environment->Commit(SharedPtr<OwnerToken>()));
        ASSERT_EQ(plc->ModifyJob(Stored), 0);
    }
    // ACQIMG on its own thread, as the connection's thread runs it.
    std::future<int32_t> Acquire() {
        return std::async(std::launch::async, [this] { return plc->AcquireImage(0); });
    }
};

TEST_F(PLCTriggerTest, WaitsForTheJobsTrigger) {
    std::future<int32_t> answer = Acquire();
    // Pulses until the item has taken one (a pulse before it waits is lost).
    while (answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        rig.job.trigger->Pulse();
    }
    EXPECT_EQ(answer.get(), 0);
    EXPECT_EQ(InSession(), 3u);
}

TEST_F(PLCTriggerTest, ServerStopAndHangUpEndTheWait) {
    {
        thrifttest::CapturedOutput output;
        std::future<int32_t> answer = Acquire();
        (void)stop->Cancel();
        EXPECT_EQ(answer.get(), 2);
        EXPECT_EQ(thrifttest::CountOf(output.Take(), "PLC Interface: no image acquired: the server stops"), 1);
    }
    stop = MakeShared<WaitTokenSource>();
    plc = Make();
    ASSERT_EQ(plc->ModifyJob(Stored), 0);
    // The PLC's connection on loopback.
    Thrift::Transport::TServerSocket listener;
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0));
    const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const SharedPtr<Thrift::Transport::TSocket> accepted = listener.Accept(nullptr);
    ASSERT_TRUE(accepted);
    plc->AttachConnection(accepted->GetSocket());
    thrifttest::CapturedOutput output;
    std::future<int32_t> answer = Acquire();
    ::close(peer);
    EXPECT_EQ(answer.get(), 2);
    EXPECT_EQ(thrifttest::CountOf(output.Take(), "PLC Interface: no image acquired: the PLC closed its connection"), 1);
    EXPECT_EQ(InSession(), 2u);
    plc.Reset();
    EXPECT_TRUE(rig.RunningIsCurrent());
}

// Sessions opened and closed on one thread while others ask the state its
// name and whether it runs, and the device's state (TSan build).
TEST_F(PLCInterfaceTest, StateSwitchesRaceNameAndStartedQueries) {
    other = Make();
    ASSERT_TRUE(other);
    std::atomic<bool> done{false};
    const SharedPtr<PLCInterfaceState> state = plc->State();
    std::thread reader([&] {
        while (!done.load()) {
            EXPECT_EQ(state->GetName().ToString(), "PLC Remote Configurator");
            (void)state->IsStarted();
            (void)State(*other);
        }
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(plc->ModifyJob(Stored), 0);
        EXPECT_TRUE(state->IsStarted());
        ASSERT_EQ(plc->ExitJob(), 0);
        EXPECT_FALSE(state->IsStarted());
    }
    done = true;
    reader.join();
}

}  // namespace plc_interface_test
