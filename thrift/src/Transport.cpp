/*
 * Carries bytes between a message layer and a TCP socket through transports stacked on one
 * another. Reads are served from a window of received bytes, which the buffered transport refills
 * a page at a time. Writes can be gathered in a stage as a list of segments and handed to its
 * target in order; bytes in the buffered transport's page may wait there until a flush. A write
 * may be taken in part, and SendAll repeats it for the rest. Waits for input are cut into slices,
 * so that a token can end them, and a listening socket hands out connections ready for use.
 */
#include "Thrift.Transport.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "LogPrint.h"
#include "ZIDUD.Debug.hpp"
#include "ZIDUD.Networking.hpp"

namespace Thrift {
namespace Transport {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::Threading::MutexHold;
using VivedOzuzoveDezezazudNs::Networking::AddressFamily;
using VivedOzuzoveDezezazudNs::Networking::IEndPoint;
using VivedOzuzoveDezezazudNs::Networking::IPAddress;
using VivedOzuzoveDezezazudNs::Networking::IPEndPoint;
using VivedOzuzoveDezezazudNs::Networking::Sockets::ProtocolType;
using VivedOzuzoveDezezazudNs::Networking::Sockets::SelectMode;
using VivedOzuzoveDezezazudNs::Networking::Sockets::Socket;
using VivedOzuzoveDezezazudNs::Networking::Sockets::SocketError;
using VivedOzuzoveDezezazudNs::Networking::Sockets::SocketType;

namespace transport {
namespace {

// The sum is taken in 64 bits: offset 2147483647 with count 1 would overflow int32_t. A buffer
// that is not instanced fails even for count 0.
bool InRange(const BytesBuffer& buffer, int32_t offset, int32_t count) {
    return buffer.IsInstanced() && offset >= 0 && count >= 0 &&
           static_cast<int64_t>(offset) + count <= static_cast<int64_t>(buffer.Count());
}

int32_t PageSize() {
    static const int32_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<int32_t>(size) : 4096;
    }();
    return page;
}

// count bytes to the transport, write after write: the number taken before a failure.
int32_t SendAll(TTransport& transport, const uint8_t* source, int32_t count, WaitToken* token) {
    int32_t sent = 0;
    while (sent < count) {
        const int32_t n = transport.WriteBytes(source + sent, count - sent, token);
        if (n <= 0) {
            break;
        }
        // Clamped, so that a transport reporting more than it was offered cannot push sent past
        // count; callers test for equality.
        sent += std::min(n, count - sent);
    }
    return sent;
}

bool Fired(WaitToken* token) { return token != nullptr && token->IsSignalled(); }

uint64_t NowUs() { return VivedOzuzoveDezezazudNs::Debug::Timestamp::MonotonicUs(); }

// The deadline of a wait of timeoutMs (0: none) from now, on the monotonic clock.
uint64_t DeadlineAfter(int32_t timeoutMs) {
    // 0 is reserved for no deadline, and a negative timeout gives it too. 200 ms become now +
    // 200000 us, multiplied in 64 bits so that long timeouts do not overflow.
    return timeoutMs > 0 ? NowUs() + static_cast<uint64_t>(timeoutMs) * 1000u : 0;
}

// Waits until the socket is readable: in slices of at most 200 ms, until the
// deadline (0: none), ending early when the token fires. Success when
// readable, TimedOut at the deadline or on the token, else the socket's error.
SocketError WaitReadable(Socket& socket, uint64_t deadline, WaitToken* token) {
    for (;;) {
        int32_t slice = TSocket::WaitSliceUs;
        if (deadline != 0) {
            const uint64_t now = NowUs();
            if (now >= deadline) {
                return SocketError::TimedOut;
            }
            slice = static_cast<int32_t>(std::min<uint64_t>(deadline - now, TSocket::WaitSliceUs));
        }
        const SocketError result = socket.Poll(slice, SelectMode::SelectRead);
        // TimedOut from Poll only means that this slice ran out, so the loop goes on. A fired
        // token is noticed between slices and gives the same TimedOut.
        if (result != SocketError::TimedOut || Fired(token)) {
            return result;
        }
    }
}

}  // namespace
}  // namespace transport

// ---- TTransport ----

bool TTransport::Flush(WaitToken*) { return true; }

bool TTransport::BoundMessage(int32_t, bool) { return false; }

// Sends the segments in order, then flushes once. It stops without a flush at the first segment
// not taken in full; what went out before it is not taken back.
bool TTransport::WriteAndFlush(const TSegment* segments, int32_t count, WaitToken* token) {
    for (int32_t i = 0; i < count; ++i) {
        if (segments[i].count > 0 &&
            transport::SendAll(*this, segments[i].bytes, segments[i].count, token) != segments[i].count) {
            return false;
        }
    }
    return Flush(token);
}

int32_t TTransport::Read(BytesBuffer& buffer, int32_t offset, int32_t count, WaitToken* token) {
    if (!transport::InRange(buffer, offset, count)) {
        return -1;
    }
    // Answered here because the ReadBytes methods below refuse a count of 0 with -1, which would
    // look like a failure.
    if (count == 0) {
        return 0;
    }
    return ReadBytes(buffer.GetBuffer() + offset, count, token);
}

int32_t TTransport::Read(const SharedPtr<BytesBuffer>& buffer, int32_t offset, int32_t count, WaitToken* token) {
    return buffer ? Read(*buffer, offset, count, token) : -1;
}

int32_t TTransport::Write(const BytesBuffer& buffer, int32_t offset, int32_t count, WaitToken* token) {
    if (!transport::InRange(buffer, offset, count)) {
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    return WriteBytes(buffer.GetBuffer() + offset, count, token);
}

int32_t TTransport::Write(const SharedPtr<BytesBuffer>& buffer, int32_t offset, int32_t count, WaitToken* token) {
    return buffer ? Write(*buffer, offset, count, token) : -1;
}

// Hands out buffered bytes and moves the window past them. An empty window gives 0, the sign for
// the buffered ReadBytes to ask its inner transport.
int32_t TTransport::TakeFromWindow(uint8_t* destination, int32_t count) noexcept {
    const int32_t n = std::min(count, WindowCount());
    if (n > 0) {
        std::memcpy(destination, readPosition_, static_cast<size_t>(n));
        readPosition_ += n;
    }
    return n;
}

int32_t TTransport::ReadAll(TTransport& transport, uint8_t* destination, int32_t count, WaitToken* token) {
    if (const uint8_t* window = transport.Borrow(count)) {
        std::memcpy(destination, window, static_cast<size_t>(count));
        transport.Consume(count);
        return count;
    }
    int32_t filled = 0;
    while (filled < count) {
        const int32_t got = transport.ReadBytes(destination + filled, count - filled, token);
        if (got <= 0) {
            // The failing read's own result goes back, not the number gathered: with 10 wanted, 4
            // received and then an end, the caller gets 0, and the 4 bytes are already consumed.
            return got;
        }
        filled += got;
    }
    return count;
}

int32_t TTransport::ReadAll(TTransport& transport, BytesBuffer& buffer, int32_t count, WaitToken* token) {
    if (!transport::InRange(buffer, 0, count)) {
        return -1;
    }
    return ReadAll(transport, buffer.GetBuffer(), count, token);
}

int32_t TTransport::WriteBuffer(TTransport& transport, const BytesBuffer& buffer, WaitToken* token) {
    if (!buffer.IsInstanced()) {
        return -1;
    }
    return transport.Write(buffer, 0, buffer.Count(), token);
}

// ---- TWriteStage ----

int32_t TWriteStage::ReadBytes(uint8_t*, int32_t, WaitToken*) { return -1; }

// Short writes are copied into bytes_, while one of Capacity or more is only remembered by its
// pointer. Such a source must stay valid and unchanged until the next Drain or Flush. Once failed_
// is set, everything is refused.
int32_t TWriteStage::WriteBytes(const uint8_t* source, int32_t count, WaitToken* token) {
    if (source == nullptr || count <= 0 || failed_) {
        return -1;
    }
    if (count >= Capacity) {
        // Two runs at most: what was gathered before it, and itself.
        if (heldCount_ + 2 > MaxSegments && !Drain(token)) {
            return -1;
        }
        uint8_t* const position = WriteWindowPosition();
        if (position > gatheredStart_) {
            // Closing the gathered run first keeps the order: 20 copied bytes and then a large
            // block become two segments, and later copies start a third.
            held_[heldCount_++] = {gatheredStart_, static_cast<int32_t>(position - gatheredStart_)};
            gatheredStart_ = position;
        }
        held_[heldCount_++] = {source, count};
        return count;
    }
    // Draining frees all of bytes_. As count is below Capacity here, the copy fits, and the window
    // is then set just behind it.
    if (!Drain(token)) {
        return -1;
    }
    std::memcpy(bytes_, source, static_cast<size_t>(count));
    SetWriteWindow(bytes_ + count, bytes_ + Capacity);
    return count;
}

// Hands over the segments in write order and empties the stage. The run still open in bytes_ comes
// last, hence room for one more than MaxSegments. Copied runs still point into bytes_, so they
// must be sent before anything new is gathered.
int32_t TWriteStage::TakeSegments(TSegment (&segments)[MaxSegments + 1]) noexcept {
    int32_t count = 0;
    for (int32_t i = 0; i < heldCount_; ++i) {
        segments[count++] = held_[i];
    }
    uint8_t* const position = WriteWindowPosition();
    if (position > gatheredStart_) {
        segments[count++] = {gatheredStart_, static_cast<int32_t>(position - gatheredStart_)};
    }
    heldCount_ = 0;
    gatheredStart_ = bytes_;
    SetWriteWindow(bytes_, bytes_ + Capacity);
    return count;
}

// Makes room in mid-message, without flushing the target. The stage is emptied even when sending
// fails; failed_ then refuses later writes, so that no bytes follow a gap.
bool TWriteStage::Drain(WaitToken* token) {
    TSegment segments[MaxSegments + 1];
    const int32_t count = TakeSegments(segments);
    for (int32_t i = 0; i < count && !failed_; ++i) {
        if (transport::SendAll(target_, segments[i].bytes, segments[i].count, token) != segments[i].count) {
            failed_ = true;
        }
    }
    return !failed_;
}

bool TWriteStage::Flush(WaitToken* token) {
    TSegment segments[MaxSegments + 1];
    const int32_t count = TakeSegments(segments);
    // Called even with no segments, because bytes drained earlier may still sit in the target's
    // buffer.
    if (failed_ || !target_.WriteAndFlush(segments, count, token)) {
        failed_ = true;
        return false;
    }
    return true;
}

// ---- TSocket ----

TSocket::TSocket(const SharedPtr<Socket>& socket) noexcept : socket_(socket) {}

SocketError TSocket::WaitReadable(int32_t limitMs, WaitToken* token) const {
    if (!socket_) {
        return SocketError::NotConnected;
    }
    return transport::WaitReadable(*socket_, transport::DeadlineAfter(limitMs), token);
}

// Receives up to count bytes, waiting in slices so that the token is noticed. The receive timeout
// restarts with each call, the message deadline runs on across calls, and the earlier of the two
// ends the read.
int32_t TSocket::ReadBytes(uint8_t* destination, int32_t count, WaitToken* token) {
    using namespace transport;
    readTimedOut_ = false;
    if (!socket_ || Fired(token) || destination == nullptr || count <= 0) {
        return -1;
    }
    BytesBuffer view(destination, count, count);
    // Each slice is one receive that takes what is queued or waits for it:
    // no readiness wait ahead of the bytes that are there already.
    const uint64_t receiveDeadline = DeadlineAfter(socket_->RecevingTimeout());
    uint64_t deadline = receiveDeadline;
    if (messageDeadlineUs_ != 0 && (deadline == 0 || messageDeadlineUs_ < deadline)) {
        deadline = messageDeadlineUs_;
    }
    for (;;) {
        int32_t slice = WaitSliceUs;
        if (deadline != 0) {
            const uint64_t now = NowUs();
            if (now >= deadline) {
                // Only the receive timeout sets the flag. With a receive timeout of 5000 ms but
                // 1000 ms left for the message, the message deadline wins and the flag stays
                // false.
                readTimedOut_ = deadline == receiveDeadline;
                return -1;
            }
            slice = static_cast<int32_t>(std::min<uint64_t>(deadline - now, WaitSliceUs));
        }
        SocketError error = SocketError::Success;
        const int32_t got = socket_->ReceiveWithin(view, 0, count, slice, error);
        // The first bytes received start the message's clock, unless BoundMessage already did, so
        // idle time before them does not count against the limit.
        if (got > 0 && messageLimitMs_ > 0 && messageDeadlineUs_ == 0) {
            messageDeadlineUs_ = DeadlineAfter(messageLimitMs_);
        }
        if (got >= 0 || error != SocketError::TimedOut || Fired(token)) {
            return got;
        }
    }
}

// Answers for the old deadline and sets up the next, so the test comes before the overwrite. With
// begun the new clock starts now, without it at the first bytes ReadBytes receives. A limit of 0
// or less switches it off.
bool TSocket::BoundMessage(int32_t limitMs, bool begun) {
    const bool ranOut = messageDeadlineUs_ != 0 && transport::NowUs() >= messageDeadlineUs_;
    messageLimitMs_ = limitMs > 0 ? limitMs : 0;
    messageDeadlineUs_ = messageLimitMs_ > 0 && begun ? transport::DeadlineAfter(messageLimitMs_) : 0;
    return ranOut;
}

// Makes one Send, which may take only part of count; SendAll goes on with the rest. The token is
// not looked at and does not interrupt a send.
int32_t TSocket::WriteBytes(const uint8_t* source, int32_t count, WaitToken*) {
    if (!socket_ || source == nullptr || count <= 0) {
        return -1;
    }
    // The view only reads: Send takes it const.
    const BytesBuffer view(const_cast<uint8_t*>(source), count, count);
    SocketError error = SocketError::Success;
    const int32_t sent = socket_->Send(view, 0, count, error);
    if (error == SocketError::TimedOut) {
        LogPrint("%s: a reply did not leave within %d ms; the connection is ended", writeLogName_.c_str(),
                 static_cast<int>(socket_->SendTimeout()));
    }
    return sent;
}

bool TSocket::BoundWrites(int32_t limitMs, const std::string& logName) {
    // The setter's answer is compared with the request: if another value is in force, the result
    // is false and the log name stays as it was.
    if (!socket_ || socket_->SendTimeout(limitMs) != limitMs) {
        return false;
    }
    writeLogName_ = logName;
    return true;
}

// ---- TServerSocket ----

TServerSocket::TServerSocket() noexcept {
    SharedPtr<Socket> socket = MakeShared<Socket>(AddressFamily::InterNetwork, SocketType::Stream, ProtocolType::Tcp);
    if (socket && socket->Handle() >= 0) {
        socket_ = socket;
    }
}

bool TServerSocket::Listen(uint16_t port) { return Listen("0.0.0.0", port); }

bool TServerSocket::Listen(const char* address, uint16_t port) {
    if (!socket_) {
        return false;
    }
    // The window scale of an accepted connection is agreed in the handshake
    // from the listener's receive buffer: the class library's 8 KiB default
    // would cap every connection's window at 64 KiB.
    socket_->ReceiveBufferSize(ConnectionBufferSize);
    const IPAddress ip(address);
    SharedPtr<IPEndPoint> point = MakeShared<IPEndPoint>(ip, port);
    if (!point || !ip.HasValue() || socket_->Bind(SharedPtr<IEndPoint>(point)) != SocketError::Success) {
        return false;
    }
    if (socket_->GetSocketType() != SocketType::Stream || !socket_->Listen(Backlog)) {
        return false;
    }
    // A connection can vanish between Accept's readiness wait and the accept itself; on a blocking
    // listener that accept would hang past the deadline and the token.
    socket_->Blocking(false);
    return true;
}

// After a bind to port 0 this gives the port the system picked.
uint16_t TServerSocket::Port() const {
    if (!socket_) {
        return 0;
    }
    const SharedPtr<IEndPoint> local = socket_->LocalEndPoint();
    const auto* point = dynamic_cast<const IPEndPoint*>(local.Get());
    return point != nullptr ? point->GetPort() : 0;
}

void TServerSocket::Close() {
    if (socket_) {
        socket_->Dispose();
    }
}

// Gives a null pointer when not listening, on the token, at the deadline, on a wait error or when
// the accept fails; the result does not tell these apart.
SharedPtr<TSocket> TServerSocket::Accept(WaitToken* token) {
    using namespace transport;
    if (!socket_ || !socket_->IsListening()) {
        return SharedPtr<TSocket>();
    }
    const uint64_t deadline = DeadlineAfter(socket_->RecevingTimeout());
    while (!Fired(token)) {
        if (WaitReadable(*socket_, deadline, token) != SocketError::Success) {
            break;
        }
        SharedPtr<Socket> accepted = socket_->Accept();
        if (!accepted) {
            // No descriptor left, or the peer gave up before the accept: the
            // connection stays queued (or is gone), so waiting again would
            // return at once. The caller decides whether to pause and retry.
            return SharedPtr<TSocket>();
        }
        accepted->Blocking(true);
        // Replies leave gathered, at flush: a last part shorter than a segment
        // must not wait for the peer's delayed acknowledgement.
        accepted->NoDelay(true);
        accepted->ReceiveBufferSize(ConnectionBufferSize);
        accepted->SendBufferSize(ConnectionBufferSize);
        return MakeShared<TSocket>(accepted);
    }
    return SharedPtr<TSocket>();
}

// ---- TBufferedTransport ----

TBufferedTransport::TBufferedTransport(const SharedPtr<TTransport>& inner) noexcept
    : bufferSize_(transport::PageSize()), inner_(inner) {
    // malloc reports failure by null, which suits a noexcept constructor; instanced_ at 0 then
    // records it.
    readBuffer_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bufferSize_)));
    writeBuffer_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bufferSize_)));
    if (readBuffer_ == nullptr || writeBuffer_ == nullptr) {
        instanced_ = 0;
    }
}

// Bytes still pending are dropped with the page, not sent, so Flush must come first.
TBufferedTransport::~TBufferedTransport() {
    std::free(readBuffer_);
    std::free(writeBuffer_);
}

int32_t TBufferedTransport::WritePending() const {
    MutexHold hold(writeLock_);
    return writePending_;
}

int32_t TBufferedTransport::ReadAvailable() const {
    MutexHold hold(readLock_);
    return WindowCount();
}

// Gives what the window holds, even if that is less than asked: 100 buffered bytes answer a
// request for 500 with 100. Reads and writes have separate locks, so a waiting read does not hold
// up a writer.
int32_t TBufferedTransport::ReadBytes(uint8_t* destination, int32_t count, WaitToken* token) {
    if (!inner_ || destination == nullptr || count <= 0) {
        return -1;
    }
    MutexHold hold(readLock_);
    const int32_t taken = TakeFromWindow(destination, count);
    if (taken > 0) {
        return taken;
    }
    // A request of a page or more skips the buffer. The window is empty at this point, so no
    // earlier byte is overtaken.
    if (count >= bufferSize_) {
        return inner_->ReadBytes(destination, count, token);
    }
    const int32_t got = FillLocked(token);
    return got <= 0 ? got : TakeFromWindow(destination, count);
}

// Needs readLock_ held and the window used up, since it overwrites the page from its start. On
// failure the window stays as it was.
int32_t TBufferedTransport::FillLocked(WaitToken* token) {
    const int32_t got = inner_->ReadBytes(readBuffer_, bufferSize_, token);
    if (got > 0) {
        SetReadWindow(readBuffer_, readBuffer_ + got);
    }
    return got;
}

int32_t TBufferedTransport::FillReadWindow(WaitToken* token) {
    if (!inner_) {
        return -1;
    }
    MutexHold hold(readLock_);
    return WindowCount() > 0 ? WindowCount() : FillLocked(token);
}

// Bytes in the window mean that the next message has begun. The socket delivered them already, so
// its clock must start now and not at the next receive.
bool TBufferedTransport::BoundMessage(int32_t limitMs, bool begun) {
    return inner_ && inner_->BoundMessage(limitMs, begun || WindowCount() > 0);
}

int32_t TBufferedTransport::WriteInner(const uint8_t* source, int32_t count, WaitToken* token) {
    return transport::SendAll(*inner_, source, count, token);
}

// Needs writeLock_ held. What was not taken moves to the front, to go first next time: of 4096
// bytes with 1000 sent, 3096 stay pending.
bool TBufferedTransport::SendWriteBuffer(int32_t count, WaitToken* token) {
    const int32_t sent = WriteInner(writeBuffer_, count, token);
    if (sent < count) {
        std::memmove(writeBuffer_, writeBuffer_ + sent, static_cast<size_t>(count - sent));
        writePending_ = count - sent;
        return false;
    }
    writePending_ = 0;
    return true;
}

int32_t TBufferedTransport::WriteBytes(const uint8_t* source, int32_t count, WaitToken* token) {
    if (!inner_ || source == nullptr || count <= 0) {
        return -1;
    }
    MutexHold hold(writeLock_);
    return WriteLocked(source, count, token);
}

// Holds writeLock_ over all segments, so that another thread's write cannot land inside the
// message. What remains in the page is sent after the last segment, and the inner flush runs
// outside the lock.
bool TBufferedTransport::WriteAndFlush(const TSegment* segments, int32_t count, WaitToken* token) {
    if (!inner_) {
        return false;
    }
    {
        MutexHold hold(writeLock_);
        for (int32_t i = 0; i < count; ++i) {
            const TSegment& segment = segments[i];
            if (segment.count > 0 &&
                (segment.bytes == nullptr || WriteLocked(segment.bytes, segment.count, token) != segment.count)) {
                return false;
            }
        }
        if (writePending_ > 0 && !SendWriteBuffer(writePending_, token)) {
            return false;
        }
    }
    return inner_->Flush(token);
}

// Needs writeLock_ held; takes all of count or returns -1. With a page of 4096 and 1000 pending, a
// write of 10000 fills the page with 3096 and sends it, sends 2808 straight on and keeps the last
// 4096 pending.
int32_t TBufferedTransport::WriteLocked(const uint8_t* source, int32_t count, WaitToken* token) {
    const int32_t free = bufferSize_ - writePending_;
    if (count <= free) {
        std::memcpy(writeBuffer_ + writePending_, source, static_cast<size_t>(count));
        writePending_ += count;
        return count;
    }
    // Fill the page and send it whole.
    const int32_t before = writePending_;
    std::memcpy(writeBuffer_ + before, source, static_cast<size_t>(free));
    const int32_t sentPage = WriteInner(writeBuffer_, bufferSize_, token);
    if (sentPage == 0) {
        // Nothing left: the buffer is as it was and this write took nothing.
        writePending_ = before;
        return -1;
    }
    if (sentPage < bufferSize_) {
        // Part of the page went out: what did not stays pending, in order.
        std::memmove(writeBuffer_, writeBuffer_ + sentPage, static_cast<size_t>(bufferSize_ - sentPage));
        writePending_ = bufferSize_ - sentPage;
        return -1;
    }
    writePending_ = 0;
    const uint8_t* rest = source + free;
    int32_t restCount = count - free;
    if (restCount > bufferSize_) {
        // All but the last page straight through.
        const int32_t straight = restCount - bufferSize_;
        if (WriteInner(rest, straight, token) < straight) {
            return -1;
        }
        rest += straight;
        restCount = bufferSize_;
    }
    std::memcpy(writeBuffer_, rest, static_cast<size_t>(restCount));
    writePending_ = restCount;
    return count;
}

// The page goes out before the inner flush, which covers only bytes already handed down. The inner
// flush runs even with nothing pending.
bool TBufferedTransport::Flush(WaitToken* token) {
    if (!inner_) {
        return false;
    }
    {
        MutexHold hold(writeLock_);
        if (writePending_ > 0 && !SendWriteBuffer(writePending_, token)) {
            return false;
        }
    }
    return inner_->Flush(token);
}

}  // namespace Transport
}  // namespace Thrift
