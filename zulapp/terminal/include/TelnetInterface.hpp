// The command object of one telnet connection: the console commands that
// read or change the device information, the temperatures, the boot
// configuration ("BootInfo.txt"), the loaded job and the stored defaults,
// print the device report and control and read the trace profiler,
// reaching the device only through the Supervisor given by Build. Replies
// follow the console's rules: data lines end with "\r\n", a success is
// "DONE;\r\n", a failure "FAIL;" with its reason, wrong arguments the
// command's usage line.
#pragma once

#include <cstdint>
#include <string>

#include "IBuildableComponent.hpp"
#include "TelnetServiceDriver.hpp"
#include "ZIDUD.Debug.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

class BankAccessorBase;
class Supervisor;

class TelnetInterface final : public VivedOzuzoveDezezazudNs::SafeObject,
                              public IBuildableComponent<Supervisor>,
                              public ITelnetCommands {
public:
    // waitToken: the server's stop token of the current start (kept, not used).
    explicit TelnetInterface(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>& waitToken);
    ~TelnetInterface() override;
    TelnetInterface(const TelnetInterface&) = delete;
    TelnetInterface& operator=(const TelnetInterface&) = delete;

    void Build(const VivedOzuzoveDezezazudNs::SharedPtr<Supervisor>& root) override;

    void ResArea(const TelnetArguments& arguments, std::string& reply) override;
    void Info(const TelnetArguments& arguments, std::string& reply) override;
    void Temperatures(const TelnetArguments& arguments, std::string& reply) override;
    void Restart(const TelnetArguments& arguments, std::string& reply) override;
    void BootApp(const TelnetArguments& arguments, std::string& reply) override;
    void BootSlot(const TelnetArguments& arguments, std::string& reply) override;
    void Job(const TelnetArguments& arguments, std::string& reply) override;
    void RestoreDefaults(const TelnetArguments& arguments, std::string& reply) override;
    void CopyCurrentToFactory(const TelnetArguments& arguments, std::string& reply) override;
    void ResetCurrentToFactory(const TelnetArguments& arguments, std::string& reply) override;
    void StartTimestamp(const TelnetArguments& arguments, std::string& reply) override;
    void StopTimestamp(const TelnetArguments& arguments, std::string& reply) override;
    void ClearTimestamp(const TelnetArguments& arguments, std::string& reply) override;
    void TakeSnapshot(const TelnetArguments& arguments, std::string& reply) override;
    void ListTraces(const TelnetArguments& arguments, std::string& reply) override;
    void StatTraces(const TelnetArguments& arguments, std::string& reply) override;
    void ShowTrace(const TelnetArguments& arguments, std::string& reply) override;

    // "3 (name)", "3 -Unknown-" (name unreadable) or "3 -Empty Bank-" (no
    // bank); control bytes of the name in caret notation ("^[" for ESC).
    static std::string FormatBankName(uint64_t bankId, BankAccessorBase* bank);
    // "1h 2m 5s": the whole seconds from baseNs to nowNs (a 32-bit count);
    // empty while the base time is not set (0).
    static std::string FormatUpTime(uint64_t nowNs, uint64_t baseNs);

private:
    // The Supervisor given by Build; its absence is a broken contract.
    VivedOzuzoveDezezazudNs::SharedPtr<Supervisor> Root();
    // The Supervisor's trace profiler; its absence is a broken contract.
    VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::Debug::Timestamp> Profiler();
    // This connection's snapshot of the profiler's finished traces; empty
    // before the first "takesnapshot" or "stoptimestamp".
    VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::Debug::Timestamp::Snapshoot> Snapshot();

    const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitToken> waitToken;
    VivedOzuzoveDezezazudNs::SharedPtr<Supervisor> supervisor ZIDUD_GUARDED_BY(this);
    VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::Debug::Timestamp::Snapshoot> snapshot
        ZIDUD_GUARDED_BY(this);
};

}  // namespace ORK710_NS
