// Opening and closing a name responder's channels.
#include "ResponderChannels.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpServer;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpServerConfiguration;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::Udp;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::UdpConfiguration;
using VivedOzuzoveDezezazudNs::Networking::IPAddress;
using VivedOzuzoveDezezazudNs::Networking::IPEndPoint;

// Subscribes before opening, so that no early datagram is missed. A false return undoes nothing:
// the handler stays subscribed until CloseChannel removes it.
bool OpenChannel(Udp& channel, ChannelDataHandler& data, const IPEndPoint& local, const IPAddress* group) {
    channel.DataReceived.Subscribe(data);
    auto configuration = MakeShared<UdpConfiguration>();
    if (!configuration) {
        return false;
    }
    configuration->LocalEndPoint(MakeShared<IPEndPoint>(local));
    // Without a group the channel is opened with neither a membership nor a multicast time to live
    // set.
    if (group != nullptr) {
        auto groups = MakeShared<VivedOzuzoveDezezazudNs::Collections::List<IPAddress>>();
        if (!groups) {
            return false;
        }
        (void)groups->Add(*group);
        configuration->MulticastGroups(groups);
        // Routers do not forward a datagram with a time to live of 1, so multicasts stay on the
        // local link.
        configuration->SetMulticastTimeToLive(1);
    }
    return channel.Configure(configuration) && channel.Open();
}

// The connections are opened on the server first, so they are ready when the handlers begin to
// run. If that fails, nothing has been subscribed. A later failure leaves the handlers and the
// connections in place, and CloseServer undoes both.
bool OpenServer(const SharedPtr<TcpServer>& serving, DNSTcpConnections& connections, ChannelDataHandler& data,
                PeerHandler& connected, PeerHandler& disconnected, const IPEndPoint& local) {
    if (!serving || !connections.Open(serving)) {
        return false;
    }
    TcpServer& server = *serving;
    server.DataReceived.Subscribe(data);
    server.PeerConnected.Subscribe(connected);
    server.PeerDisconnected.Subscribe(disconnected);
    auto configuration = MakeShared<TcpServerConfiguration>();
    if (!configuration) {
        return false;
    }
    configuration->LocalEndPoint(MakeShared<IPEndPoint>(local));
    configuration->SetKeepAlive(false);
    // Turns off the delay TCP may put on small writes, so a short response goes out at once.
    configuration->SetNoDelay(true);
    // A stream's bytes must all reach the connections' readers: with its
    // mailbox full the server's I/O thread waits for room (and the peer is
    // held back by TCP) rather than dropping what it read.
    configuration->SetWaitWhenFull(true);
    return server.Configure(configuration) && server.Open();
}

// Works on the caller's own reference and empties it, so a second call does nothing. It also
// clears up after an OpenChannel that failed halfway.
void CloseChannel(SharedPtr<Udp>& channel, ChannelDataHandler& data) {
    if (channel) {
        (void)channel->Close();
        channel->DataReceived.Unsubscribe(data);
        channel.Reset();
    }
}

// The handlers must be the same objects that were given to OpenServer, or they would stay
// subscribed.
void CloseServer(SharedPtr<TcpServer>& server, DNSTcpConnections& connections, ChannelDataHandler& data,
                 PeerHandler& connected, PeerHandler& disconnected) {
    if (server) {
        (void)server->Close();
        server->DataReceived.Unsubscribe(data);
        server->PeerConnected.Unsubscribe(connected);
        server->PeerDisconnected.Unsubscribe(disconnected);
        server.Reset();
    }
    // Runs even when there is no server, and after the server's own close when there is one.
    connections.Close();
}

}  // namespace ORK710_NS
