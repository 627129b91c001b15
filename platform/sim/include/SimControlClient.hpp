#pragma once

#include <string>

namespace ZulSim {

// Sends one command line to the control socket "<root>/run/control" of a running
// simulation and returns the reply line without its line end; empty when the socket
// cannot be reached or closes without a reply. Tests and tools drive a simulated
// camera in another thread or process with it.
std::string SendControlCommand(const std::string& root, const std::string& command);

}  // namespace ZulSim
