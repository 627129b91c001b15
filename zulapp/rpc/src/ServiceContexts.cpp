#include "ServiceContexts.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;

void SetNetworkConfigurationContext::SetResponsePromise(const SharedPtr<ResponsePromise>& promise) {
    SafeObjectLock lock(*this);
    responseSent_ = promise;
}

SharedPtr<SetNetworkConfigurationContext::ResponsePromise> SetNetworkConfigurationContext::GetResponsePromise() {
    SafeObjectLock lock(*this);
    return responseSent_;
}

bool SetNetworkConfigurationContext::NotifyResponseSent() {
    // Settled outside our lock: the promise's subscribers (the Ethernet
    // manager) take their own locks.
    const SharedPtr<ResponsePromise> promise = GetResponsePromise();
    return promise && promise->MarkResolved(Sent);
}

namespace Service {

int32_t KeepAliveMsOf(const Thrift::Transport::TSocket& connection) {
    const auto& socket = connection.GetSocket();
    if (!socket) {
        return -1;
    }
    // The receive buffer size reads -1 once the descriptor is closed.
    if (socket->ReceiveBufferSize() < 0) {
        return -1;
    }
    return socket->RecevingTimeout();
}

}  // namespace Service
}  // namespace ORK710_NS
