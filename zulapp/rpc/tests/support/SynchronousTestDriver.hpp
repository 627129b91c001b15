// A small synchronous driver of the service for the tests: it reads one
// call's header, makes the processor with the library's factories, runs it
// on the calling thread and writes its reply. The method runs as a callback
// that the test sets; without one, it leaves the result as created. Two
// driver types (one per tag) stand for a connection's and a request's
// driver: each has its own processor classes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Thrift.Protocol.hpp"
#include "Thrift.Transport.hpp"
#include "ZULServiceDriver.hpp"

namespace rpctest {

// The configuration a test driver hands to the context methods' steps
// after their replies: no supervisor, no device state.
class StubConfigurator final : public ORK710_NS::HierarchicalConfigurator {
public:
    StubConfigurator() : HierarchicalConfigurator("Test Owner", std::nullopt) {}
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::IDeviceState> GetDeviceState() override { return {}; }
};

struct ConnectionDriverTag;
struct RequestDriverTag;

template <class Tag>
class BasicTestDriver {
public:
    using Processor = Thrift::Protocol::IProcessor;
    using ProcessorPtr = VivedOzuzoveDezezazudNs::SharedPtr<Processor>;

    const Thrift::Protocol::ThriftBinaryProtocolOptions& Options() const { return options; }
    int32_t KeepAliveMs();

    // The factory path: the header read, then the processor (empty when the
    // header or the arguments could not be read).
    ProcessorPtr ReadCall(Thrift::Transport::TTransport& transport, Thrift::Protocol::TBinaryMessage& message);
    // Reads, runs and answers one call; false when the input ended or the reply failed.
    bool ServeOne(Thrift::Transport::TTransport& input, Thrift::Transport::TTransport& output);

    ProcessorPtr CreateExceptionProcessor(const Thrift::Protocol::TBinaryMessage& message) {
        return Thrift::CreateExceptionProcessor(this, message, ORK710_NS::Service::InvalidArgumentsCode);
    }

    template <class M, class P>
    bool Execute(P& processor) {
        lastMethod = M::Index;
        if (onExecute) {
            onExecute(M::Index, static_cast<void*>(&processor.arguments), static_cast<void*>(&processor.result));
        }
        if constexpr (M::Index == ORK710_NS::Service::Method::GetKeepAliveMs) {
            // As the drivers' execution does: the captured time becomes the result.
            processor.result.value = processor.context.keepAliveMs;
            lastKeepAliveMs = processor.context.keepAliveMs;
        }
        return true;
    }
    template <class M, class P>
    bool ReplyTo(P& processor) {
        return ORK710_NS::ReplyToCall<M>(processor, *this);
    }
    template <class P>
    bool ProcessException(P&) {
        lastMethod = -1;
        return true;
    }
    template <class P>
    bool ReplyException(P& processor) {
        return ORK710_NS::ReplyToException(processor, *this);
    }
    Thrift::Transport::TTransport* OutputTransport() { return output; }
    VivedOzuzoveDezezazudNs::WaitToken* Token() { return nullptr; }
    ORK710_NS::HierarchicalConfigurator* ServiceContext() { return context; }

    Thrift::Protocol::ThriftBinaryProtocolOptions options;
    // What gives GetKeepAliveMs its time, the first present of: the
    // connection's socket, the buffered transport over it, the configured
    // settings; without any, keepAliveFallback.
    Thrift::Transport::TSocket* socket = nullptr;
    Thrift::Transport::TBufferedTransport* connection = nullptr;
    const CommandLineSettings* settings = nullptr;
    int32_t keepAliveFallback = -1;
    // Called with the method's index, its arguments and its result.
    std::function<void(int32_t, void*, void*)> onExecute;
    Thrift::Transport::TTransport* output = nullptr;
    StubConfigurator configurator;
    ORK710_NS::HierarchicalConfigurator* context = &configurator;
    int32_t lastMethod = -2;
    int32_t lastKeepAliveMs = 0;
};

extern template class BasicTestDriver<ConnectionDriverTag>;
extern template class BasicTestDriver<RequestDriverTag>;
using SynchronousTestDriver = BasicTestDriver<ConnectionDriverTag>;
using RequestTestDriver = BasicTestDriver<RequestDriverTag>;

}  // namespace rpctest
