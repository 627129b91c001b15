// WebSocket connections served by our own loop on stock civetweb: the ready
// handler keeps the connection's worker thread, finds the connection's
// socket, reads frames under the path's payload bound (a larger frame is
// closed with 1009 before anything is allocated for it), answers pings and
// closes, and hands data frames to the path. Every byte written after the
// upgrade goes through the counting frame writers below. A path that wants
// kernel acknowledgement reports gets TCP ACK timestamps on its sockets,
// matched against the messages written by mg_websocket_writev_exec.
//
// Once the loop ends civetweb runs the close handler and then closes the
// socket: the connection's record is taken out of the registry under the
// connection lock before that, so no writer touches the socket afterwards;
// writes before the record is registered fail.
#pragma once

#include <sys/mman.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

struct mg_connection;
struct mg_context;

namespace ORK710_NS {

// What one kernel acknowledgement covered.
struct mg_websocket_ack_report {
    uint64_t acknowledged;  // cumulative bytes written at the end of the last message covered
    uint64_t messages;      // messages covered by this report
    int64_t seconds;        // acknowledgement time, real-time clock
    int64_t nanoseconds;
};
// Non-zero keeps the connection.
using mg_websocket_ack_handler = int (*)(mg_connection* connection, const mg_websocket_ack_report* report,
                                         void* callbackData);

// A frame's payload: growing it leaves the new bytes uninitialised, since
// the socket's bytes are read over them at once. A large payload (a piece of
// an upload) is a mapping of its own, unmapped when it is freed: its pages
// go back to the system at once, whatever thread frees it. From the heap,
// the freed pieces of many connections would stay with the threads' heaps
// (and raise the heap's threshold for mapping, so that later large values
// come from the heaps too), beyond what the connections hold.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() noexcept = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    static constexpr std::size_t MappedFrom = std::size_t{128} * 1024;
    T* allocate(std::size_t count) {
        if (count * sizeof(T) < MappedFrom) {
            return std::allocator<T>::allocate(count);
        }
        void* place = ::mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (place == MAP_FAILED) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(place);
    }
    void deallocate(T* place, std::size_t count) noexcept {
        if (count * sizeof(T) < MappedFrom) {
            std::allocator<T>::deallocate(place, count);
        } else {
            (void)::munmap(place, count * sizeof(T));
        }
    }
    template <class U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Arguments>
    void construct(U* place, Arguments&&... arguments) {
        ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
    }
};
using WebSocketPayload = std::vector<char, UninitialisedAllocator<char>>;

// The handlers of one WebSocket path, as civetweb's plus the ACK-report one.
struct WebSocketPathHandlers {
    int (*connect)(const mg_connection* connection, void* callbackData) = nullptr;
    void (*ready)(mg_connection* connection, void* callbackData) = nullptr;
    // bits: the frame's first byte. 0 ends the connection.
    int (*data)(mg_connection* connection, int bits, char* payload, std::size_t length, void* callbackData) = nullptr;
    // Set: called for data frames instead of data, with the unmasked payload,
    // which it may take (leaving an empty buffer, or one of its own, in its
    // place) to keep the bytes without copying them.
    int (*takeData)(mg_connection* connection, int bits, WebSocketPayload& payload, void* callbackData) = nullptr;
    void (*close)(const mg_connection* connection, void* callbackData) = nullptr;
    mg_websocket_ack_handler ack = nullptr;  // set: ACK timestamps on the path's sockets
    void* callbackData = nullptr;
    std::size_t maxPayload = 0;  // the largest frame payload accepted
    // Set: a data frame longer than this reaches data or takeData in pieces
    // of at most this many bytes, each as soon as it has arrived, all with
    // the frame's first byte.
    std::size_t piece = 0;
    // Set: told of the bytes of a data frame's payload as they arrive, before
    // the frame or its piece reaches data or takeData. 0 refuses them: the
    // connection is closed with 1009.
    int (*arriving)(mg_connection* connection, std::size_t bytes, void* callbackData) = nullptr;
};

// The paths of one HTTP server served by our loop.
class WebSocketLoopHost {
public:
    WebSocketLoopHost();
    ~WebSocketLoopHost();
    WebSocketLoopHost(const WebSocketLoopHost&) = delete;
    WebSocketLoopHost& operator=(const WebSocketLoopHost&) = delete;

    // Before the HTTP server's handlers are set: forgets earlier paths and
    // lets loops run.
    void Start();
    // Registers path with the HTTP server.
    void AddPath(mg_context* context, const char* path, const WebSocketPathHandlers& handlers);
    // Ends every connection's loop; call before mg_stop.
    void Stop();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// Room for count I/O vectors: on the stack up to Inline of them (a frame's
// usual few), on the heap beyond.
template <std::size_t Inline>
class IoVectorArray {
public:
    explicit IoVectorArray(std::size_t count) {
        if (count > Inline) {
            large_.resize(count);
            vectors_ = large_.data();
        }
    }
    IoVectorArray(const IoVectorArray&) = delete;
    IoVectorArray& operator=(const IoVectorArray&) = delete;
    struct iovec* Data() noexcept { return vectors_; }

private:
    struct iovec local_[Inline];
    std::vector<struct iovec> large_;
    struct iovec* vectors_ = local_;
};

// One frame from a buffer (FIN set, not masked): 0x80 | opcode, 126 or 127
// forms by length. Returns the header's size (2, 4 or 10).
std::size_t WebSocketFrameHeader(int opcode, uint64_t length, uint8_t (&header)[10]);

// Both return the connection's new cumulative bytes written, or -2 (not
// registered, closed, time-out, socket error). The connection lock is taken
// (it is recursive: callers may hold it).
int64_t mg_websocket_write_frame(mg_connection* connection, int opcode, const char* data, std::size_t length);
// One frame of the opcode from the vectors, side by side.
int64_t mg_websocket_writev_frame(mg_connection* connection, int opcode, const struct iovec* vectors, int count);
// One binary frame from the vectors; the message is queued for the ACK
// reports.
int64_t mg_websocket_writev_exec(mg_connection* connection, const struct iovec* vectors, int count);
// A text frame of length bytes, then the binary frame of the vectors queued
// as mg_websocket_writev_exec's, both in one push: the peer gets the same
// bytes as from the two writers in turn, the kernel one ACK report for both.
// textWritten: whether the text frame went out whole.
int64_t mg_websocket_write_text_then_exec(mg_connection* connection, const char* text, std::size_t length,
                                          const struct iovec* vectors, int count, bool& textWritten);
// The close codes the server sends (RFC 6455, 7.4.1).
namespace WebSocketCloseCode {
constexpr uint16_t Normal = 1000;
constexpr uint16_t GoingAway = 1001;  // the server stops
constexpr uint16_t ProtocolError = 1002;
constexpr uint16_t UnsupportedData = 1003;  // a data frame of a type the path does not take
constexpr uint16_t InvalidPayload = 1007;   // a close reason that is not UTF-8
constexpr uint16_t PolicyViolation = 1008;  // a peer that breaks the path's rules (flow control)
constexpr uint16_t TooBig = 1009;
constexpr uint16_t InternalError = 1011;  // a path that cannot go on
}  // namespace WebSocketCloseCode

// A close frame with code's two bytes (an empty one without withCode), then
// the loop ends and civetweb closes the socket. Asked before the loop has
// the socket, it is done once it has. False for a connection not on the loop.
// A loop that ends for any other reason than the peer's close or its end
// sends one too: 1001 when the server stops, 1011 when a data handler ended
// the connection without one.
bool WebSocketCloseConnection(mg_connection* connection, uint16_t code, bool withCode = true);

// Where and how long a push may write.
struct PushTarget {
    int fd = -1;
    int wakeFd = -1;                                // readable: the connection is to close
    int stopFd = -1;                                // readable: the server stops
    int timeoutMs = 0;                              // 0: none
    std::function<bool()> stopping;                 // true ends waiting with -2
};
// One sendmsg of at most IOV_MAX vectors: bytes (> 0), 0 when nothing was
// asked, -1 on time-out, -2 on error or stop.
int64_t push_vectored(const PushTarget& target, const struct iovec* vectors, int count, uint64_t total);
// Writes all vectors (the array is changed: resumed at the first unsent
// byte): bytes written; 0 when there was nothing; -1 when nothing could be
// written.
int64_t push_all_vectored(const PushTarget& target, struct iovec* vectors, int count);

// The acknowledged byte counts against the messages written. The kernel's
// key names the last acknowledged byte (counted from 0 at the upgrade), so
// the acknowledged bytes are the key's advances with the first key counted
// from -1.
class WebSocketAckMatcher {
public:
    void Written(uint64_t cumulative) { queue_.push_back(cumulative); }
    // A message listed by Written whose write failed leaves the queue.
    void Withdraw(uint64_t cumulative) {
        if (!queue_.empty() && queue_.back() == cumulative) {
            queue_.pop_back();
        }
    }
    // The key of one report: true when it covers at least one message, with
    // the last one's cumulative count and how many.
    bool Acknowledge(uint32_t key, uint64_t& last, uint64_t& count);
    uint64_t Acknowledged() const noexcept { return acknowledged_; }
    std::size_t Queued() const noexcept { return queue_.size(); }

private:
    std::list<uint64_t> queue_;
    uint32_t lastKey_ = UINT32_MAX;
    uint64_t acknowledged_ = 0;
};

// Frames read from a byte source, under a payload bound. With a piece size,
// a data frame longer than it is read in pieces of at most that many bytes,
// so that its first bytes can be used while the rest is on the way. With
// arrived, every byte of a data frame's payload is announced to it as it
// arrives; a refusal ends the frame with 1009.
class WebSocketFrameReader {
public:
    // Fill: bytes read into the buffer (> 0), 0 at the end, < 0 on error.
    using Fill = std::function<long(uint8_t* buffer, std::size_t size)>;
    // Arrived: false refuses the bytes.
    using Arrived = std::function<bool(std::size_t bytes)>;
    WebSocketFrameReader(std::size_t maxPayload, Fill fill, std::size_t piece = 0, Arrived arrived = nullptr)
        : maxPayload_(maxPayload), piece_(piece), fill_(std::move(fill)), arrived_(std::move(arrived)) {}

    struct Frame {
        uint8_t bits = 0;
        WebSocketPayload payload;
        bool more = false;  // a piece: more bytes of the same frame follow
    };
    // 0: a frame or a piece of one (payload unmasked); -1: the source ended
    // or failed; a close code (1002, 1009) for a frame that breaks the
    // protocol (a continuation with no message open among them) or the bound.
    int Next(Frame& frame);

private:
    bool Ensure(std::size_t count);
    // The frame's next count bytes into the payload, unmasked.
    int ReadPayload(Frame& frame, std::size_t count);

    const std::size_t maxPayload_;
    const std::size_t piece_;
    Fill fill_;
    Arrived arrived_;
    uint8_t buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // The frame being read in pieces.
    uint8_t bits_ = 0;
    uint8_t mask_[4] = {};
    std::size_t maskPhase_ = 0;
    uint64_t remaining_ = 0;
    // A data frame without FIN came: its message goes on in continuations.
    bool messageOpen_ = false;
};

}  // namespace ORK710_NS
