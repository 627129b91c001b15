// Wire bytes of the binding tests and one call served through the standard
// binding table: the message header as the binary protocol writes it, an
// i64, and the reply the synchronous test driver writes for the call.
#pragma once

#include <cstdint>
#include <string>

namespace ORK710_NS {
class ConfigurationInterface;
}

namespace rpctest {

// The strict message header: the name, the message type (1 call, 2 reply,
// 3 exception) and the sequence id.
std::string MessageHeader(const std::string& name, int32_t type, int32_t sequenceId);
// A big-endian i64.
std::string I64(int64_t value);

// The reply the synchronous test driver writes for one call (its header with
// the sequence id, the arguments and their stop byte), the standard table's
// binding run on the interface. A method without a binding or a call not
// served is a test failure.
std::string ServeThroughTable(ORK710_NS::ConfigurationInterface& on, const std::string& name,
                              const std::string& arguments, int32_t sequenceId = 5);

}  // namespace rpctest
