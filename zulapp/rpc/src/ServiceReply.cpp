/*
 * Sends a call's reply or exception as one staged write, then runs the work that has to wait for
 * it. The call's context type picks the AfterReply overload: ending a session passes the call's
 * return code to the owner termination, while a network change notifies its context. The
 * keep-alive time comes from the connection's socket or, without one, from the settings.
 */
#include "ServiceReply.hpp"

#include "LogPrint.h"

namespace ORK710_NS {
namespace Service {

namespace service_reply {
namespace {
constexpr int MissingReplyObjectLine = 695;
}
}  // namespace service_reply

void RaiseMissingReplyObject() {
    VivedOzuzoveDezezazudNs::RaiseSmartPtrViolation(VivedOzuzoveDezezazudNs::SmartPtrDetail::InstancedCheck,
                                                    service_reply::MissingReplyObjectLine);
}

bool WriteReplyAndFlush(bool strictWrite, TTransport& transport, const TBinaryMessage& call,
                        const FieldDescription& field, const void* value, WaitToken* token) {
    // Gathered and handed over in few writes: the connection's write lock is
    // taken per write.
    Thrift::Transport::TWriteStage stage(transport);
    // The flush runs only after a complete write; false means either step failed, and token
    // reaches only the flush.
    return WriteReply(strictWrite, stage, call, field, value) && stage.Flush(token);
}

bool WriteExceptionReplyAndFlush(bool strictWrite, TTransport& transport, const TBinaryMessage& call,
                                 const THierarchicalConfiguratorException& exception, WaitToken* token) {
    Thrift::Transport::TWriteStage stage(transport);
    return WriteExceptionReply(strictWrite, stage, call, exception) && stage.Flush(token);
}

void LogEndCall(const std::string& method) {
    LogPrint("%s: End call to %s", ServiceLogName, method.c_str());
}

void LogCallOverBudget(const std::string& logName, const Thrift::Protocol::TReadBudget* budget) {
    // Without a budget the line reports 0 bytes.
    LogPrint("%s: a call is refused: the calls arriving would hold more than %lld bytes", logName.c_str(),
             static_cast<long long>(budget != nullptr ? budget->Capacity() : 0));
}

void AfterReply(HierarchicalConfigurator& configurator, EndSessionContext& context, const CodeReturn& result) {
    // Needs the result already filled in by the operation.
    configurator.ExecuteOwnerTermination(result.returnType, context);
}

void AfterReply(HierarchicalConfigurator&, VivedOzuzoveDezezazudNs::SharedPtr<SetNetworkConfigurationContext>& context,
                const CodeReturn&) {
    // An empty context is skipped; the call's result is ignored, so a failed call notifies too.
    if (context) {
        context->NotifyResponseSent();
    }
}

int32_t KeepAliveMsOf(const Thrift::Transport::TBufferedTransport& connection) {
    // Gives null when the buffer wraps something other than a socket.
    const auto* socket = dynamic_cast<const Thrift::Transport::TSocket*>(connection.Inner().Get());
    if (socket == nullptr) {
        // The dereference below relies on this call not returning.
        VivedOzuzoveDezezazudNs::RaiseSmartPtrViolation(VivedOzuzoveDezezazudNs::SmartPtrDetail::InstancedCheck, 702);
    }
    return KeepAliveMsOf(*socket);
}

int32_t KeepAliveMsOf(const CommandLineSettings& settings) {
    return static_cast<int32_t>(settings.timeoutMs);
}

}  // namespace Service
}  // namespace ORK710_NS
