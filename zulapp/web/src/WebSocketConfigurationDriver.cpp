// The thread-pool driver instantiated for WebSocket connections. What the
// driver template asks of a transport and a context is declared before the
// template is included, so that it is found where the template is defined.
#include "WebSocketConfigurationDriver.hpp"

#include "ConfigurationInterface.hpp"
#include "WebSocketTransport.hpp"

namespace ORK710_NS {

// Ends the connection: blocked reads return, the client gets a close frame.
void CloseConnection(WebSocketTransport& transport);
// The wait for the next call's first frame (ThreadPoolChannelDriver::AwaitNextCall).
ThreadPoolChannelDriver::InputWait AwaitCall(WebSocketTransport& transport, VivedOzuzoveDezezazudNs::WaitToken* token,
                                             int32_t limitMs);
ConfigurationInterface* InterfaceOf(const SharedPtr<WebSessionGuard>& guard);
// Whether the connection has ended (its loop closes it when the peer goes).
bool PeerClosed(WebSocketTransport& transport);

namespace Service {
// GetKeepAliveMs over WebSocket: the connection's receiving time-out ("-to"),
// -1 once it is closed.
int32_t KeepAliveMsOf(WebSocketTransport& transport);
}  // namespace Service

}  // namespace ORK710_NS

#include "ThreadPoolThriftDriver.hpp"

namespace ORK710_NS {

void CloseConnection(WebSocketTransport& transport) { transport.Close(true); }

ThreadPoolChannelDriver::InputWait AwaitCall(WebSocketTransport& transport, VivedOzuzoveDezezazudNs::WaitToken* token,
                                             int32_t limitMs) {
    const int32_t held = transport.AwaitInput(token, limitMs);
    return held > 0    ? ThreadPoolChannelDriver::InputWait::Arrived
           : held == 0 ? ThreadPoolChannelDriver::InputWait::Ended
                       : ThreadPoolChannelDriver::InputWait::TimedOut;
}

bool PeerClosed(WebSocketTransport& transport) { return !transport.IsOpen(); }

ConfigurationInterface* InterfaceOf(const SharedPtr<WebSessionGuard>& guard) {
    return guard ? &guard->GetInterface() : nullptr;
}

int32_t Service::KeepAliveMsOf(WebSocketTransport& transport) {
    return transport.IsOpen() ? transport.ReceivingTimeout() : -1;
}

using WebSocketThriftDriver = ThreadPoolThriftDriver<WebSocketTransport, SharedPtr<WebSessionGuard>>;

SharedPtr<ThreadPoolChannelDriver> CreateWebSocketConfigurationDriver(
    const SharedPtr<WebSocketTransport>& transport, const SharedPtr<WebSessionGuard>& guard,
    const SharedPtr<ThreadPool>& pool, const ConfigurationDriverSettings& settings) {
    return VivedOzuzoveDezezazudNs::MakeShared<WebSocketThriftDriver>(
        settings.ChannelSettings("CfgInWebSocketThread", "CfgOutWebSocketThread"), pool, transport, guard,
        settings.Bindings());
}

}  // namespace ORK710_NS
