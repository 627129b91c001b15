/*
 * Runs the command through popen's shell with standard error sent into the same pipe, reads it to
 * its end, then takes the status from pclose.
 */
#include "CommandRun.hpp"

#include <cstdio>

namespace thrifttest {

CommandRun RunCommand(const std::string& command) {
    CommandRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, n);
    }
    run.status = ::pclose(pipe);
    return run;
}

}  // namespace thrifttest
