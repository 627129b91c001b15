// TcpClient: the connection steps of the I/O thread, the receive step, the
// pauses between attempts, and transmission with connect on demand.
#include "ZIDUD.TcpClient.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace CommunicationModel {
namespace Channels {

using Networking::IEndPoint;
using Networking::IPAddress;
using Networking::IPEndPoint;
using Networking::Sockets::ProtocolType;
using Networking::Sockets::SelectMode;
using Networking::Sockets::Socket;
using Networking::Sockets::SocketError;
using Networking::Sockets::SocketType;

namespace tcp_client {
namespace {
// Longest wait for data in one receive step, half a second. A time-out counts as a quiet
// connection and not as a loss, so the step simply runs again.
constexpr int32_t PollMicroseconds = 500000;
constexpr uint64_t NsPerMs = 1'000'000;
}  // namespace
}  // namespace tcp_client

TcpClient::TcpClient(const std::string& name, int32_t priority)
    : ChannelWithThread(name, priority) {
    CompleteConstruction();
}

TcpClient::~TcpClient() {
    // Dispose runs while the members still hold their objects, since the I/O steps work on the
    // socket and the stored configuration.
    Dispose();
    socket_.Reset();
    writtenEndPoint_.Reset();
    configuration_.Reset();
}

// Open means connected: while the I/O thread runs without a connection, in state Running, the
// answer is false.
bool TcpClient::IsOpen() const {
    return IsInstanced() && GetThreadState() == ClientConnected;
}

SharedPtr<TcpClient::Configuration> TcpClient::StoredConfiguration() const {
    return configuration_.Get();
}

bool TcpClient::DoConfigure(const SharedPtr<ChannelConfigurationObject>& configuration) {
    return configuration_.Set(configuration);
}

SharedPtr<ChannelConfigurationObject> TcpClient::GetChannelConfiguration() const {
    return SharedPtr<ChannelConfigurationObject>(StoredConfiguration());
}

// Allowed steps are Idle to Running, Running to Stopped or ClientConnected, and ClientConnected to
// Stopped. The way back from ClientConnected to Running is not a request; DisconnectLocked makes
// that change itself. DoTransmit asks here before it files a connect request, so nothing is filed
// for a thread that is not running.
bool TcpClient::IsRequestAllowed(const StateEnum& state) {
    const StateEnum current = GetThreadState();
    if (current == Idle) {
        return state == Running;
    }
    if (current == Running) {
        return state == Stopped || state == ClientConnected;
    }
    return current == ClientConnected && state == Stopped;
}

// ---- the I/O thread ----

void TcpClient::TryConnect(const SharedPtr<Configuration>& configuration) {
    // IoStep calls this with ioMutex held. The outcome shows in the thread state alone:
    // ClientConnected with socket_ set, or the old state with socket_ empty.
    SharedPtr<Socket> socket =
        MakeShared<Socket>(Networking::AddressFamily::InterNetwork, SocketType::Stream, ProtocolType::Tcp);
    socket_ = socket;
    if (!socket) {
        return;
    }
    (void)socket->Blocking(true);
    (void)socket->KeepAlive(configuration->KeepAlive);
    (void)socket->NoDelay(configuration->NoDelay);
    const SharedPtr<IEndPoint> local(configuration->LocalEndPoint());
    // Null for an end point of another type; it is then bound as it is, without the port
    // bookkeeping below.
    auto* configured = dynamic_cast<IPEndPoint*>(local.Get());
    SharedPtr<IEndPoint> bindPoint = local;
    // A port this channel wrote back itself stands for "any port": binding it
    // again would meet the previous connection in TIME_WAIT.
    if (configured != nullptr && writtenEndPoint_ == local && configured->GetPort() == writtenPort_) {
        // Suppose the configured port was 0 and the first bind got 50123, which now stands in the
        // configuration and in writtenPort_. The next attempt sees the same end point with the
        // same port and binds a fresh one with port 0. Had the user set 6000 meanwhile, the ports
        // would differ and 6000 would be bound.
        bindPoint = SharedPtr<IEndPoint>(MakeShared<IPEndPoint>(configured->GetAddress(), 0u));
    }
    // Read before Bind, because the code below relies on Bind putting the chosen port into the end
    // point it was given; afterwards a 0 could no longer be seen.
    const uint16_t asked = configured != nullptr ? configured->GetPort() : 0;
    if (socket->Bind(bindPoint) != SocketError::Success) {
        socket->Dispose();
        socket_.Reset();
        return;
    }
    if (configured != nullptr) {
        if (bindPoint != local) {
            configured->SetPort(dynamic_cast<IPEndPoint*>(bindPoint.Get())->GetPort());
        }
        // Remembers the port if the system chose it. For a port the user fixed the memory is
        // cleared, so later attempts bind exactly that port again.
        if (bindPoint != local || asked == 0) {
            writtenEndPoint_ = local;
            writtenPort_ = configured->GetPort();
        } else {
            writtenEndPoint_.Reset();
        }
    }
    const SharedPtr<IEndPoint> remote(configuration->RemoteEndPoint());
    // The state changes after Connect has succeeded, so whoever sees ClientConnected under ioMutex
    // finds a connected socket.
    if (dynamic_cast<IPEndPoint*>(remote.Get()) != nullptr && socket->Connect(remote)) {
        ChangeThreadState(ClientConnected);
        return;
    }
    socket->Dispose();
    socket_.Reset();
}

void TcpClient::PauseAfterAttempt(const SharedPtr<Configuration>& configuration) {
    int32_t steps = 1;
    if (configuration && configuration->IsInstanced() && configuration->AutoConnect) {
        const int32_t delay = configuration->ReconnectDelay;
        // Rounds up to whole steps: if a step were 50 ms, a delay of 120 would give (120 + 49) /
        // 50 = 3 steps. A delay of zero or less still pauses one step, which keeps failing
        // attempts from running without a break.
        steps = delay > 0 ? (delay + ReconnectStepMs - 1) / ReconnectStepMs : 1;
    }
    // The pause is cut into steps so that a new request ends it early instead of waiting out the
    // whole reconnect delay.
    for (int32_t step = 0; step < steps && GetRequest() == NoRequest; ++step) {
        PauseIo(ReconnectStepMs);
    }
}

void TcpClient::IoStep() {
    const SharedPtr<Configuration> configuration = StoredConfiguration();
    // Data the pump had no room for goes first, also after the connection ended.
    (void)PostPending();
    (void)ioMutex.WaitOne();
    if (GetThreadState() != ClientConnected) {
        const bool requested = GetRequest() == ConnectRequest;
        const bool automatic = configuration && configuration->IsInstanced() && configuration->AutoConnect;
        if (requested || automatic) {
            TryConnect(configuration);
        }
    }
    const bool connected = GetThreadState() == ClientConnected;
    // Answered after a failed attempt too, because DoTransmit waits for this answer on the pump
    // thread.
    if (GetRequest() == ConnectRequest) {
        AnswerRequest(connected);
    }
    // A reference of its own, taken under ioMutex, keeps the socket object alive for the receive
    // step even if socket_ is reset meanwhile.
    const SharedPtr<Socket> socket = socket_;
    (void)ioMutex.ReleaseMutex();
    if (!connected) {
        PauseAfterAttempt(configuration);
        return;
    }
    // False means that the connection is over. Disconnect sets the state back to Running, so with
    // AutoConnect a later step connects again.
    if (!ReceiveStep(socket, configuration)) {
        Disconnect();
    }
}

// True when nothing is kept back any more. On a refusal the data stays in pending_, and a later
// call wraps the same buffer in a new message.
bool TcpClient::PostPending() {
    if (!pending_) {
        return true;
    }
    DataPacket packet;
    packet.data = pending_;
    // Taken from the buffer each time, since ReceiveStep may have appended to it after the last
    // try.
    packet.count = pending_->GetLength();
    SharedPtr<ChannelMessage> message = MakeShared<RxDataPacketMessage>(packet, pendingSource_);
    if (!message || !TryPostFromIoThread(message)) {
        return false;
    }
    pending_.Reset();
    pendingSource_.Reset();
    return true;
}

bool TcpClient::ReceiveStep(const SharedPtr<Socket>& socket, const SharedPtr<Configuration>& configuration) {
    const bool waitForRoom = configuration->WaitWhenFull;
    const bool backlog = !PostPending();
    // At the limit nothing is read, so further data waits in the socket and TCP slows the sender
    // down. The check comes before the read, so one more read can still carry the backlog past the
    // limit.
    if (backlog && pending_->GetLength() >= PendingLimit) {
        (void)GOS_task_sleep_ns(5 * tcp_client::NsPerMs);
        return true;
    }
    // With data kept back, look again soon whether the pump has room.
    const SocketError ready =
        socket->Poll(backlog ? 5000 : tcp_client::PollMicroseconds, SelectMode::SelectRead, WakeDescriptor());
    if (ready == SocketError::TimedOut) {
        return true;
    }
    if (ready != SocketError::Success) {
        return false;
    }
    (void)ioMutex.WaitOne();
    // Buffer and message come back from the pump for reuse once nobody holds them.
    const int32_t size = socket->ReceiveBufferSize();
    const SharedPtr<RxDataPacketMessage> message = received_.Take(size);
    SocketError error = SocketError::Success;
    const int32_t received = message ? socket->Receive(*message->packet.data, 0, size, error) : -1;
    (void)ioMutex.ReleaseMutex();
    // Zero is the peer's orderly end. A missing message gives -1 while error is still Success, so
    // that ends the connection as well.
    if (received < 1) {
        // A time-out of the user's receive limit is no loss.
        return received < 0 && error == SocketError::TimedOut;
    }
    const SharedPtr<BytesBuffer>& buffer = message->packet.data;
    (void)buffer->Resize(received);
    // New bytes go behind those kept back; posting them on their own would let them overtake the
    // older data.
    if (backlog) {
        return pending_->Append(buffer->GetBuffer(), received);
    }
    message->packet.count = received;
    const auto* remote = dynamic_cast<const IPEndPoint*>(configuration->RemoteEndPoint().Get());
    message->source = remote != nullptr ? RxMessageRing::Source(message, *remote) : SharedPtr<IEndPoint>();
    if (waitForRoom ? TryPostFromIoThread(SharedPtr<ChannelMessage>(message))
                    : PostMessage(SharedPtr<ChannelMessage>(message))) {
        return true;
    }
    // Without WaitWhenFull a refused message ends the connection; with it, the data becomes the
    // backlog that PostPending offers again.
    if (!waitForRoom) {
        return false;
    }
    // Kept here, the buffer and source are no longer the ring's to reuse.
    pending_ = buffer;
    pendingSource_ = message->source;
    return true;
}

void TcpClient::Disconnect() {
    (void)ioMutex.WaitOne();
    DisconnectLocked();
    (void)ioMutex.ReleaseMutex();
}

void TcpClient::DisconnectLocked() {
    // Makes a second call without effect, for instance when both StopIo and the receive path end
    // the connection.
    if (GetThreadState() != ClientConnected) {
        return;
    }
    ChangeThreadState(Running);
    if (socket_) {
        (void)socket_->Shutdown();
        socket_->Dispose();
        socket_.Reset();
    }
}

void TcpClient::StopIo() {
    DisconnectLocked();
    pending_.Reset();
    pendingSource_.Reset();
    received_.Clear();
    // DisconnectLocked leaves the socket alone when the state is no longer ClientConnected; what
    // is left over is disposed here.
    if (socket_) {
        socket_->Dispose();
        socket_.Reset();
    }
}

// ---- transmission, on the pump thread ----

bool TcpClient::DoTransmit(const SharedPtr<TxDataPacketMessage>& message) {
    (void)ioMutex.WaitOne();
    if (GetThreadState() != ClientConnected) {
        // Connects on demand. IoStep needs ioMutex to connect and to answer, so it is released
        // before the wait; holding it would block both threads. Outside state Running nothing is
        // filed and the transmission fails.
        const bool filed = IsRequestAllowed(ClientConnected) && FileRequest(ConnectRequest);
        (void)ioMutex.ReleaseMutex();
        // The I/O thread answers at its next step, or while a post of it waits.
        if (!filed || !WaitForAnswer(-1)) {
            return false;
        }
        (void)ioMutex.WaitOne();
    }
    // The send runs without ioMutex, so the I/O thread keeps reading meanwhile.
    const SharedPtr<Socket> socket = GetThreadState() == ClientConnected ? socket_ : SharedPtr<Socket>();
    (void)ioMutex.ReleaseMutex();
    const DataPacket& packet = message->packet;
    // The socket is empty if the attempt failed or the connection ended before the lock was taken
    // again.
    if (!socket || !packet.data) {
        return false;
    }
    SocketError error = SocketError::Success;
    // A part sent is a failure: the result is true when the whole count went out.
    return socket->Send(*packet.data, packet.offset, packet.count, error) == packet.count;
}

}  // namespace Channels
}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs
