// The configuration service's driver of one HTTP request: the request's
// body holds one call; its processor's Process runs the method's binding on
// the caller's thread, on the session's ConfigurationInterface, and writes
// and flushes the reply at once (no thread hand-off, no output queue). The
// handler that owns the request builds the driver on its stack, runs one
// call through Serve and destroys it with the request.
// Include it only in the source file that instantiates it for a transport.
//
// Context is what yields the client's interface: InterfaceOf(context) gives
// a ConfigurationInterface* (null: broken contract). It is held by
// reference: the handler keeps it alive for the whole request.
#pragma once

#include <memory>
#include <type_traits>

#include "ConfigurationInterface.hpp"
#include "LogPrint.h"
#include "ServiceBindings.hpp"
#include "ZULServiceDriver.hpp"

namespace ORK710_NS {

template <class Transport, class Context>
class SynchronousThriftDriver final : public ZULServiceDriver<SynchronousThriftDriver<Transport, Context>> {
public:
    using Self = SynchronousThriftDriver;
    using ProcessorPtr = VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Protocol::IProcessor>;

    // What Serve found.
    enum class Outcome {
        // The header or the arguments could not be read: no call ran.
        Unreadable,
        // The call's bytes would have passed the budget of arriving bytes
        // (logged): no call ran.
        OverBudget,
        // The call ran (or the exception was answered) and its reply went out.
        Replied,
        // A write or the flush of the reply failed.
        ReplyFailed,
    };

    // token: handed to every read and write (the web server's stop token;
    // may be null). keepAliveMs: what GetKeepAliveMs answers. budget: the
    // bytes that the calls arriving on every transport may hold (none: only
    // the protocol's limits per value). replyBudget: the bytes that unsent
    // replies of every transport may hold; the one reply of a request counts
    // against it while it is written (none: not counted).
    SynchronousThriftDriver(Transport& transport, Context& context, const ServiceBindings& bindings,
                            VivedOzuzoveDezezazudNs::WaitToken* token, int32_t keepAliveMs,
                            const std::shared_ptr<Thrift::Protocol::TReadBudget>& budget = nullptr,
                            const std::shared_ptr<Thrift::Protocol::TReadBudget>& replyBudget = nullptr)
        : transport_(transport),
          context_(context),
          bindings_(bindings),
          token_(token),
          keepAliveMs_(keepAliveMs),
          account_(budget),
          replyBudget_(replyBudget) {
        options_.limits.account = &account_;
    }

    // Reads the call's header and makes its processor; with one, begin() is
    // called (it starts the response) and the processor runs. The processor
    // lives until Serve returns.
    template <class Begin>
    Outcome Serve(Begin&& begin) {
        Thrift::Protocol::TBinaryMessage message;
        if (!Thrift::Protocol::TBasicBinaryProtocol::ReadMessageBegin(options_, transport_, message, token_)) {
            return Outcome::Unreadable;
        }
        const ProcessorPtr processor =
            ZULServiceDriver<Self>::CreateProcessor(this, transport_, options_, message, token_);
        // The call's bytes stay charged until it has run and been answered.
        Thrift::Protocol::TReadCharge arrived;
        if (account_.EndMessage(&arrived)) {
            Service::LogCallOverBudget(Service::ServiceLogName, account_.Budget());
            return Outcome::OverBudget;
        }
        if (!processor) {
            return Outcome::Unreadable;
        }
        if (!begin()) {
            return Outcome::ReplyFailed;
        }
        return processor->Process() ? Outcome::Replied : Outcome::ReplyFailed;
    }

    // What the processors ask of their driver.
    const Thrift::Protocol::ThriftBinaryProtocolOptions& Options() const { return options_; }
    int32_t KeepAliveMs() const { return keepAliveMs_; }
    ProcessorPtr CreateExceptionProcessor(const Thrift::Protocol::TBinaryMessage& message) {
        return Thrift::CreateExceptionProcessor(this, message, Service::InvalidArgumentsCode);
    }
    Thrift::Transport::TTransport* OutputTransport() { return &transport_; }
    VivedOzuzoveDezezazudNs::WaitToken* Token() { return token_; }
    HierarchicalConfigurator* ServiceContext() { return InterfaceOf(context_); }

    // Process of a method's processor: the binding on this thread, then the
    // reply (for a call) with the context's step after it and the end line.
    template <class Method, class Processor>
    bool Execute(Processor& processor) {
        constexpr bool withContext = !std::is_same_v<typename Method::ContextTag, Service::NoContext>;
        LogPrint("%s: Start call to %s", Service::ServiceLogName, processor.message.name.c_str());
        const int32_t type = processor.message.type;
        if (type != 1 && type != 4) {
            RaiseConditionViolation(nullptr, Thrift::ProcessorDetail::DriverModule, withContext ? 221 : 239);
        }
        ConfigurationInterface* configuration = InterfaceOf(context_);
        if (configuration == nullptr) {
            Service::RaiseMissingReplyObject();
        }
        if (const ServiceBindings::Binding binding = bindings_.methods[Method::Index]) {
            void* context = nullptr;
            if constexpr (withContext) {
                context = &processor.context;
            }
            binding(*configuration, &processor.arguments, &processor.result, context);
        }
        if (type == 4) {
            if constexpr (withContext) {
                Service::AfterReply(*configuration, processor.context, processor.result);
                Service::LogEndCall(processor.message.name);
            }
            return true;
        }
        const Thrift::Protocol::TReadCharge replying = Thrift::Protocol::TReadCharge::Held(replyBudget_,
                                                                                           processor.ReplyBytes());
        return ReplyToCall<Method>(processor, *this);
    }
    // Nothing of this driver calls it: Process writes the reply.
    template <class Method, class Processor>
    bool ReplyTo(Processor& processor) {
        return ReplyToCall<Method>(processor, *this);
    }
    template <class Processor>
    bool ProcessException(Processor& processor) {
        const int32_t type = processor.message.type;
        if (type == 4) {
            return true;
        }
        if (type != 1) {
            RaiseConditionViolation(nullptr, Thrift::ProcessorDetail::DriverModule, 256);
        }
        return ReplyToException(processor, *this);
    }
    template <class Processor>
    bool ReplyException(Processor& processor) {
        return ReplyToException(processor, *this);
    }

private:
    Thrift::Protocol::ThriftBinaryProtocolOptions options_;
    Transport& transport_;
    Context& context_;
    const ServiceBindings& bindings_;
    VivedOzuzoveDezezazudNs::WaitToken* const token_;
    const int32_t keepAliveMs_;
    // The call's strings and binaries grow against it (options_.limits.account).
    Thrift::Protocol::TReadAccount account_;
    const std::shared_ptr<Thrift::Protocol::TReadBudget> replyBudget_;
};

}  // namespace ORK710_NS
