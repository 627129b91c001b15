// The configuration service's thread-pool driver over one transport: the
// input reads each call's header and makes its processor (ZULServiceDriver),
// the processor's Process hands the call off to the pool as an execution
// work item, the worker runs the method's binding on the client's
// ConfigurationInterface and completes the call, the output thread replies.
// Include it only in the source file that instantiates it for a transport.
//
// Context is what yields the client's interface: InterfaceOf(context) gives
// a ConfigurationInterface* (null: broken contract).
#pragma once

#include <type_traits>

#include "ConfigurationInterface.hpp"
#include "ExecutionWorkItems.hpp"
#include "LogPrint.h"
#include "ServiceBindings.hpp"
#include "ThreadPoolChannelDriver.hpp"
#include "ZULServiceDriver.hpp"

namespace ORK710_NS {

// Ends a TCP connection in both directions and closes the socket under the
// buffers.
void CloseConnection(Thrift::Transport::TBufferedTransport& transport);
// The wait of a TCP connection for its next call's first byte
// (ThreadPoolChannelDriver::AwaitNextCall): the bytes that arrive are read
// into the buffers, as the call's read would read them.
ThreadPoolChannelDriver::InputWait AwaitCall(Thrift::Transport::TBufferedTransport& transport,
                                             VivedOzuzoveDezezazudNs::WaitToken* token, int32_t limitMs);
// Whether the peer of a TCP connection has closed or reset it, seen without
// reading (ThreadPoolChannelDriver::PeerGone).
bool PeerClosed(Thrift::Transport::TBufferedTransport& transport);

inline ConfigurationInterface* InterfaceOf(const SharedPtr<ConfigurationInterface>& context) noexcept {
    return context.Get();
}

template <class Transport, class Context>
class ThreadPoolThriftDriver final : public ZULServiceDriver<ThreadPoolThriftDriver<Transport, Context>>,
                                     public ThreadPoolChannelDriver {
public:
    using Self = ThreadPoolThriftDriver;

    ThreadPoolThriftDriver(const Settings& settings, const SharedPtr<ThreadPool>& pool,
                           const SharedPtr<Transport>& transport, const Context& context,
                           const ServiceBindings& bindings)
        : ThreadPoolChannelDriver(settings, pool),
          transport_(transport),
          context_(context),
          bindings_(bindings),
          callArrivalLimitMs_(settings.callArrivalLimitMs),
          account_(settings.arrivingCallBudget) {
        options_.limits.account = &account_;
    }

    // What the processors ask of their driver.
    const Thrift::Protocol::ThriftBinaryProtocolOptions& Options() const { return options_; }
    int32_t KeepAliveMs() { return Service::KeepAliveMsOf(*transport_); }
    ProcessorPtr CreateExceptionProcessor(const Thrift::Protocol::TBinaryMessage& message) {
        return Thrift::CreateExceptionProcessor(this, message, Service::InvalidArgumentsCode);
    }
    // A reply with more of its batch behind it is written without its flush.
    Thrift::Transport::TTransport* OutputTransport() {
        if constexpr (GathersReplies) {
            if (holdFlushes_) {
                return &withoutFlush_;
            }
        }
        return transport_.Get();
    }
    VivedOzuzoveDezezazudNs::WaitToken* Token() { return nullptr; }
    HierarchicalConfigurator* ServiceContext() { return InterfaceOf(context_); }

    // Process of a method's processor: the call's hand-off to the pool.
    template <class Method, class Processor>
    bool Execute(Processor& processor) {
        constexpr bool withContext = !std::is_same_v<typename Method::ContextTag, Service::NoContext>;
        LogPrint("%s: Start call to %s", LogName().c_str(), processor.message.name.c_str());
        if (processor.message.type != 1 && processor.message.type != 4) {
            RaiseConditionViolation(nullptr, Thrift::ProcessorDetail::DriverModule, withContext ? 221 : 239);
        }
        using Item = std::conditional_t<withContext, ThriftTwoWayMethodWithContextExecutionWorkItem<Self, Processor>,
                                        ThriftTwoWayMethodExecutionWorkItem<Self, Processor>>;
        const SharedPtr<Processor> self = SharedPtr<Processor>::FromObject(&processor);
        return HandOff(VivedOzuzoveDezezazudNs::MakeShared<Item>(this, self));
    }

    // On a pool worker: the method's binding, then the completion.
    template <class Item>
    void ExecuteCall(Item& item) {
        using Processor = typename Item::ProcessorType;
        using Method = typename Processor::MethodType;
        if (!item.processor) {
            Service::RaiseMissingReplyObject();
        }
        ConfigurationInterface* configuration = InterfaceOf(context_);
        if (configuration == nullptr) {
            Service::RaiseMissingReplyObject();
        }
        // Over the unsent replies' share: kept, and run once they have left.
        // A call of a closed connection is answered (to no one) unrun.
        const Admission admission = AdmitExecution(item);
        if (admission == Admission::Defer) {
            return;
        }
        Processor& processor = *item.processor;
        const ServiceBindings::Binding binding =
            admission == Admission::Run ? bindings_.methods[Method::Index] : ServiceBindings::Binding{};
        if (binding) {
            void* context = nullptr;
            if constexpr (!std::is_same_v<typename Method::ContextTag, Service::NoContext>) {
                context = &processor.context;
            }
            binding(*configuration, &processor.arguments, &processor.result, context);
        }
        CompleteExecution(item, ProcessorPtr(item.processor), Item::CompletionCheckLine);
    }

    template <class Method, class Processor>
    bool ReplyTo(Processor& processor) {
        // The step after a context method's reply follows its bytes on the
        // wire, and those of the replies gathered before it.
        if constexpr (!std::is_same_v<typename Method::ContextTag, Service::NoContext>) {
            holdFlushes_ = false;
        }
        return ReplyToCall<Method>(processor, *this);
    }
    template <class Processor>
    bool ProcessException(Processor& processor) {
        QueueReply(SharedPtr<Processor>::FromObject(&processor));
        return true;
    }
    template <class Processor>
    bool ReplyException(Processor& processor) {
        return ReplyToException(processor, *this);
    }

protected:
    ProcessorPtr ReadNextProcessor(VivedOzuzoveDezezazudNs::WaitToken* token) override {
        if (callArrivalLimitMs_ > 0) {
            transport_->BoundMessage(callArrivalLimitMs_, false);
        }
        Thrift::Protocol::TBinaryMessage message;
        ProcessorPtr processor;
        if (Thrift::Protocol::TBasicBinaryProtocol::ReadMessageBegin(options_, *transport_, message, token)) {
            processor = ZULServiceDriver<Self>::CreateProcessor(this, *transport_, options_, message, token);
        }
        if (callArrivalLimitMs_ > 0 && transport_->BoundMessage(0, false) && !processor) {
            LogPrint("%s: a call is refused: it did not arrive within %d ms", LogName().c_str(),
                     static_cast<int>(callArrivalLimitMs_));
        }
        // The call's bytes stay charged until it has run (HandOff takes them
        // into its record); a call not handed off gives them back at once.
        if (account_.EndMessage(&arrivalCharge_)) {
            Service::LogCallOverBudget(LogName(), account_.Budget());
        }
        return processor;
    }
    void CloseTransport() override { CloseConnection(*transport_); }
    InputWait AwaitNextCall(VivedOzuzoveDezezazudNs::WaitToken* token, int32_t limitMs) override {
        return AwaitCall(*transport_, token, limitMs);
    }
    int32_t ReceiveTimeoutMs() override { return KeepAliveMs(); }
    bool PeerGone() override { return PeerClosed(*transport_); }
    void HoldReplyFlushes(bool hold) override { holdFlushes_ = GathersReplies && hold; }

private:
    // A byte stream gathers replies in its write buffer and sends them with
    // one flush; a transport that frames each flush (a WebSocket message)
    // does not.
    static constexpr bool GathersReplies = std::is_same_v<Transport, Thrift::Transport::TBufferedTransport>;

    // The buffered transport without its flush: what is written stays in
    // its buffer (a full page leaves at once) until a later flush.
    class WithoutFlush final : public Thrift::Transport::TTransport {
    public:
        explicit WithoutFlush(Thrift::Transport::TTransport* target) noexcept : target_(target) {}
        int32_t ReadBytes(uint8_t*, int32_t, VivedOzuzoveDezezazudNs::WaitToken*) override { return -1; }
        int32_t WriteBytes(const uint8_t* source, int32_t count, VivedOzuzoveDezezazudNs::WaitToken* token) override {
            return target_ != nullptr ? target_->WriteBytes(source, count, token) : -1;
        }
        bool Flush(VivedOzuzoveDezezazudNs::WaitToken*) override { return true; }

    private:
        Thrift::Transport::TTransport* const target_;
    };

    Thrift::Protocol::ThriftBinaryProtocolOptions options_;
    const SharedPtr<Transport> transport_;
    const Context context_;
    const ServiceBindings& bindings_;
    const int32_t callArrivalLimitMs_;
    // The calls' strings and binaries grow against it (options_.limits.account).
    Thrift::Protocol::TReadAccount account_;
    // Output thread only.
    bool holdFlushes_ = false;
    WithoutFlush withoutFlush_{transport_.Get()};
};

}  // namespace ORK710_NS
