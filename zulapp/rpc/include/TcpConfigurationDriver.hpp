// The driver of one accepted connection of the TCP configuration port: the
// thread-pool driver over a buffered socket, serving the client's own
// ConfigurationInterface.
#pragma once

#include <string>

#include "ServiceBindings.hpp"
#include "ThreadPoolChannelDriver.hpp"
#include "Thrift.Transport.hpp"

namespace ORK710_NS {

class ConfigurationInterface;

struct TcpConfigurationDriverSettings {
    // The log name (TerminalNames::ConfigurationInterface() for the port).
    std::string logName;
    uint32_t priority = 0;
    uint64_t cpuMask = UINT64_MAX;
    std::size_t maxCallsInFlight = 64;
    // The methods; the service's own table when null (tests give theirs).
    const ServiceBindings* bindings = nullptr;
};

// Threads "CfgInTSocketThread" and "CfgOutTSocketThread", not started.
// Empty when the buffered transport or the driver cannot be made.
SharedPtr<ThreadPoolChannelDriver> CreateTcpConfigurationDriver(
    const SharedPtr<Thrift::Transport::TSocket>& socket, const SharedPtr<ConfigurationInterface>& configuration,
    const SharedPtr<ThreadPool>& pool, const TcpConfigurationDriverSettings& settings);

}  // namespace ORK710_NS
