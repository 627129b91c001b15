// The console's device commands on a Supervisor over fake devices: the boot
// commands on a temporary "BootInfo.txt" (checked after each command with
// Python's zlib.crc32, and changed by two sessions at once), the job and
// defaults commands on a started job store, the temperatures, the device
// report and the guarded device operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BootInfo.hpp"
#include "DeviceStates.hpp"
#include "DigitalIo.hpp"
#include "FilesPaths.hpp"
#include "Output.hpp"
#include "ReservedArea.hpp"
#include "RunningDeviceState.hpp"
#include "StorageTestSupport.h"
#include "Supervisor.hpp"
#include "TelnetInterface.hpp"
#include "ThreadPoolTestSupport.h"

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WaitToken;

const std::string ReadFailure = "FAIL;Failed read enviroment, invalid environment\r\n";
const std::string BootAppUsage = "FAIL;usage: BootApp (get|set [Remote Application])\r\n";
const std::string BootSlotUsage = "FAIL;usage: BootSlot (get|set (Factory|slotA|slotB|slotC))\r\n";
const std::string JobUsage = "FAIL;usage: job (status|load (bankId))\r\n";
const std::string RestoreUsage = "FAIL;usage: restoreDefaults (jobs|env|keyvalue|full)+\r\n";

using Command = void (TelnetInterface::*)(const TelnetArguments&, std::string&);

std::string Reply(TelnetInterface& telnet, Command command, const TelnetArguments& arguments) {
    std::string reply;
    (telnet.*command)(arguments, reply);
    return reply;
}

std::string FileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The file as Python reads it: "crc-bad" when the stored CRC-32 is not
// zlib.crc32 of the records, else the records "key=value" joined by ",".
std::string PythonView(const std::string& path) {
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
    ~BootRig() {
        telnet.Reset();
        supervisor.Reset();
        storagetest::Shell("rm -rf '" + root + "'");
    }

    storagetest::CameraContext context;
    std::string root;
    std::string path;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<TelnetInterface> telnet;
};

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
    const std::string start = "current=slotA,other=kept,rollback=Factory,update=slotB";
    const std::string toB = "current=slotB,other=kept,rollback=slotA,update=slotC";
    const std::string toA = "current=slotA,other=kept,rollback=slotA,update=slotB";
    const std::string toFactory = "current=Factory,other=kept,rollback=slotA,update=slotB";
    const std::string remote = "current=Factory,network=pc 1,other=kept,rollback=slotA,update=slotB";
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
        const std::string what = (row.arguments.empty() ? std::string() : row.arguments.front()) + " " +
                                 (row.arguments.size() > 1 ? row.arguments[1] : "");
        EXPECT_EQ(Reply(*rig.telnet, row.command, row.arguments), row.reply) << what;
        EXPECT_EQ(PythonView(rig.path), row.file) << what;
    }
}

TEST(TelnetInterfaceTest, CorruptBootInformationIsReportedAndNeverRewritten) {
    BootRig rig(StartedFromSlotA);
    std::string bytes = FileBytes(rig.path);
    bytes[6] ^= 0x20;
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
        EXPECT_EQ(FileBytes(rig.path), bytes);
    }
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::ResetCurrentToFactory, {}), "FAIL\r\n");
    EXPECT_EQ(FileBytes(rig.path), bytes);
}

TEST(TelnetInterfaceTest, UnknownStartSlotWritesNothing) {
    BootRig rig(BootInfoMap{{"other", "kept"}});
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::BootSlot, {"get"}), "Not Available\r\n");
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::BootSlot, {"set", "slotB"}), "Not Available\r\n");
    EXPECT_EQ(PythonView(rig.path), "other=kept");
}

TEST(TelnetInterfaceTest, TwoSessionsChangingTheBootInformationLoseNoUpdate) {
    BootRig rig(StartedFromSlotA);
    SharedPtr<TelnetInterface> second = MakeShared<TelnetInterface>(SharedPtr<WaitToken>());
    second->Build(rig.supervisor);
    constexpr int Rounds = 60;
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
                map["count"] = std::to_string(map.count("count") != 0 ? std::stoi(map["count"]) + 1 : 1);
                return true;
            });
        }
    });
    apps.join();
    slots.join();
    counter.join();
    for (int i = 0; i < Rounds; ++i) {
        EXPECT_EQ(appReplies[i], "Setting to Remote application: pc" + std::to_string(i) + "\r\nDONE;\r\n");
        EXPECT_EQ(slotReplies[i], "DONE;\r\n");
    }
    EXPECT_EQ(PythonView(rig.path), "count=" + std::to_string(Rounds) + ",current=slotB,network=pc" +
                                        std::to_string(Rounds - 1) + ",other=kept,rollback=slotA,update=slotC");
}

TEST(TelnetInterfaceTest, GuardedDeviceOperationsFailWhileAnotherTokenHoldsTheSupervisor) {
    BootRig rig(StartedFromSlotA);
    SharedPtr<OwnerToken> holder = MakeShared<OwnerToken>();
    ASSERT_TRUE(holder->TryOwn(SharedPtr<IOwningInitiziator>(rig.supervisor)));
    for (Command command : {&TelnetInterface::Restart, &TelnetInterface::CopyCurrentToFactory,
                            &TelnetInterface::ResetCurrentToFactory}) {
        EXPECT_EQ(Reply(*rig.telnet, command, {}), "FAIL\r\n");
    }
    EXPECT_EQ(PythonView(rig.path), "current=slotA,other=kept,rollback=Factory,update=slotB");
    holder->ReleaseAll();
}

class FakeThermalSensor final : public HalNs::IThermalSensor {
public:
    explicit FakeThermalSensor(HalNs::FunctionEnum function) { info.Function = function; }
    const HalNs::HardwareInfo* GetHardwareInfo() const override { return &info; }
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
    const Row rows[] = {
        {&none, "Thermal Sensors:\n\r"},
        {&three, "Thermal Sensors:\n\rTHERMAL_SENSOR_MOTHER_BOARD temperature: 41250\r\n"
                 "THERMAL_SENSOR_POWER_BOARD temperature is not available.\r\n"},
    };
    for (const Row& row : rows) {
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
    std::snprintf(information.modelName, sizeof information.modelName, "M-1");
    std::snprintf(information.serialNumber, sizeof information.serialNumber, "S-1");
    std::snprintf(information.orderNumber, sizeof information.orderNumber, "O-1");
    std::snprintf(information.publicFamilyName, sizeof information.publicFamilyName, "Fam");
    std::snprintf(information.publicModelName, sizeof information.publicModelName, "Mod");
    std::snprintf(information.macAddressText, sizeof information.macAddressText, "00:11:22:aa:bb:cc");
    ReservedArea::Publish(information);
    for (const TelnetArguments& wrong : {TelnetArguments{}, TelnetArguments{"Print"}, TelnetArguments{"show"}}) {
        EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::ResArea, wrong), "FAIL;usage: resarea print\r\n");
    }
    const std::string report = Reply(*rig.telnet, &TelnetInterface::ResArea, {"print", "more"});
    const std::string head = std::string("\r\n\r\n[Device Info]\r\n  Complete Internal Model Name = ") +
                             ReservedArea::BoardName().GetBuffer() +
                             ":M-1\r\n  Complete Public Model Name   = Fam:Mod\r\n  Serial Number       = S-1\r\n"
                             "  Order Number        = O-1\r\n[MAC Info]\r\n  Mac Number          = ";
    ASSERT_EQ(report.substr(0, head.size()), head);
    const std::string tail = "\r\n  Mac Number Profinet = 00:11:22:AA:BB:CC\r\n\r\n";
    ASSERT_GE(report.size(), head.size() + tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
    // The Ethernet MAC: the interface's, or "Not Available" without one.
    const std::string mac = report.substr(head.size(), report.size() - head.size() - tail.size());
    EXPECT_TRUE(mac == "Not Available" || (mac.size() == 17 && mac[2] == ':')) << mac;
    storagetest::UseRoot(rig.root);
}

TEST(TelnetInterfaceTest, FormatBankName) {
    EXPECT_EQ(TelnetInterface::FormatBankName(3, nullptr), "3 -Empty Bank-");
    EXPECT_EQ(TelnetInterface::FormatBankName(18446744073709551615u, nullptr), "18446744073709551615 -Empty Bank-");
}

// A started job store with its running state current (started or not), the
// Supervisor's members set as the application sets them.
struct StoreRig {
    // outputsTaken: another client holds the outputs when the store starts,
    // so that the running job cannot be configured (the emergency state).
    explicit StoreRig(bool outputsTaken = false) {
        EXPECT_TRUE(runtimetest::EnsureRuntime());
        root = storagetest::NewRoot();
        storagetest::UseRoot(root);
        InstallDigitalIo();
        InstallRunningDeviceState();
        supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        if (outputsTaken) {
            for (HalNs::FunctionEnum output : {HalNs::OUTPUT_1, HalNs::OUTPUT_2, HalNs::OUTPUT_3}) {
                EXPECT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(supervisor->GetOutput(output))));
            }
        }
        storage = MakeShared<JobStorage>();
        storage->Build(supervisor);
        EXPECT_TRUE(storage->Start());
        EXPECT_TRUE(storage->runningState);
        supervisor->jobStorage = storage;
        supervisor->runningState = SharedPtr<IDeviceState>(storage->runningState);
        SharedPtr<IDeviceState> previous;
        (void)supervisor->ReturnToState(supervisor->runningState, previous, MakeShared<OwnerToken>());
        telnet = MakeShared<TelnetInterface>(SharedPtr<WaitToken>());
        telnet->Build(supervisor);
    }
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
    RunningDeviceState& Running() { return *storage->runningState.DynamicCast<RunningDeviceState>(); }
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
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::Job, {"load", "3"}),
              "FAIL;Failed to get status, already in configuration\r\n");
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::RestoreDefaults, {"full"}),
              "FAIL;Failed restore defaults, already in configuration\r\n");
    EXPECT_EQ(rig.StartUpBank(), 0u);
    EXPECT_EQ(rig.storage->GetOwner().Get(), holder.Get());
    holder->ReleaseAll();
}

TEST(TelnetInterfaceTest, JobLoadWhileTheEnvironmentIsBeingModifiedOrTheDeviceIsElsewhere) {
    StoreRig rig;
    {
        SharedPtr<EnvironmentUpdate> busy = rig.storage->ModifyEnvironment();
        ASSERT_TRUE(busy);
        EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::Job, {"load", "3"}),
                  "FAIL;Failed to load bank, device is not ready\r\n");
    }
    SharedPtr<IDeviceState> previous;
    ASSERT_TRUE(rig.supervisor->SwitchCurrentState(MakeShared<HMIDeviceState>(), previous, MakeShared<OwnerToken>()));
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::Job, {"load", "3"}),
              "FAIL;Failed to load bank, device is not ready\r\n");
    EXPECT_EQ(rig.StartUpBank(), 0u);
}

TEST(TelnetInterfaceTest, JobStatusInTheEmergencyStateHasNoLineEnd) {
    StoreRig rig(true);
    ASSERT_EQ(rig.Running().GetJobState(), NotConfigured);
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
        void Invoke(JobStorage&, JobStorage::RestoreDefaultEnum mask) override { sum += mask; }
        int Count() const override { return 1; }
        bool Equals(const BaseDelegate2& other) const override { return &other == this; }
        int32_t sum = 0;
    };
    for (const Row& row : rows) {
        Restored handler;
        rig.storage->restoreDefaultChanged.Subscribe(handler);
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

}  // namespace
