// Closing a name responder's channels.
#include "ResponderChannels.hpp"

namespace ORK710_NS {

void CloseChannel(VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::Channels::Udp>& channel, ChannelDataHandler& data) {
    if (channel) {
        (void)channel->Close();
        channel->DataReceived.Unsubscribe(data);
        channel.Reset();
    }
}

void CloseServer(VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpServer>& server,
                 ChannelDataHandler& data, PeerHandler& connected, PeerHandler& disconnected) {
    if (server) {
        (void)server->Close();
        server->DataReceived.Unsubscribe(data);
        server->PeerConnected.Unsubscribe(connected);
        server->PeerDisconnected.Unsubscribe(disconnected);
        server.Reset();
    }
}

}  // namespace ORK710_NS
