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

namespace {
constexpr int32_t WaitMicroseconds = 500000;
constexpr int32_t PeerSendTimeoutMs = 2000;
constexpr uint64_t RecoveryPauseNs = 100'000'000;
constexpr int DisconnectPeerLine = 526;
}  // namespace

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
    const bool instanced = configuration->IsInstanced();
    (void)socket.Blocking(true);
    (void)socket.KeepAlive(instanced && configuration->KeepAlive);
    (void)socket.NoDelay(instanced && configuration->NoDelay);
    (void)socket.SendTimeout(PeerSendTimeoutMs);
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

void TcpServer::DropPeer(const SharedPtr<Socket>& peer, const SharedPtr<IEndPoint>& endPoint) {
    if (!peers_ || peers_->Remove(peer) != ResultOk) {
        return;  // dropped already
    }
    peer->Dispose();
    PeerDisconnected.Invoke(endPoint);
}

void TcpServer::DropAll() {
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
}

void TcpServer::IoStep() {
    if (ServeStep()) {
        return;
    }
    // Nothing to wait on, or the wait failed: start listening anew.
    (void)ioMutex.WaitOne();
    (void)GOS_task_sleep_ns(RecoveryPauseNs);
    if (listener_) {
        DropAll();
    }
    (void)Listen();
    (void)ioMutex.ReleaseMutex();
}

bool TcpServer::ServeStep() {
    SharedPtr<SocketList> ready = SnapshotPeers();
    if (!ready) {
        return false;
    }
    (void)ioMutex.WaitOne();
    const SharedPtr<Socket> listener = listener_;
    (void)ioMutex.ReleaseMutex();
    if (listener) {
        (void)ready->Insert(0, listener);
    }
    const SocketError waited = Socket::Select(ready, nullptr, nullptr, 0, WaitMicroseconds);
    if (waited == SocketError::TimedOut) {
        return true;
    }
    if (waited != SocketError::Success) {
        return false;
    }
    (void)ioMutex.WaitOne();
    int next = 0;
    if (ready->Count() > 0 && listener_ && ready->Get(0) == listener_) {
        next = 1;
        const SharedPtr<Configuration> configuration = StoredConfiguration();
        const int32_t limit = configuration && configuration->IsInstanced() ? configuration->Backlog : -1;
        SharedPtr<Socket> peer = listener_->Accept();
        if (peer && peers_->Count() < limit) {
            ConfigureSocket(*peer, configuration);
            (void)peers_->Add(peer);
            PeerConnected.Invoke(SharedPtr<IEndPoint>(peer->RemoteEndPoint()));
        } else if (peer) {
            peer->Dispose();
        }
    }
    for (int i = next; i < ready->Count(); ++i) {
        const SharedPtr<Socket> peer = ready->Get(i);
        if (peers_->IndexOf(peer) < 0) {
            continue;  // dropped meanwhile
        }
        const int32_t size = peer->ReceiveBufferSize();
        SharedPtr<BytesBuffer> buffer = size >= 1 ? MakeShared<BytesBuffer>(size) : SharedPtr<BytesBuffer>();
        const SharedPtr<IEndPoint> endPoint(peer->RemoteEndPoint());
        SocketError error = SocketError::Success;
        const int32_t received = buffer ? peer->Receive(*buffer, 0, size, error) : -1;
        if (received > 0) {
            (void)buffer->Resize(received);
            (void)ioMutex.ReleaseMutex();
            DataPacket packet;
            packet.data = buffer;
            packet.count = received;
            SharedPtr<ChannelMessage> message = MakeShared<RxDataPacketMessage>(packet, endPoint);
            // Lost when the pump takes no more; the counters do not see it.
            if (message) {
                (void)PostFromIoThread(message);
            }
            (void)ioMutex.WaitOne();
        } else {
            DropPeer(peer, endPoint);
        }
    }
    (void)ioMutex.ReleaseMutex();
    return true;
}

// ---- the pump thread ----

bool TcpServer::DoTransmit(const SharedPtr<TxDataPacketMessage>& message) {
    if (GetThreadState() != Running) {
        return false;
    }
    const SharedPtr<SocketList> peers = SnapshotPeers();
    if (!peers || peers->Count() == 0) {
        return true;
    }
    const DataPacket& packet = message->packet;
    if (!packet.data) {
        return false;
    }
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
        if (peer->Send(*packet.data, packet.offset, packet.count, error) != packet.count) {
            (void)failed.Add(peer);
        }
        if (destination != nullptr) {
            break;
        }
    }
    (void)ioMutex.WaitOne();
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
    Lock();
    if (IsInstanced()) {
        (void)ioMutex.WaitOne();
        for (int i = 0; peers_ && i < peers_->Count(); ++i) {
            const SharedPtr<Socket> candidate = peers_->Get(i);
            const SharedPtr<IPEndPoint> remote = candidate->RemoteEndPoint();
            if (remote && remote->Equals(peer.Get())) {
                DropPeer(candidate, SharedPtr<IEndPoint>(remote));
                break;
            }
        }
        (void)ioMutex.ReleaseMutex();
    }
    Unlock();
}

bool TcpServer::PostDisconnectPeer(const SharedPtr<IEndPoint>& peer) {
    SharedPtr<ChannelMessage> message = MakeShared<DisconnectPeerMessage>(peer);
    return message && PostMessage(message);
}

void TcpServer::HandleMessage(const RawPtr& message, const WeakPtr<Threading::Thread>& sender) {
    ChannelMessage* current = message.CastTo<ChannelMessage>();
    if (current == nullptr) {
        RaiseViolation("msg != NULL", DisconnectPeerLine);
    }
    if (current->kind != Kind::DisconnectPeer) {
        Channel::HandleMessage(message, sender);
        return;
    }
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
