// The driver of one PLC connection: a single-thread driver on the thread
// "PLCTSocketThread" that reads one command after the other from the
// connection, runs it on the connection's PLC operations and writes its
// reply line, logging as "PLC Interface".
#pragma once

#include <cstdint>

#include "PlcVocabulary.hpp"
#include "SingleThreadChannelDriver.hpp"
#include "Thrift.Transport.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

struct PlcConnectionSettings {
    uint32_t priority = 0;
    uint64_t cpuMask = UINT64_MAX;
    PlcLimits limits;
};

// Over connection (a TSocket, or any transport in tests), buffered a page
// each way; the text protocol with ';' and "\r\n"; stopToken handed to every
// read (may be empty). Not started; empty when the buffers cannot be had.
// The PLC connection's socket set up to find a dead peer within the
// keep-alive bound of limits (SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL,
// TCP_KEEPCNT, and TCP_USER_TIMEOUT for a reply never acknowledged). False
// when the system refused an option; nothing is set with keep-alive off.
bool ApplyPlcKeepAlive(VivedOzuzoveDezezazudNs::Networking::Sockets::Socket& socket, const PlcLimits& limits);

// How long a PLC connection's driver has been idle between commands, in
// milliseconds; -1 while a command runs, or for a driver that is not a PLC
// connection's.
int64_t PlcIdleMs(SingleThreadChannelDriver& driver);

SharedPtr<SingleThreadChannelDriver> CreatePlcConnectionDriver(
    const SharedPtr<Thrift::Transport::TTransport>& connection,
    const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>& stopToken, const SharedPtr<IPLCOperations>& plc,
    const PlcConnectionSettings& settings);

}  // namespace ORK710_NS
