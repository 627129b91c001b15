/*
 * Builds the driver that serves one PLC connection and sets the TCP options that detect a silent
 * peer. CreatePlcConnectionDriver wraps the given transport in a buffered one, pairs it with an
 * ASCII protocol and hands both, with the command handler, to a PlcDriver. PlcIdleMs later casts
 * back to that same alias, so the two must keep using one type.
 */
#include "PlcConnectionDriver.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "RemoteConfiguratorServiceDriver.hpp"
#include "SingleThreadThriftDriver.hpp"
#include "TerminalNames.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;

using PlcDriver = SingleThreadThriftDriver<Thrift::Transport::TBufferedTransport, Thrift::Protocol::TAsciiProtocol,
                                           RemoteConfiguratorServiceDriver, SharedPtr<IPLCOperations>>;

bool ApplyPlcKeepAlive(VivedOzuzoveDezezazudNs::Networking::Sockets::Socket& socket, const PlcLimits& limits) {
    // An idle time of 0 or less leaves the socket untouched and counts as success.
    if (limits.keepAliveIdleS <= 0) {
        return true;
    }
    const int idle = limits.keepAliveIdleS;
    const int interval = limits.keepAliveIntervalS > 0 ? limits.keepAliveIntervalS : 1;
    // With idle 10, interval 5 and 3 probes the bound below is 25 s, passed on as 25000 ms.
    const int probes = limits.keepAliveProbes > 0 ? limits.keepAliveProbes : 1;
    // Unacknowledged data gets the same bound as silence.
    const unsigned int userTimeoutMs = static_cast<unsigned int>(idle + interval * probes) * 1000u;
    auto set = [&socket](int name, const void* value, uint32_t length) {
        return socket.SetRawOption(IPPROTO_TCP, name, value, length) == 0;
    };
    // The first refused option ends the chain with false; options set before it stay set.
    return socket.KeepAlive(true) && set(TCP_KEEPIDLE, &idle, sizeof(idle)) &&
           set(TCP_KEEPINTVL, &interval, sizeof(interval)) && set(TCP_KEEPCNT, &probes, sizeof(probes)) &&
           set(TCP_USER_TIMEOUT, &userTimeoutMs, sizeof(userTimeoutMs));
}

int64_t PlcIdleMs(SingleThreadChannelDriver& driver) {
    auto* plc = dynamic_cast<PlcDriver*>(&driver);
    // -1 marks a driver of another type, for which no idle time is known.
    return plc != nullptr ? plc->IdleMs() : -1;
}

SharedPtr<SingleThreadChannelDriver> CreatePlcConnectionDriver(
    const SharedPtr<Thrift::Transport::TTransport>& connection,
    const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>& stopToken, const SharedPtr<IPLCOperations>& plc,
    const PlcConnectionSettings& settings) {
    auto transport = MakeShared<Thrift::Transport::TBufferedTransport>(connection);
    auto protocol = MakeShared<Thrift::Protocol::TAsciiProtocol>(';', '\r', '\n', settings.limits.maxTokenLength);
    if (!transport || !protocol) {
        return {};
    }
    SingleThreadChannelDriver::Settings driverSettings;
    driverSettings.logName = TerminalNames::PlcInterface();
    driverSettings.threadName = "PLCTSocketThread";
    driverSettings.priority = settings.priority;
    driverSettings.cpuMask = settings.cpuMask;
    auto driver = MakeShared<PlcDriver>(driverSettings, transport, stopToken, plc, protocol);
    if (!driver) {
        return {};
    }
    driver->SetLimits(settings.limits);
    return driver;
}

}  // namespace ORK710_NS
