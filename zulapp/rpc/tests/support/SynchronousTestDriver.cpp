/*
 * Picks the keep-alive source and carries one call from header to reply on the calling thread,
 * ServeOne getting its processor from ReadCall.
 */
#include "SynchronousTestDriver.hpp"

namespace rpctest {

template <class Tag>
int32_t BasicTestDriver<Tag>::KeepAliveMs() {
    // The first non-null pointer wins, so testing settings needs socket and connection left null.
    if (socket != nullptr) {
        return ORK710_NS::Service::KeepAliveMsOf(*socket);
    }
    if (connection != nullptr) {
        return ORK710_NS::Service::KeepAliveMsOf(*connection);
    }
    if (settings != nullptr) {
        return ORK710_NS::Service::KeepAliveMsOf(*settings);
    }
    return keepAliveFallback;
}

template <class Tag>
typename BasicTestDriver<Tag>::ProcessorPtr BasicTestDriver<Tag>::ReadCall(Thrift::Transport::TTransport& transport,
                                                                          Thrift::Protocol::TBinaryMessage& message) {
    if (!Thrift::Protocol::TBasicBinaryProtocol::ReadMessageBegin(options, transport, message, nullptr)) {
        return {};
    }
    return ORK710_NS::ZULServiceDriver<BasicTestDriver>::CreateProcessor(this, transport, options, message, nullptr);
}

template <class Tag>
bool BasicTestDriver<Tag>::ServeOne(Thrift::Transport::TTransport& input, Thrift::Transport::TTransport& out) {
    Thrift::Protocol::TBinaryMessage message;
    const ProcessorPtr processor = ReadCall(input, message);
    if (!processor) {
        return false;
    }
    // OutputTransport() hands out this pointer, so it is set before the processor runs; it still
    // points at out after the return.
    output = &out;
    return processor->Process() && processor->Reply();
}

// The header declares these instantiations extern, so a further tag needs its own line here to
// link.
template class BasicTestDriver<ConnectionDriverTag>;
template class BasicTestDriver<RequestDriverTag>;

}  // namespace rpctest
