#include "TcpConfigurationDriver.hpp"

#include <poll.h>

#include "ThreadPoolThriftDriver.hpp"

namespace ORK710_NS {

void CloseConnection(Thrift::Transport::TBufferedTransport& transport) {
    if (auto* socket = dynamic_cast<Thrift::Transport::TSocket*>(transport.Inner().Get())) {
        if (socket->GetSocket()) {
            // Shut down and closed here, on the driver's thread: a pending
            // read returns and later transfers fail at once. The class
            // library pauses before every shutdown; a socket left open would
            // pause once more when the driver is released, on the
            // finalization thread that joins every driver in turn.
            socket->GetSocket()->Dispose();
        }
    }
}

ThreadPoolChannelDriver::InputWait AwaitCall(Thrift::Transport::TBufferedTransport& transport,
                                             VivedOzuzoveDezezazudNs::WaitToken* token, int32_t limitMs) {
    using InputWait = ThreadPoolChannelDriver::InputWait;
    using VivedOzuzoveDezezazudNs::Networking::Sockets::SocketError;
    const auto fired = [token] { return token != nullptr && token->IsSignalled(); };
    const auto* socket = dynamic_cast<const Thrift::Transport::TSocket*>(transport.Inner().Get());
    if (socket == nullptr || !socket->GetSocket()) {
        return InputWait::Ended;
    }
    if (limitMs > 0 && transport.ReadAvailable() == 0) {
        const SocketError readable = socket->WaitReadable(limitMs, token);
        if (readable != SocketError::Success) {
            return readable == SocketError::TimedOut && !fired() ? InputWait::TimedOut : InputWait::Ended;
        }
    }
    // The read ends at the receive time-out, or sooner on an error, a close
    // or the token.
    const int32_t got = transport.FillReadWindow(token);
    if (got > 0) {
        return InputWait::Arrived;
    }
    return got < 0 && !fired() && socket->ReadTimedOut() ? InputWait::TimedOut : InputWait::Ended;
}

bool PeerClosed(Thrift::Transport::TBufferedTransport& transport) {
    const auto* socket = dynamic_cast<const Thrift::Transport::TSocket*>(transport.Inner().Get());
    if (socket == nullptr || !socket->GetSocket()) {
        return true;
    }
    // A close (end of input) or a reset, without taking a byte of the calls
    // still unread.
    pollfd look{socket->GetSocket()->Handle(), POLLRDHUP, 0};
    return ::poll(&look, 1, 0) == 1 && (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

ThreadPoolChannelDriver::Settings ConfigurationDriverSettings::ChannelSettings(const char* inThreadName,
                                                                             const char* outThreadName) const {
    ThreadPoolChannelDriver::Settings settings;
    settings.logName = logName;
    settings.inThreadName = inThreadName;
    settings.outThreadName = outThreadName;
    settings.priority = priority;
    settings.cpuMask = cpuMask;
    settings.maxCallsInFlight = maxCallsInFlight;
    settings.callArrivalLimitMs = callArrivalLimitMs;
    settings.arrivingCallBudget = arrivingCallBudget;
    settings.unsentReplyBudget = unsentReplyBudget;
    settings.callWaitToken = callWaitToken;
    settings.onPeerGone = onPeerGone;
    return settings;
}

using TcpThriftDriver = ThreadPoolThriftDriver<Thrift::Transport::TBufferedTransport, SharedPtr<ConfigurationInterface>>;

SharedPtr<ThreadPoolChannelDriver> CreateTcpConfigurationDriver(
    const SharedPtr<Thrift::Transport::TSocket>& socket, const SharedPtr<ConfigurationInterface>& configuration,
    const SharedPtr<ThreadPool>& pool, const TcpConfigurationDriverSettings& settings) {
    auto transport = VivedOzuzoveDezezazudNs::MakeShared<Thrift::Transport::TBufferedTransport>(
        SharedPtr<Thrift::Transport::TTransport>(socket));
    if (!transport) {
        return {};
    }
    return VivedOzuzoveDezezazudNs::MakeShared<TcpThriftDriver>(
        settings.ChannelSettings("CfgInTSocketThread", "CfgOutTSocketThread"), pool, transport, configuration,
        settings.Bindings());
}

}  // namespace ORK710_NS
