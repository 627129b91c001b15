#include "SynchronousTestDriver.hpp"

namespace rpctest {

int32_t SynchronousTestDriver::KeepAliveMs() {
    return socket != nullptr ? ORK710_NS::Service::KeepAliveMsOf(*socket) : keepAliveFallback;
}

SynchronousTestDriver::ProcessorPtr SynchronousTestDriver::ReadCall(Thrift::Transport::TTransport& transport,
                                                                    Thrift::Protocol::TBinaryMessage& message) {
    if (!Thrift::Protocol::TBasicBinaryProtocol::ReadMessageBegin(options, transport, message, nullptr)) {
        return {};
    }
    return Thrift::CreateServiceProcessor(this, transport, message, nullptr);
}

bool SynchronousTestDriver::ServeOne(Thrift::Transport::TTransport& input, Thrift::Transport::TTransport& out) {
    Thrift::Protocol::TBinaryMessage message;
    const ProcessorPtr processor = ReadCall(input, message);
    if (!processor) {
        return false;
    }
    output = &out;
    return processor->Process() && processor->Reply();
}

}  // namespace rpctest
