// Byte-stream transports of the remote-call stack: the transport interface,
// the TCP socket and its listening side, and the page-sized buffering layer
// that every connection and every HTTP request is wrapped in.
//
// Results of a read: the number of bytes placed (1 to count), 0 when the peer
// closed, below 0 on a time-out, a fired wait token or an error. A write
// answers count when every byte was taken, -1 otherwise. A null wait token
// means no cancellation.
//
// The read window: a transport that holds received bytes in memory (the
// buffered transport's read-ahead, a memory transport's unread bytes) shows
// them as a window that the protocol reads inline, without a virtual call
// per value: Borrow(count) answers the start of the next count bytes when
// the window holds that many (null otherwise, and nothing is taken),
// Consume(count) takes count borrowed bytes. ReadBytes serves the window's
// bytes first. The window belongs to the one thread that reads the
// transport; a transport without one (empty) is read through ReadBytes.
// The write window is the same for writing: BorrowWrite(count) answers
// room for count bytes (null when there is less), CommitWrite(count) makes
// count of them written; a transport without one is written through
// WriteBytes. TWriteStage has one.
//
// WriteAndFlush writes runs of bytes by reference and flushes: a transport
// that sends its output as one unit (a WebSocket frame) sends them from
// where they are instead of gathering a copy first.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.Socket.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.WaitToken.hpp"
#include "ZIDUD.hpp"

namespace Thrift {
namespace Transport {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WaitToken;

// A run of bytes handed over by reference.
struct TSegment {
    const uint8_t* bytes;
    int32_t count;
};

class TTransport : public virtual VivedOzuzoveDezezazudNs::Object {
public:
    ~TTransport() override = default;

    const uint8_t* Borrow(int32_t count) const noexcept {
        return readEnd_ - readPosition_ >= count ? readPosition_ : nullptr;
    }
    // count is at most what the last successful Borrow asked for.
    void Consume(int32_t count) noexcept { readPosition_ += count; }
    // Bytes in the window.
    int32_t WindowCount() const noexcept { return static_cast<int32_t>(readEnd_ - readPosition_); }

    uint8_t* BorrowWrite(int32_t count) const noexcept {
        return writeEnd_ - writePosition_ >= count ? writePosition_ : nullptr;
    }
    // count is at most what the last successful BorrowWrite asked for.
    void CommitWrite(int32_t count) noexcept { writePosition_ += count; }

    // Up to count bytes at destination; see the results above. count is at least 1.
    virtual int32_t ReadBytes(uint8_t* destination, int32_t count, WaitToken* token) = 0;
    // count bytes from source: count, or -1.
    virtual int32_t WriteBytes(const uint8_t* source, int32_t count, WaitToken* token) = 0;
    // True when everything written so far was delivered.
    virtual bool Flush(WaitToken* token);
    // The segments written in order (each taken whole), then Flush: true
    // when every byte was delivered. Their bytes need stay only until it
    // returns. By default WriteBytes of each, then Flush.
    virtual bool WriteAndFlush(const TSegment* segments, int32_t count, WaitToken* token);
    // Bounds the time of the message about to be read: from its first byte
    // (begun: one was received already; else the next one received) every
    // read ends at most limitMs later. A limit of 0 or less lifts the bound.
    // True when the bound it replaces had run out. Called by the one reading
    // thread. By default nothing is bounded so (false).
    virtual bool BoundMessage(int32_t limitMs, bool begun);

    // The buffer forms: a missing buffer or a range outside its length is -1
    // and transfers nothing.
    int32_t Read(BytesBuffer& buffer, int32_t offset, int32_t count, WaitToken* token);
    int32_t Read(const SharedPtr<BytesBuffer>& buffer, int32_t offset, int32_t count, WaitToken* token);
    int32_t Write(const BytesBuffer& buffer, int32_t offset, int32_t count, WaitToken* token);
    int32_t Write(const SharedPtr<BytesBuffer>& buffer, int32_t offset, int32_t count, WaitToken* token);

    // Reads until count bytes arrived: count, or the result of the first read
    // that gave 0 or less (the bytes before it stay consumed).
    static int32_t ReadAll(TTransport& transport, uint8_t* destination, int32_t count, WaitToken* token);
    static int32_t ReadAll(TTransport& transport, BytesBuffer& buffer, int32_t count, WaitToken* token);
    // The whole buffer (offset 0, its length); a buffer that is not valid gives -1.
    static int32_t WriteBuffer(TTransport& transport, const BytesBuffer& buffer, WaitToken* token);

protected:
    // The bytes [begin, end) become the window; (nullptr, nullptr) empties it.
    void SetReadWindow(const uint8_t* begin, const uint8_t* end) noexcept {
        readPosition_ = begin;
        readEnd_ = end;
    }
    // Up to count bytes of the window copied to destination and consumed: the number copied.
    int32_t TakeFromWindow(uint8_t* destination, int32_t count) noexcept;
    // The room [begin, end) becomes the write window; (nullptr, nullptr) empties it.
    void SetWriteWindow(uint8_t* begin, uint8_t* end) noexcept {
        writePosition_ = begin;
        writeEnd_ = end;
    }
    uint8_t* WriteWindowPosition() const noexcept { return writePosition_; }

private:
    const uint8_t* readPosition_ = nullptr;
    const uint8_t* readEnd_ = nullptr;
    uint8_t* writePosition_ = nullptr;
    uint8_t* writeEnd_ = nullptr;
};

// Small writes gathered in the object's own bytes (it lives on the stack of
// a reply) and handed to the target transport in few writes: the protocol
// writes a reply's values inline into the write window, and the target (a
// buffered connection, whose every write takes its write lock) sees one
// write per Capacity bytes. A write of Capacity or more is held by
// reference, not copied: its bytes must stay unchanged until the next drain
// or flush (a reply's values outlive its stage). Drain hands over what is
// gathered and held, write by write; Flush hands it over with the target's
// WriteAndFlush. Bytes not drained are never written. After a failed
// hand-over every later write, drain and flush fails. Not read from.
class TWriteStage final : public TTransport {
public:
    static constexpr int32_t Capacity = 1024;

    explicit TWriteStage(TTransport& target) noexcept : target_(target) { SetWriteWindow(bytes_, bytes_ + Capacity); }
    ~TWriteStage() override = default;

    int32_t ReadBytes(uint8_t* destination, int32_t count, WaitToken* token) override;
    // Gathered; a write of Capacity or more is held after what was gathered.
    int32_t WriteBytes(const uint8_t* source, int32_t count, WaitToken* token) override;
    // True when the target took every gathered and held byte.
    bool Drain(WaitToken* token);
    // Everything gathered and held, with the target's WriteAndFlush.
    bool Flush(WaitToken* token) override;

private:
    // The most runs held between two hand-overs; a write that needs more
    // drains first.
    static constexpr int32_t MaxSegments = 8;

    // The runs to hand over: the held ones, then the bytes gathered since
    // the last hold; the stage starts empty again.
    int32_t TakeSegments(TSegment (&segments)[MaxSegments + 1]) noexcept;

    TTransport& target_;
    bool failed_ = false;
    TSegment held_[MaxSegments];
    int32_t heldCount_ = 0;
    // The first gathered byte not in held_.
    uint8_t* gatheredStart_ = bytes_;
    uint8_t bytes_[Capacity];
};

// One connected stream socket. Reads wait in slices of at most 200 ms, so that
// a fired wait token ends them within a slice, and at most the socket's
// receive time-out (RecevingTimeout, milliseconds, 0 none), measured on the
// monotonic clock; within a bounded message (BoundMessage) at most until the
// message's own deadline too.
class TSocket final : public TTransport {
public:
    static constexpr int32_t WaitSliceUs = 200000;

    explicit TSocket(const SharedPtr<VivedOzuzoveDezezazudNs::Networking::Sockets::Socket>& socket) noexcept;
    ~TSocket() override = default;

    int32_t ReadBytes(uint8_t* destination, int32_t count, WaitToken* token) override;
    int32_t WriteBytes(const uint8_t* source, int32_t count, WaitToken* token) override;
    bool BoundMessage(int32_t limitMs, bool begun) override;
    // Waits until the socket is readable, at most limitMs (0: no limit), in
    // slices that let a fired token end the wait: Success, TimedOut (also
    // when the token fired), or the socket's error.
    VivedOzuzoveDezezazudNs::Networking::Sockets::SocketError WaitReadable(int32_t limitMs, WaitToken* token) const;
    // Whether the last ReadBytes ended at the socket's receive time-out (not
    // at an error, a close, a fired token or the message's bound).
    bool ReadTimedOut() const noexcept { return readTimedOut_; }
    // Bounds every write, set before the connection is served: a write the
    // peer takes none of for limitMs (the socket's send time-out) fails, the
    // connection shut down, and "<logName>: a reply did not leave within
    // <limitMs> ms; the connection is ended" is logged. False (nothing
    // bounded) when the socket refused the time-out.
    bool BoundWrites(int32_t limitMs, const std::string& logName);

    const SharedPtr<VivedOzuzoveDezezazudNs::Networking::Sockets::Socket>& GetSocket() const noexcept {
        return socket_;
    }

private:
    SharedPtr<VivedOzuzoveDezezazudNs::Networking::Sockets::Socket> socket_;
    // The name of the line a write that ran out of time logs.
    std::string writeLogName_;
    // The bounded message of the reading thread: its limit (0: none) and,
    // once its first byte is here, its deadline on the monotonic clock.
    int32_t messageLimitMs_ = 0;
    uint64_t messageDeadlineUs_ = 0;
    bool readTimedOut_ = false;
};

class TServerTransport : public virtual VivedOzuzoveDezezazudNs::Object {
public:
    ~TServerTransport() override = default;
    virtual void Close() = 0;
    // The next connection; empty on a time-out, a fired token or an error.
    virtual SharedPtr<TSocket> Accept(WaitToken* token) = 0;
};

// A listening TCP socket, non-blocking; accepted connections are blocking.
class TServerSocket final : public TServerTransport {
public:
    // The system's usual queue of connections not accepted yet (the kernel
    // caps it at net.core.somaxconn): a burst of connects waits there instead
    // of having its SYNs dropped and retried a second later.
    static constexpr int32_t Backlog = SOMAXCONN;
    // Kernel send and receive buffers of an accepted connection: the class
    // library's 8 KiB default would hold a megabyte binary to a few segments
    // per round trip.
    static constexpr int32_t ConnectionBufferSize = 4 * 1024 * 1024;

    TServerSocket() noexcept;
    ~TServerSocket() override = default;

    // Binds every address (0.0.0.0) at port and listens.
    bool Listen(uint16_t port);
    // Binds one address (loopback for the tests) at port (0: the system picks) and listens.
    bool Listen(const char* address, uint16_t port);
    // The port bound, 0 before Listen.
    uint16_t Port() const;

    void Close() override;
    // Waits like TSocket's read, with the listening socket's RecevingTimeout as the limit.
    SharedPtr<TSocket> Accept(WaitToken* token) override;

    const SharedPtr<VivedOzuzoveDezezazudNs::Networking::Sockets::Socket>& GetSocket() const noexcept {
        return socket_;
    }

private:
    SharedPtr<VivedOzuzoveDezezazudNs::Networking::Sockets::Socket> socket_;
};

// The transport over one HTTP request whose reply goes out chunked: each
// Write sends one chunk, Flush ends the reply with the zero-length last chunk
// (a second Flush sends a second one). The web server implements it.
class THttpRequestTransport : public TTransport {
public:
    ~THttpRequestTransport() override = default;
    bool Flush(WaitToken* token) override { return WriteLastChunk(token); }

protected:
    virtual bool WriteLastChunk(WaitToken* token) = 0;
};

// Read-ahead and write gathering in page-sized buffers over an inner
// transport (a TSocket, or a THttpRequestTransport). The read side and the
// write side have separate locks: the connection's output thread writes and
// flushes a reply while its input thread waits for the next call. The bytes
// read ahead are the read window; ReadBytes refills it under the read lock.
class TBufferedTransport final : public TTransport {
public:
    // Not instanced when the buffers cannot be had.
    explicit TBufferedTransport(const SharedPtr<TTransport>& inner) noexcept;
    ~TBufferedTransport() override;

    int32_t ReadBytes(uint8_t* destination, int32_t count, WaitToken* token) override;
    // An empty read window filled with what the inner transport gives next,
    // waiting as a read does; nothing is taken: the bytes in the window, or
    // the inner read's result (0 closed, below 0 time-out, token or error).
    int32_t FillReadWindow(WaitToken* token);
    int32_t WriteBytes(const uint8_t* source, int32_t count, WaitToken* token) override;
    // Writes the pending bytes, then flushes the inner transport.
    bool Flush(WaitToken* token) override;
    // The segments gathered and the pending bytes sent in one hold of the
    // write lock, then the inner transport flushed.
    bool WriteAndFlush(const TSegment* segments, int32_t count, WaitToken* token) override;
    // The inner transport's bound; a byte in the read window has begun the message.
    bool BoundMessage(int32_t limitMs, bool begun) override;

    int32_t BufferSize() const noexcept { return bufferSize_; }
    int32_t WritePending() const;
    int32_t ReadAvailable() const;
    const SharedPtr<TTransport>& Inner() const noexcept { return inner_; }

private:
    // Writes count bytes of the write buffer from its start; on a failure the
    // unsent bytes are moved to its start and stay pending.
    bool SendWriteBuffer(int32_t count, WaitToken* token) ZIDUD_REQUIRES(writeLock_);
    // The read window filled from the inner transport: its read's result.
    int32_t FillLocked(WaitToken* token) ZIDUD_REQUIRES(readLock_);
    // WriteBytes with the write lock held and the arguments checked.
    int32_t WriteLocked(const uint8_t* source, int32_t count, WaitToken* token) ZIDUD_REQUIRES(writeLock_);
    // count bytes straight to the inner transport: the number sent before a failure.
    int32_t WriteInner(const uint8_t* source, int32_t count, WaitToken* token);

    const int32_t bufferSize_;
    const SharedPtr<TTransport> inner_;
    mutable VivedOzuzoveDezezazudNs::Threading::Mutex readLock_{"TBufferedTransport.read"};
    mutable VivedOzuzoveDezezazudNs::Threading::Mutex writeLock_{"TBufferedTransport.write"};
    uint8_t* readBuffer_ ZIDUD_GUARDED_BY(readLock_) = nullptr;
    uint8_t* writeBuffer_ ZIDUD_GUARDED_BY(writeLock_) = nullptr;
    int32_t writePending_ ZIDUD_GUARDED_BY(writeLock_) = 0;
};

}  // namespace Transport
}  // namespace Thrift
