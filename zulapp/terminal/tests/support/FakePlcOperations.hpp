// The PLC operations of the tests, the fuzz target and the benchmark: a
// device of four banks named "Bank <i>" (bank 2 " a;b\c", to show the reply
// escapes), an idle task, a file buffer that ULBF fills and DLBF hands out,
// a session that a CRTJB answered 0 opens and EXTJB ends, and a record of
// what ran. Codes and result fields can be set per command, including the
// unset markers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PlcVocabulary.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {
class Supervisor;
}

namespace plctest {

class FakePlcOperations final : public ORK710_NS::IPLCOperations {
public:
    // The code each code command answers, by mnemonic (0 when absent).
    std::map<std::string, int32_t> codes;
    // Commands whose structured result is left as it came (unset).
    std::vector<std::string> leaveUnset;
    // Every operation run, with its arguments ("ClearBank 1"), and each
    // owner termination ("Termination 0").
    std::vector<std::string> calls;
    VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> fileBuffer;
    // Bank names in place of the ones above, by bank (GTRJB reports bank 1).
    std::map<int16_t, std::string> bankNames;
    // Called at each owner termination (the test looks at the reply sent by then).
    std::function<void()> onTermination;
    // ACQIMG's work and code in place of codes["ACQIMG"] when set: a wait,
    // as the device's for its image.
    std::function<int32_t(int16_t labelIndex)> acquire;

    int16_t BankCount() override { return 4; }
    void GetBankStatus(int16_t bankIndex, ORK710_NS::PlcBankStatus& result) override;
    void GetRunningJob(ORK710_NS::PlcRunningJob& result) override;
    void GetDeviceStatus(ORK710_NS::PlcDeviceStatus& result) override;
    void ChangeJob(int16_t bankIndex, ORK710_NS::EndSessionContext& context, ORK710_NS::PlcBankStatus& result) override;
    int32_t ClearBank(int16_t bankIndex, ORK710_NS::EndSessionContext& context) override;
    int32_t ClearJobs(ORK710_NS::EndSessionContext& context) override;
    int32_t ResetDevice(ORK710_NS::EndSessionContext& context) override;
    void GetAsyncTaskStatus(ORK710_NS::PlcTaskStatus& result) override;
    int32_t StopAsyncTask() override { return Code("STPAT", "StopAsyncTask"); }
    int32_t StartNewJob(int16_t bankId, const std::string& name) override;
    int32_t ModifyJob(int16_t bankIndex) override { return Code("MDFJB", "ModifyJob " + std::to_string(bankIndex)); }
    int32_t FinalizeNewJob() override { return Code("FNZJB", "FinalizeNewJob"); }
    int32_t AcquireImage(int16_t labelIndex) override {
        const int32_t code = Code("ACQIMG", "AcquireImage " + std::to_string(labelIndex));
        return acquire ? acquire(labelIndex) : code;
    }
    int32_t ExitJob() override {
        session = false;
        return Code("EXTJB", "ExitJob");
    }
    int32_t StartTrain() override { return Code("TRNJB", "StartTrain"); }
    void FinalizeTrain(ORK710_NS::EndSessionContext& context, ORK710_NS::PlcBankStatus& result) override;
    int32_t StartCreateJobFile(int16_t bankIndex) override {
        return Code("CRTJBF", "StartCreateJobFile " + std::to_string(bankIndex));
    }
    void FinalizeCreateJobFile(ORK710_NS::PlcFileSize& result) override;
    int32_t StartCreateBackUp() override { return Code("CRTBCK", "StartCreateBackUp"); }
    void FinalizeCreateBackUp(ORK710_NS::PlcFileSize& result) override;
    int32_t UploadFile(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& data) override;
    void DownloadFile(ORK710_NS::PlcFileData& result) override;
    int32_t StartApplyJob(bool force, int16_t dstBank) override {
        return Code("STJBF", "StartApplyJob " + std::to_string(force) + " " + std::to_string(dstBank));
    }
    int32_t StartApplyBackUp(bool force) override { return Code("STBCK", "StartApplyBackUp " + std::to_string(force)); }
    void FinalizeApplyJob(ORK710_NS::EndSessionContext& context, ORK710_NS::PlcBankStatus& result) override;
    void FinalizeApplyBackUp(ORK710_NS::EndSessionContext& context, ORK710_NS::PlcBankStatus& result) override;
    bool HoldsSession() override { return session; }
    void ExecuteOwnerTermination(int32_t code, ORK710_NS::EndSessionContext& context) override;

    // The uploaded bytes as text.
    std::string File() const;

private:
    // Set and cleared on the connection's thread, read on the server's.
    std::atomic<bool> session{false};

    int32_t Code(const std::string& mnemonic, const std::string& call);
    bool Unset(const std::string& mnemonic) const;
    void BankStatus(const std::string& mnemonic, int16_t bankIndex, ORK710_NS::PlcBankStatus& result);
    std::string BankName(int16_t bankIndex) const;
};

// The server's PLC operations in tests (createPlcOperations): a new fake
// for each connection.
VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::IPLCOperations> CreateFakeOperations(
    const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>& stopToken,
    const VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::Supervisor>& root);

}  // namespace plctest
