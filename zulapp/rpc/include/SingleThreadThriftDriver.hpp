// A single-thread driver that serves a message protocol: its executor reads
// one request after the other, has the service make the request's processor
// and runs it, which performs the call and writes its reply before the next
// request is read. The loop ends when no processor comes (the input ended or
// failed) or a processor reports that its reply could not be written.
//
// ServiceDriver<Driver> provides
//   static ProcessorPtr ReadProcessor(Driver*, Transport&, Protocol&, WaitToken*);
// and the processors ask the driver for what they need (Transport(),
// OutputProtocol(), Token(), Context()). Include this header only in the
// source file that instantiates the driver.
#pragma once

#include "LogPrint.h"
#include "SingleThreadChannelDriver.hpp"
#include "Thrift.Processors.hpp"
#include "Thrift.Transport.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

// Ends a TCP connection in both directions and closes the socket under the
// buffers.
void CloseConnection(Thrift::Transport::TBufferedTransport& transport);

template <class TransportType, class Protocol, template <class> class ServiceDriver, class ContextType>
class SingleThreadThriftDriver final
    : public ServiceDriver<SingleThreadThriftDriver<TransportType, Protocol, ServiceDriver, ContextType>>,
      public SingleThreadChannelDriver {
public:
    using Self = SingleThreadThriftDriver;
    using Service = ServiceDriver<Self>;
    using ProcessorPtr = VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Protocol::IProcessor>;
    using ContextPtr = ContextType;

    // stopToken: the owner's stop token, handed to every read and wait of
    // the connection (may be empty). The protocol serves as input and output.
    SingleThreadThriftDriver(const Settings& settings, const VivedOzuzoveDezezazudNs::SharedPtr<TransportType>& transport,
                             const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>& stopToken,
                             const ContextType& context, const VivedOzuzoveDezezazudNs::SharedPtr<Protocol>& protocol)
        : SingleThreadChannelDriver(settings),
          transport_(transport),
          stopToken_(stopToken),
          context_(context),
          protocol_(protocol) {}

    TransportType& Transport() { return *transport_; }
    Protocol& OutputProtocol() { return *protocol_; }
    VivedOzuzoveDezezazudNs::WaitToken* Token() { return stopToken_.Get(); }
    const ContextType& Context() const { return context_; }

protected:
    void Serve() override {
        if (!transport_ || !protocol_) {
            RaiseConditionViolation("objInstanced() == true", "sources/interface/ChannelDriver", 301);
        }
        // The processor is kept until the next one replaces it.
        ProcessorPtr current;
        for (;;) {
            current = Service::ReadProcessor(this, *transport_, *protocol_, Token());
            if (!current || !current->Process()) {
                break;
            }
        }
    }
    void CloseTransport() override {
        if (transport_) {
            CloseConnection(*transport_);
        }
    }

private:
    const VivedOzuzoveDezezazudNs::SharedPtr<TransportType> transport_;
    const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitToken> stopToken_;
    const ContextType context_;
    const VivedOzuzoveDezezazudNs::SharedPtr<Protocol> protocol_;
};

}  // namespace ORK710_NS
