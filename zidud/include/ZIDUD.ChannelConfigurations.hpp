// The configurations of the TCP client, UDP and TCP server channels. Each
// channel class names its own as its nested Configuration
// (TcpClient::Configuration is TcpClientConfiguration, and so on).
#pragma once

#include <cstdint>

#include "ZIDUD.ChannelConfiguration.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.Networking.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace CommunicationModel {
namespace Channels {

using EndPointPtr = SharedPtr<Networking::INetworkEndPoint>;

// One TCP connection to RemoteEndPoint, bound to LocalEndPoint first.
class TcpClientConfiguration : public ChannelConfigurationObject {
public:
    // Local 0.0.0.0:0, remote 127.0.0.1:1024, reconnect delay 3000 ms, flags clear.
    TcpClientConfiguration() noexcept;
    ~TcpClientConfiguration() override = default;

    // AutoConnect, ReconnectDelay, KeepAlive, LocalEndPoint, NoDelay, RemoteEndPoint.
    bool Equals(const Object* other) const override;
    void CopyFrom(const SharedPtr<ChannelConfigurationObject>& source) override;
    RawPtr Clone() const override;

    // Property accessors: an empty argument only reads, another one replaces.
    EndPointPtr LocalEndPoint(const EndPointPtr& value = EndPointPtr());
    EndPointPtr RemoteEndPoint(const EndPointPtr& value = EndPointPtr());

    void SetAutoConnect(bool value) noexcept;
    void SetReconnectDelay(int32_t milliseconds) noexcept;
    void SetKeepAlive(bool value) noexcept;
    void SetNoDelay(bool value) noexcept;

    // Connect by itself and reconnect after every failure or loss.
    bool AutoConnect = false;
    // Pause after a failed connection step while AutoConnect is set.
    int32_t ReconnectDelay = 3000;
    bool KeepAlive = false;
    bool NoDelay = false;

private:
    EndPointPtr localEndPoint_;
    EndPointPtr remoteEndPoint_;
};

// A datagram socket bound to LocalEndPoint that joins MulticastGroups.
class UdpConfiguration : public ChannelConfigurationObject {
public:
    // Local 0.0.0.0:0, no group list, time to live 1.
    UdpConfiguration() noexcept;
    ~UdpConfiguration() override = default;

    // KeepAlive, LocalEndPoint, MulticastTimeToLive; the groups are not compared.
    bool Equals(const Object* other) const override;
    void CopyFrom(const SharedPtr<ChannelConfigurationObject>& source) override;
    RawPtr Clone() const override;

    EndPointPtr LocalEndPoint(const EndPointPtr& value = EndPointPtr());
    SharedPtr<Collections::List<Networking::IPAddress>> MulticastGroups(
        const SharedPtr<Collections::List<Networking::IPAddress>>& value =
            SharedPtr<Collections::List<Networking::IPAddress>>());

    void SetKeepAlive(bool value) noexcept;
    void SetMulticastTimeToLive(int32_t value) noexcept;

    // Handed to the socket, where only a TCP socket takes it.
    bool KeepAlive = false;
    int32_t MulticastTimeToLive = 1;

private:
    EndPointPtr localEndPoint_;
    SharedPtr<Collections::List<Networking::IPAddress>> multicastGroups_;
};

// A listening socket on LocalEndPoint with at most Backlog peers.
class TcpServerConfiguration : public ChannelConfigurationObject {
public:
    static constexpr int32_t MaxBacklog = 32;

    // Local 0.0.0.0:0, backlog 32, flags clear.
    TcpServerConfiguration() noexcept;
    ~TcpServerConfiguration() override = default;

    // Backlog, KeepAlive, LocalEndPoint, NoDelay.
    bool Equals(const Object* other) const override;
    void CopyFrom(const SharedPtr<ChannelConfigurationObject>& source) override;
    RawPtr Clone() const override;

    EndPointPtr LocalEndPoint(const EndPointPtr& value = EndPointPtr());

    void SetKeepAlive(bool value) noexcept;
    void SetNoDelay(bool value) noexcept;
    // Stored as given; the server refuses to listen outside 1..32.
    void SetBacklog(int32_t value) noexcept;

    bool KeepAlive = false;
    // Listen backlog and peer limit, valid 1..32.
    int32_t Backlog = MaxBacklog;
    bool NoDelay = false;

private:
    EndPointPtr localEndPoint_;
};

}  // namespace Channels
}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs
