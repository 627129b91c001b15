// The PLC port's configurator: one PLCInterface per PLC connection. It holds
// the device's configuration session the way a configuration client does
// (owner token "Generic Owner", device state "PLC Remote Configurator"),
// and every PLC command of the connection acts through it.
//
// The commands answer at once except ACQIMG, which waits for its image
// (and so for a trigger when the environment asks for triggers at set-up)
// until the image is there, the server stops or the PLC hangs up, and the
// finalize commands, which wait for their task without the object lock
// until it ends or the server stops.
//
// The asynchronous tasks (new job, training, job file, back-up, and the
// applying of both) are recorded one at a time as the session's pending
// work item; GTATS reports on it, STPAT asks it to stop, and its finalize
// command concludes it.
//
// Lock order: the ownership mutex of the state before its object lock; the
// interface's object lock before a work item's, the JobStorage's and the
// Supervisor's (HierarchicalConfigurator).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "DeviceStates.hpp"
#include "HierarchicalConfigurator.hpp"
#include "PlcVocabulary.hpp"
#include "ThreadPool.hpp"
#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.Socket.hpp"
#include "ZIDUD.WaitToken.hpp"
#include "ZIDUD.ZipArchive.hpp"

namespace ORK710_NS {

struct PLCInterfaceStateInfo {};

// The device state while a PLC holds the device: passive, it only marks
// itself started; the running job is stopped meanwhile.
class PLCInterfaceState final : public BaseDeviceState<PLCInterfaceStateInfo, PLCInterfaceState> {
public:
    PLCInterfaceState() : BaseDeviceState("PLC Remote Configurator") {}
    ~PLCInterfaceState() override { (void)Stop(); }

    bool StartAction(bool& markStarted) ZIDUD_REQUIRES(this) {
        markStarted = true;
        return true;
    }
    void StopAction() ZIDUD_REQUIRES(this) {}
};

class PLCInterface final : public HierarchicalConfigurator, public IPLCOperations {
public:
    // The common base of the PLC's work items: the interface that started the
    // task (not counted: a task never outlives its configurator, whose
    // session close and tear-down stop it) and the kind GTATS reports.
    class AsyncWorkItem : public virtual CancellablePromiseBase {
    public:
        PLCInterface& Owner() const noexcept { return owner; }
        int32_t Kind() const noexcept { return kind; }

    protected:
        AsyncWorkItem(PLCInterface& interface, int32_t taskKind) noexcept : owner(interface), kind(taskKind) {}

    private:
        PLCInterface& owner;
        const int32_t kind;
    };
    template <class Context>
    class AsyncWorkItemWithContext : public AsyncWorkItem {
    public:
        const Context& GetContext() const noexcept { return context; }

    protected:
        AsyncWorkItemWithContext(PLCInterface& interface, int32_t taskKind, Context taskContext)
            : AsyncWorkItem(interface, taskKind), context(std::move(taskContext)) {}

    private:
        const Context context;
    };
    // What CRTJB hands to FNZJB: where the new job goes and lies on the sensor.
    struct NewJobContext {
        int64_t bankIndex = 0;
        RowColumn anchor;
        std::string name;
        RowColumn shape;
    };
    // The task kinds (GTATS's reason); both applications are 4.
    enum TaskKind : int32_t { NewJobTask = 0, TrainTask = 1, JobFileTask = 2, BackUpTask = 3, ApplyTask = 4 };
    class PLCNewJobWorkItem;
    class PLCTrainWorkItem;
    class PLCCreateJobFileWorkItem;
    class PLCCreateBckFileWorkItem;
    class PLCApplyJobWorkItem;
    class PLCApplyBackUpWorkItem;

    // stopToken: the server's, cancelled when it stops; bounds every wait.
    explicit PLCInterface(const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>& stopToken);
    // Gives the device back with nothing of an open session committed.
    ~PLCInterface() override;

    SharedPtr<IDeviceState> GetDeviceState() override;
    // The Supervisor, the middle-priority shared pool, the usable sensor
    // area and the border margin around a field of view.
    void Build(const SharedPtr<Supervisor>& root) override;
    void AttachConnection(
        const SharedPtr<VivedOzuzoveDezezazudNs::Networking::Sockets::Socket>& connection) override;

    int16_t BankCount() override;
    void GetBankStatus(int16_t bankIndex, PlcBankStatus& result) override;
    void GetRunningJob(PlcRunningJob& result) override;
    void GetDeviceStatus(PlcDeviceStatus& result) override;
    void ChangeJob(int16_t bankIndex, EndSessionContext& context, PlcBankStatus& result) override;
    int32_t ClearBank(int16_t bankIndex, EndSessionContext& context) override;
    int32_t ClearJobs(EndSessionContext& context) override;
    int32_t ResetDevice(EndSessionContext& context) override;
    void GetAsyncTaskStatus(PlcTaskStatus& result) override;
    int32_t StopAsyncTask() override;
    int32_t StartNewJob(int16_t bankId, const std::string& name) override;
    int32_t ModifyJob(int16_t bankIndex) override;
    int32_t FinalizeNewJob() override;
    int32_t AcquireImage(int16_t labelIndex) override;
    int32_t ExitJob() override;
    int32_t StartTrain() override;
    void FinalizeTrain(EndSessionContext& context, PlcBankStatus& result) override;
    int32_t StartCreateJobFile(int16_t bankIndex) override;
    void FinalizeCreateJobFile(PlcFileSize& result) override;
    int32_t StartCreateBackUp() override;
    void FinalizeCreateBackUp(PlcFileSize& result) override;
    int32_t UploadFile(const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& data) override;
    void DownloadFile(PlcFileData& result) override;
    int32_t StartApplyJob(bool force, int16_t dstBank) override;
    int32_t StartApplyBackUp(bool force) override;
    void FinalizeApplyJob(EndSessionContext& context, PlcBankStatus& result) override;
    void FinalizeApplyBackUp(EndSessionContext& context, PlcBankStatus& result) override;
    bool HoldsSession() override;
    void ExecuteOwnerTermination(int32_t code, EndSessionContext& context) override {
        HierarchicalConfigurator::ExecuteOwnerTermination(code, context);
    }

    // The state the device is switched to while the session is open.
    const SharedPtr<PLCInterfaceState>& State() const noexcept { return deviceState; }

private:
    // Object lock held: the checks of ACQIMG before the image is taken (the
    // codes), the job and its environment handed out.
    int32_t CheckSampleRoom(int16_t labelIndex, SharedPtr<BankModifierBase>& job,
                            SharedPtr<EnvironmentAccessorBase>& environment) ZIDUD_REQUIRES(this);
    // Object lock held: the job state LoadRunningJob gives bank over
    // environment, checked only.
    int32_t CheckJob(BankAccessorBase& bank, const SharedPtr<EnvironmentAccessorBase>& environment)
        ZIDUD_REQUIRES(this);
    // Locks and opens the session: true with the lock held; false, unlocked,
    // with StartSession's code.
    bool OpenSession(int32_t& code) ZIDUD_TRY_ACQUIRE(true, this);
    // The finalize pattern up to the conclusion: checks the session and the
    // recorded task (of the class expected accepts), waits for it without
    // the object lock until it ends or the server stops, and takes it out of
    // the record. True with the lock held, the task and whether the wait
    // resolved; false unlocked, with the command's code.
    enum class AwaitCheck { None, NoJobModification, JobModification };
    bool AwaitTask(bool (*expected)(CancellablePromiseBase&), AwaitCheck check,
                   SharedPtr<CancellablePromiseBase>& task, bool& resolved, int32_t& code) ZIDUD_TRY_ACQUIRE(true, this);
    // Object lock held: the job state of the session's job modification
    // with the session's environment, as a bank status.
    int32_t ModificationStatus(BankModifierBase& job) ZIDUD_REQUIRES(this);
    // Object lock held: fileBuffer opened as an archive; empty when it is
    // missing or not a ZIP archive.
    SharedPtr<VivedOzuzoveDezezazudNs::ZipArchive> UploadedArchive() ZIDUD_REQUIRES(this);

    const SharedPtr<PLCInterfaceState> deviceState;
    RowColumn usableSensorArea ZIDUD_GUARDED_BY(this);
    RowColumn borderMargin ZIDUD_GUARDED_BY(this);
    const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken> waitToken;
    SharedPtr<ThreadPool> threadPool ZIDUD_GUARDED_BY(this);
    SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> fileBuffer ZIDUD_GUARDED_BY(this);
    SharedPtr<VivedOzuzoveDezezazudNs::Networking::Sockets::Socket> connection ZIDUD_GUARDED_BY(this);
};

// The server's PLC operations: a built PLCInterface for one connection.
SharedPtr<IPLCOperations> CreatePlcInterface(const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>& stopToken,
                                             const SharedPtr<Supervisor>& root);

}  // namespace ORK710_NS
