#include "PlcConnectionDriver.hpp"

#include "RemoteConfiguratorServiceDriver.hpp"
#include "SingleThreadThriftDriver.hpp"
#include "TerminalNames.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;

using PlcDriver = SingleThreadThriftDriver<Thrift::Transport::TBufferedTransport, Thrift::Protocol::TAsciiProtocol,
                                           RemoteConfiguratorServiceDriver, SharedPtr<IPLCOperations>>;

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
