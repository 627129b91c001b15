// The driver of one "/ws/thrift" connection: the thread-pool driver of the
// configuration service over the connection's WebSocketTransport, its
// context the connection's hold on its web session.
#pragma once

#include "TcpConfigurationDriver.hpp"
#include "WebSessions.hpp"

namespace ORK710_NS {

class WebSocketTransport;

// Threads "CfgInWebSocketThread" and "CfgOutWebSocketThread", not started.
// The guard ends with the driver.
SharedPtr<ThreadPoolChannelDriver> CreateWebSocketConfigurationDriver(
    const SharedPtr<WebSocketTransport>& transport, const SharedPtr<WebSessionGuard>& guard,
    const SharedPtr<ThreadPool>& pool, const ConfigurationDriverSettings& settings);

}  // namespace ORK710_NS
