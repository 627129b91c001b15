// The running program driven through its configuration service by the test
// client (python3-thrift with the code generated from the IDL), on the TCP
// configuration port or the web server's "/ws/thrift" and "/xhr/thrift".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ProgramTestSupport.h"

// The configuration port and the web server port the program is started with.
inline constexpr const char* ConfigurationTcpPort = "40000";
inline constexpr const char* ConfigurationWebPort = "8080";

// One binding as the client names it: the prefix of its steps and lines, and
// its PORT argument ("40000", "ws:8080" or "http:8080").
struct ClientBinding {
    const char* name;
    const char* port;
};

// The client's output lines for the steps, each step given the binding's
// name as its prefix.
std::string Client(const ClientBinding& binding, const std::vector<std::string>& steps);
// The same for steps taken as they are, on the client's PORT argument.
std::string Client(const std::string& port, const std::vector<std::string>& steps);
// The shell command that runs the client with those steps.
std::string ConfigurationClientCommand(const std::string& port, const std::vector<std::string>& steps);

// The program's arguments: the configuration port, the web server port, no
// telnet or PLC port, a minute's session time-out; with a processing mask,
// the CPUs the running job classifies on.
std::vector<std::string> ConfigurationArguments(const std::string& processingMask = {});

// The text without its trailing newlines.
std::string Trimmed(std::string text);

// The generated tree with the demonstration job taught in bank 0 (a
// complete job that a commit takes, and the environment the image methods
// need), and the program started on it with the arguments (under the
// launcher, if any); false when either failed.
bool TaughtTree(NetworkAbstractionLayerNs::test::ChildReport& report, GeneratedTree& tree,
                std::optional<RunningProgram>& program,
                const std::vector<std::string>& arguments = ConfigurationArguments(),
                const std::vector<std::string>& launcher = {});
