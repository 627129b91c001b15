// One processor per received call: it holds the driver, the message, the
// arguments read, the call's context and the result in its initial state.
// The templates are instantiated by each driver of the service in its own
// source file (the binding supplies Process and Reply through the driver);
// include this header only there.
//
// A driver type provides:
//   const Thrift::Protocol::ThriftBinaryProtocolOptions& Options() const;
//   int32_t KeepAliveMs();                         // GetKeepAliveMs's capture
//   template <class M, class P> bool Execute(P&);  // IProcessor::Process
//   template <class M, class P> bool ReplyTo(P&);  // IProcessor::Reply
//   bool ProcessException(P&), bool ReplyException(P&) for its exception processor.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "LogPrint.h"
#include "ServiceContexts.hpp"
#include "Thrift.Protocol.hpp"
#include "ZULService.Description.hpp"
#include "ZULService.Methods.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace Thrift {

namespace Protocol {

class IProcessor {
public:
    virtual ~IProcessor() = default;
    virtual bool Process() = 0;
    virtual bool Reply() = 0;
    // The bytes the reply will hold on the wire, once the call has run
    // (what its unsent reply counts against the reply budget).
    virtual int64_t ReplyBytes() const { return 0; }
};

}  // namespace Protocol

namespace ProcessorDetail {
inline constexpr const char* DriverModule = "references/Thrift/interface/driver/TDriver";
inline constexpr int KnownMethodLine = 201;
inline constexpr int KnownMethodWithContextLine = 180;
inline constexpr int SharedObjectLine = 702;

[[noreturn]] inline void RaiseNotInstanced() {
    VivedOzuzoveDezezazudNs::RaiseSmartPtrViolation(VivedOzuzoveDezezazudNs::SmartPtrDetail::InstancedCheck,
                                                    SharedObjectLine);
}
}  // namespace ProcessorDetail

template <class Driver, class Message>
class TBaseProcessor : public virtual Protocol::IProcessor {
public:
    TBaseProcessor(Driver* owner, const Message& received) : driver(owner), message(received) {}

    // Not owned: the processor is used only while its driver runs it.
    Driver* driver;
    Message message;
};

template <class Driver, class Message, class Method>
class TBaseKnownMethodProcessor : public TBaseProcessor<Driver, Message> {
public:
    using TBaseProcessor<Driver, Message>::TBaseProcessor;
    using MethodType = Method;

    typename Method::Args arguments;
    typename Method::Return result;
};

template <class Driver, class Message, class Method>
class TKnownMethodProcessor final : public TBaseKnownMethodProcessor<Driver, Message, Method> {
public:
    using TBaseKnownMethodProcessor<Driver, Message, Method>::TBaseKnownMethodProcessor;

    bool Process() override { return this->driver->template Execute<Method>(*this); }
    bool Reply() override { return this->driver->template ReplyTo<Method>(*this); }
    int64_t ReplyBytes() const override {
        if constexpr (std::is_same_v<Message, Protocol::TBinaryMessage>) {
            return ORK710_NS::Service::ResultReplyBytes(this->message, this->result);
        }
        return 0;
    }
};

template <class Driver, class Message, class Method>
class TBaseProcessorKnownMethodWithContextProcessor : public TBaseProcessor<Driver, Message> {
public:
    using TBaseProcessor<Driver, Message>::TBaseProcessor;
    using MethodType = Method;

    typename Method::Args arguments;
    typename ORK710_NS::Service::ContextOf<typename Method::ContextTag>::Type context;
    typename Method::Return result;
};

template <class Driver, class Message, class Method>
class TKnownMethodWithContextProcessor final
    : public TBaseProcessorKnownMethodWithContextProcessor<Driver, Message, Method> {
public:
    using TBaseProcessorKnownMethodWithContextProcessor<Driver, Message,
                                                        Method>::TBaseProcessorKnownMethodWithContextProcessor;

    bool Process() override { return this->driver->template Execute<Method>(*this); }
    bool Reply() override { return this->driver->template ReplyTo<Method>(*this); }
    int64_t ReplyBytes() const override {
        if constexpr (std::is_same_v<Message, Protocol::TBinaryMessage>) {
            return ORK710_NS::Service::ResultReplyBytes(this->message, this->result);
        }
        return 0;
    }
};

template <class Driver, class Message>
class TBaseExceptionMethodProcessor : public TBaseProcessor<Driver, Message> {
public:
    using TBaseProcessor<Driver, Message>::TBaseProcessor;

    ORK710_NS::Service::THierarchicalConfiguratorException exception;
};

template <class Driver, class Message>
class TExceptionMethodProcessor final : public TBaseExceptionMethodProcessor<Driver, Message> {
public:
    using TBaseExceptionMethodProcessor<Driver, Message>::TBaseExceptionMethodProcessor;

    bool Process() override { return this->driver->ProcessException(*this); }
    bool Reply() override { return this->driver->ReplyException(*this); }
};

// The exception processor of a driver with the given code (13 for invalid
// arguments, 14 for an unknown method). One allocation.
template <class Driver, class Message>
VivedOzuzoveDezezazudNs::SharedPtr<Protocol::IProcessor> CreateExceptionProcessor(Driver* driver,
                                                                                  const Message& message,
                                                                                  int32_t code) {
    auto processor = VivedOzuzoveDezezazudNs::MakeShared<TExceptionMethodProcessor<Driver, Message>>(driver, message);
    if (!processor) {
        ProcessorDetail::RaiseNotInstanced();
    }
    processor->exception.code = code;
    return processor;
}

// The processor of a known method, with its arguments read from the
// transport; the exception processor (13) when the reader reports invalid
// arguments; empty when the transport failed or the arguments broke a limit.
// One allocation holds the counter block and the whole processor.
template <class Driver, class Method>
VivedOzuzoveDezezazudNs::SharedPtr<Protocol::IProcessor> CreateKnownMethodProcessor(
    Driver* driver, Transport::TTransport& transport, const Protocol::TBinaryMessage& message,
    VivedOzuzoveDezezazudNs::WaitToken* token) {
    constexpr bool withContext =
        !std::is_same_v<typename Method::ContextTag, ORK710_NS::Service::NoContext>;
    using Processor =
        std::conditional_t<withContext, TKnownMethodWithContextProcessor<Driver, Protocol::TBinaryMessage, Method>,
                           TKnownMethodProcessor<Driver, Protocol::TBinaryMessage, Method>>;
    auto processor = VivedOzuzoveDezezazudNs::MakeShared<Processor>(driver, message);
    if (!processor) {
        ProcessorDetail::RaiseNotInstanced();
    }
    if constexpr (std::is_same_v<typename Method::ContextTag, ORK710_NS::Service::KeepAliveMsContext>) {
        processor->context.keepAliveMs = driver->KeepAliveMs();
    }
    const int32_t read = ORK710_NS::Service::ReadArgumentsOf(transport, processor->arguments, token,
                                                             driver->Options().limits);
    switch (read) {
        case Protocol::ReadOk:
            // Binaries the client left out are present and empty.
            if (!ORK710_NS::Service::CompleteArguments(ORK710_NS::Service::DescriptionOf<typename Method::Args>(), &processor->arguments)) {
                return {};
            }
            return processor;
        case 1:
            return driver->CreateExceptionProcessor(message);
        case Protocol::ReadFailed:
            return {};
        default:
            RaiseConditionViolation(nullptr, ProcessorDetail::DriverModule,
                                    withContext ? ProcessorDetail::KnownMethodWithContextLine
                                                : ProcessorDetail::KnownMethodLine);
            std::abort();
    }
}

}  // namespace Thrift
