// The TCP client, UDP and TCP server channel configurations.
#include "ZIDUD.ChannelConfigurations.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace CommunicationModel {
namespace Channels {

namespace channel_configurations {
namespace {

// Holds the settings of the TCP client, UDP and TCP server channels, which follow one pattern.
// Each constructor fills in default end points and clears the instanced mark if one could not be
// made. CopyFrom runs the base copy first and takes the remaining fields only from a source of its
// own type. Equals settles type and identity through CheckEqualsHead before it compares fields,
// and the plain setters share one guard that ignores objects that are not instanced.
constexpr const char* ConfigurationModule = "references/VivedOzuzoveDezezazud/sources/ChannelConfigurationObject";

// Builds a separate IPEndPoint on each call, so two configurations do not start out sharing a
// default end point.
EndPointPtr NewEndPoint(const char* address, uint32_t port) {
    return EndPointPtr(MakeShared<Networking::IPEndPoint>(Networking::IPAddress(address), port));
}

// End points are present on both sides and compared by value.
bool SameEndPoint(const EndPointPtr& a, const EndPointPtr& b) {
    // Both pointers must be set: two missing end points do not count as equal but raise the
    // violation.
    if (!a || !b) {
        RaiseConditionViolation("objInstanced() == true", ConfigurationModule, __LINE__);
    }
    return a->Equals(static_cast<const Networking::IEndPoint*>(b.Get()));
}

// The owner is passed beside the field because the field alone cannot tell whether its object is
// instanced. When it is not, the old value stays and the caller gets no sign of it.
template <class T>
void SetWhileInstanced(const Object& owner, T& field, const T& value) noexcept {
    if (owner.IsInstanced()) {
        field = value;
    }
}

}  // namespace
}  // namespace channel_configurations

// ---- TCP client ----

TcpClientConfiguration::TcpClientConfiguration() noexcept
    : localEndPoint_(channel_configurations::NewEndPoint("0.0.0.0", 0)),
      remoteEndPoint_(channel_configurations::NewEndPoint("127.0.0.1", 1024)) {
    // A noexcept constructor cannot report failure by throwing, so a missing end point is
    // signalled by clearing instanced_.
    if (!localEndPoint_ || !remoteEndPoint_) {
        instanced_ = 0;
    }
}

bool TcpClientConfiguration::Equals(const Object* other) const {
    // Stays null until CheckEqualsHead sets it, so it may be dereferenced only after the
    // CompareFields outcome; the other two return first.
    const TcpClientConfiguration* theirs = nullptr;
    switch (CheckEqualsHead(other, theirs)) {
        case EqualsHead::Different: return false;
        case EqualsHead::Same: return true;
        case EqualsHead::CompareFields: break;
    }
    // The chain stops at the first difference. With ReconnectDelay 100 here and 200 there the
    // result is false before SameEndPoint runs, so a missing end point raises its violation only
    // when the fields ahead of it match.
    return AutoConnect == theirs->AutoConnect && ReconnectDelay == theirs->ReconnectDelay &&
           KeepAlive == theirs->KeepAlive &&
           channel_configurations::SameEndPoint(localEndPoint_, theirs->localEndPoint_) && NoDelay == theirs->NoDelay &&
           channel_configurations::SameEndPoint(remoteEndPoint_, theirs->remoteEndPoint_);
}

void TcpClientConfiguration::CopyFrom(const SharedPtr<ChannelConfigurationObject>& source) {
    // Runs for a source of any configuration type, so copying from a UDP configuration still
    // transfers the two base flags although the block below is skipped.
    ChannelConfigurationObject::CopyFrom(source);
    if (const auto* same = SameType<TcpClientConfiguration>(source)) {
        AutoConnect = same->AutoConnect;
        ReconnectDelay = same->ReconnectDelay;
        KeepAlive = same->KeepAlive;
        // Copies the pointer, not the end point, so both configurations refer to the same object
        // afterwards.
        localEndPoint_ = same->localEndPoint_;
        NoDelay = same->NoDelay;
        remoteEndPoint_ = same->remoteEndPoint_;
    }
}

RawPtr TcpClientConfiguration::Clone() const { return CloneAs<TcpClientConfiguration>(); }

EndPointPtr TcpClientConfiguration::LocalEndPoint(const EndPointPtr& value) {
    return AccessProperty(localEndPoint_, value);
}

EndPointPtr TcpClientConfiguration::RemoteEndPoint(const EndPointPtr& value) {
    return AccessProperty(remoteEndPoint_, value);
}

void TcpClientConfiguration::SetAutoConnect(bool value) noexcept {
    channel_configurations::SetWhileInstanced(*this, AutoConnect, value);
}
// The delay is stored as given, without a range check, so zero and negative numbers are kept too.
void TcpClientConfiguration::SetReconnectDelay(int32_t milliseconds) noexcept {
    channel_configurations::SetWhileInstanced(*this, ReconnectDelay, milliseconds);
}
void TcpClientConfiguration::SetKeepAlive(bool value) noexcept {
    channel_configurations::SetWhileInstanced(*this, KeepAlive, value);
}
void TcpClientConfiguration::SetNoDelay(bool value) noexcept {
    channel_configurations::SetWhileInstanced(*this, NoDelay, value);
}

// ---- UDP ----

UdpConfiguration::UdpConfiguration() noexcept : localEndPoint_(channel_configurations::NewEndPoint("0.0.0.0", 0)) {
    // Only the end point decides whether the object counts as instanced; multicastGroups_ is not
    // tested here.
    if (!localEndPoint_) {
        instanced_ = 0;
    }
}

bool UdpConfiguration::Equals(const Object* other) const {
    const UdpConfiguration* theirs = nullptr;
    switch (CheckEqualsHead(other, theirs)) {
        case EqualsHead::Different: return false;
        case EqualsHead::Same: return true;
        case EqualsHead::CompareFields: break;
    }
    // KeepAlive is compared ahead of the end points and MulticastTimeToLive after them, so a
    // missing end point raises its violation even when the time to live differs.
    return KeepAlive == theirs->KeepAlive &&
           channel_configurations::SameEndPoint(localEndPoint_, theirs->localEndPoint_) &&
           MulticastTimeToLive == theirs->MulticastTimeToLive;
}

void UdpConfiguration::CopyFrom(const SharedPtr<ChannelConfigurationObject>& source) {
    ChannelConfigurationObject::CopyFrom(source);
    if (const auto* same = SameType<UdpConfiguration>(source)) {
        KeepAlive = same->KeepAlive;
        localEndPoint_ = same->localEndPoint_;
        // Shares the list itself: an address added through one configuration is then seen by the
        // other as well.
        multicastGroups_ = same->multicastGroups_;
        MulticastTimeToLive = same->MulticastTimeToLive;
    }
}

RawPtr UdpConfiguration::Clone() const { return CloneAs<UdpConfiguration>(); }

EndPointPtr UdpConfiguration::LocalEndPoint(const EndPointPtr& value) {
    return AccessProperty(localEndPoint_, value);
}

SharedPtr<Collections::List<Networking::IPAddress>> UdpConfiguration::MulticastGroups(
    const SharedPtr<Collections::List<Networking::IPAddress>>& value) {
    return AccessProperty(multicastGroups_, value);
}

void UdpConfiguration::SetKeepAlive(bool value) noexcept {
    channel_configurations::SetWhileInstanced(*this, KeepAlive, value);
}
// No range is enforced here; whoever sets the value must keep it within what the socket accepts.
void UdpConfiguration::SetMulticastTimeToLive(int32_t value) noexcept {
    channel_configurations::SetWhileInstanced(*this, MulticastTimeToLive, value);
}

// ---- TCP server ----

TcpServerConfiguration::TcpServerConfiguration() noexcept
    : localEndPoint_(channel_configurations::NewEndPoint("0.0.0.0", 0)) {
    if (!localEndPoint_) {
        instanced_ = 0;
    }
}

bool TcpServerConfiguration::Equals(const Object* other) const {
    const TcpServerConfiguration* theirs = nullptr;
    switch (CheckEqualsHead(other, theirs)) {
        case EqualsHead::Different: return false;
        case EqualsHead::Same: return true;
        case EqualsHead::CompareFields: break;
    }
    // Backlog and KeepAlive can settle the result before the end points are touched; NoDelay is
    // reached only once those are equal.
    return Backlog == theirs->Backlog && KeepAlive == theirs->KeepAlive &&
           channel_configurations::SameEndPoint(localEndPoint_, theirs->localEndPoint_) && NoDelay == theirs->NoDelay;
}

void TcpServerConfiguration::CopyFrom(const SharedPtr<ChannelConfigurationObject>& source) {
    ChannelConfigurationObject::CopyFrom(source);
    // A source of another type leaves the end point, Backlog, KeepAlive and NoDelay as they were.
    if (const auto* same = SameType<TcpServerConfiguration>(source)) {
        KeepAlive = same->KeepAlive;
        localEndPoint_ = same->localEndPoint_;
        Backlog = same->Backlog;
        NoDelay = same->NoDelay;
    }
}

RawPtr TcpServerConfiguration::Clone() const { return CloneAs<TcpServerConfiguration>(); }

EndPointPtr TcpServerConfiguration::LocalEndPoint(const EndPointPtr& value) {
    return AccessProperty(localEndPoint_, value);
}

void TcpServerConfiguration::SetKeepAlive(bool value) noexcept {
    channel_configurations::SetWhileInstanced(*this, KeepAlive, value);
}
void TcpServerConfiguration::SetNoDelay(bool value) noexcept {
    channel_configurations::SetWhileInstanced(*this, NoDelay, value);
}
void TcpServerConfiguration::SetBacklog(int32_t value) noexcept {
    channel_configurations::SetWhileInstanced(*this, Backlog, value);
}

}  // namespace Channels
}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs
