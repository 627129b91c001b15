// The test client's command line, the program's arguments and the taught
// tree of the configuration-service program tests.
#include "ConfigurationClientSupport.h"

#include "PrivateNetwork.hpp"
#include "TestPaths.hpp"

using NetworkAbstractionLayerNs::test::ChildReport;

// Builds the command lines with which program tests query the configuration service, and prepares
// the program they query. Both forms of Client end in this command, with standard error merged
// into the output; the one taking a binding first prefixes the steps. The steps and paths are
// quoted for the shell but port is not, so it must be a plain word. TaughtTree comes first in a
// test, since the client needs a started program to talk to.
std::string ConfigurationClientCommand(const std::string& port, const std::vector<std::string>& steps) {
    std::string command =
        "/usr/bin/python3 " + Quote(testpaths::SourcePath("zulapp/rpc/tests/config_client.py")) + " " + Quote(testpaths::BuildPath("zulapp/rpc/gen-py")) + " 127.0.0.1 " + port;
    for (const std::string& step : steps) {
        command += " " + Quote(step);
    }
    return command;
}

std::string Client(const std::string& port, const std::vector<std::string>& steps) {
    return ChildReport::Output(ConfigurationClientCommand(port, steps) + " 2>&1");
}

std::string Client(const ClientBinding& binding, const std::vector<std::string>& steps) {
    std::vector<std::string> named;
    named.reserve(steps.size());
    for (const std::string& step : steps) {
        // With a binding named "ws", the step "x" is passed as "ws:x".
        named.push_back(std::string(binding.name) + ":" + step);
    }
    return Client(binding.port, named);
}

std::vector<std::string> ConfigurationArguments(const std::string& processingMask) {
    std::vector<std::string> arguments{"-no-strictrt", "-maxspins", "100", "-e",   "-norrclass", "-thrift", ConfigurationTcpPort,
            "-webserver",   ConfigurationWebPort, "-telnet", "0", "-plc", "0", "-to", "60000"};
    // An empty mask adds neither word, so the option is never left without its value.
    if (!processingMask.empty()) {
        arguments.insert(arguments.end(), {"-processingmask", processingMask});
    }
    return arguments;
}

std::string Trimmed(std::string text) {
    // Only newlines are removed: "a\r\n\n" becomes "a\r".
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

bool TaughtTree(ChildReport& report, GeneratedTree& tree, std::optional<RunningProgram>& program,
                const std::vector<std::string>& arguments, const std::vector<std::string>& launcher) {
    report.Check(tree.Ok(), "sim/generate");
    if (!tree.Ok()) {
        return false;
    }
    // The job is taught in a run of its own that ends before the program starts on the same tree.
    const Outcome taught =
        RunCommand("cd " + Quote(tree.WorkingFolder()) + " && ZUL_SIMROOT=" + Quote(tree.Root()) + " " +
                   Quote(testpaths::TargetFile("zuldemojob")) + " -no-strictrt -maxspins 100 -e -norrclass 2>&1");
    report.Check(taught.status == 0, "the demonstration job is taught:\n" + taught.output);
    // Runs even when the teaching failed, so the report also shows whether the program starts; a
    // false result can therefore leave a program in the optional. emplace destroys one already
    // held there.
    program.emplace(tree.WorkingFolder(), tree.Root(), arguments, launcher);
    const bool started = program->WaitForLine("Started", std::chrono::seconds(120));
    report.Check(started, "the program starts:\n" + program->Output());
    return taught.status == 0 && started;
}
