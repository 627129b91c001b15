#include "TcpConfigurationDriver.hpp"

#include <algorithm>

#include "ThreadPoolThriftDriver.hpp"
#include "TimerBio.h"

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

namespace tcp_configuration_driver {
namespace {

// Waits until the socket is readable, at most limitMs, in slices that let a
// fired token end the wait; Success, TimedOut, or the socket's error.
VivedOzuzoveDezezazudNs::Networking::Sockets::SocketError AwaitReadable(
    VivedOzuzoveDezezazudNs::Networking::Sockets::Socket& socket, int32_t limitMs, VivedOzuzoveDezezazudNs::WaitToken* token) {
    using VivedOzuzoveDezezazudNs::Networking::Sockets::SelectMode;
    using VivedOzuzoveDezezazudNs::Networking::Sockets::SocketError;
    const uint64_t deadline = TIMERBIO_GetMonotonicUs() + static_cast<uint64_t>(limitMs) * 1000u;
    for (;;) {
        const uint64_t now = TIMERBIO_GetMonotonicUs();
        if (now >= deadline) {
            return SocketError::TimedOut;
        }
        const auto slice = static_cast<int32_t>(std::min<uint64_t>(deadline - now, Thrift::Transport::TSocket::WaitSliceUs));
        const SocketError result = socket.Poll(slice, SelectMode::SelectRead);
        if (result != SocketError::TimedOut || (token != nullptr && token->IsSignalled())) {
            return result;
        }
    }
}

}  // namespace
}  // namespace tcp_configuration_driver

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
        const SocketError readable = tcp_configuration_driver::AwaitReadable(*socket->GetSocket(), limitMs, token);
        if (readable != SocketError::Success) {
            return readable == SocketError::TimedOut && !fired() ? InputWait::TimedOut : InputWait::Ended;
        }
    }
    // The read ends at the receive time-out, or sooner on an error, a close
    // or the token: the time it took tells a time-out from the others.
    const uint64_t began = TIMERBIO_GetMonotonicUs();
    const int32_t got = transport.FillReadWindow(token);
    if (got > 0) {
        return InputWait::Arrived;
    }
    const int32_t timeoutMs = socket->GetSocket()->RecevingTimeout();
    const bool timedOut = got < 0 && !fired() && timeoutMs > 0 &&
                          TIMERBIO_GetMonotonicUs() - began >= static_cast<uint64_t>(timeoutMs) * 1000u;
    return timedOut ? InputWait::TimedOut : InputWait::Ended;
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
