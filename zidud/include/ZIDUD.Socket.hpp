// Networking::Sockets::Socket: one IPv4 stream or datagram descriptor with a
// fixed set of options applied at creation, option properties, bind, listen,
// accept, a connect that waits at most one second, readiness waits on one
// socket or on lists of sockets, and send and receive of byte ranges. Every
// operation reports a SocketError; none throws.
//
// Each option is a property: Name() reads the stored value, Name(value) sets
// the system option and answers the value stored afterwards. A setter changes
// nothing on a closed socket; an option that does not apply to the socket
// (TCP only, UDP only) keeps its held value without a system call.
//
// The object lock serialises the operations, but is not held while a send,
// a receive or an accept blocks, nor while a readiness wait runs, so that a
// send and a receive can run at once on two threads, and a
// Dispose from another thread can always shut the descriptor down and wake
// them. The descriptor is closed only after every such call has left it.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.Networking.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace Networking {
namespace Sockets {

// The value is the operating system's socket type.
enum class SocketType : int32_t { Stream = 1, Dgram = 2, Raw = 3, Rdm = 4, Seqpacket = 5 };

// Index into the table of protocol numbers (IP 0, ICMP 1, IGMP 2, TCP 6, UDP 17,
// IPv6 41, ICMPv6 58, raw 255).
enum class ProtocolType : int32_t {
    IP = 1,
    Icmp = 2,
    Igmp = 3,
    Tcp = 4,
    Udp = 5,
    IPv6 = 6,
    IcmpV6 = 7,
    RawProtocol = 8,
};

enum class SelectMode : int32_t { SelectRead = 0, SelectWrite = 1, SelectError = 2 };

enum class SocketError : int32_t {
    Success = 0,
    InvalidArgument = 5,         // bad range, end point missing or not IPv4, nothing to select on
    AddressFamilyMismatch = 19,  // the end point's family differs from the socket's
    NotConnected = 29,
    AlreadyBound = 47,
    BindFailed = 48,
    InvalidSocket = 52,  // no open descriptor
    SendFailed = 58,     // the connection has been shut down
    ReceiveFailed = 59,  // the connection has been shut down
    SocketFailure = 60,  // the wait failed, or an unknown select mode
    TimedOut = 61,       // nothing became ready in time
};

// SO_LINGER: enabled, and the time in seconds.
class LingerOption {
public:
    LingerOption() noexcept = default;
    LingerOption(bool enabled, int32_t seconds) noexcept : Enabled(enabled), LingerTime(seconds) {}
    virtual ~LingerOption() = default;
    LingerOption(const LingerOption&) noexcept = default;
    LingerOption& operator=(const LingerOption&) noexcept = default;

    bool Enabled = false;
    int32_t LingerTime = 0;
};

class Socket : public SafeObject, public virtual IDisposable {
public:
    using SocketList = Collections::IList<SharedPtr<Socket>>;

    // IPv4 with Stream/Tcp, Dgram/Udp, or Raw with Icmp, Igmp, Tcp or Udp;
    // every other combination, and a failed creation, leave it not instanced.
    // The new descriptor is close-on-exec and non-blocking.
    Socket(AddressFamily family, SocketType type, ProtocolType protocol) noexcept;
    ~Socket() override;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Shuts the connection down, waits for calls still using the descriptor
    // and closes it.
    void Dispose() override;

    // Binds to an IPv4 end point; port 0 is replaced in the caller's end point
    // object by the port the system chose. The socket keeps that object.
    SocketError Bind(const SharedPtr<IEndPoint>& endPoint);
    // Only an open, bound, unconnected stream socket that is not yet listening.
    bool Listen(int32_t backlog);
    // A connected socket for the next peer, with every option at its default
    // but its receive and send buffers, which keep the listener's sizes;
    // empty when not listening or on any failure.
    SharedPtr<Socket> Accept();
    // Waits at most one second for the connection, in non-blocking mode; the
    // blocking mode is restored afterwards.
    bool Connect(const SharedPtr<IEndPoint>& endPoint);

    // Waits until readable, writable or an error condition; a negative time
    // waits without limit. A readable wakeDescriptor (>= 0) ends the wait
    // early; the socket is then reported as it is (TimedOut when not ready).
    SocketError Poll(int32_t microseconds, SelectMode mode, int wakeDescriptor = -1);
    // Keeps in each list only its ready sockets; empty entries and closed
    // sockets are removed first. Any list may be empty. A readable
    // wakeDescriptor (>= 0) ends the wait early, as in Poll.
    static SocketError Select(const SharedPtr<SocketList>& readList, const SharedPtr<SocketList>& writeList,
                              const SharedPtr<SocketList>& errorList, int32_t seconds, int32_t microseconds,
                              int wakeDescriptor = -1);

    // size bytes from offset, all of them: size, or -1. A full send buffer is
    // waited out; with a send time-out, only as long as the peer takes some
    // of the bytes sent within each time-out: after a whole time-out without
    // any, -1 and TimedOut (the connection shut down, as after any failure).
    int32_t Send(const BytesBuffer& buffer, int32_t offset, int32_t size, SocketError& error);
    // Up to size bytes at offset: the count, 0 when the peer has closed, or
    // -1. With nothing to read it waits (at most the receive time-out, then
    // TimedOut with the connection kept).
    int32_t Receive(BytesBuffer& buffer, int32_t offset, int32_t size, SocketError& error);
    // As Receive, but only what is waiting already: with nothing to read,
    // -1 and TimedOut at once, the connection kept.
    int32_t ReceiveWaiting(BytesBuffer& buffer, int32_t offset, int32_t size, SocketError& error);
    // As Receive, but waits at most microseconds for the first byte instead
    // of the receive time-out (0: only what is waiting already; negative: no
    // limit); then -1 and TimedOut, the connection kept. A blocking socket
    // waits inside the one receive call, the fastest wake-up there is.
    int32_t ReceiveWithin(BytesBuffer& buffer, int32_t offset, int32_t size, int32_t microseconds,
                          SocketError& error);
    // One datagram to destination: size, or -1.
    int32_t SendTo(const BytesBuffer& buffer, int32_t offset, int32_t size, const IPEndPoint& destination,
                   SocketError& error);
    // One waiting datagram and its sender: its length (0 for an empty one),
    // or -1 (TimedOut when none is waiting).
    int32_t ReceiveFrom(BytesBuffer& buffer, int32_t offset, int32_t size, SharedPtr<IPEndPoint>& sender,
                        SocketError& error);

    // Pauses 10 ms, then shuts both directions down; true when that worked.
    bool Shutdown();

    // A new copy of the remote end point; empty when closed or never connected.
    SharedPtr<IPEndPoint> RemoteEndPoint() const;
    // The end point given to Bind (the listener's for an accepted socket).
    SharedPtr<IEndPoint> LocalEndPoint() const;

    // Sets an option straight on the descriptor while it is open: 0, or the
    // system's error number (-1 when closed).
    int SetRawOption(int level, int name, const void* value, uint32_t length);

    // ---- properties ----
    bool Blocking() const;
    bool Blocking(bool value);
    bool EnableBroadcast() const;  // UDP only
    bool EnableBroadcast(bool value);
    bool KeepAlive() const;  // TCP only
    bool KeepAlive(bool value);
    LingerOption LingerState() const;  // TCP only
    LingerOption LingerState(const LingerOption& value);
    bool MulticastLoopback() const;  // UDP only
    bool MulticastLoopback(bool value);
    int32_t MulticastTimeToLive() const;  // UDP only; one byte, 0 goes out as 1
    int32_t MulticastTimeToLive(int32_t value);
    bool NoDelay() const;  // TCP only
    bool NoDelay(bool value);
    // -1 while the descriptor is closed.
    int32_t ReceiveBufferSize() const;
    int32_t ReceiveBufferSize(int32_t bytes);
    int32_t RecevingTimeout() const;  // milliseconds, 0 none
    int32_t RecevingTimeout(int32_t milliseconds);
    bool ReuseAddress() const;
    bool ReuseAddress(bool value);
    int32_t SendBufferSize() const;
    int32_t SendBufferSize(int32_t bytes);
    int32_t SendTimeout() const;  // milliseconds, 0 none
    int32_t SendTimeout(int32_t milliseconds);
    // A connected TCP socket with bytes the peer has not taken yet: the
    // milliseconds since any of them last went out (the peer's window shut
    // keeps them back); -1 when none wait, or the system does not tell.
    int64_t SendStalledMs();
    int32_t Ttl() const;  // one byte, 0 goes out as 1
    int32_t Ttl(int32_t value);
    bool HeaderIncluded() const;
    bool HeaderIncluded(bool value);

    bool Connected() const;
    bool IsBound() const;
    bool IsListening() const;
    // The descriptor; -1 when closed.
    int32_t Handle() const;
    AddressFamily GetAddressFamily() const noexcept { return family_; }
    SocketType GetSocketType() const noexcept { return type_; }
    ProtocolType GetProtocolType() const noexcept { return protocol_; }

    // The accepted form; public only for the allocator.
    struct AcceptedTag {};
    Socket(AcceptedTag, int descriptor, const SharedPtr<IEndPoint>& local, const SharedPtr<IEndPoint>& remote) noexcept;

private:
    void SetDefaults() noexcept;
    // Applies every option in the fixed order; results are ignored.
    void ApplyOptions() noexcept;
    bool IsTcp() const noexcept { return protocol_ == ProtocolType::Tcp; }
    bool IsUdp() const noexcept { return protocol_ == ProtocolType::Udp && !accepted_; }
    // Open and not being disposed; under the lock.
    bool IsOpenLocked() const noexcept { return handle_ >= 0 && !closing_; }
    // Counts one call that uses the descriptor without the lock; -1 when closed.
    int AcquireDescriptorLocked() noexcept;
    // The descriptor of an open, connected socket for one transfer, and the
    // poll time-out (-1: none) from the given time-out field, read under the lock;
    // -1 and the error otherwise.
    int AcquireConnectedDescriptor(int32_t Socket::*timeoutSetting, int& timeoutMs, SocketError& error) noexcept;
    int AcquireConnectedDescriptorLocked(int32_t Socket::*timeoutSetting, int& timeoutMs, SocketError& error) noexcept;
    void ReleaseDescriptor() noexcept;
    // The receives. waitUs: UseReceiveTimeout, 0 for no wait, below 0 without
    // limit, otherwise at most that many microseconds.
    static constexpr int64_t UseReceiveTimeout = INT64_MIN;
    int32_t ReceiveCore(BytesBuffer& buffer, int32_t offset, int32_t size, int64_t waitUs, SocketError& error);
    // Under the lock: the kernel's receive time-out (SO_RCVTIMEO) set to
    // microseconds (0 none) unless it is that already.
    bool KernelReceiveTimeoutLocked(int64_t microseconds) noexcept;
    bool SetIntOption(int level, int name, int value) noexcept;
    bool SetByteOption(int level, int name, int32_t value) noexcept;
    bool SetTimeOption(int name, int32_t milliseconds) noexcept;
    bool SetLinger(const LingerOption& value) noexcept;
    bool SetNonBlocking(bool nonBlocking) noexcept;
    // Under the lock: pauses 10 ms and shuts both directions down.
    bool ShutdownLocked() noexcept;
    // Waits for events on the descriptor: >0 ready, 0 timed out, <0 failure.
    static int WaitFor(int descriptor, short events, int timeoutMs) noexcept;
    // A send's wait for room in the send buffer: without limit when
    // timeoutMs <= 0, else until the peer has acknowledged nothing for
    // timeoutMs: 1 room, 0 timed out, -1 failure.
    static int WaitForRoom(int descriptor, int timeoutMs) noexcept;

    AddressFamily family_ = AddressFamily::None;
    SocketType type_ = SocketType::Stream;
    ProtocolType protocol_ = ProtocolType::Tcp;
    SharedPtr<IEndPoint> localEndPoint_;
    SharedPtr<IEndPoint> remoteEndPoint_;
    LingerOption lingerState_;
    bool blocking_ = false;
    bool connected_ = false;
    bool enableBroadcast_ = false;
    bool bound_ = false;
    bool keepAlive_ = false;
    bool listening_ = false;
    bool multicastLoopback_ = true;
    int32_t multicastTimeToLive_ = 1;
    bool noDelay_ = false;
    int32_t receiveBufferSize_ = 8192;
    int32_t receiveTimeout_ = 0;
    // What the kernel holds as SO_RCVTIMEO: the receive time-out, or the
    // last bounded wait of ReceiveWithin on a blocking socket.
    int64_t kernelReceiveTimeoutUs_ = -1;
    bool reuseAddress_ = true;
    int32_t sendBufferSize_ = 8192;
    int32_t sendTimeout_ = 0;
    int32_t ttl_ = 32;
    bool headerIncluded_ = false;
    int handle_ = -1;
    bool accepted_ = false;
    // Set when the disposal begins; no new use of the descriptor starts.
    bool closing_ = false;
    // Calls using the descriptor without the lock.
    std::atomic<int> users_{0};
    // Serialises the sends.
    Threading::Mutex sendMutex_{"Mutex"};
};

}  // namespace Sockets
}  // namespace Networking
}  // namespace VivedOzuzoveDezezazudNs
