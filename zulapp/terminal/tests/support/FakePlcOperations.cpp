/*
 * Answers the PLC operations from settable tables and a little state, with no device behind them.
 * An operation records itself in calls and then either returns a number through Code, which looks
 * the mnemonic up in codes, or fills a result structure, for bank results through BankStatus. A
 * mnemonic in leaveUnset makes a structured operation return with its result untouched. fileBuffer
 * carries the bytes of an upload to a later size query or download, and session follows the start
 * and exit of a job.
 */
#include "FakePlcOperations.hpp"

#include <algorithm>

namespace plctest {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

// The call is recorded before the lookup, so a command set to fail still shows up in calls. With
// codes["CLRBNK"] = 5, ClearBank(1) records "ClearBank 1" and returns 5, while ClearJobs, absent
// from codes, returns PlcCode::Success.
int32_t FakePlcOperations::Code(const std::string& mnemonic, const std::string& call) {
    calls.push_back(call);
    const auto found = codes.find(mnemonic);
    return found == codes.end() ? PlcCode::Success : found->second;
}

bool FakePlcOperations::Unset(const std::string& mnemonic) const {
    return std::find(leaveUnset.begin(), leaveUnset.end(), mnemonic) != leaveUnset.end();
}

void FakePlcOperations::BankStatus(const std::string& mnemonic, int16_t bankIndex, PlcBankStatus& result) {
    if (Unset(mnemonic)) {
        return;
    }
    // Answered before Code runs, so a bad index ignores codes, adds no " status" entry and leaves
    // the name as the caller passed it. A valid one gives two entries in calls, such as
    // "GetBankStatus 2" and then "BNKST status".
    if (bankIndex < 0 || bankIndex >= BankCount()) {
        result.returnType = PlcCode::OutOfRange;
        result.status = PlcCode::NoStatus;
        return;
    }
    result.returnType = Code(mnemonic, mnemonic + " status");
    // The status depends on the bank alone: a failure set in codes changes returnType, but status
    // and name are still filled in.
    result.status = PlcJobStatus(bankIndex == 3 ? 2 : 0);
    result.name = BankName(bankIndex);
}

std::string FakePlcOperations::BankName(int16_t bankIndex) const {
    // An entry in bankNames wins even when its text is empty.
    const auto named = bankNames.find(bankIndex);
    if (named != bankNames.end()) {
        return named->second;
    }
    return bankIndex == 3 ? "Empty Bank" : bankIndex == 2 ? " a;b\\c" : "Bank " + std::to_string(bankIndex);
}

void FakePlcOperations::GetBankStatus(int16_t bankIndex, PlcBankStatus& result) {
    calls.push_back("GetBankStatus " + std::to_string(bankIndex));
    BankStatus("BNKST", bankIndex, result);
}

void FakePlcOperations::GetRunningJob(PlcRunningJob& result) {
    calls.push_back("GetRunningJob");
    if (!Unset("GTRJB")) {
        // Code is not called here, so an entry for GTRJB in codes has no effect; only leaveUnset
        // changes this answer.
        result.returnType = 0;
        result.bankId = 1;
        result.status = PlcJobStatus(0);
        result.name = BankName(1);
    }
}

void FakePlcOperations::GetDeviceStatus(PlcDeviceStatus& result) {
    calls.push_back("GetDeviceStatus");
    if (!Unset("GTDVCS")) {
        result.returnType = 0;
        result.state = 0;
    }
}

void FakePlcOperations::ChangeJob(int16_t bankIndex, EndSessionContext&, PlcBankStatus& result) {
    calls.push_back("ChangeJob " + std::to_string(bankIndex));
    BankStatus("CNGJB", bankIndex, result);
}

int32_t FakePlcOperations::ClearBank(int16_t bankIndex, EndSessionContext&) {
    return Code("CLRBNK", "ClearBank " + std::to_string(bankIndex));
}

int32_t FakePlcOperations::ClearJobs(EndSessionContext&) { return Code("CLRJBS", "ClearJobs"); }

int32_t FakePlcOperations::ResetDevice(EndSessionContext&) { return Code("RSTDVC", "ResetDevice"); }

void FakePlcOperations::GetAsyncTaskStatus(PlcTaskStatus& result) {
    calls.push_back("GetAsyncTaskStatus");
    if (!Unset("GTATS")) {
        result.returnType = PlcCode::NoTask;
        result.reason = 0;
        result.state = 1;
    }
}

int32_t FakePlcOperations::StartNewJob(int16_t bankId, const std::string& name) {
    const int32_t code = Code("CRTJB", "StartNewJob " + std::to_string(bankId) + " [" + name + "]");
    // A failed start leaves a session that is already open as it was; ExitJob is what closes it.
    session = session || code == PlcCode::Success;
    return code;
}

void FakePlcOperations::FinalizeTrain(EndSessionContext&, PlcBankStatus& result) {
    calls.push_back("FinalizeTrain");
    BankStatus("FNZTRN", 1, result);
}

void FakePlcOperations::FinalizeCreateJobFile(PlcFileSize& result) {
    calls.push_back("FinalizeCreateJobFile");
    if (!Unset("FNZJBF")) {
        result.returnType = 0;
        // Before any upload this is still a success, with a size of 0.
        result.fileSizeByte = fileBuffer ? fileBuffer->Count() : 0;
    }
}

void FakePlcOperations::FinalizeCreateBackUp(PlcFileSize& result) {
    calls.push_back("FinalizeCreateBackUp");
    if (!Unset("FNZBCK")) {
        // Unlike the job file, the back-up has no size to report, even when fileBuffer is filled.
        result.returnType = PlcCode::NoTask;
        result.fileSizeByte = -1;
    }
}

int32_t FakePlcOperations::UploadFile(const SharedPtr<BytesBuffer>& data) {
    // Stored before the code is looked up, so an upload set to fail still replaces the earlier
    // file. Null data drops that file and is recorded as "UploadFile -1".
    fileBuffer = data;
    return Code("ULBF", "UploadFile " + std::to_string(data ? data->Count() : -1));
}

void FakePlcOperations::DownloadFile(PlcFileData& result) {
    calls.push_back("DownloadFile");
    if (Unset("DLBF")) {
        return;
    }
    if (fileBuffer) {
        result.returnType = 0;
        result.rawData = fileBuffer;
    } else {
        result.returnType = PlcCode::Failed;
        // The failure still carries a new buffer in rawData, not the null fileBuffer.
        result.rawData = MakeShared<BytesBuffer>();
    }
}

void FakePlcOperations::FinalizeApplyJob(EndSessionContext&, PlcBankStatus& result) {
    calls.push_back("FinalizeApplyJob");
    BankStatus("FNZJST", 0, result);
}

void FakePlcOperations::FinalizeApplyBackUp(EndSessionContext&, PlcBankStatus& result) {
    calls.push_back("FinalizeApplyBackUp");
    BankStatus("FNZBST", 3, result);
}

void FakePlcOperations::ExecuteOwnerTermination(int32_t code, EndSessionContext&) {
    calls.push_back("Termination " + std::to_string(code));
    // Calling an empty std::function throws, hence the test. The termination is already in calls
    // when the hook runs.
    if (onTermination) {
        onTermination();
    }
}

std::string FakePlcOperations::File() const {
    // The count is checked for zero and below before the cast, since a negative one would become a
    // huge size_t.
    if (!fileBuffer || fileBuffer->Count() <= 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(fileBuffer->GetBuffer()), static_cast<size_t>(fileBuffer->Count()));
}

SharedPtr<IPLCOperations> CreateFakeOperations(const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>&,
                                               const SharedPtr<Supervisor>&) {
    return SharedPtr<IPLCOperations>(MakeShared<FakePlcOperations>());
}

}  // namespace plctest
