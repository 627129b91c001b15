// Socket: creation and options, bind, listen, accept, connect, readiness
// waits, transfers and disposal.
#include "ZIDUD.Socket.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <vector>

#include "Gos.h"
#include "LogPrint.h"

namespace VivedOzuzoveDezezazudNs {
namespace Networking {
namespace Sockets {

namespace socket {
namespace {

constexpr uint64_t PauseNs = 10'000'000;  // before every shutdown and after a zero-byte send
// Zero-byte sends in a row that Send puts up with before it gives up; a send that moves bytes
// starts the count again.
constexpr int ZeroSendLimit = 6;
// Connect waits this long with the socket's lock held, so it also bounds how long a connect can
// hold up other calls that need the lock.
constexpr int ConnectWaitMs = 1000;

void Pause() { (void)GOS_task_sleep_ns(PauseNs); }

// The bytes of the send queue the peer has not acknowledged yet; -1 when the
// system does not tell.
int UnacknowledgedBytes(int descriptor) {
    int queued = 0;
    return ::ioctl(descriptor, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// A buffer size of descriptor (SO_RCVBUF or SO_SNDBUF) as it was asked for
// (the system reports twice that); otherwise when it cannot be read.
int32_t BufferSizeOf(int descriptor, int name, int32_t otherwise) {
    int value = 0;
    socklen_t length = sizeof value;
    // With 8192 asked for, the system reports 16384 and this returns 8192.
    return ::getsockopt(descriptor, SOL_SOCKET, name, &value, &length) == 0 && value > 0 ? value / 2 : otherwise;
}

int OsFamily(AddressFamily family) {
    switch (family) {
        case AddressFamily::InterNetwork: return AF_INET;
        case AddressFamily::InterNetworkV6: return AF_INET6;
        default: return -1;
    }
}

// The family code placed in a socket address.
sa_family_t AddressFamilyCode(AddressFamily family) {
    switch (family) {
        case AddressFamily::InterNetwork: return AF_INET;
        case AddressFamily::InterNetworkV6: return AF_INET6;
        default: return 255;
    }
}

int OsProtocol(ProtocolType protocol) {
    static constexpr int table[] = {0, 1, 2, 6, 17, 41, 58, 255};
    const auto index = static_cast<int32_t>(protocol);
    // The enumeration counts from 1 and the table from 0: value 4 reads table[3] and gives
    // protocol number 6. Values outside 1 to 8 give -1, which the socket call refuses.
    return index >= 1 && index <= 8 ? table[index - 1] : -1;
}

// Decides which sockets can exist at all: the public constructor leaves the object un-instanced
// for a combination refused here, so later code needs to handle IPv4 only.
bool CombinationAllowed(AddressFamily family, SocketType type, ProtocolType protocol) {
    if (family != AddressFamily::InterNetwork) {
        return false;
    }
    switch (type) {
        case SocketType::Stream: return protocol == ProtocolType::Tcp;
        case SocketType::Dgram: return protocol == ProtocolType::Udp;
        case SocketType::Raw:
            return protocol == ProtocolType::Icmp || protocol == ProtocolType::Igmp || protocol == ProtocolType::Tcp ||
                   protocol == ProtocolType::Udp;
        default: return false;
    }
}

// A byte range inside the buffer.
bool InRange(const BytesBuffer& buffer, int32_t offset, int32_t size) {
    // Comparing the size with what is left after the offset avoids the sum offset + size, which
    // could overflow. For a length of 10 and an offset of 8, a size of 2 passes and 3 does not. A
    // size of 0 is refused, so a stream receive that returns 0 can only mean the end of the
    // stream.
    return offset >= 0 && size >= 1 && int64_t{buffer.GetLength()} - offset >= size;
}

sockaddr_in MakeAddress(const IPEndPoint& endPoint) {
    sockaddr_in address{};
    address.sin_family = AddressFamilyCode(endPoint.GetAddressFamily() == AddressFamily::None
                                               ? AddressFamily::InterNetwork
                                               : endPoint.GetAddressFamily());
    address.sin_port = htons(endPoint.GetPort());
    // The address is held in network order already and must not be swapped again, unlike the port
    // above.
    address.sin_addr.s_addr = endPoint.GetAddressInNetworkOrder();
    return address;
}

int64_t NowMs() {
    timespec now{};
    // The monotonic clock does not jump when the system time is set, so deadlines built on it keep
    // their length.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// poll over a set, resuming after interruptions with the time that is left.
int PollSet(pollfd* fds, nfds_t count, int timeoutMs) {
    // A negative time-out waits without limit and needs no end time. Otherwise the end is fixed
    // once: a 500 ms wait interrupted after 200 ms polls again for about 300 ms, not for 500.
    const int64_t end = timeoutMs < 0 ? 0 : NowMs() + timeoutMs;
    for (;;) {
        const int result = ::poll(fds, count, timeoutMs);
        if (result >= 0 || errno != EINTR) {
            return result;
        }
        if (timeoutMs >= 0) {
            const int64_t left = end - NowMs();
            // With no time left, one more poll with 0 still reports a descriptor that became ready
            // during the interruption.
            timeoutMs = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

// Only the events to ask for. poll reports POLLHUP and POLLERR unasked, which is why ReadyFor
// tests them although they are not listed here.
short EventsOf(SelectMode mode) {
    switch (mode) {
        case SelectMode::SelectRead: return POLLIN;
        case SelectMode::SelectWrite: return POLLOUT;
        default: return POLLPRI;
    }
}

// What poll reports counts as ready for the mode: hang-ups and errors make a
// socket readable and writable, as select reports them.
bool ReadyFor(SelectMode mode, short revents) {
    switch (mode) {
        case SelectMode::SelectRead: return (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        case SelectMode::SelectWrite: return (revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
        default: return (revents & (POLLPRI | POLLERR)) != 0;
    }
}

int MicrosecondsToMs(int64_t microseconds) {
    if (microseconds < 0) {
        return -1;
    }
    // Rounded up, so that a short wait does not become a poll that returns at once: 1 microsecond
    // gives 1 ms and 1500 give 2 ms. Negative values stay "no limit" as -1.
    const int64_t ms = (microseconds + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace
}  // namespace socket

// ---- construction and disposal ----

Socket::Socket(AddressFamily family, SocketType type, ProtocolType protocol) noexcept {
    using namespace socket;
    if (!IsInstanced()) {
        return;
    }
    if (!CombinationAllowed(family, type, protocol)) {
        // The constructor is noexcept, so a refused combination or a failed socket call shows only
        // in the cleared instanced_; callers must check that before using the object.
        instanced_ = 0;
        return;
    }
    family_ = family;
    type_ = type;
    protocol_ = protocol;
    // Must come before ApplyOptions, which sends these fields to the new descriptor.
    SetDefaults();
    // The type's value goes to the system as it is, so the SocketType enumerators must equal the
    // system's own constants. SOCK_CLOEXEC keeps the descriptor from being inherited by programs
    // this process executes.
    const int descriptor = ::socket(OsFamily(family), static_cast<int>(type) | SOCK_CLOEXEC, OsProtocol(protocol));
    if (descriptor < 0) {
        instanced_ = 0;
        return;
    }
    handle_ = descriptor;
    ApplyOptions();
}

Socket::Socket(AcceptedTag, int descriptor, const SharedPtr<IEndPoint>& local,
               const SharedPtr<IEndPoint>& remote) noexcept {
    if (!IsInstanced()) {
        return;
    }
    family_ = AddressFamily::InterNetwork;
    type_ = SocketType::Stream;
    protocol_ = ProtocolType::Tcp;
    SetDefaults();
    // Set after SetDefaults, which clears it, and before ApplyOptions, which reads it to leave the
    // buffer sizes alone.
    accepted_ = true;
    // The connection exists already, so both flags start true: Bind, Listen and Connect then
    // refuse this socket, while Send and Receive accept it.
    connected_ = true;
    bound_ = true;
    handle_ = descriptor;
    localEndPoint_ = local;
    remoteEndPoint_ = remote;
    // The buffers the listener gave the connection are kept, not set to the
    // defaults (ApplyOptions): bytes may be arriving already, in the window
    // agreed from the listener's receive buffer. An accepted connection that
    // held the default 8 KiB receive buffer for a moment, while bytes came,
    // kept a window clamped below one of its peer's segments after its buffer
    // grew again: the peer then sent only at its zero-window probes, whose
    // back-off made every 1 MiB call take 13.6 s.
    receiveBufferSize_ = socket::BufferSizeOf(descriptor, SO_RCVBUF, receiveBufferSize_);
    sendBufferSize_ = socket::BufferSizeOf(descriptor, SO_SNDBUF, sendBufferSize_);
    ApplyOptions();
}

Socket::~Socket() {
    // Harmless after an explicit Dispose, which returns at once the second time.
    Dispose();
    localEndPoint_.Reset();
    remoteEndPoint_.Reset();
}

// Changes only the fields; nothing reaches the system until ApplyOptions. The time-outs of 0 mean
// no limit, and blocking_ being false makes new sockets non-blocking.
void Socket::SetDefaults() noexcept {
    lingerState_ = LingerOption();
    blocking_ = false;
    enableBroadcast_ = false;
    keepAlive_ = false;
    multicastLoopback_ = true;
    multicastTimeToLive_ = 1;
    noDelay_ = false;
    receiveBufferSize_ = 8192;
    std::atomic_ref<int32_t>(receiveTimeout_).store(0, std::memory_order_relaxed);
    // Unknown until set: an accepted descriptor inherits the listener's.
    kernelReceiveTimeoutUs_ = -1;
    reuseAddress_ = true;
    sendBufferSize_ = 8192;
    sendTimeout_ = 0;
    ttl_ = 32;
    headerIncluded_ = false;
    accepted_ = false;
}

// Sends the stored options to the descriptor, and resets those that do not fit the socket's type
// to a fixed value. Results are ignored on purpose of the casts: an option the system refuses for
// this type, such as IP_HDRINCL on a TCP socket, does not stop the construction.
void Socket::ApplyOptions() noexcept {
    (void)SetNonBlocking(!blocking_);
    if (IsUdp()) {
        (void)SetIntOption(SOL_SOCKET, SO_BROADCAST, enableBroadcast_);
    } else {
        enableBroadcast_ = false;
    }
    if (IsTcp()) {
        (void)SetIntOption(SOL_SOCKET, SO_KEEPALIVE, keepAlive_);
        (void)SetLinger(lingerState_);
    } else {
        keepAlive_ = false;
        lingerState_ = LingerOption();
    }
    if (IsUdp()) {
        (void)SetIntOption(IPPROTO_IP, IP_MULTICAST_LOOP, multicastLoopback_);
        (void)SetByteOption(IPPROTO_IP, IP_MULTICAST_TTL, multicastTimeToLive_);
    } else {
        multicastLoopback_ = false;
        multicastTimeToLive_ = 1;
    }
    if (IsTcp()) {
        (void)SetIntOption(IPPROTO_TCP, TCP_NODELAY, noDelay_);
    } else {
        noDelay_ = false;
    }
    // An accepted socket keeps its buffers (see its constructor); setting
    // them, even to their own sizes, would also stop the system from
    // growing them.
    if (!accepted_) {
        (void)SetIntOption(SOL_SOCKET, SO_RCVBUF, receiveBufferSize_);
        (void)SetIntOption(SOL_SOCKET, SO_SNDBUF, sendBufferSize_);
    }
    (void)SetTimeOption(SO_RCVTIMEO, receiveTimeout_);
    (void)SetIntOption(SOL_SOCKET, SO_REUSEADDR, reuseAddress_);
    (void)SetTimeOption(SO_SNDTIMEO, sendTimeout_);
    (void)SetByteOption(IPPROTO_IP, IP_TTL, ttl_);
    (void)SetIntOption(IPPROTO_IP, IP_HDRINCL, headerIncluded_);
}

void Socket::Dispose() {
    Lock();
    if (!IsInstanced() || closing_) {
        Unlock();
        return;
    }
    // Set under the lock, so of several Dispose calls only one goes on to close the descriptor.
    closing_ = true;
    const int descriptor = handle_;
    if (descriptor >= 0) {
        socket::Pause();
        // Also wakes a receive, accept or wait that runs without the lock.
        if (::shutdown(descriptor, SHUT_RDWR) == 0) {
            connected_ = false;
        }
    }
    // The lock must be free during the wait below. Select, for one, may hold this descriptor for
    // its read list and then need the lock again for the same socket in its write list; with the
    // lock held here, neither would go on.
    Unlock();
    // The descriptor number must not be reused while a call still uses it.
    while (users_.load(std::memory_order_acquire) > 0) {
        (void)GOS_task_sleep_ns(1'000'000);
    }
    // Connect and SendTo use handle_ under the lock without counting themselves in users_. Closing
    // under the lock keeps the descriptor from vanishing in the middle of one of them.
    Lock();
    if (descriptor >= 0) {
        (void)::close(descriptor);
        handle_ = -1;
    }
    Object::Dispose();
    Unlock();
}

// Counts the caller as a user of the descriptor, which holds off the close in Dispose while the
// caller works without the lock. The lock must be held here. Each success needs exactly one
// ReleaseDescriptor; a result of -1 counted nothing and needs none.
int Socket::AcquireDescriptorLocked() noexcept {
    if (!IsOpenLocked()) {
        return -1;
    }
    users_.fetch_add(1, std::memory_order_acq_rel);
    return handle_;
}

// The pointer to member picks which time-out setting to read, so sends and receives share one
// check. On failure error says whether the socket was closed or merely not connected.
int Socket::AcquireConnectedDescriptor(int32_t Socket::*timeoutSetting, int& timeoutMs, SocketError& error) noexcept {
    SafeObjectLock lock(*this);
    return AcquireConnectedDescriptorLocked(timeoutSetting, timeoutMs, error);
}

int Socket::AcquireConnectedDescriptorLocked(int32_t Socket::*timeoutSetting, int& timeoutMs,
                                             SocketError& error) noexcept {
    if (!IsOpenLocked()) {
        error = SocketError::InvalidSocket;
        return -1;
    }
    if (!connected_) {
        error = SocketError::NotConnected;
        return -1;
    }
    // A setting of 0 or less becomes -1, which poll takes as no limit. The value is copied under
    // the lock, so a later change of the setting does not affect the call in progress.
    timeoutMs = this->*timeoutSetting > 0 ? this->*timeoutSetting : -1;
    return AcquireDescriptorLocked();
}

// Needs no lock. The release order pairs with the acquire load in Dispose, so that what was done
// with the descriptor comes before its close.
void Socket::ReleaseDescriptor() noexcept { users_.fetch_sub(1, std::memory_order_acq_rel); }

// ---- option helpers (descriptor open, lock held or construction) ----

bool Socket::SetIntOption(int level, int name, int value) noexcept {
    return ::setsockopt(handle_, level, name, &value, sizeof value) == 0;
}

// Sends only the low byte, and 1 in place of 0: a value of 256 has the low byte 0 and goes out as
// 1. Ttl and MulticastTimeToLive repeat this rule for the value they store, so the three must
// change together.
bool Socket::SetByteOption(int level, int name, int32_t value) noexcept {
    unsigned char byte = static_cast<unsigned char>(value & 0xff);
    if (byte == 0) {
        byte = 1;
    }
    return ::setsockopt(handle_, level, name, &byte, sizeof byte) == 0;
}

bool Socket::SetTimeOption(int name, int32_t milliseconds) noexcept {
    if (name == SO_RCVTIMEO) {
        // The receive time-out takes this way because its value in the system is remembered in
        // kernelReceiveTimeoutUs_; setting it directly would leave that memory stale.
        return KernelReceiveTimeoutLocked(int64_t{milliseconds} * 1000);
    }
    timeval time{};
    time.tv_sec = milliseconds / 1000;
    // The remainder is turned into microseconds: 1500 ms becomes 1 s and 500000 microseconds.
    time.tv_usec = (milliseconds % 1000) * 1000;
    return ::setsockopt(handle_, SOL_SOCKET, name, &time, sizeof time) == 0;
}

bool Socket::KernelReceiveTimeoutLocked(int64_t microseconds) noexcept {
    // Receives with the same bound as the one before skip the system call here. SetDefaults stores
    // -1 to force the first call through.
    if (microseconds == kernelReceiveTimeoutUs_) {
        return true;
    }
    timeval time{};
    time.tv_sec = static_cast<time_t>(microseconds / 1'000'000);
    time.tv_usec = static_cast<suseconds_t>(microseconds % 1'000'000);
    if (::setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &time, sizeof time) != 0) {
        return false;
    }
    // Recorded only after the system took it, so a failed attempt is made again next time.
    kernelReceiveTimeoutUs_ = microseconds;
    return true;
}

bool Socket::SetLinger(const LingerOption& value) noexcept {
    linger option{};
    option.l_onoff = value.Enabled ? 1 : 0;
    option.l_linger = value.LingerTime;
    return ::setsockopt(handle_, SOL_SOCKET, SO_LINGER, &option, sizeof option) == 0;
}

// Changes the descriptor only. Callers keep blocking_, which has the opposite sense, in step
// themselves.
bool Socket::SetNonBlocking(bool nonBlocking) noexcept {
    int flag = nonBlocking ? 1 : 0;
    return ::ioctl(handle_, FIONBIO, &flag) == 0;
}

// Ends both directions but leaves the descriptor open; closing it is left to Dispose. The lock
// must be held and stays held through the pause. If the system refuses, connected_ keeps its
// value.
bool Socket::ShutdownLocked() noexcept {
    socket::Pause();
    if (::shutdown(handle_, SHUT_RDWR) != 0) {
        return false;
    }
    connected_ = false;
    return true;
}

bool Socket::Shutdown() {
    SafeObjectLock lock(*this);
    return IsOpenLocked() && ShutdownLocked();
}

// Gives a positive result when ready, 0 at the time-out and a negative one on failure. Errors and
// hang-ups count as ready too; the caller's next transfer then meets the actual error.
int Socket::WaitFor(int descriptor, short events, int timeoutMs) noexcept {
    pollfd entry{descriptor, events, 0};
    return socket::PollSet(&entry, 1, timeoutMs);
}

int Socket::SetRawOption(int level, int name, const void* value, uint32_t length) {
    SafeObjectLock lock(*this);
    if (!IsOpenLocked()) {
        return -1;
    }
    // Three outcomes: 0 when the option was set, the system's errno when it was refused, and -1
    // for a closed socket.
    return ::setsockopt(handle_, level, name, value, length) == 0 ? 0 : errno;
}

// ---- bind, listen, accept, connect ----

SocketError Socket::Bind(const SharedPtr<IEndPoint>& endPoint) {
    // A null end point and one of another kind both give null here and are refused.
    auto* ip = dynamic_cast<IPEndPoint*>(endPoint.Get());
    if (ip == nullptr) {
        return SocketError::InvalidArgument;
    }
    const AddressFamily family = ip->GetAddressFamily();
    SafeObjectLock lock(*this);
    if (!IsOpenLocked()) {
        return SocketError::InvalidSocket;
    }
    if (bound_) {
        return SocketError::AlreadyBound;
    }
    if (family != family_) {
        return SocketError::AddressFamilyMismatch;
    }
    sockaddr_in address = socket::MakeAddress(*ip);
    address.sin_family = socket::AddressFamilyCode(family);
    if (::bind(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return SocketError::BindFailed;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Binding to port 0 lets the system choose one. The chosen port is written back into the
    // caller's own end point, the same object that LocalEndPoint returns later. If the address
    // cannot be read the bind still counts as done.
    if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&bound), &length) == 0 && length == sizeof bound &&
        bound.sin_family == AF_INET && ip->IsInstanced()) {
        ip->SetPort(ntohs(bound.sin_port));
    }
    bound_ = true;
    localEndPoint_ = endPoint;
    return SocketError::Success;
}

bool Socket::Listen(int32_t backlog) {
    SafeObjectLock lock(*this);
    // Listening needs a bound stream socket that is not connected, and works once; a second call
    // returns false.
    if (!IsOpenLocked() || type_ != SocketType::Stream || !bound_ || connected_ || listening_) {
        return false;
    }
    if (::listen(handle_, backlog) != 0) {
        return false;
    }
    listening_ = true;
    return true;
}

SharedPtr<Socket> Socket::Accept() {
    Lock();
    if (!listening_) {
        Unlock();
        return SharedPtr<Socket>();
    }
    const int descriptor = AcquireDescriptorLocked();
    // Copied while the lock is held, because the rest of Accept runs without it.
    const SharedPtr<IEndPoint> local = localEndPoint_;
    // A blocking accept may wait long. Without the lock, Dispose can get in and wake it by
    // shutting the listener down; the count taken above keeps the descriptor number valid
    // meanwhile.
    Unlock();
    if (descriptor < 0) {
        return SharedPtr<Socket>();
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int accepted;
    do {
        // accept4 overwrites the length, so it is set anew for every attempt.
        length = sizeof peer;
        // The new descriptor does not inherit non-blocking mode from the listener; the accepted
        // socket's constructor sets it through ApplyOptions.
        accepted = ::accept4(descriptor, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    ReleaseDescriptor();
    if (accepted < 0) {
        return SharedPtr<Socket>();
    }
    SharedPtr<IEndPoint> remote(MakeShared<IPEndPoint>(IPAddress(peer.sin_addr.s_addr), ntohs(peer.sin_port)));
    SharedPtr<Socket> socket;
    // Without both end points no Socket is made, and the descriptor, having no owner, is closed
    // below.
    if (remote && local) {
        socket = MakeShared<Socket>(AcceptedTag{}, accepted, local, remote);
    }
    if (!socket) {
        (void)::close(accepted);
    }
    return socket;
}

bool Socket::Connect(const SharedPtr<IEndPoint>& endPoint) {
    using namespace socket;
    auto* ip = dynamic_cast<IPEndPoint*>(endPoint.Get());
    if (ip == nullptr) {
        return false;
    }
    const AddressFamily family = ip->GetAddressFamily();
    SafeObjectLock lock(*this);
    // A listening or connected socket is refused, as is an end point of another address family.
    if (!IsOpenLocked() || family != family_ || listening_ || connected_) {
        return false;
    }
    sockaddr_in address = MakeAddress(*ip);
    address.sin_family = AddressFamilyCode(family);
    // A blocking socket is made non-blocking for the attempt, so that the wait is bounded by
    // ConnectWaitMs and not by the system's own, much longer limit.
    const bool switched = blocking_ && SetNonBlocking(true);
    if (switched) {
        blocking_ = false;
    }
    bool done = false;
    const int result = ::connect(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result == 0) {
        done = true;
    } else if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) {
        // An interrupted connect goes on in the background, like one in progress.
        pollfd entry{handle_, POLLOUT, 0};
        if (PollSet(&entry, 1, ConnectWaitMs) > 0 && (entry.revents & POLLOUT) != 0 &&
            (entry.revents & POLLERR) == 0) {
            // Being writable only says that the attempt is over. SO_ERROR holds its outcome, and
            // only 0 means connected.
            int failure = 0;
            socklen_t length = sizeof failure;
            done = ::getsockopt(handle_, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 && failure == 0;
        }
    }
    // blocking_ turns true again only if the descriptor really went back, so that the field keeps
    // telling the descriptor's mode.
    if (switched && SetNonBlocking(false)) {
        blocking_ = true;
    }
    if (!done) {
        return false;
    }
    connected_ = true;
    // Connecting gives the socket a local address, so a later Bind must answer AlreadyBound.
    // localEndPoint_ is not filled in here.
    bound_ = true;
    remoteEndPoint_ = endPoint;
    return true;
}

// ---- readiness ----

SocketError Socket::Poll(int32_t microseconds, SelectMode mode, int wakeDescriptor) {
    using namespace socket;
    // The lock is held only to count this call in; the wait itself runs without it, so other calls
    // on the socket go on.
    Lock();
    const int descriptor = AcquireDescriptorLocked();
    Unlock();
    if (descriptor < 0) {
        return SocketError::InvalidSocket;
    }
    SocketError error = SocketError::SocketFailure;
    const auto value = static_cast<int32_t>(mode);
    // A mode outside 0 to 2 skips the wait and leaves the SocketFailure set above.
    if (value >= 0 && value <= 2) {
        // The wake descriptor comes second, so entries[0] is the socket with or without it. When
        // only the wake descriptor fires, result is 1 but entries[0].revents is 0, and the caller
        // gets TimedOut.
        pollfd entries[2] = {{descriptor, EventsOf(mode), 0}, {wakeDescriptor, POLLIN, 0}};
        const int result = PollSet(entries, wakeDescriptor >= 0 ? 2 : 1, MicrosecondsToMs(microseconds));
        error = result < 0                                ? SocketError::SocketFailure
                : result == 0 || entries[0].revents == 0 ? SocketError::TimedOut
                                                          : SocketError::Success;
    }
    ReleaseDescriptor();
    return error;
}

SocketError Socket::Select(const SharedPtr<SocketList>& readList, const SharedPtr<SocketList>& writeList,
                           const SharedPtr<SocketList>& errorList, int32_t seconds, int32_t microseconds,
                           int wakeDescriptor) {
    using namespace socket;
    // One watched socket. Its place in entries equals its place in fds, which is how results are
    // matched later. The index is its position in the list, so the lists must not be changed by
    // others until Select returns.
    struct Entry {
        SocketList* list;
        int index;
        SelectMode mode;
        Socket* socket;
    };
    std::vector<Entry> entries;
    std::vector<pollfd> fds;
    const SharedPtr<SocketList>* lists[] = {&readList, &writeList, &errorList};
    const SelectMode modes[] = {SelectMode::SelectRead, SelectMode::SelectWrite, SelectMode::SelectError};
    for (int l = 0; l < 3; ++l) {
        SocketList* list = lists[l]->Get();
        const auto* object = dynamic_cast<const Object*>(list);
        // Null lists and disposed ones are passed over, so a caller can leave out the sets it does
        // not need.
        if (list == nullptr || (object != nullptr && !object->IsInstanced())) {
            continue;
        }
        // Empty and closed sockets leave the list first. Going backwards, a removal does not shift
        // the positions still to be visited.
        for (int i = list->Count() - 1; i >= 0; --i) {
            const SharedPtr<Socket> socket = list->Get(i);
            if (!socket || socket->Handle() < 0) {
                (void)list->RemoveAt(i);
            }
        }
        for (int i = 0; i < list->Count(); ++i) {
            Socket* socket = list->Get(i).Get();
            // A socket in two lists is counted in twice and watched twice; the loop after the wait
            // lets go of it as often.
            socket->Lock();
            const int descriptor = socket->AcquireDescriptorLocked();
            socket->Unlock();
            // Closed since the check: a descriptor of -1 is never reported.
            entries.push_back({list, i, modes[l], descriptor >= 0 ? socket : nullptr});
            fds.push_back({descriptor, EventsOf(modes[l]), 0});
        }
    }
    // Without a socket to watch the call fails at once, even if a wake descriptor was given.
    if (fds.empty()) {
        return SocketError::InvalidArgument;
    }
    const std::size_t socketCount = fds.size();
    if (wakeDescriptor >= 0) {
        fds.push_back({wakeDescriptor, POLLIN, 0});
    }
    // Both parts are added in 64 bits before rounding: 2 s and 500 microseconds make 2000500
    // microseconds, thus 2001 ms. A negative total waits without limit.
    int result = PollSet(fds.data(), fds.size(), MicrosecondsToMs(int64_t{seconds} * 1'000'000 + microseconds));
    if (result > 0 && fds.size() > socketCount && fds.back().revents != 0) {
        // The wake descriptor is not one of the caller's sockets. If it alone fired, the result
        // falls to 0 and the call ends as TimedOut, with the sockets still in their lists.
        --result;
    }
    // Runs before any result is looked at, so the failed and timed-out returns below give up their
    // descriptors too.
    for (const Entry& entry : entries) {
        if (entry.socket != nullptr) {
            entry.socket->ReleaseDescriptor();
        }
    }
    if (result < 0) {
        return SocketError::SocketFailure;
    }
    if (result == 0) {
        return SocketError::TimedOut;
    }
    // Walks backwards so that the stored positions stay true: with positions 0 and 2 to remove, 2
    // goes first and 0 is unaffected. What is left in each list is the ready sockets.
    for (size_t i = entries.size(); i-- > 0;) {
        const Entry& entry = entries[i];
        if (!ReadyFor(entry.mode, fds[i].revents)) {
            (void)entry.list->RemoveAt(entry.index);
        }
    }
    return SocketError::Success;
}

// ---- transfers ----

int32_t Socket::Send(const BytesBuffer& buffer, int32_t offset, int32_t size, SocketError& error) {
    using namespace socket;
    if (!InRange(buffer, offset, size)) {
        error = SocketError::InvalidArgument;
        return -1;
    }
    int timeoutMs = -1;
    const int descriptor = AcquireConnectedDescriptor(&Socket::sendTimeout_, timeoutMs, error);
    if (descriptor < 0) {
        return -1;
    }
    // Sends do not interleave; receives on the same socket go on meanwhile.
    (void)sendMutex_.WaitOne();
    // The socket's lock is not held from here on, only sendMutex_, so Dispose can shut the
    // connection down under a send that is stuck.
    const uint8_t* next = buffer.GetBuffer() + offset;
    int32_t remaining = size;
    int zeros = 0;
    bool failed = false;
    bool timedOut = false;
    // With a send time-out the waits for room are this function's own, so
    // that it measures the peer's progress (see WaitForRoom), not the
    // system's per call.
    const int flags = MSG_NOSIGNAL | (timeoutMs > 0 ? MSG_DONTWAIT : 0);
    while (remaining > 0 && !failed) {
        const ssize_t sent = ::send(descriptor, next, static_cast<size_t>(remaining), flags);
        if (sent > 0) {
            next += sent;
            remaining -= static_cast<int32_t>(sent);
            zeros = 0;
            // On a stream the rest follows in the next round. Elsewhere the rest would go out as a
            // message of its own, so a partial send is a failure.
            failed = remaining > 0 && type_ != SocketType::Stream;
        } else if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A full send buffer is not a broken connection: wait for room.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                const int room = WaitForRoom(descriptor, timeoutMs);
                if (room > 0) {
                    continue;
                }
                // WaitForRoom gives 0 for a peer that took nothing in time. That is kept apart
                // from a failure, so the caller sees TimedOut rather than SendFailed, and errno is
                // set to match for the log line.
                timedOut = room == 0;
                if (timedOut) {
                    errno = ETIMEDOUT;
                }
            }
            (void)LogPrint("\n\rerrno= %d", errno);
            failed = true;
        } else {
            // The pause gives the system time before the next attempt. It comes before the count,
            // so six empty sends in a row take about 60 ms.
            Pause();
            failed = ++zeros >= ZeroSendLimit || type_ != SocketType::Stream;
        }
    }
    (void)sendMutex_.ReleaseMutex();
    if (!failed) {
        ReleaseDescriptor();
        error = SocketError::Success;
        // Success means the whole range was handed to the system; a partial count is not returned.
        return size;
    }
    // Some of the bytes may have gone out already, so the stream cannot be taken up again and both
    // directions are ended. This happens before ReleaseDescriptor, while the number is certain to
    // belong to this socket.
    Pause();
    const bool shut = ::shutdown(descriptor, SHUT_RDWR) == 0;
    ReleaseDescriptor();
    if (shut) {
        SafeObjectLock lock(*this);
        connected_ = false;
    }
    error = timedOut ? SocketError::TimedOut : SocketError::SendFailed;
    return -1;
}

// Tells how long the peer has taken no data while some waits for it, in milliseconds. The answer
// is -1 if nothing is waiting, or if the socket is not a connected stream or the system does not
// tell. The time-out it reads along the way is not used.
int64_t Socket::SendStalledMs() {
    int timeoutMs = -1;
    SocketError error = SocketError::Success;
    const int descriptor = AcquireConnectedDescriptor(&Socket::sendTimeout_, timeoutMs, error);
    if (descriptor < 0) {
        return -1;
    }
    // A zero-window probe carries no data: the time since the last data
    // sent grows while the peer takes none, and restarts when it takes some.
    int64_t stalled = -1;
    struct tcp_info info {};
    socklen_t length = sizeof info;
    // The system reports in length how much of the structure it filled in; the value counts only
    // if that reaches past the end of the field.
    if (type_ == SocketType::Stream && socket::UnacknowledgedBytes(descriptor) > 0 &&
        ::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(struct tcp_info, tcpi_last_data_sent) + sizeof info.tcpi_last_data_sent) {
        stalled = info.tcpi_last_data_sent;
    }
    ReleaseDescriptor();
    return stalled;
}

// Returns 1 when a send can be tried again, 0 when the peer acknowledged nothing for the whole
// time-out, and -1 when the wait failed. Send calls it with sendMutex_ held, so no other Send adds
// to the queue while its size is compared.
int Socket::WaitForRoom(int descriptor, int timeoutMs) noexcept {
    if (timeoutMs <= 0) {
        return WaitFor(descriptor, POLLOUT, -1) > 0 ? 1 : -1;
    }
    // The system reports room only once a good part of the send buffer has
    // drained, which a slow reader may take longer than the time-out for:
    // any byte the peer acknowledged counts as progress. Looked for a tenth
    // of the time-out at a time, so that the wait ends that close to a
    // whole time-out after the peer's last byte.
    const int slice = timeoutMs >= 10 ? timeoutMs / 10 : timeoutMs;
    int unacknowledged = socket::UnacknowledgedBytes(descriptor);
    // Time without progress. With a time-out of 1000 ms a slice is 100 ms: ten slices in a row
    // without an acknowledged byte end the wait, and one byte in the ninth starts the count over.
    int idle = 0;
    for (;;) {
        // The last slice is cut to what is left. For 25 ms the slices are 2 ms: twelve of them
        // make 24, and the thirteenth waits 1 ms.
        const int ready = WaitFor(descriptor, POLLOUT, std::min(slice, timeoutMs - idle));
        if (ready != 0) {
            return ready > 0 ? 1 : -1;
        }
        const int now = socket::UnacknowledgedBytes(descriptor);
        // A count of -1 on either side is unknown and is not taken for progress; otherwise a
        // failed query would extend the wait.
        if (now >= 0 && unacknowledged >= 0 && now < unacknowledged) {
            idle = 0;
        } else {
            idle += std::min(slice, timeoutMs - idle);
            if (idle >= timeoutMs) {
                return 0;
            }
        }
        unacknowledged = now;
    }
}

int32_t Socket::Receive(BytesBuffer& buffer, int32_t offset, int32_t size, SocketError& error) {
    return ReceiveCore(buffer, offset, size, UseReceiveTimeout, error);
}

int32_t Socket::ReceiveWaiting(BytesBuffer& buffer, int32_t offset, int32_t size, SocketError& error) {
    // A bound of 0 means no waiting at all: it takes what has already arrived, or returns -1 with
    // TimedOut.
    return ReceiveCore(buffer, offset, size, 0, error);
}

int32_t Socket::ReceiveWithin(BytesBuffer& buffer, int32_t offset, int32_t size, int32_t microseconds,
                              SocketError& error) {
    // All negative bounds become -1, no limit. UseReceiveTimeout must differ from -1 and from
    // every non-negative 32-bit value, or ReceiveCore would pick the wrong wait.
    return ReceiveCore(buffer, offset, size, microseconds < 0 ? -1 : microseconds, error);
}

int32_t Socket::ReceiveCore(BytesBuffer& buffer, int32_t offset, int32_t size, int64_t waitUs, SocketError& error) {
    using namespace socket;
    if (!InRange(buffer, offset, size)) {
        error = SocketError::InvalidArgument;
        return -1;
    }
    // Three kinds of wait meet here: the socket's own setting when waitUs is UseReceiveTimeout, no
    // wait for 0, and otherwise the caller's bound, with -1 for no limit.
    const bool bounded = waitUs != UseReceiveTimeout;
    int timeoutMs = -1;
    int descriptor;
    // A blocking socket waits inside recv, bounded by the kernel's receive
    // time-out: set to this call's bound, or back to the setting.
    bool waitsInReceive = false;
    {
        // One lock covers taking the descriptor and setting the system's time-out, so Dispose
        // cannot come between the two.
        SafeObjectLock lock(*this);
        descriptor = AcquireConnectedDescriptorLocked(&Socket::receiveTimeout_, timeoutMs, error);
        if (descriptor < 0) {
            return -1;
        }
        if (blocking_ && waitUs != 0) {
            // For the system 0 means no limit, so the caller's -1 is turned into 0 here. A plain
            // receive puts the socket's setting back after an earlier call with its own bound.
            const int64_t kernelUs = bounded ? (waitUs < 0 ? 0 : waitUs) : int64_t{receiveTimeout_} * 1000;
            waitsInReceive = KernelReceiveTimeoutLocked(kernelUs);
        }
    }
    if (bounded) {
        timeoutMs = MicrosecondsToMs(waitUs);
    }
    // Without the kernel bound in place a bounded wait polls instead.
    const int flags = waitUs == 0 || (bounded && !waitsInReceive) ? MSG_DONTWAIT : 0;
    // Lets a bounded call poll once only. With a bound of 5000 microseconds on a non-blocking
    // socket, recv finds nothing, poll waits up to 5 ms and recv tries again; if still nothing is
    // there, the call ends instead of waiting anew.
    bool polled = false;
    ssize_t received;
    for (;;) {
        received = ::recv(descriptor, buffer.GetBuffer() + offset, static_cast<size_t>(size), flags);
        if (received >= 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            break;
        }
        // Nothing to read yet: wait for data instead of ending the connection.
        // A bounded wait that recv already spent, or that one poll spent, ends here.
        int ready = 0;
        if (waitUs != 0 && !(bounded && (waitsInReceive || polled))) {
            ready = WaitFor(descriptor, POLLIN, timeoutMs);
            polled = true;
        }
        // A time-out leaves the connection up and connected_ as it was, so the caller can simply
        // receive again.
        if (ready == 0) {
            ReleaseDescriptor();
            error = SocketError::TimedOut;
            return -1;
        }
        if (ready < 0) {
            break;
        }
    }
    // Zero bytes count as success: on a stream the peer has finished sending. connected_ stays
    // true then, and it is up to the caller to act on the 0.
    if (received >= 0) {
        ReleaseDescriptor();
        error = SocketError::Success;
        return static_cast<int32_t>(received);
    }
    // Any other error ends the connection, in the same order as in Send: shut down while the
    // descriptor is still held, release it, then clear connected_ under the lock.
    Pause();
    const bool shut = ::shutdown(descriptor, SHUT_RDWR) == 0;
    ReleaseDescriptor();
    if (shut) {
        SafeObjectLock lock(*this);
        connected_ = false;
    }
    error = SocketError::ReceiveFailed;
    return -1;
}

int32_t Socket::SendTo(const BytesBuffer& buffer, int32_t offset, int32_t size, const IPEndPoint& destination,
                       SocketError& error) {
    if (!socket::InRange(buffer, offset, size)) {
        error = SocketError::InvalidArgument;
        return -1;
    }
    // Held for the whole call, including the wait for room, so handle_ is used directly and users_
    // is not raised. Other calls that need the lock wait meanwhile.
    SafeObjectLock lock(*this);
    if (!IsOpenLocked()) {
        error = SocketError::InvalidSocket;
        return -1;
    }
    if (destination.GetAddressFamily() != family_) {
        error = SocketError::AddressFamilyMismatch;
        return -1;
    }
    const sockaddr_in address = socket::MakeAddress(destination);
    for (;;) {
        const ssize_t sent = ::sendto(handle_, buffer.GetBuffer() + offset, static_cast<size_t>(size), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // A datagram goes out whole or the call fails; no partial count is returned.
        if (sent == size) {
            error = SocketError::Success;
            return size;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        // A full buffer is waited for and the send tried again, with the full time-out for each
        // wait. Running out of time ends in SendFailed here, not in TimedOut, and the socket is
        // not shut down.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            WaitFor(handle_, POLLOUT, sendTimeout_ > 0 ? sendTimeout_ : -1) > 0) {
            continue;
        }
        error = SocketError::SendFailed;
        return -1;
    }
}

int32_t Socket::ReceiveFrom(BytesBuffer& buffer, int32_t offset, int32_t size, SharedPtr<IPEndPoint>& sender,
                            SocketError& error) {
    if (!socket::InRange(buffer, offset, size)) {
        error = SocketError::InvalidArgument;
        return -1;
    }
    // This call does not wait for data, whatever the socket's mode, because of MSG_DONTWAIT below;
    // Poll can be used to wait for a datagram first.
    Lock();
    const int descriptor = AcquireDescriptorLocked();
    Unlock();
    if (descriptor < 0) {
        error = SocketError::InvalidSocket;
        return -1;
    }
    sockaddr_in from{};
    socklen_t length;
    ssize_t received;
    do {
        // recvfrom overwrites the length, so each attempt starts with the full size again.
        length = sizeof from;
        received = ::recvfrom(descriptor, buffer.GetBuffer() + offset, static_cast<size_t>(size), MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&from), &length);
    } while (received < 0 && errno == EINTR);
    // errno is saved at once, before a later call can change it.
    const int failure = received < 0 ? errno : 0;
    ReleaseDescriptor();
    if (received < 0) {
        // Nothing waiting is not a failure of the socket; the caller waits again.
        error = failure == EAGAIN || failure == EWOULDBLOCK ? SocketError::TimedOut : SocketError::ReceiveFailed;
        return -1;
    }
    // The sender is replaced only after a successful receive; on the error returns above the
    // caller's value is untouched.
    sender = MakeShared<IPEndPoint>(IPAddress(from.sin_addr.s_addr), ntohs(from.sin_port));
    error = SocketError::Success;
    return static_cast<int32_t>(received);
}

// ---- end points and state ----

SharedPtr<IPEndPoint> Socket::RemoteEndPoint() const {
    SafeObjectLock lock(*this);
    const auto* remote = dynamic_cast<const IPEndPoint*>(remoteEndPoint_.Get());
    if (!IsOpenLocked() || remote == nullptr) {
        return SharedPtr<IPEndPoint>();
    }
    // A copy, so that the caller cannot change the end point this socket keeps.
    return MakeShared<IPEndPoint>(*remote);
}

SharedPtr<IEndPoint> Socket::LocalEndPoint() const {
    SafeObjectLock lock(*this);
    // Hands out the kept object itself, unlike RemoteEndPoint, and does so on a closed socket too.
    // After a Bind it carries the port the system chose.
    return localEndPoint_;
}

bool Socket::Connected() const {
    SafeObjectLock lock(*this);
    // Tells what this object's own calls have led to, without asking the system: a peer that has
    // gone away does not show until a transfer fails and shuts the connection down.
    return connected_;
}

bool Socket::IsBound() const {
    SafeObjectLock lock(*this);
    return bound_;
}

bool Socket::IsListening() const {
    SafeObjectLock lock(*this);
    return listening_;
}

int32_t Socket::Handle() const {
    SafeObjectLock lock(*this);
    return IsOpenLocked() ? handle_ : -1;
}

// ---- properties ----

// Reads a stored option under the lock.
#define ZIDUD_SOCKET_GETTER(Type, Name, field) \
    Type Socket::Name() const {                \
        SafeObjectLock lock(*this);            \
        return field;                          \
    }

// Sets an option: nothing on a closed socket; the held value without a system
// call where the option does not apply; otherwise stored when the system took it.
#define ZIDUD_SOCKET_SETTER(Type, Name, field, applies, held, apply) \
    Type Socket::Name(Type value) {                                  \
        SafeObjectLock lock(*this);                                  \
        if (!IsOpenLocked()) {                                       \
            return field;                                            \
        }                                                            \
        if (!(applies)) {                                            \
            field = held;                                            \
            return field;                                            \
        }                                                            \
        if (apply) {                                                 \
            field = value;                                           \
        }                                                            \
        return field;                                                \
    }

// Each setter returns the value now held, so a caller learns of a refusal by comparing. On a TCP
// socket, EnableBroadcast(true) makes no system call and returns false. Blocking passes its value
// inverted, since the system's flag asks for non-blocking mode.
ZIDUD_SOCKET_GETTER(bool, Blocking, blocking_)
ZIDUD_SOCKET_SETTER(bool, Blocking, blocking_, true, false, SetNonBlocking(!value))
ZIDUD_SOCKET_GETTER(bool, EnableBroadcast, enableBroadcast_)
ZIDUD_SOCKET_SETTER(bool, EnableBroadcast, enableBroadcast_, IsUdp(), false,
                    SetIntOption(SOL_SOCKET, SO_BROADCAST, value))
ZIDUD_SOCKET_GETTER(bool, KeepAlive, keepAlive_)
ZIDUD_SOCKET_SETTER(bool, KeepAlive, keepAlive_, IsTcp(), false, SetIntOption(SOL_SOCKET, SO_KEEPALIVE, value))
ZIDUD_SOCKET_GETTER(bool, MulticastLoopback, multicastLoopback_)
ZIDUD_SOCKET_SETTER(bool, MulticastLoopback, multicastLoopback_, IsUdp(), false,
                    SetIntOption(IPPROTO_IP, IP_MULTICAST_LOOP, value))
ZIDUD_SOCKET_GETTER(bool, NoDelay, noDelay_)
ZIDUD_SOCKET_SETTER(bool, NoDelay, noDelay_, IsTcp(), false, SetIntOption(IPPROTO_TCP, TCP_NODELAY, value))
ZIDUD_SOCKET_SETTER(int32_t, ReceiveBufferSize, receiveBufferSize_, true, 0,
                    SetIntOption(SOL_SOCKET, SO_RCVBUF, value))
// The receive time-out is read before every receive of a transport, so it is
// read without the lock; it is stored atomically (still under the lock).
int32_t Socket::RecevingTimeout() const {
    // atomic_ref needs an object that is not const, hence the cast; the value is only read.
    // Relaxed order is enough because no other data depends on the number.
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(receiveTimeout_)).load(std::memory_order_relaxed);
}

int32_t Socket::RecevingTimeout(int32_t value) {
    SafeObjectLock lock(*this);
    // Goes through the remembered system value, so setting the time-out already in force makes no
    // system call. The field changes only if the system took the value.
    if (IsOpenLocked() && SetTimeOption(SO_RCVTIMEO, value)) {
        std::atomic_ref<int32_t>(receiveTimeout_).store(value, std::memory_order_relaxed);
    }
    return receiveTimeout_;
}
ZIDUD_SOCKET_GETTER(bool, ReuseAddress, reuseAddress_)
ZIDUD_SOCKET_SETTER(bool, ReuseAddress, reuseAddress_, true, false, SetIntOption(SOL_SOCKET, SO_REUSEADDR, value))
ZIDUD_SOCKET_GETTER(int32_t, SendBufferSize, sendBufferSize_)
ZIDUD_SOCKET_SETTER(int32_t, SendBufferSize, sendBufferSize_, true, 0, SetIntOption(SOL_SOCKET, SO_SNDBUF, value))
ZIDUD_SOCKET_GETTER(int32_t, SendTimeout, sendTimeout_)
ZIDUD_SOCKET_SETTER(int32_t, SendTimeout, sendTimeout_, true, 0, SetTimeOption(SO_SNDTIMEO, value))
ZIDUD_SOCKET_GETTER(bool, HeaderIncluded, headerIncluded_)
ZIDUD_SOCKET_SETTER(bool, HeaderIncluded, headerIncluded_, true, false, SetIntOption(IPPROTO_IP, IP_HDRINCL, value))

#undef ZIDUD_SOCKET_GETTER
#undef ZIDUD_SOCKET_SETTER

LingerOption Socket::LingerState() const {
    SafeObjectLock lock(*this);
    return lingerState_;
}

LingerOption Socket::LingerState(const LingerOption& value) {
    SafeObjectLock lock(*this);
    if (!IsOpenLocked()) {
        return lingerState_;
    }
    if (!IsTcp()) {
        // Lingering applies to TCP only; on other sockets the value is dropped and the default is
        // stored and returned.
        lingerState_ = LingerOption();
    } else if (SetLinger(value)) {
        lingerState_ = value;
    }
    return lingerState_;
}

int32_t Socket::MulticastTimeToLive() const {
    SafeObjectLock lock(*this);
    return multicastTimeToLive_;
}

// The stored value is the one that went out: the low byte, 1 for 0.
int32_t Socket::MulticastTimeToLive(int32_t value) {
    SafeObjectLock lock(*this);
    if (!IsOpenLocked()) {
        return multicastTimeToLive_;
    }
    if (!IsUdp()) {
        multicastTimeToLive_ = 1;
    } else if (SetByteOption(IPPROTO_IP, IP_MULTICAST_TTL, value)) {
        // Repeats the reduction done in SetByteOption: 300 is stored as 44, and 256 as 1.
        multicastTimeToLive_ = (value & 0xff) != 0 ? (value & 0xff) : 1;
    }
    return multicastTimeToLive_;
}

int32_t Socket::Ttl() const {
    SafeObjectLock lock(*this);
    return ttl_;
}

int32_t Socket::Ttl(int32_t value) {
    SafeObjectLock lock(*this);
    if (IsOpenLocked() && SetByteOption(IPPROTO_IP, IP_TTL, value)) {
        // Stored as it was sent, like the multicast value, but for every type of socket.
        ttl_ = (value & 0xff) != 0 ? (value & 0xff) : 1;
    }
    return ttl_;
}

int32_t Socket::ReceiveBufferSize() const {
    SafeObjectLock lock(*this);
    // Written out by hand because a closed socket gives -1 here, where the other getters still
    // return the stored value.
    return IsOpenLocked() ? receiveBufferSize_ : -1;
}

}  // namespace Sockets
}  // namespace Networking
}  // namespace VivedOzuzoveDezezazudNs
