// Channels::TcpClient: a channel that keeps one TCP connection to the
// configured remote end point. The I/O thread connects (by itself with
// AutoConnect, else when a transmission asks for it), reads what arrives and
// posts it to the pump tagged with the remote end point, and reconnects after
// a loss. Transmissions go to the connected peer.
#pragma once

#include <cstdint>
#include <string>

#include "ZIDUD.ChannelConfigurations.hpp"
#include "ZIDUD.ChannelWithThread.hpp"
#include "ZIDUD.Socket.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace CommunicationModel {
namespace Channels {

class TcpClient : public ChannelWithThread {
public:
    using Configuration = TcpClientConfiguration;

    // Thread state while connected, and the request for a connection.
    static constexpr StateEnum ClientConnected = static_cast<StateEnum>(11);
    static constexpr int32_t ConnectRequest = 11;
    // Pauses between connection attempts come in steps of this length; a
    // delay of 0 or less still pauses one step.
    static constexpr int32_t ReconnectStepMs = 250;
    // Beyond this much data kept for a full mailbox, reading pauses.
    static constexpr int32_t PendingLimit = 32 * 1024 * 1024;

    TcpClient(const std::string& name, int32_t priority);
    ~TcpClient() override;

    // Open only while connected.
    bool IsOpen() const override;

protected:
    bool DoConfigure(const SharedPtr<ChannelConfigurationObject>& configuration) override;
    // Connects first when needed; true when every byte went to the peer.
    bool DoTransmit(const SharedPtr<TxDataPacketMessage>& message) override;
    bool StartIo() override { return true; }
    void StopIo() override ZIDUD_REQUIRES(ioMutex);
    void IoStep() override;
    bool IsRequestAllowed(const StateEnum& state) override;
    SharedPtr<ChannelConfigurationObject> GetChannelConfiguration() const override;

private:
    SharedPtr<Configuration> StoredConfiguration() const;
    // One connection attempt, bound to the configured end point (a port the
    // channel wrote back itself is chosen anew); with ioMutex held.
    void TryConnect(const SharedPtr<Configuration>& configuration) ZIDUD_REQUIRES(ioMutex);
    // Reads one chunk and posts it; false when the connection is lost.
    // While the pump's mailbox is full (with WaitWhenFull) the data is kept
    // and reading goes on: the pump may be sending to a peer that waits for
    // us to read, and must not be made to wait for the pump in turn.
    bool ReceiveStep(const SharedPtr<Networking::Sockets::Socket>& socket,
                     const SharedPtr<Configuration>& configuration);
    // Pause after an attempt that did not connect; ends early on a request.
    void PauseAfterAttempt(const SharedPtr<Configuration>& configuration);
    // Back to Running, the socket shut down and dropped (Locked: with ioMutex held).
    void Disconnect();
    void DisconnectLocked() ZIDUD_REQUIRES(ioMutex);
    // Posts the data kept back; true when none is left.
    bool PostPending();

    KeptConfiguration<Configuration> configuration_;
    SharedPtr<Networking::Sockets::Socket> socket_ ZIDUD_GUARDED_BY(ioMutex);
    // The bound-port record.
    SharedPtr<Networking::IEndPoint> writtenEndPoint_ ZIDUD_GUARDED_BY(ioMutex);
    uint16_t writtenPort_ ZIDUD_GUARDED_BY(ioMutex) = 0;
    // Received data the pump had no room for yet; I/O thread only.
    SharedPtr<BytesBuffer> pending_;
    SharedPtr<Networking::IEndPoint> pendingSource_;
    RxMessageRing received_;
};

}  // namespace Channels
}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs
