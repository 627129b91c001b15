// The driver of one "/ws/thrift" connection: the thread-pool driver of the
// configuration service over the connection's WebSocketTransport, its
// context the connection's hold on its web session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ServiceBindings.hpp"
#include "ThreadPoolChannelDriver.hpp"
#include "WebSessions.hpp"

namespace ORK710_NS {

class WebSocketTransport;

struct WebSocketConfigurationDriverSettings {
    std::string logName;
    uint32_t priority = 0;
    uint64_t cpuMask = UINT64_MAX;
    std::size_t maxCallsInFlight = 64;
    // The methods; the service's own table when null.
    const ServiceBindings* bindings = nullptr;
};

// Threads "CfgInWebSocketThread" and "CfgOutWebSocketThread", not started.
// The guard ends with the driver.
SharedPtr<ThreadPoolChannelDriver> CreateWebSocketConfigurationDriver(
    const SharedPtr<WebSocketTransport>& transport, const SharedPtr<WebSessionGuard>& guard,
    const SharedPtr<ThreadPool>& pool, const WebSocketConfigurationDriverSettings& settings);

}  // namespace ORK710_NS
