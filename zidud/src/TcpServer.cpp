// TcpServer: listening, the serve step over listener and peers, recovery,
// transmission to all peers or one, and dropping peers.
#include "ZIDUD.TcpServer.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace CommunicationModel {
namespace Channels {

using Networking::IEndPoint;
using Networking::INetworkEndPoint;
using Networking::IPEndPoint;
using Networking::Sockets::ProtocolType;
using Networking::Sockets::Socket;
using Networking::Sockets::SocketError;
using Networking::Sockets::SocketType;

namespace tcp_server {
namespace {
constexpr int32_t WaitMicroseconds = 500000;
// Sends to the peers run one after the other, so a peer that does not read holds up those after it
// for about this long; then its send fails and DoTransmit drops it.
constexpr int32_t PeerSendTimeoutMs = 2000;
constexpr uint64_t RecoveryPauseNs = 100'000'000;
constexpr int DisconnectPeerLine = 526;
// Packets read from one peer into one message, at most.
constexpr int MaxPacketsPerMessage = 16;
}  // namespace
}  // namespace tcp_server

TcpServer::TcpServer(const std::string& name, int32_t priority)
    : ChannelWithThread(name, priority), peers_(MakeShared<SocketList>()) {
    if (!peers_) {
        instanced_ = 0;
    }
    CompleteConstruction();
}

TcpServer::~TcpServer() {
    Dispose();
    peers_.Reset();
    listener_.Reset();
    configuration_.Reset();
}

void TcpServer::DisposeCore() {
    // The I/O thread ends first; only then may the peers go.
    ChannelWithThread::DisposeCore();
    (void)ioMutex.WaitOne();
    if (peerListOwnership_ == 2 && peers_) {
        (void)peers_->Clear();
        // The version goes up with each change of the peer list; ServeStep compares it to learn
        // that its watched copy is out of date.
        ++peersVersion_;
    }
    (void)ioMutex.ReleaseMutex();
}

SharedPtr<TcpServer::Configuration> TcpServer::StoredConfiguration() const {
    return configuration_.Get();
}

bool TcpServer::DoConfigure(const SharedPtr<ChannelConfigurationObject>& configuration) {
    return configuration_.Set(configuration);
}

SharedPtr<ChannelConfigurationObject> TcpServer::GetChannelConfiguration() const {
    return SharedPtr<ChannelConfigurationObject>(StoredConfiguration());
}

bool TcpServer::IsRequestAllowed(const StateEnum& state) {
    const StateEnum current = GetThreadState();
    return (current == Idle && state == Running) || (current == Running && state == Stopped);
}

int TcpServer::GetPeerCount() {
    (void)ioMutex.WaitOne();
    const int count = peers_ ? peers_->Count() : 0;
    (void)ioMutex.ReleaseMutex();
    return count;
}

// Lets the caller work through the peers without ioMutex. The copied references keep the socket
// objects alive even if a peer is dropped meanwhile. If the copy cannot be allocated, the loop is
// skipped and an empty pointer comes back.
SharedPtr<TcpServer::SocketList> TcpServer::SnapshotPeers() {
    SharedPtr<SocketList> copy = MakeShared<SocketList>();
    (void)ioMutex.WaitOne();
    for (int i = 0; copy && peers_ && i < peers_->Count(); ++i) {
        (void)copy->Add(peers_->Get(i));
    }
    (void)ioMutex.ReleaseMutex();
    return copy;
}

// ---- sockets ----

void TcpServer::ConfigureSocket(Socket& socket, const SharedPtr<Configuration>& configuration) {
    if (!configuration) {
        RaiseViolation("objInstanced() == true", __LINE__);
    }
    // A configuration that is no longer instanced switches both options off; a missing one is a
    // violation.
    const bool instanced = configuration->IsInstanced();
    (void)socket.Blocking(true);
    (void)socket.KeepAlive(instanced && configuration->KeepAlive);
    (void)socket.NoDelay(instanced && configuration->NoDelay);
    (void)socket.SendTimeout(tcp_server::PeerSendTimeoutMs);
}

bool TcpServer::Listen() {
    const SharedPtr<Configuration> configuration = StoredConfiguration();
    SharedPtr<Socket> socket =
        MakeShared<Socket>(Networking::AddressFamily::InterNetwork, SocketType::Stream, ProtocolType::Tcp);
    listener_ = socket;
    if (!socket) {
        return false;
    }
    ConfigureSocket(*socket, configuration);
    // The conditions run in order: bind, check the configuration and its Backlog range of 1 to
    // MaxBacklog, then listen. With a Backlog of 0 the bind may succeed, yet Listen is not called
    // and the socket is disposed below.
    const bool listening = socket->Bind(SharedPtr<IEndPoint>(configuration->LocalEndPoint())) ==
                               SocketError::Success &&
                           configuration->IsInstanced() && configuration->Backlog >= 1 &&
                           configuration->Backlog <= Configuration::MaxBacklog &&
                           socket->Listen(configuration->Backlog);
    if (!listening) {
        socket->Dispose();
        listener_.Reset();
    }
    return listening;
}

// The I/O thread and the pump thread can both find the same peer lost. Removal from the list
// decides: the first caller gets through, and a later one returns, so the peer is disposed and
// reported once. Callers read the end point beforehand, because the socket is already disposed
// when the event is raised. From ServeStep, DoTransmit and DisconnectPeer the event handlers run
// with ioMutex held.
void TcpServer::DropPeer(const SharedPtr<Socket>& peer, const SharedPtr<IEndPoint>& endPoint) {
    if (!peers_ || peers_->Remove(peer) != ResultOk) {
        return;  // dropped already
    }
    ++peersVersion_;
    peer->Dispose();
    PeerDisconnected.Invoke(endPoint);
}

void TcpServer::DropAll() {
    // Takes the first peer until none is left; DropPeer removes it, so the list gets shorter with
    // each pass and no index goes stale.
    while (peers_ && peers_->Count() > 0) {
        const SharedPtr<Socket> peer = peers_->Get(0);
        DropPeer(peer, SharedPtr<IEndPoint>(peer->RemoteEndPoint()));
    }
    if (listener_) {
        listener_->Dispose();
        listener_.Reset();
    }
}

// ---- the I/O thread ----

bool TcpServer::StartIo() {
    (void)ioMutex.WaitOne();
    const bool listening = Listen();
    (void)ioMutex.ReleaseMutex();
    return listening;
}

void TcpServer::StopIo() {
    if (listener_) {
        DropAll();
    }
    // The watched entries hold references to sockets and would keep them alive after the stop.
    watched_.clear();
    received_.Clear();
}

void TcpServer::IoStep() {
    // False leads to recovery: a pause, all peers and the old listener dropped, then a new Listen.
    // Its result is not used here, as a failure leaves listener_ empty for a later step to deal
    // with.
    if (ServeStep()) {
        return;
    }
    // Nothing to wait on, or the wait failed: start listening anew.
    (void)ioMutex.WaitOne();
    (void)GOS_task_sleep_ns(tcp_server::RecoveryPauseNs);
    if (listener_) {
        DropAll();
    }
    (void)Listen();
    (void)ioMutex.ReleaseMutex();
}

void TcpServer::RefreshWatchedLocked() {
    watched_.clear();
    for (int i = 0; peers_ && i < peers_->Count(); ++i) {
        const SharedPtr<Socket> peer = peers_->Get(i);
        // The end point is kept next to its socket, so that received data gets its source without
        // asking the socket on each read.
        watched_.push_back({peer, peer->RemoteEndPoint()});
    }
    // Copied under the same lock as the list; a change made afterwards shows as a difference at
    // the next step.
    watchedVersion_ = peersVersion_;
}

// False asks IoStep for recovery and comes from a missing ready list or a failed wait. Losing a
// single peer is handled here and still gives true.
bool TcpServer::ServeStep() {
    if (!ready_) {
        ready_ = MakeShared<SocketList>();
        if (!ready_) {
            return false;
        }
    }
    // The peers are copied again only after the list has changed.
    (void)ioMutex.WaitOne();
    if (watchedVersion_ != peersVersion_) {
        RefreshWatchedLocked();
    }
    const SharedPtr<Socket> listener = listener_;
    (void)ioMutex.ReleaseMutex();
    (void)ready_->Clear();
    // The listener goes in first, because the check after the wait looks for it at index 0.
    if (listener) {
        (void)ready_->Add(listener);
    }
    for (const WatchedPeer& watched : watched_) {
        (void)ready_->Add(watched.socket);
    }
    const SocketError waited =
        Socket::Select(ready_, nullptr, nullptr, 0, tcp_server::WaitMicroseconds, WakeDescriptor());
    if (waited == SocketError::TimedOut) {
        return true;
    }
    if (waited != SocketError::Success) {
        return false;
    }
    (void)ioMutex.WaitOne();
    int next = 0;
    // The mutex was free during the wait, so the ready socket is compared with the current
    // listener_. If it matches, next skips it and the loop below reads from peers alone.
    if (ready_->Count() > 0 && listener_ && ready_->Get(0) == listener_) {
        next = 1;
        const SharedPtr<Configuration> configuration = StoredConfiguration();
        // Backlog also caps the number of connected peers. With a Backlog of 5 and five peers, a
        // sixth is accepted and disposed at once. Without a usable configuration the limit of -1
        // turns down each newcomer.
        const int32_t limit = configuration && configuration->IsInstanced() ? configuration->Backlog : -1;
        // Accepted before the limit is looked at: a connection left in the queue would keep the
        // listener ready and make each wait return at once.
        SharedPtr<Socket> peer = listener_->Accept();
        if (peer && peers_->Count() < limit) {
            ConfigureSocket(*peer, configuration);
            (void)peers_->Add(peer);
            ++peersVersion_;
            PeerConnected.Invoke(SharedPtr<IEndPoint>(peer->RemoteEndPoint()));
        } else if (peer) {
            peer->Dispose();
        }
    }
    for (int i = next; i < ready_->Count(); ++i) {
        const SharedPtr<Socket> peer = ready_->Get(i);
        const IPEndPoint* remote = nullptr;
        for (const WatchedPeer& watched : watched_) {
            if (watched.socket == peer) {
                // Points into watched_, which does not change during this loop, so the pointer
                // holds until ReceiveAndPost has returned.
                remote = watched.endPoint.Get();
                break;
            }
        }
        // Looked up again, because the peer may have been dropped while ioMutex was free: during
        // the wait, or while ReceiveAndPost was posting the data of an earlier peer.
        if (peers_->IndexOf(peer) >= 0 && !ReceiveAndPost(peer, remote)) {
            DropPeer(peer, SharedPtr<IEndPoint>(peer->RemoteEndPoint()));
        }
    }
    (void)ioMutex.ReleaseMutex();
    return true;
}

// Called and left with ioMutex held, but the mutex is released around the post. The pump needs it
// in DoTransmit, so holding it while waiting for room in the pump could stop both threads. The
// caller must therefore expect a changed peer list afterwards. False tells it to drop the peer.
bool TcpServer::ReceiveAndPost(const SharedPtr<Socket>& peer, const IPEndPoint* remote) {
    // Buffers and message come back from the pump for reuse once nobody holds them.
    const int32_t size = peer->ReceiveBufferSize();
    const SharedPtr<RxDataPacketMessage> message = received_.Take(size);
    if (!message) {
        return false;
    }
    SocketError error = SocketError::Success;
    const int32_t received = peer->Receive(*message->packet.data, 0, size, error);
    // An end, an error and a time-out are alike here: select had reported the peer ready, so a
    // read without data ends it.
    if (received < 1) {
        return false;
    }
    (void)message->packet.data->Resize(received);
    message->packet.count = received;
    message->source = remote != nullptr ? RxMessageRing::Source(message, *remote) : SharedPtr<IEndPoint>();
    // A full read as a rule leaves more waiting: what is there already goes
    // into the same message, up to a limit, one packet per read as before.
    bool lost = false;
    // With a size of 8192 and reads of 8192, 8192 and 3000 bytes, the first goes into packet and
    // the other two into more; the short third read ends the loop.
    bool full = received == size;
    // The first packet is not in more, so at most 15 are added to it for 16 in all. What still
    // waits is read at a later step, which gives the other peers their turn.
    while (full && static_cast<int>(message->more.size()) < tcp_server::MaxPacketsPerMessage - 1) {
        const SharedPtr<BytesBuffer> buffer = received_.TakeBuffer(size);
        const int32_t more = buffer ? peer->ReceiveWaiting(*buffer, 0, size, error) : -1;
        if (more < 1) {
            // The unused buffer returns to the ring for a later read.
            received_.GiveBack(buffer);
            // Nothing waiting is no loss; an end or a failure is, after the data before it.
            lost = !(more < 0 && error == SocketError::TimedOut);
            break;
        }
        (void)buffer->Resize(more);
        DataPacket packet;
        packet.data = buffer;
        packet.count = more;
        message->more.push_back(packet);
        full = more == size;
    }
    (void)ioMutex.ReleaseMutex();
    // Lost when the pump takes no more; the counters do not see it.
    (void)PostFromIoThread(SharedPtr<ChannelMessage>(message));
    (void)ioMutex.WaitOne();
    // The loss is reported after the post, so data read before the end is offered to the pump
    // first.
    return !lost;
}

// ---- the pump thread ----

bool TcpServer::DoTransmit(const SharedPtr<TxDataPacketMessage>& message) {
    if (GetThreadState() != Running) {
        return false;
    }
    const SharedPtr<SocketList> peers = SnapshotPeers();
    // Having nobody to send to counts as success.
    if (!peers || peers->Count() == 0) {
        return true;
    }
    const DataPacket& packet = message->packet;
    if (!packet.data) {
        return false;
    }
    // Null means all peers; that also covers a destination that is not a network end point.
    const IEndPoint* destination =
        dynamic_cast<INetworkEndPoint*>(message->destination.Get()) != nullptr ? message->destination.Get() : nullptr;
    // The sends run without ioMutex, so the I/O thread keeps reading meanwhile.
    SocketList failed;
    for (int i = 0; i < peers->Count(); ++i) {
        const SharedPtr<Socket> peer = peers->Get(i);
        if (destination != nullptr) {
            const SharedPtr<IPEndPoint> remote = peer->RemoteEndPoint();
            if (!remote || !remote->Equals(destination)) {
                continue;
            }
        }
        SocketError error = SocketError::Success;
        // A peer that took just a part of the packet counts as failed too, since its stream would
        // go on with a gap. It is noted here and dropped after the loop, under ioMutex.
        if (peer->Send(*packet.data, packet.offset, packet.count, error) != packet.count) {
            (void)failed.Add(peer);
        }
        // One peer at most is served when a destination is given. If none matches, nothing is sent
        // and the result is still true, as it reports failed sends.
        if (destination != nullptr) {
            break;
        }
    }
    (void)ioMutex.WaitOne();
    // The I/O thread may have dropped some of these meanwhile; DropPeer ignores those.
    for (int i = 0; i < failed.Count(); ++i) {
        const SharedPtr<Socket> peer = failed.Get(i);
        DropPeer(peer, SharedPtr<IEndPoint>(peer->RemoteEndPoint()));
    }
    (void)ioMutex.ReleaseMutex();
    return failed.Count() == 0;
}

void TcpServer::DisconnectPeer(const SharedPtr<IEndPoint>& peer) {
    if (!peer) {
        RaiseViolation("objInstanced() == true", __LINE__);
    }
    // The channel lock is taken before ioMutex and released after it; other code that needs both
    // must keep this order to avoid a deadlock.
    Lock();
    if (IsInstanced()) {
        (void)ioMutex.WaitOne();
        for (int i = 0; peers_ && i < peers_->Count(); ++i) {
            const SharedPtr<Socket> candidate = peers_->Get(i);
            const SharedPtr<IPEndPoint> remote = candidate->RemoteEndPoint();
            if (remote && remote->Equals(peer.Get())) {
                DropPeer(candidate, SharedPtr<IEndPoint>(remote));
                // DropPeer has changed the list, so the loop must not go on with its index. An end
                // point that matches no peer changes nothing.
                break;
            }
        }
        (void)ioMutex.ReleaseMutex();
    }
    Unlock();
}

// Only queues the wish. True says that the message was accepted, not that the peer is gone;
// HandleMessage does the work later.
bool TcpServer::PostDisconnectPeer(const SharedPtr<IEndPoint>& peer) {
    SharedPtr<ChannelMessage> message = MakeShared<DisconnectPeerMessage>(peer);
    return message && PostMessage(message);
}

void TcpServer::HandleMessage(const RawPtr& message, const WeakPtr<Threading::Thread>& sender) {
    ChannelMessage* current = message.CastTo<ChannelMessage>();
    if (current == nullptr) {
        RaiseViolation("msg != NULL", tcp_server::DisconnectPeerLine);
    }
    // Messages of other kinds go to the base class unchanged.
    if (current->kind != Kind::DisconnectPeer) {
        Channel::HandleMessage(message, sender);
        return;
    }
    // From here on, done is released at the end whether a peer was disconnected or not, so that a
    // sender waiting on it is not left hanging.
    current->result.store(false, std::memory_order_relaxed);
    const DisconnectPeerMessage* disconnect = message.CastTo<DisconnectPeerMessage>();
    if (disconnect != nullptr && GetState() == Opened && disconnect->peer) {
        DisconnectPeer(disconnect->peer);
    }
    (void)current->done.Release();
}

}  // namespace Channels
}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs
