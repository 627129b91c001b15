// The driver of one accepted connection of the TCP configuration port: the
// thread-pool driver over a buffered socket, serving the client's own
// ConfigurationInterface.
#pragma once

#include <memory>
#include <string>

#include "ServiceBindings.hpp"
#include "ThreadPoolChannelDriver.hpp"
#include "Thrift.Transport.hpp"

namespace ORK710_NS {

class ConfigurationInterface;

// What the creator of a configuration connection's driver gives, over TCP
// and over WebSocket.
struct ConfigurationDriverSettings {
    // The log name ("Configuration Interface" for the service).
    std::string logName;
    uint32_t priority = 0;
    uint64_t cpuMask = UINT64_MAX;
    std::size_t maxCallsInFlight = 64;
    // The bounds of the calls arriving (see ThreadPoolChannelDriver::Settings).
    int32_t callArrivalLimitMs = 0;
    std::shared_ptr<Thrift::Protocol::TReadBudget> arrivingCallBudget;
    // The bound of the unsent replies and the token of the connection's
    // waits (see ThreadPoolChannelDriver::Settings).
    std::shared_ptr<Thrift::Protocol::TReadBudget> unsentReplyBudget;
    SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> callWaitToken;
    std::function<void()> onPeerGone;
    // The methods; the service's own table when null (tests give theirs).
    const ServiceBindings* bindings = nullptr;

    // The thread-pool driver's settings with its two thread names.
    ThreadPoolChannelDriver::Settings ChannelSettings(const char* inThreadName, const char* outThreadName) const;
    const ServiceBindings& Bindings() const {
        return bindings != nullptr ? *bindings : ServiceBindings::Standard();
    }
};
using TcpConfigurationDriverSettings = ConfigurationDriverSettings;

// Threads "CfgInTSocketThread" and "CfgOutTSocketThread", not started.
// Empty when the buffered transport or the driver cannot be made.
SharedPtr<ThreadPoolChannelDriver> CreateTcpConfigurationDriver(
    const SharedPtr<Thrift::Transport::TSocket>& socket, const SharedPtr<ConfigurationInterface>& configuration,
    const SharedPtr<ThreadPool>& pool, const TcpConfigurationDriverSettings& settings);

}  // namespace ORK710_NS
