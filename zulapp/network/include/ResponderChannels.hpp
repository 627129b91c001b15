// The channels of a name responder, opened and closed the same way by both
// responders: a UDP channel on the own address for replies, a UDP channel
// on the group, a TCP server with its connections; and the cancellation of
// its query transactions.
#pragma once

#include <cstdint>
#include <map>

#include "DNSTcpStreams.hpp"

#include "ZIDUD.Networking.hpp"
#include "ZIDUD.TcpServer.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.Udp.hpp"

namespace ORK710_NS {

using ChannelDataHandler = VivedOzuzoveDezezazudNs::BaseDelegate2<
    const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>&,
    const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::Networking::IEndPoint>&>;
using PeerHandler =
    VivedOzuzoveDezezazudNs::BaseDelegate1<const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::Networking::IEndPoint>&>;

// Subscribes the data handler and opens the UDP channel on the local end
// point; with a group, the channel joins it with multicast TTL 1. False when
// a step failed (the channel is then closed by CloseChannel).
bool OpenChannel(VivedOzuzoveDezezazudNs::CommunicationModel::Channels::Udp& channel, ChannelDataHandler& data,
                 const VivedOzuzoveDezezazudNs::Networking::IPEndPoint& local,
                 const VivedOzuzoveDezezazudNs::Networking::IPAddress* group);

// Has the connections serve the TCP server, subscribes the three handlers
// and opens the server on the local end point, keep-alive off and no-delay on;
// a full mailbox holds the server's reading up rather than losing bytes.
bool OpenServer(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpServer>& server,
                DNSTcpConnections& connections, ChannelDataHandler& data, PeerHandler& connected,
                PeerHandler& disconnected, const VivedOzuzoveDezezazudNs::Networking::IPEndPoint& local);

// Closes the UDP channel (if any), withdraws its data handler and releases it.
void CloseChannel(VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::Channels::Udp>& channel,
                  ChannelDataHandler& data);

// Closes the TCP server (if any), withdraws its three handlers and releases
// it; then the connections forget its peers.
void CloseServer(VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpServer>& server,
                 DNSTcpConnections& connections, ChannelDataHandler& data, PeerHandler& connected,
                 PeerHandler& disconnected);

// Cancels each query transaction of a table the responder has taken out
// from under its mutex, so that no transaction's lock is taken while that
// mutex is held; reserved entries hold nothing.
template <class Transaction>
void CancelTransactions(const std::map<uint16_t, VivedOzuzoveDezezazudNs::SharedPtr<Transaction>>& running) {
    for (auto& entry : running) {
        if (entry.second) {
            (void)entry.second->Cancel();
        }
    }
}

}  // namespace ORK710_NS
