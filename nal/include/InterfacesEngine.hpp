// The interfaces-file engine: applies a configuration to an interface by
// rewriting its stanza of the interfaces file and running the down and up
// phases of its method (ip or dhcpcd commands, option commands and hook
// folders), keeping the interface state file up to date.
#pragma once

#include <string>

#include "INetIFace.hpp"

namespace NetworkAbstractionLayerNs::InterfacesEngine {

// The files of one interface: the application-data interfaces file (the
// one written) and the defaults' one (read when the first is missing).
struct InterfaceFiles {
    std::string dataInterfacesPath;
    std::string defaultsInterfacesPath;
};

// Reconfigures the interface with cfg. stored is the interface's stored
// configuration, updated step by step as the change goes (also when it
// fails half-way). True when the interface was reconfigured and the file
// saved. One change at a time per process (the hook environment is shared).
bool Reconfigure(INetIFace& iface, const InterfaceFiles& files, NetIFaceConfiguration& stored,
                 const NetIFaceConfiguration& cfg);

// True when the interface state file has a line "name=...".
bool IsRecordedUp(const std::string& name);

}  // namespace NetworkAbstractionLayerNs::InterfacesEngine
