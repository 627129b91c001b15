#include "TcpConfigurationDriver.hpp"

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

using TcpThriftDriver = ThreadPoolThriftDriver<Thrift::Transport::TBufferedTransport, SharedPtr<ConfigurationInterface>>;

SharedPtr<ThreadPoolChannelDriver> CreateTcpConfigurationDriver(
    const SharedPtr<Thrift::Transport::TSocket>& socket, const SharedPtr<ConfigurationInterface>& configuration,
    const SharedPtr<ThreadPool>& pool, const TcpConfigurationDriverSettings& settings) {
    auto transport = VivedOzuzoveDezezazudNs::MakeShared<Thrift::Transport::TBufferedTransport>(
        SharedPtr<Thrift::Transport::TTransport>(socket));
    if (!transport) {
        return {};
    }
    ThreadPoolChannelDriver::Settings driverSettings;
    driverSettings.logName = settings.logName;
    driverSettings.inThreadName = "CfgInTSocketThread";
    driverSettings.outThreadName = "CfgOutTSocketThread";
    driverSettings.priority = settings.priority;
    driverSettings.cpuMask = settings.cpuMask;
    driverSettings.maxCallsInFlight = settings.maxCallsInFlight;
    const ServiceBindings& bindings = settings.bindings != nullptr ? *settings.bindings : ServiceBindings::Standard();
    return VivedOzuzoveDezezazudNs::MakeShared<TcpThriftDriver>(driverSettings, pool, transport, configuration,
                                                                bindings);
}

}  // namespace ORK710_NS
