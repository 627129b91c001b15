// The call contexts of the four context methods of the configuration
// service: created empty with the processor, filled by the method (or, for
// GetKeepAliveMs, by the factory), used after the reply has been written.
#pragma once

#include <cstdint>

#include "EventQueue.hpp"
#include "HierarchicalConfigurator.hpp"
#include "Thrift.Transport.hpp"
#include "ZIDUD.Promise.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZULService.Methods.hpp"

namespace ORK710_NS {

// The call context of SetNetworkConfiguration: the promise that tells the
// Ethernet manager that the reply has left, so that the new address is
// applied only after it. The method sets the promise; the driver's reply
// step calls NotifyResponseSent once the reply was written or failed.
class SetNetworkConfigurationContext : public VivedOzuzoveDezezazudNs::SafeObject {
public:
    enum ResponseState : int32_t { Pending = 0, Sent = 1 };
    using ResponsePromise = VivedOzuzoveDezezazudNs::PromiseSource<ResponseState>;

    void SetResponsePromise(const VivedOzuzoveDezezazudNs::SharedPtr<ResponsePromise>& promise);
    VivedOzuzoveDezezazudNs::SharedPtr<ResponsePromise> GetResponsePromise();
    // Settles the promise with Sent and notifies its subscribers; later
    // calls, and a call before a promise was set, change nothing. True when
    // this call settled it.
    bool NotifyResponseSent();

private:
    VivedOzuzoveDezezazudNs::SharedPtr<ResponsePromise> responseSent_;
};

namespace Service {

struct KeepAliveContext {
    // Captured by the factory from the connection; -1 without an open socket.
    int32_t keepAliveMs = -1;
};

// What a profile dump hands out: the queue and the first and last segment
// delivered by this call; they stay alive until the processor dies.
struct ProfileDumpContext {
    VivedOzuzoveDezezazudNs::SharedPtr<EventQueue> eventQueue;
    VivedOzuzoveDezezazudNs::SharedPtr<SegmentInfo> firstSegment;
    VivedOzuzoveDezezazudNs::SharedPtr<SegmentInfo> lastSegment;
};

template <class Tag>
struct ContextOf;
template <>
struct ContextOf<KeepAliveMsContext> {
    using Type = KeepAliveContext;
};
template <>
struct ContextOf<DumpProfileDataContext> {
    using Type = ProfileDumpContext;
};
template <>
struct ContextOf<EndSessionCallContext> {
    using Type = EndSessionContext;
};
template <>
struct ContextOf<SetNetworkConfigurationCallContext> {
    using Type = VivedOzuzoveDezezazudNs::SharedPtr<SetNetworkConfigurationContext>;
};

// The keep-alive time of a TCP connection: its socket's receive time-out in
// milliseconds, -1 when there is no socket or its descriptor is closed.
int32_t KeepAliveMsOf(const Thrift::Transport::TSocket& connection);

}  // namespace Service
}  // namespace ORK710_NS
