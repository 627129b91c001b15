// The driver of one telnet connection: a single-thread driver on the thread
// "telnetTSocketThread" whose executor runs the console session
// (TelnetServiceDriver::ExecuteCommands) once over the connection's buffered
// transport, with the connection's command object as its context, logging
// as "Telnet Interface".
#pragma once

#include <cstdint>
#include <string>

#include "SingleThreadChannelDriver.hpp"
#include "TelnetServiceDriver.hpp"
#include "Thrift.Transport.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

class SingleThreadTelnetDriver final : public TelnetServiceDriver, public SingleThreadChannelDriver {
public:
    using TransportPtr = VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TBufferedTransport>;
    using ContextPtr = VivedOzuzoveDezezazudNs::SharedPtr<ITelnetCommands>;

    // stopToken: the server's stop token (may be empty). Constructed with its
    // thread not started.
    SingleThreadTelnetDriver(const Settings& settings, const std::string& greeting, const std::string& prompt,
                             const TransportPtr& transport,
                             const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>& stopToken,
                             const ContextPtr& context);

    const ContextPtr& Context() const { return context; }

protected:
    void Serve() override;
    void CloseTransport() override;

private:
    const TransportPtr transport;
    const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitToken> stopToken;
    const ContextPtr context;
};

struct TelnetConnectionSettings {
    uint32_t priority = 0;
    uint64_t cpuMask = UINT64_MAX;
};

// The greeting and the prompt of a connection, from the device's public
// family name.
std::string TelnetGreeting();
std::string TelnetPrompt();

// Over connection (a TSocket, or any transport in tests), buffered a page
// each way, with the greeting and the prompt of the device. Not started;
// empty when the buffers cannot be had.
VivedOzuzoveDezezazudNs::SharedPtr<SingleThreadTelnetDriver> CreateTelnetConnectionDriver(
    const VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TTransport>& connection,
    const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>& stopToken,
    const SingleThreadTelnetDriver::ContextPtr& context, const TelnetConnectionSettings& settings);

}  // namespace ORK710_NS
