// Where the network layer finds the system: the root under which its
// absolute system paths ("/var/run/ifstate", "/proc/net/route", the
// interfaces files' fallback "/etc/network/interfaces", the hook folders)
// are taken, and the shell and search path its network commands run with.
// Set once when the process's stack is created; empty root on the camera.
#pragma once

#include <string>

namespace NetworkAbstractionLayerNs {

struct SystemEnvironment {
    // Prefix of every absolute system path; empty takes the paths as they are.
    std::string root;
    // PATH of the network commands; hasSearchPath false passes none.
    std::string searchPath;
    bool hasSearchPath = false;
    // The shell that runs each command with "-c".
    std::string shell = "/bin/sh";
};

// A copy of the process-wide environment, and its replacement.
SystemEnvironment GetSystemEnvironment();
void SetSystemEnvironment(const SystemEnvironment& environment);

// The path the system is asked for: root + path.
std::string SystemPath(const std::string& path);

}  // namespace NetworkAbstractionLayerNs
