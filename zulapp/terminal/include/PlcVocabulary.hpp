// The PLC port's vocabulary: the result codes, the argument record of every
// command, the structured results with their unset markers, the job state
// to status map, and the operations a PLC connection acts through
// (IPLCOperations, implemented by the connection's PLCInterface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "HierarchicalConfigurator.hpp"
#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.Socket.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

namespace PlcCode {
inline constexpr int32_t Success = 0;
inline constexpr int32_t NoSession = 1;
inline constexpr int32_t Failed = 2;
inline constexpr int32_t NothingToActOn = 4;
inline constexpr int32_t Busy = 6;
inline constexpr int32_t WrongPackage = 7;
inline constexpr int32_t OutOfRange = 8;
inline constexpr int32_t AlreadyOpen = 10;
inline constexpr int32_t SampleLimit = 11;
inline constexpr int32_t NoTask = 12;
// The exception replies: fields that could not be read, an unknown mnemonic.
inline constexpr int32_t Malformed = 13;
inline constexpr int32_t UnknownMnemonic = 14;
// A status that could not be determined (written like any value).
inline constexpr int32_t NoStatus = 128;
// A result field not set: a reply is abandoned there, never written.
inline constexpr int32_t Unset = 129;
// The unset marker of the device status' state.
inline constexpr int32_t UnsetDeviceState = 3;
}  // namespace PlcCode

// The status a bank-status or running-job reply gives a bank's job state:
// 0 (can run) 1, 1 (an entry cannot be read) 3, 2 (no job) 0, 3 (the
// emergency state) 4, 4 (stored, cannot run as configured) 2; any other
// value NoStatus.
int32_t PlcJobStatus(int32_t jobState) noexcept;

// ---- argument records, one per mnemonic ----
struct BNKST_args { int16_t bankIndex = 0; };
struct GTRJB_args {};
struct GTDVCS_args {};
struct CNGJB_args { int16_t bankIndex = 0; };
struct CLRBNK_args { int16_t bankIndex = 0; };
struct CPBNK_args { int16_t srcId = 0; int16_t dstId = 0; bool force = false; };
struct CLRJBS_args {};
struct RSTDVC_args {};
struct GTATS_args {};
struct STPAT_args {};
struct CRTJB_args { int16_t bankId = 0; std::string name; };
struct MDFJB_args { int16_t bankIndex = 0; };
struct FNZJB_args {};
struct ACQIMG_args { int16_t labelIndex = 0; };
struct EXTJB_args {};
struct TRNJB_args {};
struct FNZTRN_args {};
struct CRTJBF_args { int16_t bankIndex = 0; };
struct FNZJBF_args {};
struct CRTBCK_args {};
struct FNZBCK_args {};
struct CKBFS_args { int32_t size = 0; };
struct ULBF_args { VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> data; };
struct DLBF_args {};
struct STJBF_args { bool force = false; int16_t dstBank = 0; };
struct STBCK_args { bool force = false; };
struct FNZJST_args {};
struct FNZBST_args {};

// ---- structured results, created unset ----
struct PlcBankStatus {
    int32_t returnType = PlcCode::Unset;
    int32_t status = PlcCode::Unset;
    std::string name;
};
struct PlcRunningJob {
    int32_t returnType = PlcCode::Unset;
    int16_t bankId = 0;
    int32_t status = PlcCode::Unset;
    std::string name;
};
struct PlcDeviceStatus {
    int32_t returnType = PlcCode::Unset;
    int32_t state = PlcCode::UnsetDeviceState;
};
struct PlcTaskStatus {
    int32_t returnType = PlcCode::Unset;
    int32_t reason = PlcCode::Unset;
    int32_t state = PlcCode::Unset;
};
struct PlcFileSize {
    int32_t returnType = PlcCode::Unset;
    int32_t fileSizeByte = 0;
};
struct PlcFileData {
    int32_t returnType = PlcCode::Unset;
    // Absent: the reply is abandoned.
    VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> rawData;
};

// The largest back-up this camera makes, rounded up: every bank (32) full
// (200 images, the default's maxnumberofimages) of samples of the largest
// field of view (320 x 240) with the training border (63 on each side, the
// sample aligned to 8: 448 x 368 bytes), stored as they are (noise does not
// deflate): 1,055,129,600 bytes; then the key/value store's map (10 MiB),
// the manifest's bound (16 MiB) and the archive's entry headers and deflate
// blocks (under 1 MiB): 1,083,441,152 bytes, about 1033 MiB. The jobs
// store's map (1 GiB) holds no more samples than that either.
inline constexpr std::size_t LargestBackUpBytes =
    std::size_t{32} * 200 * 448 * 368 + (std::size_t{10} + 16 + 1) * 1024 * 1024;

// What a PLC connection can make the device hold; the port has no login.
struct PlcLimits {
    // Longest token of a request (mnemonic or field).
    std::size_t maxTokenLength = 4096;
    // Largest ULBF upload, decoded: a back-up the device made must go back.
    std::size_t maxUploadBytes = LargestBackUpBytes;
    // A PLC keeps its connection open and silent between commands, so a
    // dead one (powered off, cable pulled) is found by TCP keep-alive: after
    // keepAliveIdleS seconds without traffic, keepAliveProbes probes
    // keepAliveIntervalS seconds apart; unanswered, the connection ends. The
    // same bound ends a reply the peer never acknowledges. 0 idle: off.
    int keepAliveIdleS = 10;
    int keepAliveIntervalS = 5;
    int keepAliveProbes = 3;
};

// The operations of one PLC connection, called on its connection thread one
// after the other. Results arrive with their unset markers; an operation
// fills what it determines. The context operations receive the call's
// context, which ExecuteOwnerTermination carries out after the reply.
class IPLCOperations {
public:
    virtual ~IPLCOperations() = default;

    // The device's number of banks (the range check of CRTJBF).
    virtual int16_t BankCount() = 0;

    virtual void GetBankStatus(int16_t bankIndex, PlcBankStatus& result) = 0;
    virtual void GetRunningJob(PlcRunningJob& result) = 0;
    virtual void GetDeviceStatus(PlcDeviceStatus& result) = 0;
    virtual void ChangeJob(int16_t bankIndex, EndSessionContext& context, PlcBankStatus& result) = 0;
    virtual int32_t ClearBank(int16_t bankIndex, EndSessionContext& context) = 0;
    virtual int32_t ClearJobs(EndSessionContext& context) = 0;
    virtual int32_t ResetDevice(EndSessionContext& context) = 0;
    virtual void GetAsyncTaskStatus(PlcTaskStatus& result) = 0;
    virtual int32_t StopAsyncTask() = 0;
    virtual int32_t StartNewJob(int16_t bankId, const std::string& name) = 0;
    virtual int32_t ModifyJob(int16_t bankIndex) = 0;
    virtual int32_t FinalizeNewJob() = 0;
    virtual int32_t AcquireImage(int16_t labelIndex) = 0;
    virtual int32_t ExitJob() = 0;
    virtual int32_t StartTrain() = 0;
    virtual void FinalizeTrain(EndSessionContext& context, PlcBankStatus& result) = 0;
    virtual int32_t StartCreateJobFile(int16_t bankIndex) = 0;
    virtual void FinalizeCreateJobFile(PlcFileSize& result) = 0;
    virtual int32_t StartCreateBackUp() = 0;
    virtual void FinalizeCreateBackUp(PlcFileSize& result) = 0;
    virtual int32_t UploadFile(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& data) = 0;
    virtual void DownloadFile(PlcFileData& result) = 0;
    virtual int32_t StartApplyJob(bool force, int16_t dstBank) = 0;
    virtual int32_t StartApplyBackUp(bool force) = 0;
    virtual void FinalizeApplyJob(EndSessionContext& context, PlcBankStatus& result) = 0;
    virtual void FinalizeApplyBackUp(EndSessionContext& context, PlcBankStatus& result) = 0;

    // True while this connection holds the device's configuration session
    // or a task it started (GTDVCS's 1); any thread, no lock of the caller
    // held.
    virtual bool HoldsSession() = 0;

    // The connection the commands arrive on, given once before the first
    // command: a command that waits (ACQIMG) ends when the PLC hangs up.
    virtual void AttachConnection(const VivedOzuzoveDezezazudNs::SharedPtr<
                                  VivedOzuzoveDezezazudNs::Networking::Sockets::Socket>& /*connection*/) {}

    // After a context command's reply attempt, with its code (the i32
    // result, or the returnType); no lock of the caller held.
    virtual void ExecuteOwnerTermination(int32_t code, EndSessionContext& context) = 0;
};

}  // namespace ORK710_NS
