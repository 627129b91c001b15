/*
 * Carries out the text commands of a device console: each handler gets the argument words and
 * writes its answer into reply. Build must supply the Supervisor first, because handlers reach the
 * device through Root, which raises a violation without one. Job and restore commands take
 * ownership of the job storage with a short-lived token and release it at the end, while the boot
 * commands read or rewrite the boot information. The trace listings work on a snapshot kept in the
 * object, so TakeSnapshot or StopTimestamp has to run before them. One object lock guards the
 * Supervisor pointer and that snapshot.
 */
#include "TelnetInterface.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <map>
#include <utility>

#include "Bank.hpp"
#include "BootInfo.hpp"
#include "HalFunction.hpp"
#include "JobStorage.hpp"
#include "LinuxStack.hpp"
#include "LogPrint.h"
#include "OwnerToken.hpp"
#include "ReservedArea.hpp"
#include "RunningDeviceState.hpp"
#include "Supervisor.hpp"
#include "TerminalNames.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::String;
using VivedOzuzoveDezezazudNs::WaitToken;
namespace Debug = VivedOzuzoveDezezazudNs::Debug;

namespace telnet_interface {
namespace {

constexpr const char* InterfaceModule = "sources/interface/TelnetInterface";
constexpr const char* InstancedCheck = "objInstanced() == true";

constexpr const char* ReadFailure = "FAIL;Failed read enviroment, invalid environment\r\n";
constexpr const char* WriteFailure = "FAIL;Failed write enviroment\r\n";
constexpr const char* BootAppUsage = "FAIL;usage: BootApp (get|set [Remote Application])\r\n";
constexpr const char* JobUsage = "FAIL;usage: job (status|load (bankId))\r\n";
constexpr const char* RestoreUsage = "FAIL;usage: restoreDefaults (jobs|env|keyvalue|full)+\r\n";
constexpr const char* Done = "DONE;\r\n";
// Sent by "job load" as well as "job status" when the storage cannot be owned.
constexpr const char* StatusRefused = "FAIL;Failed to get status, already in configuration\r\n";
constexpr const char* NoSnapshot = "FAIL;Failed list traces, snapshoot not taken\r\n";
constexpr const char* ListHeader =
    "------------------------------- Trace  List -------------------------------\r\n";
constexpr const char* StatsHeader =
    "------------------------------- Trace  Stats ------------------------------\r\n";
constexpr const char* TraceFooter =
    "---------------------------------------------------------------------------\r\n";
// Temperature value of a sensor that has none to give.
constexpr int32_t NoTemperature = -127;

constexpr const char* FactorySlot = "Factory";
// The order matters beyond the usage text: BootSlot picks the first slot that is free as the next
// update target.
constexpr const char* UserSlots[] = {"slotA", "slotB", "slotC"};

// Built from the same constants that BootSlot checks against, so the usage cannot drift from what
// is accepted. It names "Factory|slotA|slotB|slotC".
std::string BootSlotUsage() {
    std::string usage = std::string("FAIL;usage: BootSlot (get|set (") + FactorySlot;
    for (const char* slot : UserSlots) {
        usage.append("|").append(slot);
    }
    return usage + "))\r\n";
}

// The parameter type admits only an array of exactly six bytes. Six pairs of digits, five colons
// and the terminator fill the 18 characters.
std::string FormatMac(const uint8_t (&bytes)[6]) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

// The MAC address of the device's Ethernet interface (the process stack's
// interface 0, the one the Supervisor's Ethernet manager works on).
std::string EthernetMac() {
    NetworkAbstractionLayerNs::LinuxStack* stack = NetworkAbstractionLayerNs::LinuxStack::Instance();
    NetworkAbstractionLayerNs::INetIFace* iface = stack != nullptr ? stack->FindInterfaceByIndex(0) : nullptr;
    NetworkAbstractionLayerNs::NetIFaceConfiguration configuration;
    // The order of the tests matters: configuration is filled only by a successful
    // GetHWConfiguration, so its address is looked at last.
    if (iface == nullptr || !iface->GetHWConfiguration(configuration) || !configuration.macAddress.hasValue) {
        return "Not Available";
    }
    return FormatMac(configuration.macAddress.octets);
}

// The leading unsigned decimal number of text, as "%zu" reads it.
bool LeadingNumber(const std::string& text, uint64_t& number) {
    unsigned long long value = 0;
    // sscanf accepts a minus sign for an unsigned number and would turn "-1" into
    // 18446744073709551615, so a minus ahead of the first digit is refused. Text after the number
    // is ignored: "12abc" gives 12 and "3-4" gives 3.
    if (std::sscanf(text.c_str(), "%llu", &value) != 1 || text.find('-') < text.find_first_of("0123456789")) {
        return false;
    }
    number = value;
    return true;
}

// The samples of one interval kind (the time from the end of one labelled
// entry to the start of the next one of its trace), in microseconds; mean and
// spread by Welford's method in single precision.
struct IntervalStats {
    uint64_t count = 0;
    float mean = 0;
    // Sum of the squared deviations from the mean so far; Format divides it to get the spread.
    float m2 = 0;
    float min = 0;
    // Trace in which the minimum was met, so that it can be looked up with ShowTrace; maxTrace
    // does the same for the maximum.
    uint64_t minTrace = 0;
    float max = 0;
    uint64_t maxTrace = 0;

    // Must take the first sample. Passing it to Add on a fresh object would compare it with the
    // initial zeros, and the minimum of positive intervals would stay 0.
    void Start(float sample, uint64_t trace) {
        count = 1;
        mean = min = max = sample;
        m2 = 0;
        minTrace = maxTrace = trace;
    }
    // Adds a further sample without storing the earlier ones. After Start with 10, a sample of 14
    // gives delta 4, mean 12 and m2 = 4 * 2 = 8, from which Format gets a deviation of sqrt(8 /
    // 1), about 2.83.
    void Add(float sample, uint64_t trace) {
        ++count;
        const float delta = sample - mean;
        mean += delta / static_cast<float>(count);
        // Needs the mean both before and after the update: delta was taken from the old one, the
        // second factor uses the new one. Moving this line above the update of mean would spoil
        // the sum.
        m2 = fmaf(delta, sample - mean, m2);
        // The strict comparison keeps the trace that reached the minimum first when a later sample
        // equals it; the maximum works the same way.
        if (sample < min) {
            min = sample;
            minTrace = trace;
        }
        if (sample > max) {
            max = sample;
            maxTrace = trace;
        }
    }
    // Appends the interval's line and its statistics line, each formatted in
    // buffer (cut to its size); false when the formatter fails.
    bool Format(const std::string& from, const std::string& to, char* buffer, size_t size, String& text) const {
        // Labels too long for the buffer are cut but still give a non-negative result; only a
        // formatting error is negative and ends the output.
        if (std::snprintf(buffer, size, "%s -> %s", from.c_str(), to.c_str()) < 0) {
            return false;
        }
        text.Append(buffer);
        text.Append("\r\n");
        int formatted = 0;
        // One sample has no spread, and count - 1 would be a division by zero, so this form leaves
        // STD out.
        if (count == 1) {
            formatted = std::snprintf(buffer, size, "    AVG: %8.0f us, MIN: %8.0f us (in %6lu), MAX: %8.0f us (in %6lu)",
                                      static_cast<double>(mean), static_cast<double>(min),
                                      static_cast<unsigned long>(minTrace), static_cast<double>(max),
                                      static_cast<unsigned long>(maxTrace));
        } else {
            // Divides by count - 1, which gives the sample deviation rather than that of a whole
            // population.
            const float deviation = std::sqrt(m2 / static_cast<float>(count - 1));
            formatted = std::snprintf(
                buffer, size, "    AVG: %8.0f us, MIN: %8.0f us (in %6lu), MAX: %8.0f us (in %lu), STD: %f us",
                static_cast<double>(mean), static_cast<double>(min), static_cast<unsigned long>(minTrace),
                static_cast<double>(max), static_cast<unsigned long>(maxTrace), static_cast<double>(deviation));
        }
        if (formatted < 0) {
            return false;
        }
        text.Append(buffer);
        text.Append("\r\n");
        return true;
    }
};

// The Supervisor's job storage; its absence is a broken contract.
SharedPtr<JobStorage> StorageOf(Supervisor& root) {
    if (!root.jobStorage) {
        RaiseConditionViolation(InstancedCheck, InterfaceModule, __LINE__);
    }
    return root.jobStorage;
}

// The storage owned by a fresh "Generic Owner" token for the length of one
// command; empty when another token holds it.
SharedPtr<OwnerToken> OwnStorage(const SharedPtr<JobStorage>& storage) {
    // The caller gets the token that holds the storage and calls ReleaseAll on it when the command
    // is finished. An empty result means nothing was taken and there is nothing to release.
    SharedPtr<OwnerToken> token = MakeShared<OwnerToken>("Generic Owner");
    if (!token) {
        RaiseConditionViolation(InstancedCheck, InterfaceModule, __LINE__);
    }
    if (!token->TryOwn(SharedPtr<IOwningInitiziator>(storage))) {
        return SharedPtr<OwnerToken>();
    }
    return token;
}

}  // namespace
}  // namespace telnet_interface

TelnetInterface::TelnetInterface(const SharedPtr<WaitToken>& waitToken_) : waitToken(waitToken_) {}

TelnetInterface::~TelnetInterface() {
    // The same lock as in Build and Root, so the pointer is not dropped in the middle of their
    // access.
    SafeObjectLock lock(*this);
    supervisor.Reset();
}

// Sets or replaces the Supervisor used by the commands. Passing an empty pointer clears it, after
// which Root raises a violation.
void TelnetInterface::Build(const SharedPtr<Supervisor>& root) {
    SafeObjectLock lock(*this);
    if (supervisor.Get() != root.Get()) {
        supervisor = root;
    }
}

// Returns a reference of its own, so a command can go on using the Supervisor after the lock is
// released, even if Build replaces the pointer meanwhile. The check runs on the copy, outside the
// lock.
SharedPtr<Supervisor> TelnetInterface::Root() {
    SharedPtr<Supervisor> root;
    {
        SafeObjectLock lock(*this);
        root = supervisor;
    }
    if (!root) {
        RaiseConditionViolation(telnet_interface::InstancedCheck, telnet_interface::InterfaceModule, __LINE__);
    }
    return root;
}

// Gives the number followed by the bank's condition: "5 (name)", "5 -Empty Bank-" for a null bank,
// or "5 -Unknown-" when the name cannot be read.
std::string TelnetInterface::FormatBankName(uint64_t bankId, BankAccessorBase* bank) {
    char number[24];
    // Twenty digits for the largest 64-bit number, a space and the terminator make 22 characters.
    std::snprintf(number, sizeof number, "%" PRIu64 " ", bankId);
    std::string label = number;
    if (bank == nullptr) {
        return label + "-Empty Bank-";
    }
    std::string name;
    if (!bank->GetName(name)) {
        return label + "-Unknown-";
    }
    // A name is a client's text: its control bytes would act on the
    // terminal, so they are shown as cat -v shows them (ESC as ^[, DEL as ^?).
    label += "(";
    for (const char c : name) {
        // Where char is signed, bytes from 0x80 upwards are negative and would pass the test for
        // control bytes; as unsigned values they are left as they are, which keeps UTF-8 names
        // readable.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            label += '^';
            // Flipping bit 0x40 gives the printable partner: 0x1B becomes 0x5B, "[", and 0x7F
            // becomes 0x3F, "?".
            label += static_cast<char>(byte ^ 0x40);
        } else {
            label += c;
        }
    }
    return label + ")";
}

// Only the first word is checked, so words after "print" are ignored. Root is called just for its
// check: without a Supervisor the violation is raised before any of the listing is written.
void TelnetInterface::ResArea(const TelnetArguments& arguments, std::string& reply) {
    if (arguments.empty() || arguments.front() != "print") {
        reply.append("FAIL;usage: resarea print\r\n");
        return;
    }
    (void)Root();
    reply.append("\r\n\r\n");
    reply.append("[Device Info]\r\n");
    reply.append("  Complete Internal Model Name = ")
        .append(ReservedArea::BoardName().GetBuffer())
        .append(":")
        .append(ReservedArea::ModelName().GetBuffer())
        .append("\r\n");
    reply.append("  Complete Public Model Name   = ")
        .append(ReservedArea::PublicFamilyName().GetBuffer())
        .append(TerminalNames::ModelNameSeparator().GetBuffer())
        .append(ReservedArea::PublicModelName().GetBuffer())
        .append("\r\n");
    reply.append("  Serial Number       = ").append(ReservedArea::SerialNumber().GetBuffer()).append("\r\n");
    reply.append("  Order Number        = ").append(ReservedArea::OrderNumber().GetBuffer()).append("\r\n");
    reply.append("[MAC Info]\r\n");
    // This address is read from the network interface, while the Profinet one below comes from the
    // reserved area, so the two can differ.
    reply.append("  Mac Number          = ").append(telnet_interface::EthernetMac()).append("\r\n");
    reply.append("  Mac Number Profinet = ")
        .append(telnet_interface::FormatMac(ReservedArea::MacAddress()))
        .append("\r\n");
    reply.append("\r\n");
}

void TelnetInterface::Temperatures(const TelnetArguments&, std::string& reply) {
    reply = "Thermal Sensors:\r\n";
    SharedPtr<Supervisor> root = Root();
    // Keyed by function number, which sorts the output and keeps only the first sensor of each
    // function.
    std::map<int32_t, HalNs::IThermalSensor*> sensors;
    for (HalNs::IThermalSensor* sensor : root->context.GetThermalSensors()) {
        // A sensor without hardware information has no function to be filed under and is left out.
        if (sensor != nullptr && sensor->GetHardwareInfo() != nullptr) {
            sensors.emplace(static_cast<int32_t>(sensor->GetHardwareInfo()->Function), sensor);
        }
    }
    for (const auto& [function, sensor] : sensors) {
        int32_t value = 0;
        // A failed reading drops the sensor from the list without a word, unlike a reading of
        // NoTemperature, which gets its own message.
        if (!sensor->GetTemperature(value)) {
            continue;
        }
        const std::string name = HalNs::FunctionEnumName(function);
        if (value == telnet_interface::NoTemperature) {
            reply.append(name).append(" temperature is not available.\r\n");
        } else {
            reply.append(name).append(" temperature: ").append(std::to_string(value)).append("\r\n");
        }
    }
}

namespace telnet_interface {
// The console holds no token: its device operations run only while nobody
// holds the Supervisor. The Supervisor refuses an empty token outright, so a
// fresh token that owns nothing stands for "no token".
static SharedPtr<OwnerToken> NoToken() {
    SharedPtr<OwnerToken> token = MakeShared<OwnerToken>("Generic Owner");
    if (!token) {
        RaiseConditionViolation(InstancedCheck, InterfaceModule, __LINE__);
    }
    return token;
}
}  // namespace telnet_interface

// Like the two slot commands below, passes a token that owns nothing; the Supervisor's boolean
// answer alone chooses between DONE and FAIL.
void TelnetInterface::Restart(const TelnetArguments&, std::string& reply) {
    reply.append(Root()->SafeReset(telnet_interface::NoToken()) ? telnet_interface::Done : "FAIL\r\n");
}

void TelnetInterface::CopyCurrentToFactory(const TelnetArguments&, std::string& reply) {
    reply.append(Root()->CopyCurrentToFactory(telnet_interface::NoToken()) ? telnet_interface::Done : "FAIL\r\n");
}

void TelnetInterface::ResetCurrentToFactory(const TelnetArguments&, std::string& reply) {
    reply.append(Root()->ResetCurrentToFactory(telnet_interface::NoToken()) ? telnet_interface::Done : "FAIL\r\n");
}

// Shows or changes the "network" entry of the boot information. "set" with a name stores it for
// the remote application, and "set" alone removes the entry, which selects the standard
// application.
void TelnetInterface::BootApp(const TelnetArguments& arguments, std::string& reply) {
    if (arguments.empty()) {
        reply.append(telnet_interface::BootAppUsage);
        return;
    }
    if (arguments[0] == "get") {
        BootInfoMap map;
        if (!ReadBootInfo(map)) {
            reply.append(telnet_interface::ReadFailure);
            return;
        }
        const auto network = map.find("network");
        if (network != map.end()) {
            reply.append("Remote application: ").append(network->second).append("\r\n");
        } else {
            reply.append("Standard application\r\n");
        }
        return;
    }
    if (arguments[0] != "set") {
        reply.append(telnet_interface::BootAppUsage);
        return;
    }
    // "set" takes at most one further argument, so an application name has to arrive as a single
    // word.
    if (arguments.size() >= 3) {
        reply.append(telnet_interface::ReadFailure).append(telnet_interface::BootAppUsage);
        return;
    }
    // Filled inside the callback but sent only once the result is known, so unreadable boot
    // information does not announce a setting. After a failed write the announcement still comes
    // before the FAIL line.
    std::string said;
    const BootInfoUpdate result = UpdateBootInfo([&arguments, &said](BootInfoMap& map) {
        if (arguments.size() == 2) {
            map["network"] = arguments[1];
            said = "Setting to Remote application: " + arguments[1] + "\r\n";
        } else {
            map.erase("network");
            said = "Setting to Standard application\r\n";
        }
        // True asks for the changed map to be written; BootSlot's callback returns false to leave
        // it unchanged.
        return true;
    });
    // Unreadable boot information is reported like the other boot commands
    // do, and the file is left as it is.
    if (result == BootInfoUpdate::ReadFailed) {
        reply.append(telnet_interface::ReadFailure);
        return;
    }
    reply.append(said).append(result == BootInfoUpdate::Written ? telnet_interface::Done
                                                                : telnet_interface::WriteFailure);
}

// "get" reports the slot named in the boot information, and "set" rewrites three entries together:
// the slot to run, the one to fall back to and the one for the next update. The new values depend
// on the slot the software was started from, not on the one stored last.
void TelnetInterface::BootSlot(const TelnetArguments& arguments, std::string& reply) {
    if (!arguments.empty() && arguments[0] == "get") {
        BootInfoMap map;
        if (!ReadBootInfo(map)) {
            reply.append(telnet_interface::ReadFailure);
            return;
        }
        const auto current = map.find("current");
        if (current == map.end()) {
            reply.append("Not Available\r\n");
        } else if (current->second == telnet_interface::FactorySlot) {
            reply.append("Factory slot\r\n");
        } else {
            reply.append(current->second).append("\r\n");
        }
        return;
    }
    // Stays false for missing arguments, another first word, a wrong number of words or an unknown
    // slot, so one test below sends the usage for all of them.
    bool known = false;
    if (arguments.size() == 2 && arguments[0] == "set") {
        known = arguments[1] == telnet_interface::FactorySlot;
        for (const char* slot : telnet_interface::UserSlots) {
            known = known || arguments[1] == slot;
        }
    }
    if (!known) {
        reply.append(telnet_interface::BootSlotUsage());
        return;
    }
    // Past the check above there are exactly two arguments, so this access is in range.
    const std::string& requested = arguments[1];
    const std::map<std::string, std::string>& startup = Root()->StartupBootEntries();
    const auto started = startup.find("current");
    const BootInfoUpdate result = UpdateBootInfo([&](BootInfoMap& map) {
        // Tested before the map is touched: without a start slot there is no value for "rollback",
        // and the update ends as Unchanged.
        if (started == startup.end()) {
            return false;
        }
        map["current"] = requested;
        map["rollback"] = started->second;
        // Takes the first user slot that is neither requested nor started from. Started from slotA
        // with slotB requested, "update" becomes slotC; started from Factory with slotA requested,
        // it becomes slotB. At most two of the three are ruled out, so one is found each time.
        for (const char* slot : telnet_interface::UserSlots) {
            if (requested != slot && started->second != slot) {
                map["update"] = slot;
                break;
            }
        }
        return true;
    });
    switch (result) {
        case BootInfoUpdate::ReadFailed:
            reply.append(telnet_interface::ReadFailure);
            break;
        case BootInfoUpdate::Unchanged:
            // The slot the software was started from is not known.
            reply.append("Not Available\r\n");
            break;
        case BootInfoUpdate::WriteFailed:
            reply.append(telnet_interface::WriteFailure);
            break;
        case BootInfoUpdate::Written:
            reply.append(telnet_interface::Done);
            break;
    }
}

// "status" shows the loaded bank; "load" stores a bank as the start-up bank and switches to it.
// Both need to own the storage, so even a status query is refused while another token holds it.
void TelnetInterface::Job(const TelnetArguments& arguments, std::string& reply) {
    if (arguments.empty()) {
        reply.append(telnet_interface::JobUsage);
        return;
    }
    if (arguments[0] == "status") {
        SharedPtr<JobStorage> storage = telnet_interface::StorageOf(*Root());
        SharedPtr<OwnerToken> token = telnet_interface::OwnStorage(storage);
        if (!token) {
            reply.append(telnet_interface::StatusRefused);
            return;
        }
        SharedPtr<RunningDeviceState> running = storage->runningState.DynamicCast<RunningDeviceState>();
        if (!running) {
            RaiseConditionViolation(telnet_interface::InstancedCheck, telnet_interface::InterfaceModule, __LINE__);
        }
        const RunningDeviceStateSnapshot snapshot = running->GetSnapshot();
        if (snapshot.jobState == NotConfigured) {
            // No line end: the prompt follows on the same line.
            reply.append("Emergency");
        } else {
            reply.append("Loaded bank: ").append(FormatBankName(snapshot.bankId, snapshot.bank.Get())).append("\r\n");
        }
        // Gives the storage back; the refusal above returned without owning it.
        token->ReleaseAll();
        return;
    }
    if (arguments[0] != "load" || arguments.size() != 2) {
        reply.append(telnet_interface::JobUsage);
        return;
    }
    // Bank numbers start at 0: with ten banks 9 is accepted and 10 refused. The number is checked
    // before ownership is taken, so a bad one never reaches the storage.
    uint64_t bankId = 0;
    if (!telnet_interface::LeadingNumber(arguments[1], bankId) || bankId >= ReservedArea::NumberOfBanks()) {
        reply.append("FAIL;Failed to load bank, invalid bank number\r\n");
        return;
    }
    SharedPtr<Supervisor> root = Root();
    SharedPtr<JobStorage> storage = telnet_interface::StorageOf(*root);
    SharedPtr<OwnerToken> token = telnet_interface::OwnStorage(storage);
    if (!token) {
        reply.append(telnet_interface::StatusRefused);
        return;
    }
    SharedPtr<RunningDeviceState> current = root->GetCurrentState().DynamicCast<RunningDeviceState>();
    SharedPtr<EnvironmentUpdate> modification = storage->ModifyEnvironment();
    // Goes on only when the device's current state is the very running state that the storage
    // holds and a modification could be opened. In any other state the cast leaves current empty,
    // and the "not ready" reply follows.
    if (current && current.Get() == storage->runningState.DynamicCast<RunningDeviceState>().Get() && modification) {
        modification->SetStartUpBank(bankId);
        // The start-up bank is stored before the switch, so a write error leaves the running bank
        // as it was.
        if (!modification->Commit(token)) {
            reply.append("FAIL;Failed to load bank, write error\r\n");
        } else if (current->SwitchCurrentBank(bankId, nullptr, token)) {
            reply.append(telnet_interface::Done);
        } else {
            // The bank is stored as the start-up bank all the same: the
            // device runs it from its next start.
            reply.append("FAIL;Failed to load bank, start-up bank stored but the switch failed\r\n");
        }
    } else {
        reply.append("FAIL;Failed to load bank, device is not ready\r\n");
    }
    // Reached after success and failure alike; a return added above, once the storage is owned,
    // would have to release the token too.
    token->ReleaseAll();
    modification.Reset();
}

// Gathers the words into one bit mask and restores all chosen stores with a single call, so order
// and repeated words make no difference: "jobs env jobs" equals "jobs env".
void TelnetInterface::RestoreDefaults(const TelnetArguments& arguments, std::string& reply) {
    if (arguments.empty()) {
        reply.append(telnet_interface::RestoreUsage);
        return;
    }
    int32_t mask = 0;
    for (const std::string& word : arguments) {
        if (word == "jobs") {
            mask |= JobStorage::Jobs;
        } else if (word == "env") {
            mask |= JobStorage::EnvironmentStore;
        } else if (word == "keyvalue") {
            mask |= JobStorage::KeyValueStore;
        } else if (word == "full") {
            mask |= JobStorage::Jobs | JobStorage::EnvironmentStore | JobStorage::KeyValueStore;
        } else {
            // The words are all checked before anything is restored, so "jobs typo" restores
            // nothing.
            reply.append(telnet_interface::RestoreUsage);
            return;
        }
    }
    SharedPtr<JobStorage> storage = telnet_interface::StorageOf(*Root());
    SharedPtr<OwnerToken> token = telnet_interface::OwnStorage(storage);
    if (!token) {
        reply.append("FAIL;Failed restore defaults, already in configuration\r\n");
        return;
    }
    const int32_t restored = storage->RestoreDefault(static_cast<JobStorage::RestoreDefaultEnum>(mask), token);
    // The result has to match the whole requested mask; any other value, a part of it included, is
    // answered as a failure.
    reply.append(restored == mask ? telnet_interface::Done : "FAIL;Failed restore defaults, device is not ready\r\n");
    token->ReleaseAll();
}

SharedPtr<Debug::Timestamp> TelnetInterface::Profiler() {
    SharedPtr<Debug::Timestamp> profiler = Root()->timestamp;
    if (!profiler) {
        RaiseConditionViolation(telnet_interface::InstancedCheck, telnet_interface::InterfaceModule, __LINE__);
    }
    return profiler;
}

// Returns a reference of its own taken under the lock, so a listing keeps working on the same
// snapshot when TakeSnapshot stores a new one meanwhile.
SharedPtr<Debug::Timestamp::Snapshoot> TelnetInterface::Snapshot() {
    SafeObjectLock lock(*this);
    return snapshot;
}

void TelnetInterface::StartTimestamp(const TelnetArguments&, std::string& reply) {
    Profiler()->Start();
    reply.append(telnet_interface::Done);
}

void TelnetInterface::StopTimestamp(const TelnetArguments& arguments, std::string& reply) {
    // Recording stops before the snapshot is taken. TakeSnapshot then writes the DONE line, so
    // none is added here.
    Profiler()->Stop();
    TakeSnapshot(arguments, reply);
}

void TelnetInterface::ClearTimestamp(const TelnetArguments&, std::string& reply) {
    // Clears the profiler only; the snapshot stored in this object is not replaced, and the
    // listing commands go on using it.
    Profiler()->Clear();
    reply.append(telnet_interface::Done);
}

// Fetches the snapshot from the profiler without holding the object lock and takes the lock just
// to store it. A new snapshot replaces the previous one.
void TelnetInterface::TakeSnapshot(const TelnetArguments&, std::string& reply) {
    SharedPtr<Debug::Timestamp::Snapshoot> taken = Profiler()->TakeSnapshot();
    if (!taken) {
        RaiseConditionViolation(telnet_interface::InstancedCheck, telnet_interface::InterfaceModule, __LINE__);
    }
    {
        SafeObjectLock lock(*this);
        snapshot = taken;
    }
    reply.append(telnet_interface::Done);
}

void TelnetInterface::ListTraces(const TelnetArguments&, std::string& reply) {
    SharedPtr<Debug::Timestamp::Snapshoot> taken = Snapshot();
    if (!taken) {
        reply.append(telnet_interface::NoSnapshot);
        return;
    }
    String text(telnet_interface::ListHeader);
    bool complete = true;
    // Each trace number is paired with the last entry of its trace, and Dump is given that entry
    // as its starting point.
    for (const auto& [trace, last] : taken->traces) {
        text.Append("Trace ");
        text.Append(static_cast<unsigned long>(trace));
        text.Append(":\r\n");
        // A failed dump ends the listing, but the text gathered so far is still sent; the missing
        // footer is the only sign that it was cut short.
        if (!taken->Dump(last, text)) {
            complete = false;
            break;
        }
    }
    if (complete) {
        text.Append(telnet_interface::TraceFooter);
    }
    reply.append(text.GetBuffer());
}

void TelnetInterface::ShowTrace(const TelnetArguments& arguments, std::string& reply) {
    uint64_t trace = 0;
    if (arguments.size() != 1 || !telnet_interface::LeadingNumber(arguments[0], trace)) {
        reply.append("FAIL;usage: showtrace (sequenceId)\r\n");
        return;
    }
    SharedPtr<Debug::Timestamp::Snapshoot> taken = Snapshot();
    if (!taken) {
        reply.append(telnet_interface::NoSnapshot);
        return;
    }
    const auto found = taken->traces.find(trace);
    // A number that the snapshot does not hold adds nothing to the reply.
    if (found == taken->traces.end()) {
        return;
    }
    String text("");
    (void)taken->Dump(found->second, text);
    reply.append(text.GetBuffer());
}

// Measures the gaps between neighbouring entries of each trace and sums them up over all traces of
// the snapshot. Nothing is kept between calls, so the same snapshot gives the same figures again.
void TelnetInterface::StatTraces(const TelnetArguments&, std::string& reply) {
    SharedPtr<Debug::Timestamp::Snapshoot> taken = Snapshot();
    if (!taken) {
        reply.append(telnet_interface::NoSnapshot);
        return;
    }
    String text(telnet_interface::StatsHeader);
    // Keyed by the pair of labels, so equal steps from different traces share one record and the
    // output is sorted by label. "A" to "B" and "B" to "A" are separate records.
    std::map<std::pair<std::string, std::string>, telnet_interface::IntervalStats> intervals;
    for (const auto& [trace, last] : taken->traces) {
        // Walks each trace from its last entry back to its first. A trace with a single entry has
        // no gap and adds no sample.
        for (SharedPtr<Debug::Timestamp::Entry> entry = last; entry;) {
            SharedPtr<Debug::Timestamp::Entry> previous = entry->GetSequencePrevious();
            if (!previous) {
                break;
            }
            bool linked = false;
            {
                // The forward link is read under the entry's own lock, then checked outside it: it
                // must lead back to the entry just left, or the gap would join two entries that
                // are not neighbours.
                SafeObjectLock lock(*previous);
                linked = previous->SequenceNext.Get() == entry.Get();
            }
            if (!linked) {
                RaiseConditionViolation("startEntry == entry->SequenceNext", telnet_interface::InterfaceModule,
                                        __LINE__);
            }
            // An end stamp after the later start wraps around 2^32.
            const uint32_t interval = static_cast<uint32_t>(entry->StartTime) - static_cast<uint32_t>(previous->EndTime);
            // Creates a record only for a new pair of labels, and added then tells whether this is
            // its first sample. An end stamp of 1000 followed by a start stamp of 1250 adds 250 to
            // the pair's record.
            const auto [record, added] = intervals.try_emplace({previous->Text, entry->Text});
            if (added) {
                record->second.Start(static_cast<float>(interval), trace);
            } else {
                record->second.Add(static_cast<float>(interval), trace);
            }
            entry = previous;
        }
    }
    bool complete = true;
    for (const auto& [labels, stats] : intervals) {
        // The snapshot's buffer serves as scratch space for every line. Its size is taken with
        // sizeof, so the member has to stay an array; with a pointer the lines would be cut to the
        // pointer's size.
        if (!stats.Format(labels.first, labels.second, taken->buffer, sizeof taken->buffer, text)) {
            complete = false;
            break;
        }
    }
    // As in ListTraces, the footer is written only when every record could be formatted.
    if (complete) {
        text.Append(telnet_interface::TraceFooter);
    }
    reply.append(text.GetBuffer());
}

}  // namespace ORK710_NS
