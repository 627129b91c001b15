// Udp: socket set-up with multicast joins, the receive step, the rebuild and
// the transmission of one datagram.
#include "ZIDUD.Udp.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace VivedOzuzoveDezezazudNs {
namespace CommunicationModel {
namespace Channels {

using Networking::IEndPoint;
using Networking::INetworkEndPoint;
using Networking::IPAddress;
using Networking::IPEndPoint;
using Networking::Sockets::ProtocolType;
using Networking::Sockets::SelectMode;
using Networking::Sockets::Socket;
using Networking::Sockets::SocketError;
using Networking::Sockets::SocketType;

namespace udp {
namespace {

// Runs a UDP channel over one non-blocking socket. StartIo opens and binds it, IoStep does one
// round of waiting, receiving and posting, and StopIo closes it; when a round fails other than by
// a timeout, Rebuild replaces the socket. DoTransmit sends from the pump thread, so ioMutex guards
// the socket and the last sender while both threads are at work. The sender of the latest datagram
// is kept as the destination for messages that name no network end point.
constexpr int32_t PollMicroseconds = 500000;
constexpr uint64_t RebuildPauseNs = 100'000'000;

// The IPv4 address, in network order, of the first interface not named "lo";
// 0 when there is none.
uint32_t FirstNonLoopbackInterface() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // Zero is also the wildcard address, with which the system picks the interface for a
        // multicast join itself.
        return 0;
    }
    uint32_t address = 0;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address is listed with a null ifa_addr.
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET && entry->ifa_name != nullptr &&
            std::strcmp(entry->ifa_name, "lo") != 0) {
            // Copied out here because the address lives in the list that freeifaddrs releases.
            address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeifaddrs(list);
    return address;
}

bool IsMulticastGroup(const IPAddress& group) {
    static const uint32_t first = IPAddress("224.0.0.0").GetHostOrder();
    static const uint32_t last = IPAddress("239.255.255.255").GetHostOrder();
    return group.HasValue() && group.GetHostOrder() >= first && group.GetHostOrder() <= last;
}

}  // namespace
}  // namespace udp

Udp::Udp(const std::string& name, int32_t priority)
    : ChannelWithThread(name, priority) {
    CompleteConstruction();
}

Udp::~Udp() {
    // Done while this class's members and overrides still exist; in the base destructor it would
    // be too late for them.
    Dispose();
    lastSender_.Reset();
    socket_.Reset();
    configuration_.Reset();
}

SharedPtr<Udp::Configuration> Udp::StoredConfiguration() const {
    return configuration_.Get();
}

bool Udp::DoConfigure(const SharedPtr<ChannelConfigurationObject>& configuration) {
    // Only stores the configuration. An open socket keeps its settings until OpenSocket runs
    // again.
    return configuration_.Set(configuration);
}

SharedPtr<ChannelConfigurationObject> Udp::GetChannelConfiguration() const {
    return SharedPtr<ChannelConfigurationObject>(StoredConfiguration());
}

SharedPtr<IEndPoint> Udp::GetLastSender() {
    (void)ioMutex.WaitOne();
    // The copy keeps the end point alive for the caller even if IoStep puts a newer sender in its
    // place.
    SharedPtr<IEndPoint> sender = lastSender_;
    (void)ioMutex.ReleaseMutex();
    return sender;
}

SharedPtr<Socket> Udp::GetSocket() {
    (void)ioMutex.WaitOne();
    SharedPtr<Socket> socket = socket_;
    (void)ioMutex.ReleaseMutex();
    return socket;
}

// Idle may go to Running and Running to Stopped. Other requests are refused, a second start or
// stop included.
bool Udp::IsRequestAllowed(const StateEnum& state) {
    switch (GetThreadState()) {
        case Idle: return state == Running;
        case Running: return state == Stopped;
        default: return false;
    }
}

// ---- the I/O thread ----

bool Udp::OpenSocket() {
    // Both callers hold ioMutex. A false result can mean two things: no usable socket, with
    // socket_ empty, or a bound socket that missed a group, with socket_ still set. StartIo closes
    // the latter, while Rebuild keeps it in use.
    const SharedPtr<Configuration> configuration = StoredConfiguration();
    SharedPtr<Collections::List<IPAddress>> groups;
    if (configuration && configuration->IsInstanced()) {
        groups = configuration->MulticastGroups();
    }
    SharedPtr<Socket> socket =
        MakeShared<Socket>(Networking::AddressFamily::InterNetwork, SocketType::Dgram, ProtocolType::Udp);
    socket_ = socket;
    if (!socket) {
        return false;
    }
    (void)socket->Blocking(false);
    (void)socket->KeepAlive(configuration && configuration->KeepAlive);
    (void)socket->MulticastTimeToLive(configuration ? configuration->MulticastTimeToLive : 1);
    (void)socket->EnableBroadcast(true);
    const SharedPtr<IEndPoint> local(configuration ? configuration->LocalEndPoint() : EndPointPtr());
    if (socket->Bind(local) != SocketError::Success) {
        socket->Dispose();
        socket_.Reset();
        return false;
    }
    if (!groups || groups->Count() <= 0) {
        return true;
    }
    // The interface of the bound address, or the first one that is not loopback.
    uint32_t interfaceAddress = dynamic_cast<IPEndPoint*>(local.Get())->GetAddressInNetworkOrder();
    // Bound to the wildcard address, which names no interface for the joins below.
    if (interfaceAddress == 0) {
        interfaceAddress = udp::FirstNonLoopbackInterface();
    }
    bool result = true;
    for (int index = 0; index < groups->Count(); ++index) {
        const IPAddress group = groups->Get(index);
        if (!udp::IsMulticastGroup(group)) {
            // One bad group does not stop the loop: the remaining ones are still joined, but the
            // result stays false.
            result = false;
            continue;
        }
        if (socket->Handle() < 0 || socket->GetSocketType() != SocketType::Dgram || !socket->IsBound()) {
            result = false;
            continue;
        }
        ip_mreq request{};
        request.imr_multiaddr.s_addr = group.GetNetworkOrder();
        // The membership governs what is received on this interface; IP_MULTICAST_IF separately
        // chooses where outgoing multicast leaves.
        request.imr_interface.s_addr = interfaceAddress;
        in_addr outgoing{};
        outgoing.s_addr = interfaceAddress;
        const bool joined = socket->SetRawOption(IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
        const bool chosen = socket->SetRawOption(IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) == 0;
        result = result && joined && chosen;
    }
    return result;
}

bool Udp::StartIo() {
    (void)ioMutex.WaitOne();
    const bool opened = OpenSocket();
    // The open fails and the thread ends: a socket left bound would share the
    // port with the next open's socket and take datagrams nobody reads.
    if (!opened && socket_) {
        socket_->Dispose();
        socket_.Reset();
    }
    (void)ioMutex.ReleaseMutex();
    return opened;
}

void Udp::StopIo() {
    if (socket_) {
        socket_->Dispose();
        socket_.Reset();
    }
    received_.Clear();
}

// The pause is spent holding ioMutex, so a transmission waits until the new socket is in place.
// The result of OpenSocket is dropped, since the next IoStep finds an empty socket_ and comes back
// here.
void Udp::Rebuild() {
    (void)ioMutex.WaitOne();
    (void)GOS_task_sleep_ns(udp::RebuildPauseNs);
    if (socket_) {
        socket_->Dispose();
        socket_.Reset();
    }
    (void)OpenSocket();
    (void)ioMutex.ReleaseMutex();
}

void Udp::IoStep() {
    const SharedPtr<Socket> socket = GetSocket();
    // A rebuild that could not make a socket is retried after the next pause.
    if (!socket) {
        Rebuild();
        return;
    }
    // Waits up to half a second on its own copy of the pointer and without ioMutex, so DoTransmit
    // can send meanwhile.
    const SocketError ready = socket->Poll(udp::PollMicroseconds, SelectMode::SelectRead, WakeDescriptor());
    if (ready == SocketError::TimedOut) {
        return;
    }
    if (ready != SocketError::Success) {
        Rebuild();
        return;
    }
    (void)ioMutex.WaitOne();
    // Buffer and message come back from the pump for reuse once nobody holds them.
    const int32_t size = socket->ReceiveBufferSize();
    const SharedPtr<RxDataPacketMessage> message = received_.Take(size);
    if (!message) {
        (void)ioMutex.ReleaseMutex();
        Rebuild();
        return;
    }
    SharedPtr<IPEndPoint> sender;
    SocketError error = SocketError::Success;
    const int32_t received = socket->ReceiveFrom(*message->packet.data, 0, size, sender, error);
    if (received <= 0) {
        (void)ioMutex.ReleaseMutex();
        // Nothing waiting after all, or an empty datagram: the socket is sound.
        if (received == 0 || error == SocketError::TimedOut) {
            return;
        }
        Rebuild();
        return;
    }
    const SharedPtr<IEndPoint> source(sender);
    // Set before the message is posted, so a reply made while handling it already finds this
    // sender.
    lastSender_ = source;
    (void)message->packet.data->Resize(received);
    (void)ioMutex.ReleaseMutex();
    message->packet.count = received;
    message->source = source;
    // Posted after ioMutex is released. A refused post loses this datagram and rebuilds the
    // socket.
    if (!PostFromIoThread(SharedPtr<ChannelMessage>(message))) {
        Rebuild();
    }
}

// ---- transmission, on the pump thread ----

bool Udp::DoTransmit(const SharedPtr<TxDataPacketMessage>& message) {
    (void)ioMutex.WaitOne();
    bool sent = false;
    const DataPacket& packet = message->packet;
    SharedPtr<IEndPoint> destination = message->destination;
    // A null destination fails this cast as well, so both cases turn into a reply to the last
    // sender.
    if (dynamic_cast<INetworkEndPoint*>(destination.Get()) == nullptr) {
        destination = lastSender_;
    }
    const auto* target = dynamic_cast<const IPEndPoint*>(destination.Get());
    // The sum is taken in 64 bits: an offset of 2147483647 plus a count of 1 would overflow 32
    // bits and defeat the range check.
    if (GetThreadState() == Running && socket_ && packet.data && target != nullptr && packet.offset >= 0 &&
        packet.count > 0 && int64_t{packet.offset} + packet.count <= packet.data->GetLength()) {
        SocketError error = SocketError::Success;
        // A datagram sent short counts as not sent.
        sent = socket_->SendTo(*packet.data, packet.offset, packet.count, *target, error) == packet.count;
    }
    (void)ioMutex.ReleaseMutex();
    return sent;
}

}  // namespace Channels
}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs
