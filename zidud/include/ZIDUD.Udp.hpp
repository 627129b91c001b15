// Channels::Udp: a datagram channel. Its I/O thread binds one UDP socket to
// the configured local end point, joins the configured multicast groups and
// posts every non-empty datagram it receives, tagged with its sender, to the
// channel's pump. Transmissions go to the message's destination or, without
// one, to the sender of the last datagram received. A failed wait or receive
// makes the I/O thread rebuild the socket after a 100 ms pause.
#pragma once

#include <cstdint>
#include <string>

#include "ZIDUD.ChannelConfigurations.hpp"
#include "ZIDUD.ChannelWithThread.hpp"
#include "ZIDUD.Socket.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace CommunicationModel {
namespace Channels {

class Udp : public ChannelWithThread {
public:
    using Configuration = UdpConfiguration;

    Udp(const std::string& name, int32_t priority);
    ~Udp() override;

    // The sender of the last non-empty datagram; empty until one arrived.
    SharedPtr<Networking::IEndPoint> GetLastSender();

protected:
    bool DoConfigure(const SharedPtr<ChannelConfigurationObject>& configuration) override;
    // One datagram to the destination or the last sender; true when all of it went out.
    bool DoTransmit(const SharedPtr<TxDataPacketMessage>& message) override;
    bool StartIo() override;
    void StopIo() override ZIDUD_REQUIRES(ioMutex);
    void IoStep() override;
    bool IsRequestAllowed(const StateEnum& state) override;
    SharedPtr<ChannelConfigurationObject> GetChannelConfiguration() const override;

    // The socket in service, for derived classes and tests.
    SharedPtr<Networking::Sockets::Socket> GetSocket();

private:
    SharedPtr<Configuration> StoredConfiguration() const;
    // Creates, binds and joins; the socket stays in service after a failed
    // join. Called with ioMutex held.
    bool OpenSocket() ZIDUD_REQUIRES(ioMutex);
    // Pauses 100 ms, drops the socket and opens a new one.
    void Rebuild();

    // Written by DoConfigure, which runs only while no I/O thread does.
    KeptConfiguration<Configuration> configuration_;
    SharedPtr<Networking::Sockets::Socket> socket_ ZIDUD_GUARDED_BY(ioMutex);
    SharedPtr<Networking::IEndPoint> lastSender_ ZIDUD_GUARDED_BY(ioMutex);
    // The I/O thread's received-data messages.
    RxMessageRing received_;
};

}  // namespace Channels
}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs
