/*
 * Serves telnet commands over one connection with a driver of its own.
 * CreateTelnetConnectionDriver wraps the connection in a buffer, fills in the thread settings and
 * builds the driver with a greeting and prompt made from the family name. Serve then hands the
 * transport, the stop token and the command context to ExecuteCommands, and CloseTransport closes
 * that same transport. The driver is returned unstarted, so that the caller can list it first.
 */
#include "SingleThreadTelnetDriver.hpp"

#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "SingleThreadThriftDriver.hpp"
#include "TerminalNames.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WaitToken;

SingleThreadTelnetDriver::SingleThreadTelnetDriver(const Settings& settings, const std::string& greeting_,
                                                   const std::string& prompt_, const TransportPtr& transport_,
                                                   const SharedPtr<WaitToken>& stopToken_, const ContextPtr& context_)
    : SingleThreadChannelDriver(settings), transport(transport_), stopToken(stopToken_), context(context_) {
    greeting = greeting_;
    prompt = prompt_;
}

void SingleThreadTelnetDriver::Serve() {
    // Both pointers are dereferenced below, so a driver built without a transport or a context is
    // rejected before a command is read.
    if (!transport || !context) {
        RaiseConditionViolation("objInstanced() == true", "sources/interface/ChannelDriver", __LINE__);
    }
    ExecuteCommands(*transport, stopToken.Get(), *context);
}

void SingleThreadTelnetDriver::CloseTransport() {
    if (transport) {
        CloseConnection(*transport);
    }
}

std::string TelnetGreeting() {
    return std::string("Welcome at ") + ReservedArea::PublicFamilyName().GetBuffer() + " telnet server\r\n\r\n";
}

std::string TelnetPrompt() { return std::string(ReservedArea::PublicFamilyName().GetBuffer()) + ">"; }

SharedPtr<SingleThreadTelnetDriver> CreateTelnetConnectionDriver(
    const SharedPtr<Thrift::Transport::TTransport>& connection, const SharedPtr<WaitToken>& stopToken,
    const SingleThreadTelnetDriver::ContextPtr& context, const TelnetConnectionSettings& settings) {
    auto transport = MakeShared<Thrift::Transport::TBufferedTransport>(connection);
    if (!transport) {
        // An empty result means that no driver exists; the caller has to test for it before using
        // the pointer.
        return {};
    }
    SingleThreadChannelDriver::Settings driverSettings;
    driverSettings.logName = TerminalNames::TelnetInterface();
    driverSettings.threadName = "telnetTSocketThread";
    driverSettings.priority = settings.priority;
    driverSettings.cpuMask = settings.cpuMask;
    return MakeShared<SingleThreadTelnetDriver>(driverSettings, TelnetGreeting(), TelnetPrompt(), transport, stopToken,
                                                context);
}

}  // namespace ORK710_NS
