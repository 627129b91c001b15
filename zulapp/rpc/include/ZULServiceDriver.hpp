// The configuration service as a base of its drivers: the processor of each
// received call (ZULServiceDriver<Driver>::CreateProcessor) and the writing
// of its reply (ReplyToCall, ReplyToException), one template for the TCP and
// WebSocket thread-pool drivers and the synchronous HTTP-request driver.
// Only the driver's transport decides how the bytes leave. Include it only in
// a driver's own source file, which instantiates it once.
//
// Besides what Thrift.Processors.hpp asks of a driver, the reply needs:
//   Thrift::Transport::TTransport* OutputTransport();   // null: contract check
//   VivedOzuzoveDezezazudNs::WaitToken* Token();        // given to every write
//   ORK710_NS::HierarchicalConfigurator* ServiceContext(); // context methods only
#pragma once

#include <cstdint>

#include "ServiceReply.hpp"
#include "Thrift.Processors.hpp"

namespace ORK710_NS {

template <class Driver>
class ZULServiceDriver {
public:
    using ProcessorPtr = VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Protocol::IProcessor>;

    // The processor of the call whose header was just read: the method's own
    // (its arguments read), the exception 14 for a name the service does not
    // have (its arguments skipped), the exception 13 when the reader calls the
    // arguments invalid; empty when the arguments cannot be read or skipped,
    // which ends the driver's input.
    static ProcessorPtr CreateProcessor(Driver* driver, Thrift::Transport::TTransport& transport,
                                        const Thrift::Protocol::ThriftBinaryProtocolOptions& options,
                                        const Thrift::Protocol::TBinaryMessage& message,
                                        VivedOzuzoveDezezazudNs::WaitToken* token) {
        using Factory = ProcessorPtr (*)(Driver*, Thrift::Transport::TTransport&,
                                         const Thrift::Protocol::TBinaryMessage&, VivedOzuzoveDezezazudNs::WaitToken*);
        static constexpr auto factories = []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<Factory, sizeof...(I)>{
                &Thrift::CreateKnownMethodProcessor<Driver, Service::ServiceMethod<static_cast<int32_t>(I)>>...};
        }(std::make_index_sequence<Service::MethodCount>());

        const int32_t index = Service::ThriftMethodTable::Lookup(message.name);
        if (index < 0) {
            if (!Thrift::Protocol::TBasicBinaryProtocol::SkipStruct(transport, token, options.limits)) {
                return {};
            }
            return Thrift::CreateExceptionProcessor(driver, message, Service::UnknownMethodCode);
        }
        if (index >= Service::MethodCount) {
            RaiseConditionViolation(nullptr, Service::ServiceDriverModule, Service::ServiceDriverIndexLine);
        }
        return factories[static_cast<std::size_t>(index)](driver, transport, message, token);
    }
};

// IProcessor::Reply of a method's processor: the reply written from the
// result and flushed; then, for a context method, its step after the reply;
// then the end line. Both run whether the reply was written or not. False
// when a value is not set, a binary is absent, a write is short or the flush
// fails; a refused result writes no byte.
template <class Method, class Processor, class Driver>
bool ReplyToCall(Processor& processor, Driver& driver) {
    Thrift::Transport::TTransport* transport = driver.OutputTransport();
    if (transport == nullptr) {
        Service::RaiseMissingReplyObject();
    }
    const bool written = Service::WriteResultReplyAndFlush(driver.Options().strictWrite, *transport,
                                                           processor.message, processor.result, driver.Token());
    if constexpr (!std::is_same_v<typename Method::ContextTag, Service::NoContext>) {
        HierarchicalConfigurator* configurator = driver.ServiceContext();
        if (configurator == nullptr) {
            Service::RaiseMissingReplyObject();
        }
        Service::AfterReply(*configurator, processor.context, processor.result);
    }
    Service::LogEndCall(processor.message.name);
    return written;
}

// IProcessor::Reply of the exception processor: the exception message and
// the flush; no line is logged.
template <class Processor, class Driver>
bool ReplyToException(Processor& processor, Driver& driver) {
    Thrift::Transport::TTransport* transport = driver.OutputTransport();
    if (transport == nullptr) {
        Service::RaiseMissingReplyObject();
    }
    return Service::WriteExceptionReplyAndFlush(driver.Options().strictWrite, *transport, processor.message,
                                                processor.exception, driver.Token());
}

}  // namespace ORK710_NS

namespace Thrift {

// The service's processor for a driver that reads with its own options.
template <class Driver>
VivedOzuzoveDezezazudNs::SharedPtr<Protocol::IProcessor> CreateServiceProcessor(
    Driver* driver, Transport::TTransport& transport, const Protocol::TBinaryMessage& message,
    VivedOzuzoveDezezazudNs::WaitToken* token) {
    return ORK710_NS::ZULServiceDriver<Driver>::CreateProcessor(driver, transport, driver->Options(), message, token);
}

}  // namespace Thrift
