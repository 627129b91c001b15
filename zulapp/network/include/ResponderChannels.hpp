// The closing of a name responder's channels, the same for both responders:
// after the close no handler of the channel runs any more, and the handlers
// are withdrawn.
#pragma once

#include "ZIDUD.TcpServer.hpp"
#include "ZIDUD.Udp.hpp"

namespace ORK710_NS {

using ChannelDataHandler = VivedOzuzoveDezezazudNs::BaseDelegate2<
    const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>&,
    const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::Networking::IEndPoint>&>;
using PeerHandler =
    VivedOzuzoveDezezazudNs::BaseDelegate1<const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::Networking::IEndPoint>&>;

// Closes the UDP channel (if any), withdraws its data handler and releases it.
void CloseChannel(VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::Channels::Udp>& channel, ChannelDataHandler& data);

// Closes the TCP server (if any), withdraws its three handlers and releases it.
void CloseServer(VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpServer>& server,
                 ChannelDataHandler& data, PeerHandler& connected, PeerHandler& disconnected);

}  // namespace ORK710_NS
