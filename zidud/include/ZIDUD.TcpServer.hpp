// Channels::TcpServer: a listening TCP channel. The I/O thread waits on the
// listener and every peer at once, accepts peers up to the backlog, and posts
// what a peer sends to the pump tagged with the peer's end point: one read of
// up to the receive buffer's size per packet, the reads a peer has waiting at
// once in one message.
// Transmissions go to every peer, or with SendTo to the one peer with the
// given end point. Peers that come and go are reported with PeerConnected and
// PeerDisconnected, also those the server drops itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZIDUD.ChannelConfigurations.hpp"
#include "ZIDUD.ChannelWithThread.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.Socket.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace CommunicationModel {
namespace Channels {

class TcpServer : public ChannelWithThread {
public:
    using Configuration = TcpServerConfiguration;
    using SocketList = Collections::List<SharedPtr<Networking::Sockets::Socket>>;

    TcpServer(const std::string& name, int32_t priority);
    ~TcpServer() override;

    // Drops the first peer whose end point equals peer, with PeerDisconnected.
    void DisconnectPeer(const SharedPtr<Networking::IEndPoint>& peer);
    // The same, run on the pump thread; false when not posted.
    bool PostDisconnectPeer(const SharedPtr<Networking::IEndPoint>& peer);
    // Peers connected now.
    int GetPeerCount();

    void HandleMessage(const RawPtr& message, const WeakPtr<Threading::Thread>& sender) override;

    // The remote end point of each peer that was accepted, or dropped.
    Delegate1<const SharedPtr<Networking::IEndPoint>&> PeerConnected;
    Delegate1<const SharedPtr<Networking::IEndPoint>&> PeerDisconnected;

protected:
    void DisposeCore() override;
    bool DoConfigure(const SharedPtr<ChannelConfigurationObject>& configuration) override;
    // False when not listening, when the packet has no buffer, or when a
    // peer's send failed (that peer is dropped).
    bool DoTransmit(const SharedPtr<TxDataPacketMessage>& message) override;
    bool StartIo() override;
    void StopIo() override ZIDUD_REQUIRES(ioMutex);
    void IoStep() override;
    bool IsRequestAllowed(const StateEnum& state) override;
    SharedPtr<ChannelConfigurationObject> GetChannelConfiguration() const override;

private:
    SharedPtr<Configuration> StoredConfiguration() const;
    // Blocking, KeepAlive, NoDelay and a 2000 ms send time-out.
    void ConfigureSocket(Networking::Sockets::Socket& socket, const SharedPtr<Configuration>& configuration);
    // A new listener on the configured end point; with ioMutex held.
    bool Listen() ZIDUD_REQUIRES(ioMutex);
    // One wait over listener and peers, then accept and reads; false when
    // there is nothing to wait on or the wait failed.
    bool ServeStep();
    // Removes the peer (same object) and reports it; with ioMutex held.
    void DropPeer(const SharedPtr<Networking::Sockets::Socket>& peer,
                  const SharedPtr<Networking::IEndPoint>& endPoint) ZIDUD_REQUIRES(ioMutex);
    // Drops every peer and the listener; with ioMutex held.
    void DropAll() ZIDUD_REQUIRES(ioMutex);
    // A copy of the peer list, taken under ioMutex.
    SharedPtr<SocketList> SnapshotPeers();
    // watched_ from the peer list; with ioMutex held.
    void RefreshWatchedLocked() ZIDUD_REQUIRES(ioMutex);
    // Reads a ready peer, and what it has waiting beyond a full read, into
    // one message and posts it; with ioMutex held, let go for the post.
    // False when the peer is lost.
    bool ReceiveAndPost(const SharedPtr<Networking::Sockets::Socket>& peer, const Networking::IPEndPoint* remote)
        ZIDUD_REQUIRES(ioMutex);

    KeptConfiguration<Configuration> configuration_;
    SharedPtr<Networking::Sockets::Socket> listener_ ZIDUD_GUARDED_BY(ioMutex);
    SharedPtr<SocketList> peers_ ZIDUD_GUARDED_BY(ioMutex);
    // Counts the changes of the peer list.
    uint32_t peersVersion_ = 0;
    int32_t peerListOwnership_ = 2;

    // The I/O thread's own: the peers as of watchedVersion_ with their
    // remote end points, the list handed to the readiness wait, and the
    // received-data messages.
    struct WatchedPeer {
        SharedPtr<Networking::Sockets::Socket> socket;
        SharedPtr<Networking::IPEndPoint> endPoint;
    };
    std::vector<WatchedPeer> watched_;
    uint32_t watchedVersion_ = 0;
    SharedPtr<SocketList> ready_;
    RxMessageRing received_;
};

}  // namespace Channels
}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs
