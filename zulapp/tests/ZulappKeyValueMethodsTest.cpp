// The key/value, restore-defaults, bank-slot and profiling methods of the
// running program's configuration service, with the test client (python3-thrift
// with the code generated from the IDL) on each binding: the TCP
// configuration port, the web server's "/ws/thrift" and "/xhr/thrift". The
// web server listens on every address, so the test runs in a private
// network of its own.
#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigurationClientSupport.h"
#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "SimControlClient.hpp"
#include "StorageTestSupport.h"

namespace zulapp_key_value_methods_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using std::chrono::seconds;

struct Binding {
    const char* owner;  // the editing client's name
    const char* other;  // a second client's name
    const char* port;   // the client's PORT argument
    int bankFromEnd;    // the bank this binding makes the running one, from the last
};
const Binding Bindings[] = {{"t", "u", ConfigurationTcpPort, 3}, {"w", "x", "ws:8080", 2}, {"h", "i", "http:8080", 1}};

// A JSON string of the text (the client's argument form).
std::string Json(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '\0' ? std::string("\\u0000") : std::string(1, c);
    }
    return quoted + "\"";
}

// What one binding's client prints for the key/value session: an edit seen
// by GetValue only, a second client locked out of the store while it is
// open, the commit, a removal cancelled, and the keys the store may hold or
// not on the four key methods.
void KeyValueOnBinding(ChildReport& report, const Binding& binding, const std::string& keyValueFolder) {
    const std::string n = binding.owner;
    const std::string o = binding.other;
    const std::string key = Json("colour-" + n);
    const std::vector<std::pair<std::string, std::string>> steps = {
        {n + ":GetValue(" + key + ")", n + " GetValue 1 0"},
        {n + ":LoadKeyValue", n + " LoadKeyValue 0"},
        {n + ":AddValue(" + key + ", \"red\")", n + " AddValue 0"},
        {n + ":GetValue(" + key + ")", n + " GetValue 0 3"},
        {n + ":GetActualValue(" + key + ")", n + " GetActualValue 1 0"},
        {o + ":LoadKeyValue", o + " LoadKeyValue 1"},
        {o + ":GetValue(" + key + ")", o + " GetValue 1 0"},
        {n + ":EndKeyValue", n + " EndKeyValue 0"},
        {n + ":EndKeyValue", n + " EndKeyValue 1"},
        {n + ":GetActualValue(" + key + ")", n + " GetActualValue 0 3"},
        {o + ":GetValue(" + key + ")", o + " GetValue 0 3"},
        {n + ":LoadKeyValue", n + " LoadKeyValue 0"},
        {n + ":RemoveValue(" + key + ")", n + " RemoveValue 0"},
        {n + ":GetValue(" + key + ")", n + " GetValue 1 0"},
        {n + ":GetActualValue(" + key + ")", n + " GetActualValue 0 3"},
        {n + ":CancelKeyValue", n + " CancelKeyValue 0"},
        {n + ":GetValue(" + key + ")", n + " GetValue 0 3"},
        {n + ":LoadKeyValue", n + " LoadKeyValue 0"},
    };
    struct KeyCase {
        std::string key;
        bool valid;
    };
    const KeyCase keys[] = {
        {"", false},
        {"k", true},
        {std::string(511, 'a'), true},
        {std::string(512, 'b'), false},
        {std::string(4096, 'c'), false},
        {"KV", false},
        {"softwareversion", false},
        {std::string("a\0b", 3), false},
    };
    std::vector<std::string> calls;
    std::string expected;
    for (const auto& [call, line] : steps) {
        calls.push_back(call);
        expected += line + "\n";
    }
    for (const KeyCase& k : keys) {
        const std::string json = Json(k.key);
        for (const std::string& call : {"AddValue(" + json + ", \"v\")", "GetValue(" + json + ")",
                                        "GetActualValue(" + json + ")", "RemoveValue(" + json + ")"}) {
            calls.push_back(n + ":" + call);
        }
        expected += n + (k.valid ? " AddValue 0\n" : " AddValue 8\n") + n +
                    (k.valid ? " GetValue 0 1\n" : " GetValue 1 0\n") + n + " GetActualValue 1 0\n" + n +
                    (k.valid ? " RemoveValue 0\n" : " RemoveValue 8\n");
    }
    calls.push_back(n + ":CancelKeyValue");
    expected += n + " CancelKeyValue 0\n";
    const std::string lines = Client(binding.port, calls);
    report.Check(lines == expected, std::string("the key/value session on ") + binding.port + ":\n" + lines);
    const std::string dump = storagetest::Peer("mdb_dump -p -s KV", keyValueFolder);
    report.Check(dump.find(" colour-" + n + "\n red\n") != std::string::npos,
                 "mdb_dump shows the committed key:\n" + dump);
}

// The store filled with 1 MiB values up to its content limit (10 MiB): the
// value that does not fit is refused with nothing staged, and the edit
// commits what fit.
void FullStoreOnBinding(ChildReport& report, const Binding& binding, const std::string& keyValueFolder) {
    const std::string n = binding.owner;
    const std::string lines = Client(binding.port, {n + ":LoadKeyValue", n + ":fill:big:12", n + ":EndKeyValue"});
    const std::string filled = n + " LoadKeyValue 0\n" + n + " fill ";
    const std::string ended = " 8\n" + n + " EndKeyValue 0\n";
    int added = -1;
    if (lines.rfind(filled, 0) == 0 && lines.size() > filled.size() + ended.size() &&
        lines.compare(lines.size() - ended.size(), ended.size(), ended) == 0) {
        added = std::atoi(lines.substr(filled.size()).c_str());
    }
    report.Check(added > 0 && added < 12, std::string("the full store on ") + binding.port + ":\n" + lines);
    const std::string keys = storagetest::Peer("sh -c 'mdb_dump -p -s KV \"$1\" | grep \"^ big\" | wc -l' keys",
                                               keyValueFolder);
    report.Check(keys == std::to_string(added) + "\n", "mdb_dump after the full store: " + keys);
}

// Restoring defaults without a session, with nothing to restore, with the
// part asked for under edit, and restoring the key/value store; the bank
// slots' range (banks banks, the last one empty); the running bank chosen in
// a session taken by EndSession, not by CancelSession.
void SessionOnBinding(ChildReport& report, const Binding& binding, int banks, int runningBefore) {
    const std::string n = binding.owner;
    const std::string bank = std::to_string(banks - binding.bankFromEnd);
    const std::string before = std::to_string(runningBefore);
    const std::string last = std::to_string(banks - 1);
    const std::string beyond = std::to_string(banks);
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"RestoreDefaults(7)", "RestoreDefaults 1 0"},
        {"GetActualRunningJob", "GetActualRunningJob 0 " + before},
        {"ClearJob(0)", "ClearJob 1"},
        {"SetRunningJob(0)", "SetRunningJob 1"},
        {"await-start", "await-start 0"},
        {"RestoreDefaults(0)", "RestoreDefaults 2 0"},
        {"LoadEnvironment", "LoadEnvironment 0"},
        {"RestoreDefaults(1)", "RestoreDefaults 2 0"},
        {"RestoreDefaults(5)", "RestoreDefaults 0 4"},
        {"CancelConfiguration", "CancelConfiguration 0"},
        {"ClearJob(-1)", "ClearJob 8"},
        {"ClearJob(" + beyond + ")", "ClearJob 8"},
        {"ClearJob(" + last + ")", "ClearJob 2"},
        {"SetRunningJob(-1)", "SetRunningJob 8"},
        {"SetRunningJob(" + beyond + ")", "SetRunningJob 8"},
        {"SetRunningJob(" + last + ")", "SetRunningJob 0"},
        {"GetRunningJob", "GetRunningJob 0 " + last},
        {"GetActualRunningJob", "GetActualRunningJob 0 " + before},
        {"CancelSession", "CancelSession 0"},
        {"GetActualRunningJob", "GetActualRunningJob 0 " + before},
        {"await-start", "await-start 0"},
        {"SetRunningJob(" + bank + ")", "SetRunningJob 0"},
        {"GetRunningJob", "GetRunningJob 0 " + bank},
        {"EndSession", "EndSession 0"},
        {"GetActualRunningJob", "GetActualRunningJob 0 " + bank},
    };
    std::vector<std::string> calls;
    std::string expected;
    for (const auto& [call, line] : steps) {
        calls.push_back(n + ":" + call);
        expected += n + " " + line + "\n";
    }
    const std::string lines = Client(binding.port, calls);
    report.Check(lines == expected, std::string("the session methods on ") + binding.port + ":\n" + lines);
}

void KeyValueAndBanks(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    report.Check(tree.Ok(), "sim/generate");
    if (!tree.Ok()) {
        return;
    }
    RunningProgram program(tree.WorkingFolder(), tree.Root(), ConfigurationArguments());
    const bool started = program.WaitForLine("Started", seconds(120));
    report.Check(started, "the program starts:\n" + program.Output());
    if (!started) {
        return;
    }
    // The simulated camera's number of banks.
    const std::string model = ChildReport::Output("sed -n 's/^NumberOfBanks=//p' " +
                                                  Quote(tree.Root() + "/home/root/.config/cfg/model.ini"));
    const int banks = std::atoi(model.c_str());
    report.Check(banks > 3, "the model's number of banks: " + model);
    int running = 0;
    for (const Binding& binding : Bindings) {
        KeyValueOnBinding(report, binding, tree.WorkingFolder() + "/AppData/KeyValue");
        FullStoreOnBinding(report, binding, tree.WorkingFolder() + "/AppData/KeyValue");
        SessionOnBinding(report, binding, banks, running);
        running = banks - binding.bankFromEnd;
    }
    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program.WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program.Output());
}

// The demonstration job taught and run on two processing CPUs, its trigger
// pulsed through the simulation's control socket: each binding's client
// registers (a second registration is refused), collects one complete
// record per trigger in trigger order, is refused every profiling call
// during a session, and unregisters.
void ProfileTheRunningJob(ChildReport& report, const std::string& processing) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> program;
    if (!TaughtTree(report, tree, program, ConfigurationArguments(processing), {"/usr/bin/taskset", "-c", processing})) {
        return;
    }
    constexpr int Triggers = 2;
    int container = 0;
    for (const Binding& binding : Bindings) {
        const std::string n = binding.owner;
        const std::string registered = Client(binding.port, {n + ":RegisterToProfile", n + ":RegisterToProfile"});
        report.Check(registered == n + " RegisterToProfile 0\n" + n + " RegisterToProfile 2\n",
                     std::string("the registration on ") + binding.port + ":\n" + registered);
        for (int pulse = 0; pulse < Triggers; ++pulse, ++container) {
            const std::string done = "Container " + std::to_string(container) + ": processing completed";
            report.Check(ZulSim::SendControlCommand(tree.Root(), "gpio 48 1") == "ok", "the trigger rises");
            report.Check(OutputHolds(*program, done), done + ":\n" + program->Output());
            report.Check(ZulSim::SendControlCommand(tree.Root(), "gpio 48 0") == "ok", "the trigger falls");
            // The input reads the line's level after the edge's event: a
            // rise that follows at once could be read as no change at all.
            std::this_thread::sleep_for(std::chrono::milliseconds(200 * ZUL_TEST_TIME_SCALE));
        }
        const std::string lines = Client(
            binding.port, {n + ":dump-profile:" + std::to_string(Triggers), n + ":await-start", n + ":DumpProfileData",
                      n + ":RegisterToProfile", n + ":UnRegisterToProfile", n + ":CancelSession",
                      n + ":UnRegisterToProfile", n + ":UnRegisterToProfile", n + ":DumpProfileData"});
        const std::string expected = n + " dump-profile 0 " + std::to_string(Triggers) + " sizes ordered\n" + n +
                                     " await-start 0\n" + n + " DumpProfileData 2 []\n" + n +
                                     " RegisterToProfile 2\n" + n + " UnRegisterToProfile 2\n" + n +
                                     " CancelSession 0\n" + n + " UnRegisterToProfile 0\n" + n +
                                     " UnRegisterToProfile 2\n" + n + " DumpProfileData 2 []\n";
        report.Check(lines == expected, std::string("the profile on ") + binding.port + ":\n" + lines);
    }
    report.Check(::kill(program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program->WaitForExit(seconds(120)) == 0, "the program ends with 0:\n" + program->Output());
}

TEST(ZulappKeyValueMethods, KeyValueSessionsRestoreDefaultsAndBankSlotsOnEveryBinding) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(KeyValueAndBanks);
}

TEST(ZulappKeyValueMethods, TheRunningJobIsProfiledOnEveryBinding) {
    SKIP_UNLESS_ROOT();
    const std::string processing = TwoCpus();
    if (processing.empty()) {
        GTEST_SKIP() << "the running job classifies on two CPUs; this process may use fewer";
    }
    RunInPrivateNetwork([&](ChildReport& report) { ProfileTheRunningJob(report, processing); });
}

}  // namespace

}  // namespace zulapp_key_value_methods_test
