// The console's device commands on a Supervisor over fake devices: the boot
// commands on a temporary "BootInfo.txt" (checked after each command with
// Python's zlib.crc32, and changed by two sessions at once), the job and
// defaults commands on a started job store, the temperatures, the device
// report and the guarded device operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BootInfo.hpp"
#include "CapsuleDocuments.hpp"
#include "DeviceStates.hpp"
#include "DigitalIo.hpp"
#include "FilesPaths.hpp"
#include "HalLiquidLens.hpp"
#include "HalStandardLens.hpp"
#include "HalVirtualSensor.hpp"
#include "Output.hpp"
#include "ReservedArea.hpp"
#include "RunningDeviceState.hpp"
#include "StorageTestSupport.h"
#include "Supervisor.hpp"
#include "TelnetInterface.hpp"
#include "ThreadPoolTestSupport.h"
#include "TimerBio.h"

namespace telnet_interface_test {

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WaitToken;

// The expected replies carry their full text down to the "\r\n", since the tests compare whole
// strings. ReadFailure is also used as a prefix: BootApp "set" with two names answers it followed
// by the usage line.
const std::string ReadFailure = "FAIL;Failed read enviroment, invalid environment\r\n";
const std::string BootAppUsage = "FAIL;usage: BootApp (get|set [Remote Application])\r\n";
const std::string BootSlotUsage = "FAIL;usage: BootSlot (get|set (Factory|slotA|slotB|slotC))\r\n";
const std::string JobUsage = "FAIL;usage: job (status|load (bankId))\r\n";
const std::string RestoreUsage = "FAIL;usage: restoreDefaults (jobs|env|keyvalue|full)+\r\n";

using Command = void (TelnetInterface::*)(const TelnetArguments&, std::string&);

// Runs one command through a member pointer, so that tables can hold commands as data. The reply
// starts empty here, which hides whether a command appends to the string or replaces it;
// TemperaturesTable therefore calls its command directly with a filled string.
std::string Reply(TelnetInterface& telnet, Command command, const TelnetArguments& arguments) {
    std::string reply;
    (telnet.*command)(arguments, reply);
    return reply;
}

// Reads in binary mode so that the stored CRC and the zero bytes between records come back
// unchanged. A file that cannot be opened gives an empty string, the same as an empty file.
std::string FileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The file as Python reads it: "crc-bad" when the stored CRC-32 is not
// zlib.crc32 of the records, else the records "key=value" joined by ",".
std::string PythonView(const std::string& path) {
    // The zero byte passes through two layers of escaping: the C++ literal holds four backslashes,
    // the shell receives two inside its double quotes, and Python sees b'\0'. The first four bytes
    // are read as a little-endian unsigned number, and end='' keeps a line end out of the compared
    // text. The path stands in single quotes, so it must not contain one itself.
    return storagetest::Shell(
        "/usr/bin/python3 -c \"import sys, zlib, struct\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "if struct.unpack('<I', data[:4])[0] != zlib.crc32(data[4:]):\n"
        "    print('crc-bad', end='')\n"
        "else:\n"
        "    print(','.join(r.decode() for r in data[4:].split(b'\\\\0') if r), end='')\n"
        "\" '" + path + "'");
}

// A Supervisor over fake devices whose folder registry points at a fresh
// root with 32 bank slots; "BootInfo.txt" is written before it is made, so
// that its start-up boot entries are those.
struct BootRig {
    // The order matters: the path is asked for after UseRoot, so that it lies under the fresh
    // root, and the file is written before the Supervisor is made. EXPECT is used because gtest's
    // fatal assertions cannot be used in a constructor.
    explicit BootRig(const BootInfoMap& initial) {
        EXPECT_TRUE(runtimetest::EnsureRuntime());
        root = storagetest::NewRoot();
        storagetest::UseRoot(root);
        path = FilesPaths::BootInfoFilePath();
        EXPECT_TRUE(WriteBootInfo(initial));
        supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        telnet = MakeShared<TelnetInterface>(SharedPtr<WaitToken>());
        telnet->Build(supervisor);
    }
    // Takes things down in the reverse order of their making: the console goes before the
    // Supervisor it was built on, and the folder is removed last, when neither of the rig's own
    // references is left.
    ~BootRig() {
        telnet.Reset();
        supervisor.Reset();
        storagetest::Shell("rm -rf '" + root + "'");
    }

    // Declared before the Supervisor that is made over it, so it is destroyed after it. Keep this
    // order when adding members.
    storagetest::CameraContext context;
    std::string root;
    std::string path;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<TelnetInterface> telnet;
};

// "other" is a key that none of the commands names; the tables expect it to survive each rewrite.
// "current" makes slotA the start-up slot, the value that later turns up as "rollback".
const BootInfoMap StartedFromSlotA{{"current", "slotA"}, {"rollback", "Factory"}, {"update", "slotB"},
                                   {"other", "kept"}};

TEST(TelnetInterfaceTest, BootCommandsTable) {
    BootRig rig(StartedFromSlotA);
    struct Row {
        Command command;
        TelnetArguments arguments;
        std::string reply;
        std::string file;  // as Python reads it afterwards
    };
    // The files expected after each change, with slotA as the start-up slot. "rollback" becomes
    // slotA even when "current" was slotB just before, so it follows the start-up slot and not the
    // previous entry. In toB, toA and toFactory "update" is the first of slotA, slotB and slotC
    // that is neither current nor rollback: with slotB current and slotA as rollback it is slotC.
    const std::string start = "current=slotA,other=kept,rollback=Factory,update=slotB";
    const std::string toB = "current=slotB,other=kept,rollback=slotA,update=slotC";
    const std::string toA = "current=slotA,other=kept,rollback=slotA,update=slotB";
    const std::string toFactory = "current=Factory,other=kept,rollback=slotA,update=slotB";
    const std::string remote = "current=Factory,network=pc 1,other=kept,rollback=slotA,update=slotB";
    // The rows run on one rig and build on each other, so a row's expected file is the next row's
    // starting point, and inserting or moving a row shifts the later ones. Words after "get" are
    // ignored, while a surplus word after "set" is refused. Names and verbs are case sensitive, as
    // "slota" and "Get" show. A refused command leaves the file as it was.
    const Row rows[] = {
        {&TelnetInterface::BootSlot, {"get"}, "slotA\r\n", start},
        {&TelnetInterface::BootSlot, {"set", "slotB"}, "DONE;\r\n", toB},
        {&TelnetInterface::BootSlot, {"get", "more"}, "slotB\r\n", toB},
        {&TelnetInterface::BootSlot, {"set", "slotA"}, "DONE;\r\n", toA},
        {&TelnetInterface::BootSlot, {"set", "Factory"}, "DONE;\r\n", toFactory},
        {&TelnetInterface::BootSlot, {"get"}, "Factory slot\r\n", toFactory},
        {&TelnetInterface::BootSlot, {}, BootSlotUsage, toFactory},
        {&TelnetInterface::BootSlot, {"set"}, BootSlotUsage, toFactory},
        {&TelnetInterface::BootSlot, {"set", "slotD"}, BootSlotUsage, toFactory},
        {&TelnetInterface::BootSlot, {"set", "slota"}, BootSlotUsage, toFactory},
        {&TelnetInterface::BootSlot, {"set", "slotB", "x"}, BootSlotUsage, toFactory},
        {&TelnetInterface::BootSlot, {"put", "slotB"}, BootSlotUsage, toFactory},
        {&TelnetInterface::BootApp, {}, BootAppUsage, toFactory},
        {&TelnetInterface::BootApp, {"get"}, "Standard application\r\n", toFactory},
        {&TelnetInterface::BootApp, {"set", "pc 1"}, "Setting to Remote application: pc 1\r\nDONE;\r\n", remote},
        {&TelnetInterface::BootApp, {"get"}, "Remote application: pc 1\r\n", remote},
        {&TelnetInterface::BootApp, {"set", "a", "b"}, ReadFailure + BootAppUsage, remote},
        {&TelnetInterface::BootApp, {"Get"}, BootAppUsage, remote},
        {&TelnetInterface::BootApp, {"set"}, "Setting to Standard application\r\nDONE;\r\n", toFactory},
        {&TelnetInterface::BootApp, {"set"}, "Setting to Standard application\r\nDONE;\r\n", toFactory},
        {&TelnetInterface::ResetCurrentToFactory, {}, "DONE;\r\n",
         "current=Factory,other=kept,rollback=Factory,update=slotB"},
    };
    for (const Row& row : rows) {
        // Labels a failing row with its first two arguments; a missing argument counts as empty
        // text, so the row without arguments can be labelled too.
        const std::string what = (row.arguments.empty() ? std::string() : row.arguments.front()) + " " +
                                 (row.arguments.size() > 1 ? row.arguments[1] : "");
        EXPECT_EQ(Reply(*rig.telnet, row.command, row.arguments), row.reply) << what;
        // Checked after rows that only read or are refused as well, so an unwanted write shows up
        // at the command that made it.
        EXPECT_EQ(PythonView(rig.path), row.file) << what;
    }
}

// The damage is done after the rig is made, so the start-up entries come from the good file. The
// commands must still fail, including "get", which shows that they look at the file again when
// called.
TEST(TelnetInterfaceTest, CorruptBootInformationIsReportedAndNeverRewritten) {
    BootRig rig(StartedFromSlotA);
    std::string bytes = FileBytes(rig.path);
    // Bytes 0 to 3 hold the CRC, so byte 6 is the third byte of the first record, "current=slotA".
    // Flipping bit 0x20 turns its 'r' into 'R': the text stays readable and only the checksum
    // tells that it changed.
    bytes[6] ^= 0x20;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the first command reads it.
    std::ofstream(rig.path, std::ios::binary) << bytes;
    struct Row {
        Command command;
        TelnetArguments arguments;
    };
    const Row rows[] = {
        {&TelnetInterface::BootApp, {"get"}},          {&TelnetInterface::BootApp, {"set", "pc"}},
        {&TelnetInterface::BootApp, {"set"}},          {&TelnetInterface::BootSlot, {"get"}},
        {&TelnetInterface::BootSlot, {"set", "slotB"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Reply(*rig.telnet, row.command, row.arguments), ReadFailure) << row.arguments.front();
        // Compared with the damaged bytes and not with the original ones: a command that repaired
        // the file or wrote a fresh one over it would fail here.
        EXPECT_EQ(FileBytes(rig.path), bytes);
    }
    // Kept out of the table because this command answers a bare "FAIL" without the text about the
    // environment.
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::ResetCurrentToFactory, {}), "FAIL\r\n");
    EXPECT_EQ(FileBytes(rig.path), bytes);
}

// Without a "current" entry there is no start-up slot to use as rollback, so even a well-formed
// "set slotB" answers "Not Available" instead of "DONE;", and the file keeps its single record.
TEST(TelnetInterfaceTest, UnknownStartSlotWritesNothing) {
    BootRig rig(BootInfoMap{{"other", "kept"}});
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::BootSlot, {"get"}), "Not Available\r\n");
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::BootSlot, {"set", "slotB"}), "Not Available\r\n");
    EXPECT_EQ(PythonView(rig.path), "other=kept");
}

TEST(TelnetInterfaceTest, TwoSessionsChangingTheBootInformationLoseNoUpdate) {
    BootRig rig(StartedFromSlotA);
    // A second console on the same Supervisor stands for a second session; the two share the boot
    // file but no console object.
    SharedPtr<TelnetInterface> second = MakeShared<TelnetInterface>(SharedPtr<WaitToken>());
    second->Build(rig.supervisor);
    // An even number of rounds makes the last index, 59, odd, so the last slot set is slotB.
    // Changing this to an odd number changes the expected final slots.
    constexpr int Rounds = 60;
    // Each vector is filled by one thread and read after that thread is joined, so neither needs a
    // lock.
    std::vector<std::string> appReplies;
    std::vector<std::string> slotReplies;
    // One session names remote applications, the other changes slots, and a
    // third party counts its own read-modify-writes.
    std::thread apps([&] {
        for (int i = 0; i < Rounds; ++i) {
            appReplies.push_back(Reply(*rig.telnet, &TelnetInterface::BootApp, {"set", "pc" + std::to_string(i)}));
        }
    });
    std::thread slots([&] {
        for (int i = 0; i < Rounds; ++i) {
            slotReplies.push_back(Reply(*second, &TelnetInterface::BootSlot, {"set", i % 2 == 0 ? "slotC" : "slotB"}));
        }
    });
    std::thread counter([&] {
        for (int i = 0; i < Rounds; ++i) {
            (void)UpdateBootInfo([](BootInfoMap& map) {
                // An absent key counts from 1, so 60 undisturbed rounds end at 60; a
                // read-modify-write that overlapped another would lose an increment or another
                // session's entry. The line relies on the right side being evaluated first, the
                // C++17 order: otherwise map["count"] on the left could create the empty entry
                // before count() looks for it.
                map["count"] = std::to_string(map.count("count") != 0 ? std::stoi(map["count"]) + 1 : 1);
                return true;
            });
        }
    });
    // The joins come before any check, as the checks read the threads' vectors and the final file.
    apps.join();
    slots.join();
    counter.join();
    for (int i = 0; i < Rounds; ++i) {
        EXPECT_EQ(appReplies[i], "Setting to Remote application: pc" + std::to_string(i) + "\r\nDONE;\r\n");
        EXPECT_EQ(slotReplies[i], "DONE;\r\n");
    }
    // The three writers change different keys, so the end state does not depend on how they
    // interleaved: 60 counts, the last application "pc59", and slotB from round 59 with slotA as
    // rollback and slotC as update.
    EXPECT_EQ(PythonView(rig.path), "count=" + std::to_string(Rounds) + ",current=slotB,network=pc" +
                                        std::to_string(Rounds - 1) + ",other=kept,rollback=slotA,update=slotC");
}

TEST(TelnetInterfaceTest, GuardedDeviceOperationsFailWhileAnotherTokenHoldsTheSupervisor) {
    BootRig rig(StartedFromSlotA);
    SharedPtr<OwnerToken> holder = MakeShared<OwnerToken>();
    // Fatal on purpose: the loop below calls Restart and the two Factory commands, and the test
    // means them to meet a Supervisor that is already owned.
    ASSERT_TRUE(holder->TryOwn(SharedPtr<IOwningInitiziator>(rig.supervisor)));
    for (Command command : {&TelnetInterface::Restart, &TelnetInterface::CopyCurrentToFactory,
                            &TelnetInterface::ResetCurrentToFactory}) {
        EXPECT_EQ(Reply(*rig.telnet, command, {}), "FAIL\r\n");
    }
    // The reply alone would not show a command that first wrote and then failed; the untouched
    // entries, rollback still Factory, show that nothing was written.
    EXPECT_EQ(PythonView(rig.path), "current=slotA,other=kept,rollback=Factory,update=slotB");
    holder->ReleaseAll();
}

class FakeThermalSensor final : public HalNs::IThermalSensor {
public:
    explicit FakeThermalSensor(HalNs::FunctionEnum function) { info.Function = function; }
    const HalNs::HardwareInfo* GetHardwareInfo() const override { return &info; }
    // The value is stored even when the reading is declared failed, so a caller that ignored the
    // result would print 0 instead of noticing the failure.
    bool GetTemperature(int32_t& reading) override {
        reading = value;
        return readable;
    }

    HalNs::HardwareInfo info;
    int32_t value = 0;
    bool readable = true;
};

TEST(TelnetInterfaceTest, TemperaturesTable) {
    ASSERT_TRUE(runtimetest::EnsureRuntime());
    runtimetest::FakeContext none;
    runtimetest::FakeContext three;
    // Registered out of order: listed in the order of their functions.
    three.Add<FakeThermalSensor>(HalNs::THERMAL_SENSOR_POWER_BOARD)->value = -127;
    three.Add<FakeThermalSensor>(HalNs::THERMAL_SENSOR_LIQUID_LENS)->readable = false;
    three.Add<FakeThermalSensor>(HalNs::THERMAL_SENSOR_MOTHER_BOARD)->value = 41250;
    struct Row {
        runtimetest::FakeContext* context;
        std::string reply;
    };
    // Two kinds of missing reading are told apart. A sensor whose read fails, the liquid lens,
    // gets no line at all, while a successful reading of -127, the power board, is listed as not
    // available. Other values are printed as they are, without conversion: 41250 stays 41250.
    const Row rows[] = {
        {&none, "Thermal Sensors:\r\n"},
        {&three, "Thermal Sensors:\r\nTHERMAL_SENSOR_MOTHER_BOARD temperature: 41250\r\n"
                 "THERMAL_SENSOR_POWER_BOARD temperature is not available.\r\n"},
    };
    for (const Row& row : rows) {
        // Each row gets its own Supervisor over that row's devices. The console is declared after
        // it and so is destroyed first; the contexts live outside the loop and outlast both.
        SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(*row.context, CommandLineSettings{});
        TelnetInterface telnet{SharedPtr<WaitToken>()};
        telnet.Build(supervisor);
        // The reply is replaced, not appended to.
        std::string reply = "stale";
        telnet.Temperatures({"ignored"}, reply);
        EXPECT_EQ(reply, row.reply);
    }
}

TEST(TelnetInterfaceTest, ResAreaReport) {
    BootRig rig(StartedFromSlotA);
    DeviceInformation information;
    information.numberOfBanks = 32;
    // The size argument bounds each copy to its field and leaves it terminated, so a longer text
    // would be cut and not run into the next field.
    std::snprintf(information.modelName, sizeof information.modelName, "M-1");
    std::snprintf(information.serialNumber, sizeof information.serialNumber, "S-1");
    std::snprintf(information.orderNumber, sizeof information.orderNumber, "O-1");
    std::snprintf(information.publicFamilyName, sizeof information.publicFamilyName, "Fam");
    std::snprintf(information.publicModelName, sizeof information.publicModelName, "Mod");
    // Given in lower case on purpose: the report is expected to print the letters in upper case.
    std::snprintf(information.macAddressText, sizeof information.macAddressText, "00:11:22:aa:bb:cc");
    ReservedArea::Publish(information);
    // No word, a wrong case and an unknown word are refused alike. A further word after "print" is
    // accepted, as the call below shows.
    for (const TelnetArguments& wrong : {TelnetArguments{}, TelnetArguments{"Print"}, TelnetArguments{"show"}}) {
        EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::ResArea, wrong), "FAIL;usage: resarea print\r\n");
    }
    const std::string report = Reply(*rig.telnet, &TelnetInterface::ResArea, {"print", "more"});
    // The board's name is asked for at run time, so that the expected text holds on whichever
    // board the test runs. The head stops just before the Ethernet address, which also depends on
    // the machine.
    const std::string head = std::string("\r\n\r\n[Device Info]\r\n  Complete Internal Model Name = ") +
                             ReservedArea::BoardName().GetBuffer() +
                             ":M-1\r\n  Complete Public Model Name   = Fam:Mod\r\n  Serial Number       = S-1\r\n"
                             "  Order Number        = O-1\r\n[MAC Info]\r\n  Mac Number          = ";
    ASSERT_EQ(report.substr(0, head.size()), head);
    const std::string tail = "\r\n  Mac Number Profinet = 00:11:22:AA:BB:CC\r\n\r\n";
    // Guards the subtractions below. The sizes are unsigned, so a report shorter than head and
    // tail together would wrap to a huge position or length instead of giving a negative one.
    ASSERT_GE(report.size(), head.size() + tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
    // The Ethernet MAC: the interface's, or "Not Available" without one.
    const std::string mac = report.substr(head.size(), report.size() - head.size() - tail.size());
    // The address itself cannot be known beforehand, so its form is checked: six pairs of digits
    // and five colons make 17 characters, with the first colon at index 2.
    EXPECT_TRUE(mac == "Not Available" || (mac.size() == 17 && mac[2] == ':')) << mac;
    storagetest::UseRoot(rig.root);
}

// A null job gives the empty-bank text. The second number is the largest 64-bit unsigned value,
// which must not come out as -1.
TEST(TelnetInterfaceTest, FormatBankName) {
    EXPECT_EQ(TelnetInterface::FormatBankName(3, nullptr), "3 -Empty Bank-");
    EXPECT_EQ(TelnetInterface::FormatBankName(18446744073709551615u, nullptr), "18446744073709551615 -Empty Bank-");
}

// A started job store with its running state current (started or not), the
// Supervisor's members set as the application sets them.
struct StoreRig {
    // outputsTaken: another client holds the outputs when the store starts,
    // so that the running job cannot be configured (the emergency state).
    // prepare: runs on the fresh root before the Supervisor is made (boot
    // information, installed capsules, devices of the context).
    explicit StoreRig(bool outputsTaken = false, const std::function<void(StoreRig&)>& prepare = {}) {
        // The steps depend on each other: the root is chosen before anything is prepared in it,
        // the preparation runs before the Supervisor is made, and the store is built on the
        // Supervisor and started before its running state is handed over.
        EXPECT_TRUE(runtimetest::EnsureRuntime());
        root = storagetest::NewRoot();
        storagetest::UseRoot(root);
        // The callback receives a half-made rig: context, root and the token "other" can be used,
        // while supervisor, storage and telnet are still null. An empty function is skipped, which
        // is the default.
        if (prepare) {
            prepare(*this);
        }
        InstallDigitalIo();
        InstallRunningDeviceState();
        supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        // This has to sit between making the Supervisor, which supplies the outputs, and starting
        // the store, which has to find them taken. The token keeps them until the rig is
        // destroyed.
        if (outputsTaken) {
            for (HalNs::FunctionEnum output : {HalNs::OUTPUT_1, HalNs::OUTPUT_2, HalNs::OUTPUT_3}) {
                EXPECT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(supervisor->GetOutput(output))));
            }
        }
        storage = MakeShared<JobStorage>();
        storage->Build(supervisor);
        EXPECT_TRUE(storage->Start());
        // Checked because the rest of the rig leans on it: the next lines hand this state to the
        // Supervisor, and Running() dereferences it.
        EXPECT_TRUE(storage->runningState);
        supervisor->jobStorage = storage;
        supervisor->runningState = SharedPtr<IDeviceState>(storage->runningState);
        SharedPtr<IDeviceState> previous;
        (void)supervisor->ReturnToState(supervisor->runningState, previous, MakeShared<OwnerToken>());
        telnet = MakeShared<TelnetInterface>(SharedPtr<WaitToken>());
        telnet->Build(supervisor);
    }
    // The console goes first, then the outputs are released and the device is moved out of the
    // running state, so that the store is stopped while it is not the current one. The
    // Supervisor's references to the store and its state are cleared before the rig's own are
    // dropped, and the folder is removed last.
    ~StoreRig() {
        telnet.Reset();
        other->ReleaseAll();
        SharedPtr<IDeviceState> previous;
        (void)supervisor->SwitchCurrentState(MakeShared<HMIDeviceState>(), previous, MakeShared<OwnerToken>());
        (void)storage->Stop();
        supervisor->runningState.Reset();
        supervisor->jobStorage.Reset();
        storage.Reset();
        supervisor.Reset();
        storagetest::Shell("rm -rf '" + root + "'");
    }
    // Valid once the store has started with a state of this type; the result of the cast is
    // dereferenced without a test.
    RunningDeviceState& Running() { return *storage->runningState.DynamicCast<RunningDeviceState>(); }
    // Reads the bank from the store's environment. 99 lies outside the 32 bank slots, numbered 0
    // to 31, so a missing environment or a failed read can never match a bank that a test expects.
    uint64_t StartUpBank() {
        uint64_t bank = 99;
        SharedPtr<Environment> environment = storage->GetEnvironment();
        return environment && environment->GetStartUpBank(bank) ? bank : 99;
    }

    storagetest::CameraContext context;
    std::string root;
    SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    SharedPtr<Supervisor> supervisor;
    SharedPtr<JobStorage> storage;
    SharedPtr<TelnetInterface> telnet;
};

TEST(TelnetInterfaceTest, JobTable) {
    StoreRig rig;
    struct Row {
        TelnetArguments arguments;
        std::string reply;
        uint64_t startUpBank;
        uint64_t runningBank;
    };
    // The rows share one rig, so the banks carry over: "load 5abc" leaves bank 5, which the
    // following status reports. The number is read from the leading digits, so "5abc" is 5 while
    // "abc" is refused. With 32 slots, 31 is the last valid bank and 32 the first invalid one.
    // "load" takes exactly one number, whereas words after "status" are ignored.
    const Row rows[] = {
        {{}, JobUsage, 0, 0},
        {{"status"}, "Loaded bank: 0 -Empty Bank-\r\n", 0, 0},
        {{"load"}, JobUsage, 0, 0},
        {{"load", "5", "6"}, JobUsage, 0, 0},
        {{"Load", "5"}, JobUsage, 0, 0},
        {{"load", "32"}, "FAIL;Failed to load bank, invalid bank number\r\n", 0, 0},
        {{"load", "abc"}, "FAIL;Failed to load bank, invalid bank number\r\n", 0, 0},
        {{"load", "-1"}, "FAIL;Failed to load bank, invalid bank number\r\n", 0, 0},
        {{"load", "5abc"}, "DONE;\r\n", 5, 5},
        {{"status", "more"}, "Loaded bank: 5 -Empty Bank-\r\n", 5, 5},
        {{"load", "31"}, "DONE;\r\n", 31, 31},
    };
    for (const Row& row : rows) {
        const std::string what = row.arguments.empty() ? "" : row.arguments.back();
        EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::Job, row.arguments), row.reply) << what;
        // A load has to change both the bank remembered for the next start and the one running
        // now. Checking both after each row also shows that a refused load changed neither.
        EXPECT_EQ(rig.StartUpBank(), row.startUpBank) << what;
        EXPECT_EQ(rig.Running().CurrentBankId(), row.runningBank) << what;
    }
    // Nothing stays owned by the commands' tokens.
    EXPECT_FALSE(rig.storage->GetOwner());
}

TEST(TelnetInterfaceTest, JobAndRestoreRefusedWhileAnotherTokenHoldsTheStore) {
    StoreRig rig;
    SharedPtr<OwnerToken> holder = MakeShared<OwnerToken>();
    ASSERT_TRUE(holder->TryOwn(SharedPtr<IOwningInitiziator>(rig.storage)));
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::Job, {"status"}),
              "FAIL;Failed to get status, already in configuration\r\n");
    // A refused load gives the same text as a refused status, including the words "get status".
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::Job, {"load", "3"}),
              "FAIL;Failed to get status, already in configuration\r\n");
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::RestoreDefaults, {"full"}),
              "FAIL;Failed restore defaults, already in configuration\r\n");
    EXPECT_EQ(rig.StartUpBank(), 0u);
    // The refused commands must leave the ownership alone: the store still belongs to the holder,
    // so none of them took it over or released it on the way out.
    EXPECT_EQ(rig.storage->GetOwner().Get(), holder.Get());
    holder->ReleaseAll();
}

TEST(TelnetInterfaceTest, JobLoadWhileTheEnvironmentIsBeingModifiedOrTheDeviceIsElsewhere) {
    StoreRig rig;
    {
        // The open update lives in this inner block and is given up at its end. The second half
        // therefore fails because of the device's state alone, although the reply is the same.
        SharedPtr<EnvironmentUpdate> busy = rig.storage->ModifyEnvironment();
        ASSERT_TRUE(busy);
        EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::Job, {"load", "3"}),
                  "FAIL;Failed to load bank, device is not ready\r\n");
    }
    SharedPtr<IDeviceState> previous;
    ASSERT_TRUE(rig.supervisor->SwitchCurrentState(MakeShared<HMIDeviceState>(), previous, MakeShared<OwnerToken>()));
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::Job, {"load", "3"}),
              "FAIL;Failed to load bank, device is not ready\r\n");
    // Covers both refusals: with the device in another state the load must be turned down before
    // the start-up bank is stored, otherwise the next start would use bank 3.
    EXPECT_EQ(rig.StartUpBank(), 0u);
}

TEST(TelnetInterfaceTest, JobStatusInTheEmergencyStateHasNoLineEnd) {
    StoreRig rig(true);
    // Makes sure that taking the outputs really kept the job from being configured; without this
    // the status below would be tested in the wrong state.
    ASSERT_EQ(rig.Running().GetJobState(), NotConfigured);
    // The status command gives the bare word here, unlike the "Loaded bank" line that ends in
    // "\r\n". The device report supplies the line end itself, which
    // InfoInTheEmergencyStateAndItsUpTime checks.
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::Job, {"status"}), "Emergency");
}

TEST(TelnetInterfaceTest, RestoreDefaultsMaskTable) {
    StoreRig rig;
    struct Row {
        TelnetArguments arguments;
        bool keyValueBusy;
        std::string reply;
        int32_t restored;  // the masks the store announced, summed
    };
    // The masks are bits: jobs and env together give 3, keyvalue gives 4 and full gives 7. Naming
    // keyvalue twice still gives 4, not 8, so the words are merged before restoring. An unknown
    // word refuses the whole command, even after a valid "jobs". With the key-value store busy,
    // "full" answers FAIL but has still restored the other two parts, 7 - 4 = 3.
    const Row rows[] = {
        {{}, false, RestoreUsage, 0},
        {{"jobs", "bogus"}, false, RestoreUsage, 0},
        {{"Jobs"}, false, RestoreUsage, 0},
        {{"jobs", "env"}, false, "DONE;\r\n", 3},
        {{"keyvalue", "keyvalue"}, false, "DONE;\r\n", 4},
        {{"full"}, false, "DONE;\r\n", 7},
        {{"full"}, true, "FAIL;Failed restore defaults, device is not ready\r\n", 3},
        {{"keyvalue"}, true, "FAIL;Failed restore defaults, device is not ready\r\n", 0},
    };
    // Sums the masks the store announces as restored.
    struct Restored final : VivedOzuzoveDezezazudNs::BaseDelegate2<JobStorage&, JobStorage::RestoreDefaultEnum> {
        // Adds up instead of keeping the last mask, so it does not matter whether the store
        // announces its parts together or one by one, while a part announced twice would show.
        void Invoke(JobStorage&, JobStorage::RestoreDefaultEnum mask) override { sum += mask; }
        int Count() const override { return 1; }
        // Equality is identity: another handler with the same sum is a different one.
        bool Equals(const BaseDelegate2& other) const override { return &other == this; }
        int32_t sum = 0;
    };
    for (const Row& row : rows) {
        // A new handler for each row starts the sum at 0. It is a local object, so it is
        // unsubscribed before the row ends and the next one takes its place.
        Restored handler;
        rig.storage->restoreDefaultChanged.Subscribe(handler);
        // Holds the key-value store open for the length of this row; it is released at the end of
        // the iteration, so the next row decides anew.
        SharedPtr<KeyValueUpdate> busy;
        if (row.keyValueBusy) {
            busy = rig.storage->ModifyKeyValue();
            ASSERT_TRUE(busy);
        }
        const std::string what = row.arguments.empty() ? "" : row.arguments.front();
        EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::RestoreDefaults, row.arguments), row.reply) << what;
        rig.storage->restoreDefaultChanged.Unsubscribe(handler);
        EXPECT_EQ(handler.sum, row.restored) << what;
        EXPECT_FALSE(rig.storage->GetOwner()) << what;
    }
}

// Fakes of the camera head's devices, made by the context's Add from their
// function; the tests fill their hardware information.
class FakeSensor final : public HalNs::VirtualSensor {
public:
    explicit FakeSensor(HalNs::FunctionEnum) : VirtualSensor(new HalNs::Sensor::HardwareInfo) {}
    // Returning null stands for a sensor that is there but gives no information, which the report
    // words differently from having no sensor. Info() still reaches the data, so the tests can
    // fill it either way.
    const HalNs::Sensor::HardwareInfo* GetHardwareInfo() const override {
        return withInformation ? hardwareInfo_ : nullptr;
    }
    HalNs::Sensor::HardwareInfo& Info() { return *hardwareInfo_; }
    bool withInformation = true;
};

class FakeStandardLens final : public HalNs::BaseStandardLens {
public:
    explicit FakeStandardLens(HalNs::FunctionEnum function)
        : BaseStandardLens(new HalNs::Lens::StandardLens::HardwareInfo(function, false, -1)) {}
    HalNs::Lens::StandardLens::HardwareInfo& Info() { return *hardwareInfo_; }
};

class FakeLiquidLens final
    : public HalNs::Device<HalNs::Lens::LiquidLens::HardwareInfo, HalNs::Lens::LiquidLens::HardwareInfo>,
      public virtual HalNs::ILiquidLens {
public:
    explicit FakeLiquidLens(HalNs::FunctionEnum function)
        : Device(new HalNs::Lens::LiquidLens::HardwareInfo(function)) {}
    int32_t GetLensFocalCode() const override { return -1; }
    std::vector<int32_t> GetSamplesForAutofocus(int32_t, int32_t, int32_t) override { return {}; }
    // The tests set this freely, including to 3, a value for which the report prints no
    // calibration line.
    int32_t GetCalibrationState() const override { return calibration; }
    HalNs::Lens::LiquidLens::HardwareInfo& Info() { return *hardwareInfo_; }
    int32_t calibration = HalNs::Lens::LiquidLens::Calibrated;
};

class FakeIlluminator final : public HalNs::IIlluminator {
public:
    explicit FakeIlluminator(HalNs::FunctionEnum function) : info(function) {}
    // A null here makes the report say "Illuminator: Unknown", the same line as with no
    // illuminator at all. The remaining operations refuse or return zeros, since the report is
    // tested on the information alone.
    const HalNs::Illuminator::HardwareInfo* GetHardwareInfo() const override {
        return withInformation ? &info : nullptr;
    }
    bool CheckConfiguration(const HalNs::Illuminator::Configuration*) override { return false; }
    bool Configure(const HalNs::Illuminator::Configuration*) override { return false; }
    const HalNs::Illuminator::Configuration& GetConfiguration() const override { return configuration; }
    const HalNs::Illuminator::Configuration& GetDefaultConfiguration() const override { return configuration; }
    float GetFloatValue() override { return 0; }
    uint32_t GetAcquisitionStep() override { return 0; }
    int32_t GetModelCode() override { return 0; }
    bool SetModelCode(int32_t) override { return false; }

    HalNs::Illuminator::HardwareInfo info;
    HalNs::Illuminator::Configuration configuration;
    bool withInformation = true;
};

class FakeFirmware final : public HalNs::IFirmwareManager {
public:
    explicit FakeFirmware(HalNs::FunctionEnum function) { info.Function = function; }
    const HalNs::HardwareInfo* GetHardwareInfo() const override { return &info; }
    int64_t ReadImage(void*, uint64_t) override { return -1; }
    bool WriteImage(const void*, uint64_t) override { return false; }
    // Fills the version even when it returns false, so a listing that ignored the result would
    // print a version of an unreadable firmware.
    bool GetVersion(HalNs::FirmwareVersion& out) override {
        out = version;
        return readable;
    }
    bool CheckImage(const void*, uint64_t, HalNs::FirmwareVersion&) override { return false; }

    HalNs::HardwareInfo info;
    HalNs::FirmwareVersion version;
    bool readable = true;
};

// The report's part after the camera head, as a rig with no capsule, no
// firmware and an empty running bank writes it.
std::string DeviceInfo(const std::string& boot, const std::string& slots = "", const std::string& firmware = "") {
    // slots and firmware are inserted as they are, so each line in them needs its own indent and
    // "\r\n"; an empty text leaves just the section's title. The text stops at "Status: ", exactly
    // where ExpectReport cuts the report.
    return "\r\nDevice info:\r\nCurrent boot: " + boot + "\r\nSlot packages:\r\n" + slots + "Firmware packages:\r\n" +
           firmware + "Loaded bank: 0 -Empty Bank-\r\nStatus: ";
}

// The report up to "Status: ", checked whole; the state's name (running the
// empty bank) and the up time after it.
void ExpectReport(const std::string& report, const std::string& cameraHead, const std::string& deviceInfo) {
    const std::string head = "\r\nApplication version: 2.3.4-rc+7\r\nBoard: Unknown\r\nSerial number: SN-42\r\n"
                             "\r\nCamera head info:\r\n";
    // The 8 is the length of "Status: ", so the compared part includes it. If the text is missing,
    // find returns npos and adding 8 wraps round to 7: the comparison then fails on a short piece
    // instead of throwing.
    EXPECT_EQ(report.substr(0, report.find("Status: ") + 8), head + cameraHead + deviceInfo);
    const size_t status = report.find("Status: ");
    const size_t up = report.find("\r\nSystemUp time: ");
    // Fatal because the next line uses this position to work out a length.
    ASSERT_NE(up, std::string::npos) << report;
    EXPECT_EQ(report.substr(status, up - status), "Status: Running (the bank is empty: triggers are not classified)");
    // The up time differs from run to run, so here just the line end after it is checked; its form
    // is tested separately.
    EXPECT_EQ(report.substr(report.size() - 2), "\r\n");
}

// The device information the reports print: 32 bank slots as the store
// rig's, a serial number and a version with suffix and build.
void PublishReportIdentity() {
    // Must run before the Supervisor is made, which is why the tests call it from the rig's
    // prepare function. The serial number and version have to agree with the head that
    // ExpectReport expects.
    DeviceInformation information;
    information.numberOfBanks = 32;
    std::snprintf(information.serialNumber, sizeof information.serialNumber, "SN-42");
    std::snprintf(information.publicVersion, sizeof information.publicVersion, "2.3.4-rc+7");
    ReservedArea::Publish(information);
}

TEST(TelnetInterfaceTest, InfoCameraHeadTable) {
    using HalNs::Illuminator::CentralGroup;
    using HalNs::Illuminator::PeripheralGroup;
    const std::string noHead = "No camera head available\r\n";
    // The expected text for ILLUMINATOR_1 in the "liquid lens, lit" row. Modes 1, 3 and 5 give the
    // three names in index order. The peripheral group's mask 0x202 has bits 1 and 9 set, hence
    // TopChain and CentralChain. A valid group with mask 0 is listed with no chains, and the group
    // marked false is left out although its mask is 0xFFFF.
    const std::string litHead =
        "Illuminator: Model name : QL-1\r\nIlluminator: Model release : B\r\nIlluminator: Part number : 93A\r\n"
        "Illuminator: Serial number : 0042\r\nIlluminator: Supported HMI features: \r\n"
        "    Green spot is present\r\n    Red spot is NOT present\r\n    Laser aiming is NOT present\r\n"
        "    Buzzer is present\r\n    Focusing system is NOT present\r\n"
        "Illuminator: Supported illumination modes: AlwaysOn HighPowerStrobed ContinuousHighPower \r\n"
        "Illuminator: Supported led groups: \r\n    PeripheralGroup with chains: TopChain CentralChain "
        "\r\n    CentralGroup with chains: \r\n"
        "Illuminator: structure key = 4294967295\r\n";
    struct Row {
        const char* what;
        std::function<void(storagetest::CameraContext&)> devices;
        std::string cameraHead;
    };
    const Row rows[] = {
        {"no sensor", [](storagetest::CameraContext&) {}, noHead},
        {"no information",
         [](storagetest::CameraContext& c) { c.Add<FakeSensor>(HalNs::SENSOR_0)->withInformation = false; },
         "No camera head hardware information available\r\n"},
        {"sensor only",
         [](storagetest::CameraContext& c) { c.Add<FakeSensor>(HalNs::SENSOR_0)->Info().CameraHeadId =
                                                 static_cast<HalNs::Sensor::CameraHeadIdEnum>(179); },
         "Sensor type: Ar013x on GEL4733A\r\nLens type: Unknown\r\nIlluminator: Unknown\r\n"},
        {"liquid lens, lit",
         [](storagetest::CameraContext& c) {
             HalNs::Sensor::HardwareInfo& head = c.Add<FakeSensor>(HalNs::SENSOR_0)->Info();
             // The numbers are cast to the enum to test values with and without a name in the
             // report: 181 gives "Camera unknown", whereas 178, 179 and 240 in other rows give a
             // sensor's name.
             head.CameraHeadId = static_cast<HalNs::Sensor::CameraHeadIdEnum>(181);
             head.Lens = HalNs::LENS_1;
             // Both illuminators exist, but the report describes one: the first in this list,
             // ILLUMINATOR_1, and not the one with the lower number. The lens is chosen through
             // the head in the same way, LENS_1 here.
             head.Illuminators = {HalNs::ILLUMINATOR_1, HalNs::ILLUMINATOR_0};
             FakeLiquidLens* lens = c.Add<FakeLiquidLens>(HalNs::LENS_1);
             // Larger than a signed 32-bit number can hold, 2147483647, so a signed print would
             // come out negative.
             lens->Info().Displacement = 4000000000u;
             // The angle is in tenths and printed with 17 decimals. Multiplying 3 by 0.1 in double
             // precision gives 0.30000000000000004, whereas dividing by 10 would print
             // 0.29999999999999999; the expected text fixes the multiplication. In the next row
             // 655 gives exactly 65.5.
             lens->Info().HorizontalViewAngle = 3;
             c.Add<FakeIlluminator>(HalNs::ILLUMINATOR_0);
             HalNs::Illuminator::HardwareInfo& light = c.Add<FakeIlluminator>(HalNs::ILLUMINATOR_1)->info;
             light.ModelName = "QL-1";
             light.ModelRelease = "B";
             light.PartNumber = "93A";
             light.SerialNumber = "0042";
             light.IsGreenSpotPresent = light.IsBuzzerPresent = true;
             light.Modes[1].Valid = light.Modes[3].Valid = light.Modes[5].Valid = true;
             light.Groups[PeripheralGroup] = {true, 0x202};
             light.Groups[CentralGroup] = {true, 0};
             light.Groups[1] = {false, 0xFFFF};
             light.StructureKey = 4294967295u;
         },
         "Sensor type: Camera unknown\r\nLens type: Liquid Lens\r\nLens displacement: 4000000000\r\n"
         "Lens horizontal view angle: 0.30000000000000004\r\nLiquid Lens calibration table: ok\r\n" + litHead},
        {"liquid lens 655, corrupted; illuminator without information",
         [](storagetest::CameraContext& c) {
             c.Add<FakeSensor>(HalNs::SENSOR_0)->Info().CameraHeadId = HalNs::Sensor::CameraHeadVararo;
             FakeLiquidLens* lens = c.Add<FakeLiquidLens>(HalNs::LENS_0);
             lens->Info().HorizontalViewAngle = 655;
             lens->calibration = HalNs::Lens::LiquidLens::Corrupted;
             c.Add<FakeIlluminator>(HalNs::ILLUMINATOR_0)->withInformation = false;
         },
         "Sensor type: EvVararo on PCBA2723\r\nLens type: Liquid Lens\r\nLens displacement: 0\r\n"
         "Lens horizontal view angle: 65.50000000000000000\r\nLiquid Lens calibration table: corrupted\r\n"
         "Illuminator: Unknown\r\n"},
        {"liquid lens, no calibration line; all chains",
         [](storagetest::CameraContext& c) {
             c.Add<FakeSensor>(HalNs::SENSOR_0)->Info().CameraHeadId = static_cast<HalNs::Sensor::CameraHeadIdEnum>(240);
             c.Add<FakeLiquidLens>(HalNs::LENS_0)->calibration = 3;
             HalNs::Illuminator::HardwareInfo& light = c.Add<FakeIlluminator>(HalNs::ILLUMINATOR_0)->info;
             // All 32 bits are set, but the expected list has 15 entries: 13 named chains for bits
             // 0 to 12 and then "Unknown" twice. Higher bits are not reported.
             light.Groups[HalNs::Illuminator::DiffusedGroup] = {true, 0xFFFFFFFFu};
         },
         "Sensor type: Morvath1\r\nLens type: Liquid Lens\r\nLens displacement: 0\r\n"
         "Lens horizontal view angle: 0.00000000000000000\r\n"
         "Illuminator: Model name : Unknown\r\nIlluminator: Model release : Unknown\r\n"
         "Illuminator: Part number : Unknown\r\nIlluminator: Serial number : Unknown\r\n"
         "Illuminator: Supported HMI features: \r\n    Green spot is NOT present\r\n    Red spot is NOT present\r\n"
         "    Laser aiming is NOT present\r\n    Buzzer is NOT present\r\n    Focusing system is NOT present\r\n"
         "Illuminator: Supported illumination modes: \r\nIlluminator: Supported led groups: \r\n"
         "    DiffusedGroup with chains: SingleChain TopChain BottomChain LeftChain RightChain TopLeftChain "
         "TopRightChain BottomLeftChain BottomRightChain CentralChain PeripheralChain EvenAlternateChain "
         "OddAlternateChain Unknown Unknown \r\nIlluminator: structure key = 0\r\n"},
        {"manual lens",
         [](storagetest::CameraContext& c) {
             c.Add<FakeSensor>(HalNs::SENSOR_0)->Info().CameraHeadId = HalNs::Sensor::CameraHeadAR013x;
             // This flag alone separates the two standard lens rows: set, it gives "Manual
             // adjustment Lens"; left at its default, "Fixed Lens".
             c.Add<FakeStandardLens>(HalNs::LENS_0)->Info().HasFocusAdjustment = true;
         },
         "Sensor type: Ar013x on PCBA2716\r\nLens type: Manual adjustment Lens\r\nIlluminator: Unknown\r\n"},
        {"fixed lens",
         [](storagetest::CameraContext& c) {
             c.Add<FakeSensor>(HalNs::SENSOR_0)->Info().CameraHeadId = static_cast<HalNs::Sensor::CameraHeadIdEnum>(178);
             c.Add<FakeStandardLens>(HalNs::LENS_0);
         },
         "Sensor type: SonyImx\r\nLens type: Fixed Lens\r\nIlluminator: Unknown\r\n"},
    };
    for (const Row& row : rows) {
        // The devices are added through prepare so that they are in the context before the
        // Supervisor is made over it. Capturing the row by reference is enough, as the callback
        // runs inside the constructor.
        StoreRig rig(false, [&row](StoreRig& r) {
            PublishReportIdentity();
            row.devices(r.context);
        });
        ExpectReport(Reply(*rig.telnet, &TelnetInterface::Info, {"ignored"}), row.cameraHead,
                     DeviceInfo("Standard application over Not Available"));
        // HasFailure stays true for the rest of the test once a check has failed. Without the
        // break each later row would be named as failing too.
        if (HasFailure()) {
            ADD_FAILURE() << row.what;
            break;
        }
    }
}

TEST(TelnetInterfaceTest, InfoDeviceSectionTable) {
    struct Row {
        const char* what;
        std::function<void(StoreRig&)> prepare;
        std::string deviceInfo;
    };
    // Writes one capsule's description file below the current folder. It has to be called from
    // prepare, after the root is chosen, because the folder's path is asked for at the time of the
    // call.
    auto capsule = [](const std::string& type, const char* version) {
        CapsuleDescription description;
        description.type = type;
        EXPECT_TRUE(description.version.FromString(version));
        description.items = {{"AppFiles", type + ".bin"}};
        const std::string info = std::string(FilesPaths::CurrentFolderPath()) + "/Info";
        storagetest::Shell("mkdir -p '" + info + "'");
        std::ofstream(info + "/" + type + ".manifest") << DescriptionFileText(description);
    };
    const Row rows[] = {
        {"Factory copy, remote, no capsule",
         [](StoreRig&) { EXPECT_TRUE(WriteBootInfo({{"current", "Factory"}, {"network", "pc"}})); },
         DeviceInfo("Remote application over Factory slot")},
        {"user copy, capsules by name, firmware by name with an unreadable one left out",
         [&capsule](StoreRig& rig) {
             EXPECT_TRUE(WriteBootInfo({{"current", "slotB"}}));
             // Written as Zeta before Alpha, and the bootloader is added before the power manager,
             // so that the expected name order cannot come from the order of creation.
             capsule("Zeta", "1.2.3");
             capsule("Alpha", "2.0.0-beta+4");
             FakeFirmware* boot = rig.context.Add<FakeFirmware>(HalNs::SYSTEM_BOOTLOADER);
             // The fourth number is the build, and -1 leaves it out, giving "2023.4.1". The power
             // manager's 12 and "rc" give "1.0.7-rc+12": the suffix follows a '-', the build a
             // '+'.
             boot->version = {2023, 4, 1, -1, ""};
             // In this row the unreadable firmware costs just its own line. In the row below, an
             // unreadable bootloader empties the section, including the power manager that could
             // be read.
             rig.context.Add<FakeFirmware>(HalNs::SYSTEM_PRELOADER)->readable = false;
             FakeFirmware* power = rig.context.Add<FakeFirmware>(HalNs::POWER_MANAGER);
             power->version = {1, 0, 7, 12, "rc"};
         },
         DeviceInfo("Standard application over User slot", "    Alpha: 2.0.0-beta+4\r\n    Zeta: 1.2.3\r\n",
                    "    POWER_MANAGER: 1.0.7-rc+12\r\n    SYSTEM_BOOTLOADER: 2023.4.1\r\n")},
        {"a damaged description file and an unreadable last firmware: both listings fail, both sections empty",
         [&capsule](StoreRig& rig) {
             capsule("Alpha", "2.0.0");
             // One file that is not XML makes the whole capsule listing fail, so the valid Alpha
             // disappears from the report as well.
             std::ofstream(std::string(FilesPaths::CurrentFolderPath()) + "/Info/Beta.manifest") << "<not xml";
             rig.context.Add<FakeFirmware>(HalNs::POWER_MANAGER)->version = {1, 0, 7, -1, ""};
             rig.context.Add<FakeFirmware>(HalNs::SYSTEM_BOOTLOADER)->readable = false;
         },
         DeviceInfo("Standard application over Not Available")},
    };
    for (const Row& row : rows) {
        StoreRig rig(false, [&row](StoreRig& r) {
            PublishReportIdentity();
            row.prepare(r);
        });
        ExpectReport(Reply(*rig.telnet, &TelnetInterface::Info, {}), "No camera head available\r\n", row.deviceInfo);
        if (HasFailure()) {
            ADD_FAILURE() << row.what;
            break;
        }
    }
}

TEST(TelnetInterfaceTest, InfoInTheEmergencyStateAndItsUpTime) {
    StoreRig rig(true);
    const std::string report = Reply(*rig.telnet, &TelnetInterface::Info, {});
    EXPECT_NE(report.find("\r\nLoaded bank: Emergency\r\n"), std::string::npos) << report;
    // The process's base time is set at start-up: whole hours, minutes, seconds.
    const size_t up = report.find("SystemUp time: ");
    ASSERT_NE(up, std::string::npos);
    // Minutes and seconds start at 60, outside their range, so they pass the checks below only if
    // they were really read from the report.
    unsigned hours = 0, minutes = 60, seconds = 60;
    // "%2c" stores two characters without a terminator and does not skip white space, so it
    // catches the "\r\n" itself. The third, zeroed byte ends the string for the comparison.
    char end[3] = {};
    ASSERT_EQ(std::sscanf(report.c_str() + up, "SystemUp time: %uh %um %us%2c", &hours, &minutes, &seconds, end), 4)
        << report.substr(up);
    EXPECT_LT(minutes, 60u);
    EXPECT_LT(seconds, 60u);
    EXPECT_STREQ(end, "\r\n");
}

TEST(TelnetInterfaceTest, FormatUpTime) {
    constexpr uint64_t Second = 1000000000u;
    // A base of 0 means that no base time is set and gives an empty text. Otherwise the difference
    // is cut to whole seconds: 3725 seconds and 999999999 nanoseconds give 3600 + 120 + 5, "1h 2m
    // 5s". Hours are not turned into days, so 90000 seconds are 25h. In the last row 4294967296 +
    // 61 seconds keep only the 61, "0h 1m 1s", while the nanoseconds still fit into 64 bits.
    const struct {
        uint64_t now;
        uint64_t base;
        std::string text;
    } rows[] = {
        {3725 * Second + Second - 1, 0, ""},
        {1000 + 3725 * Second + Second - 1, 1000, "1h 2m 5s"},
        {7 + 59 * Second, 7, "0h 0m 59s"},
        {1 + 90000 * Second, 1, "25h 0m 0s"},
        // The second count is held in 32 bits.
        {1 + (4294967296u + 61) * Second, 1, "0h 1m 1s"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(TelnetInterface::FormatUpTime(row.now, row.base), row.text) << row.now;
    }
}

}  // namespace

}  // namespace telnet_interface_test
