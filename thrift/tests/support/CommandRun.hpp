// Runs a shell command for the tests' peers (python3-thrift, telnet, socat)
// and collects what it prints.
#pragma once

#include <string>

namespace thrifttest {

struct CommandRun {
    // As pclose gives it: 0 when the command exited with 0.
    int status = -1;
    // Standard output and standard error together.
    std::string output;
};

CommandRun RunCommand(const std::string& command);

}  // namespace thrifttest
