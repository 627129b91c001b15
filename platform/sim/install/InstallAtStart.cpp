// Linked into a test program (as objects, not from an archive), installs the
// simulated camera as the device-access backend before main runs, so that the
// tests can switch the hardware layer to a simulation root.
#include "SimDrivers.hpp"

namespace {

[[maybe_unused]] const bool installed = (ZulSim::InstallBackend(), true);

}  // namespace
