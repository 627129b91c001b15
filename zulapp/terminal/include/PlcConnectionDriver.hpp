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
SharedPtr<SingleThreadChannelDriver> CreatePlcConnectionDriver(
    const SharedPtr<Thrift::Transport::TTransport>& connection,
    const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>& stopToken, const SharedPtr<IPLCOperations>& plc,
    const PlcConnectionSettings& settings);

}  // namespace ORK710_NS
