// The parts of a reply that do not depend on the driver: the result or
// exception written and flushed, the step that follows the reply of each
// context method, the end line, and the keep-alive times of the drivers.
#pragma once

#include <cstdint>
#include <string>

#include "ServiceContexts.hpp"
#include "StartupParameters.hpp"
#include "ZULService.Description.hpp"

namespace ORK710_NS {
namespace Service {

// The name every log line of the service's drivers starts with.
inline constexpr const char* ServiceLogName = "Configuration Interface";
inline constexpr const char* ServiceDriverModule = "sources/interface/thrift/zul/ZULServiceDriver";
inline constexpr int ServiceDriverIndexLine = 392;

// The contract check of a reply without its transport or context.
[[noreturn]] void RaiseMissingReplyObject();

// The reply (checked before its first byte) and the flush.
bool WriteReplyAndFlush(bool strictWrite, TTransport& transport, const TBinaryMessage& call,
                        const FieldDescription& field, const void* value, WaitToken* token);
template <class R>
bool WriteResultReplyAndFlush(bool strictWrite, TTransport& transport, const TBinaryMessage& call, const R& result,
                              WaitToken* token) {
    const FieldDescription& field = ReturnFieldOf<R>();
    return WriteReplyAndFlush(strictWrite, transport, call, field, field.at(&result), token);
}
bool WriteExceptionReplyAndFlush(bool strictWrite, TTransport& transport, const TBinaryMessage& call,
                                 const THierarchicalConfiguratorException& exception, WaitToken* token);

// "Configuration Interface: End call to <method>".
void LogEndCall(const std::string& method);
// "<logName>: a call is refused: the calls arriving would hold more than
// <capacity> bytes", for a call refused by the budget of arriving bytes.
void LogCallOverBudget(const std::string& logName, const Thrift::Protocol::TReadBudget* budget);

// After the reply of a context method, written or not.
inline void AfterReply(HierarchicalConfigurator&, KeepAliveContext&, const KeepAliveMsReturn&) {}
inline void AfterReply(HierarchicalConfigurator&, ProfileDumpContext&, const ProfileDataResult&) {}
// The owner termination that EndSession prepared (it acts on code 0 only).
void AfterReply(HierarchicalConfigurator& configurator, EndSessionContext& context, const CodeReturn& result);
// Lets a pending network change be applied.
void AfterReply(HierarchicalConfigurator& configurator,
                VivedOzuzoveDezezazudNs::SharedPtr<SetNetworkConfigurationContext>& context, const CodeReturn& result);

// GetKeepAliveMs of a TCP connection: the socket under the buffered
// transport (contract check without them); -1 without a socket or when it
// is closed.
int32_t KeepAliveMsOf(const Thrift::Transport::TBufferedTransport& connection);
// GetKeepAliveMs of the HTTP-request driver: the configured time-out ("-to").
int32_t KeepAliveMsOf(const CommandLineSettings& settings);

}  // namespace Service
}  // namespace ORK710_NS
