// The connection loop in the ready handler: civetweb hands no socket, so
// the loop finds it by the request's addresses, reads frames itself (the
// payload bound holds before a frame is allocated), reports kernel ACK
// timestamps where the path asks, and marks the connection not to be kept
// so that civetweb's own read loop ends at once.
#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "WebSocketConnectionRecord.hpp"
#include "ZIDUD.String.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::Threading::MutexHold;

using Path = std::pair<std::shared_ptr<WebSocketLoopHost::Shared>, WebSocketPathHandlers>;

namespace web_socket_connection_loop {
namespace {

constexpr int OpcodeContinuation = 0x0;
constexpr int OpcodeText = 0x1;
constexpr int OpcodeBinary = 0x2;
constexpr int OpcodeClose = 0x8;
constexpr int OpcodePing = 0x9;
constexpr int OpcodePong = 0xA;
constexpr uint16_t CloseProtocolError = WebSocketCloseCode::ProtocolError;
// Software time stamps of the peer's ACKs, keyed by byte offset, without
// the packet's data.
constexpr unsigned TimestampFlags = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
                                    SOF_TIMESTAMPING_TX_ACK | SOF_TIMESTAMPING_OPT_TSONLY;
static_assert(TimestampFlags == 0xA90);

bool SameAddress(const sockaddr_storage& address, const char* text, int port) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        in_addr parsed{};
        return ntohs(v4.sin_port) == port && inet_pton(AF_INET, text, &parsed) == 1 &&
               parsed.s_addr == v4.sin_addr.s_addr;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        in6_addr parsed{};
        if (ntohs(v6.sin6_port) != port) {
            return false;
        }
        if (inet_pton(AF_INET6, text, &parsed) == 1) {
            return std::memcmp(&parsed, &v6.sin6_addr, sizeof parsed) == 0;
        }
        // An IPv4 peer on a dual-stack socket, named in its IPv4 form.
        in_addr v4{};
        return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && inet_pton(AF_INET, text, &v4) == 1 &&
               std::memcmp(&v6.sin6_addr.s6_addr[12], &v4, 4) == 0;
    }
    return false;
}

int LocalPort(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

// The process's descriptor whose peer is the request's remote address and
// port and whose local port is the server port: the connection's socket.
int FindSocket(const mg_connection* connection) {
    const mg_request_info* request = mg_get_request_info(connection);
    if (request == nullptr) {
        return -1;
    }
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) {
        return -1;
    }
    int found = -1;
    while (const dirent* entry = ::readdir(directory)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(directory)) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            LocalPort(local) != request->server_port ||
            ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
            !SameAddress(peer, request->remote_addr, request->remote_port)) {
            continue;
        }
        found = static_cast<int>(fd);
        break;
    }
    ::closedir(directory);
    return found;
}

int TimeoutOption(const mg_connection* connection) {
    const char* text = mg_get_option(mg_get_context(connection), "websocket_timeout_ms");
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    const long value = std::strtol(text, nullptr, 10);
    return value > 0 && value < INT32_MAX ? static_cast<int>(value) : 0;
}

void ShowCloseCode(uint16_t code, char (&payload)[2]) {
    payload[0] = static_cast<char>(code >> 8);
    payload[1] = static_cast<char>(code & 0xFF);
}

// The error queue's messages read with one call: an ACK report per image
// usually comes alone, and a batch ends without a second call that finds
// the queue empty.
constexpr unsigned ErrorBatch = 8;

// One error-queue message: its ACK report to the path's handler. False when
// the loop is to end (the handler's 0).
bool HandleErrorMessage(WebSocketConnectionRecord& record, const WebSocketPathHandlers& path, msghdr& message) {
    if ((message.msg_flags & MSG_ERRQUEUE) == 0 || (message.msg_flags & MSG_CTRUNC) != 0) {
        return true;
    }
    const scm_timestamping* times = nullptr;
    const sock_extended_err* error = nullptr;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_TIMESTAMPING) {
            times = reinterpret_cast<const scm_timestamping*>(CMSG_DATA(entry));
        } else if ((entry->cmsg_level == SOL_IP && entry->cmsg_type == IP_RECVERR) ||
                   (entry->cmsg_level == SOL_IPV6 && entry->cmsg_type == IPV6_RECVERR)) {
            error = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(entry));
        }
    }
    if (times == nullptr || error == nullptr || error->ee_errno != ENOMSG ||
        error->ee_origin != SO_EE_ORIGIN_TIMESTAMPING || error->ee_info != SCM_TSTAMP_ACK) {
        return true;
    }
    uint64_t last = 0;
    uint64_t count = 0;
    bool covered = false;
    {
        MutexHold hold(record.countersMutex);
        covered = record.matcher.Acknowledge(error->ee_data, last, count);
    }
    if (covered && path.ack != nullptr) {
        mg_websocket_ack_report report{last, count, static_cast<int64_t>(times->ts[0].tv_sec),
                                       static_cast<int64_t>(times->ts[0].tv_nsec)};
        return path.ack(record.connection, &report, path.callbackData) != 0;
    }
    return true;
}

// Reads the error queue, in batches until one comes back short: every ACK
// report to the path's handler, in order. False when the loop is to end (a
// socket error, or the handler's 0).
bool DrainErrorQueue(WebSocketConnectionRecord& record, const WebSocketPathHandlers& path) {
    bool any = false;
    for (;;) {
        alignas(cmsghdr) char control[ErrorBatch][192];
        mmsghdr messages[ErrorBatch]{};
        for (unsigned i = 0; i < ErrorBatch; ++i) {
            messages[i].msg_hdr.msg_control = control[i];
            messages[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        const int received = ::recvmmsg(record.fd, messages, ErrorBatch, MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
        if (received <= 0) {
            // An empty queue on an error condition is the socket's own error.
            return received == 0 || (any && (errno == EAGAIN || errno == EWOULDBLOCK));
        }
        any = true;
        for (int i = 0; i < received; ++i) {
            if (!HandleErrorMessage(record, path, messages[i].msg_hdr)) {
                return false;
            }
        }
        if (static_cast<unsigned>(received) < ErrorBatch) {
            return true;
        }
    }
}

constexpr std::size_t LargeRead = 64 * 1024;

// The loop's byte source: input, or the end (peer closed, socket error,
// close asked, server stopping, or the ACK handler's 0).
long FillFromSocket(WebSocketConnectionRecord& record, const WebSocketPathHandlers& path, uint8_t* buffer,
                    std::size_t size) {
    // A large read (the rest of a long frame's payload) tries the socket
    // before polling: while the peer keeps sending, one system call a piece
    // instead of two. A close or stop is still seen by the flags above.
    bool readFirst = size >= LargeRead;
    for (;;) {
        if (record.closing.load() || record.host->stopping.load()) {
            return -1;
        }
        if (readFirst) {
            readFirst = false;
            const ssize_t received = ::recv(record.fd, buffer, size, MSG_DONTWAIT);
            if (received >= 0) {
                return received;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return -1;
            }
        }
        pollfd fds[3] = {{record.fd, POLLIN, 0}, {record.wakeFd, POLLIN, 0}, {record.host->stopFd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (fds[1].revents != 0 || fds[2].revents != 0) {
            return -1;
        }
        if ((fds[0].revents & POLLERR) != 0) {
            if (!record.timestamps || !DrainErrorQueue(record, path)) {
                return -1;
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) {
            continue;
        }
        const ssize_t received = ::recv(record.fd, buffer, size, MSG_DONTWAIT);
        if (received > 0) {
            return received;
        }
        if (received == 0) {
            return 0;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOMSG) {
            return -1;
        }
    }
}

// A code a peer may send in its close frame (RFC 6455, 7.4): any other
// (below 1000, 1004 to 1006, 1015 to 2999, from 5000) breaks the protocol.
bool ValidPeerCloseCode(uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The frames of one connection until it ends. Returns the close code still
// owed to the peer (0: none, when it closed, went away or was sent one).
uint16_t Serve(WebSocketConnectionRecord& record, const WebSocketPathHandlers& path) {
    WebSocketFrameReader::Arrived arrived;
    if (path.arriving != nullptr) {
        arrived = [&record, &path](std::size_t bytes) {
            return path.arriving(record.connection, bytes, path.callbackData) != 0;
        };
    }
    WebSocketFrameReader reader(
        path.maxPayload,
        [&record, &path](uint8_t* buffer, std::size_t size) { return FillFromSocket(record, path, buffer, size); },
        path.piece, std::move(arrived));
    WebSocketFrameReader::Frame frame;
    for (;;) {
        const int status = reader.Next(frame);
        if (status < 0) {
            return record.host->stopping.load() ? WebSocketCloseCode::GoingAway : 0;
        }
        if (status > 0) {
            return static_cast<uint16_t>(status);
        }
        const int opcode = frame.bits & 0x0F;
        const std::size_t length = frame.payload.size();
        switch (opcode) {
            case OpcodePing:
                if (mg_websocket_write_frame(record.connection, OpcodePong, frame.payload.data(), length) < 0) {
                    return 0;
                }
                break;
            case OpcodePong:
                break;
            case OpcodeClose: {
                // Answered once with the peer's code; a one-byte body or a
                // code the protocol does not allow with 1002, a reason that
                // is not UTF-8 with 1007.
                uint16_t code = 0;
                const auto* body = reinterpret_cast<const uint8_t*>(frame.payload.data());
                if (length >= 2) {
                    code = static_cast<uint16_t>((body[0] << 8) | body[1]);
                }
                if (length == 1 || (length >= 2 && !ValidPeerCloseCode(code))) {
                    code = CloseProtocolError;
                } else if (length > 2 && !VivedOzuzoveDezezazudNs::IsWellFormedUtf8(body + 2, length - 2)) {
                    code = WebSocketCloseCode::InvalidPayload;
                }
                (void)WebSocketCloseConnection(record.connection, code, length > 0);
                return 0;
            }
            case OpcodeText:
            case OpcodeBinary:
            case OpcodeContinuation: {
                int keep = 0;
                if (path.takeData != nullptr) {
                    keep = path.takeData(record.connection, frame.bits, frame.payload, path.callbackData);
                } else if (path.data != nullptr) {
                    keep = path.data(record.connection, frame.bits, length > 0 ? frame.payload.data() : nullptr, length,
                                     path.callbackData);
                }
                if (keep == 0) {
                    return WebSocketCloseCode::InternalError;
                }
                break;
            }
            default:
                return CloseProtocolError;
        }
    }
}

struct Trampolines {
    static int Connect(const mg_connection* connection, void* data) {
        const Path& path = *static_cast<const Path*>(data);
        if (path.first->stopping.load()) {
            return 1;
        }
        // A fresh record for this connection: a close asked from now on
        // belongs to it, none from an earlier use of the connection object.
        auto record = std::make_shared<WebSocketConnectionRecord>();
        record->connection = const_cast<mg_connection*>(connection);
        record->host = path.first;
        RegisterWebSocketRecord(record);
        const int refused =
            path.second.connect != nullptr ? path.second.connect(connection, path.second.callbackData) : 0;
        if (refused != 0) {
            UnregisterWebSocketRecord(connection);
        }
        return refused;
    }
    static void Ready(mg_connection* connection, void* data) {
        const Path& path = *static_cast<const Path*>(data);
        std::shared_ptr<WebSocketConnectionRecord> record = FindWebSocketRecord(connection);
        if (!record) {
            record = std::make_shared<WebSocketConnectionRecord>();
            record->connection = connection;
            record->host = path.first;
            RegisterWebSocketRecord(record);
        }
        // The writers send on the plain socket: no TLS connection is served.
        const mg_request_info* request = mg_get_request_info(connection);
        record->fd = request != nullptr && request->is_ssl == 0 ? FindSocket(connection) : -1;
        record->timeoutMs = TimeoutOption(connection);
        record->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (record->fd < 0 || record->wakeFd < 0) {
            mg_cry(connection, "websocket: %s", record->fd < 0 ? "the connection's socket is not found"
                                                               : "no wake-up descriptor");
            if (record->wakeFd >= 0) {
                ::close(record->wakeFd);
            }
            mg_disable_connection_keep_alive(connection);
            return;
        }
        if (path.second.ack != nullptr) {
            const int flags = static_cast<int>(TimestampFlags);
            record->timestamps =
                ::setsockopt(record->fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
        }
        bool closeAsked = false;
        uint16_t code = 0;
        bool withCode = false;
        mg_lock_connection(connection);
        {
            MutexHold hold(record->countersMutex);
            record->ready.store(true);
            closeAsked = record->closeAsked;
            code = record->askedCode;
            withCode = record->askedWithCode;
        }
        mg_unlock_connection(connection);
        if (closeAsked) {
            (void)WebSocketCloseConnection(connection, code, withCode);
        }

        if (path.second.ready != nullptr) {
            path.second.ready(connection, path.second.callbackData);
        }
        // A frame the loop refused, a handler's end or the server's stop:
        // the peer hears why (a close already sent is not sent twice).
        if (const uint16_t owed = Serve(*record, path.second); owed != 0) {
            (void)WebSocketCloseConnection(connection, owed);
        }

        // From here no writer touches the socket: civetweb closes it after
        // the close handler.
        mg_lock_connection(connection);
        record->ended.store(true);
        UnregisterWebSocketRecord(connection);
        if (record->timestamps) {
            const int off = 0;
            (void)::setsockopt(record->fd, SOL_SOCKET, SO_TIMESTAMPING, &off, sizeof off);
        }
        mg_unlock_connection(connection);
        ::close(record->wakeFd);
        record->wakeFd = -1;
        mg_disable_connection_keep_alive(connection);
    }
    // civetweb's own loop runs only when ours could not start, and ends at
    // once: the connection is not kept.
    static int Data(mg_connection*, int, char*, size_t, void*) { return 0; }
    static void Close(const mg_connection* connection, void* data) {
        const Path& path = *static_cast<const Path*>(data);
        if (path.second.close != nullptr) {
            path.second.close(connection, path.second.callbackData);
        }
        UnregisterWebSocketRecord(connection);
    }
};

}  // namespace
}  // namespace web_socket_connection_loop

bool WebSocketCloseConnection(mg_connection* connection, uint16_t code, bool withCode) {
    if (connection == nullptr) {
        return false;
    }
    const std::shared_ptr<WebSocketConnectionRecord> record = FindWebSocketRecord(connection);
    if (!record) {
        return false;
    }
    {
        // Before the loop has the socket, the close waits for it there.
        MutexHold hold(record->countersMutex);
        if (!record->ready.load()) {
            record->closeAsked = true;
            record->askedCode = code;
            record->askedWithCode = withCode;
            return true;
        }
    }
    mg_lock_connection(connection);
    if (!record->closeSent.exchange(true)) {
        char payload[2];
        web_socket_connection_loop::ShowCloseCode(code, payload);
        (void)mg_websocket_write_frame(connection, web_socket_connection_loop::OpcodeClose, payload,
                                       withCode ? sizeof payload : 0);
    }
    record->closing.store(true);
    if (!record->ended.load()) {
        const uint64_t one = 1;
        (void)::write(record->wakeFd, &one, sizeof one);
    }
    mg_unlock_connection(connection);
    return true;
}

namespace web_socket_connection_loop {
namespace {

// XORs data with the frame's four-byte key, sixteen bytes a lane (large
// uploads arrive as one frame, so this runs over every byte of them); the
// data starts at byte phase of the key. The compiler's generic vectors map
// onto SSE and NEON alike.
void Unmask(char* data, std::size_t length, const uint8_t (&frameMask)[4], std::size_t phase) {
    uint8_t mask[4];
    for (std::size_t i = 0; i < 4; ++i) {
        mask[i] = frameMask[(i + phase) & 3];
    }
    using Lane = uint8_t __attribute__((vector_size(16)));
    Lane key;
    for (std::size_t i = 0; i < sizeof key; ++i) {
        key[i] = mask[i & 3];
    }
    std::size_t i = 0;
    for (; i + 4 * sizeof key <= length; i += 4 * sizeof key) {
        Lane lanes[4];
        std::memcpy(lanes, data + i, sizeof lanes);
        lanes[0] ^= key;
        lanes[1] ^= key;
        lanes[2] ^= key;
        lanes[3] ^= key;
        std::memcpy(data + i, lanes, sizeof lanes);
    }
    for (; i < length; ++i) {
        data[i] = static_cast<char>(data[i] ^ mask[i & 3]);
    }
}

}  // namespace
}  // namespace web_socket_connection_loop

bool WebSocketFrameReader::Ensure(std::size_t count) {
    if (end_ - begin_ >= count) {
        return true;
    }
    if (begin_ > 0) {
        std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    while (end_ < count) {
        const long n = fill_(buffer_ + end_, sizeof buffer_ - end_);
        if (n <= 0) {
            return false;
        }
        end_ += static_cast<std::size_t>(n);
    }
    return true;
}

int WebSocketFrameReader::Next(Frame& frame) {
    using namespace web_socket_connection_loop;
    if (remaining_ > 0) {
        frame.bits = bits_;
        return ReadPayload(frame, static_cast<std::size_t>(std::min<uint64_t>(remaining_, piece_)));
    }
    if (!Ensure(2)) {
        return -1;
    }
    const uint8_t first = buffer_[begin_];
    const uint8_t second = buffer_[begin_ + 1];
    const int opcode = first & 0x0F;
    const bool control = (opcode & 0x08) != 0;
    // No extension is agreed: reserved bits are errors; so are the reserved
    // opcodes, unmasked client frames and fragmented or long control frames.
    if ((first & 0x70) != 0 || (opcode > OpcodeBinary && opcode < OpcodeClose) || opcode > OpcodePong ||
        (second & 0x80) == 0 || (control && ((first & 0x80) == 0 || (second & 0x7F) > 125))) {
        return CloseProtocolError;
    }
    // A continuation frame continues an open message only; a new message
    // waits until the open one has its final frame.
    if (!control) {
        if ((opcode == OpcodeContinuation) != messageOpen_) {
            return CloseProtocolError;
        }
        messageOpen_ = (first & 0x80) == 0;
    }
    const std::size_t extended = (second & 0x7F) == 126 ? 2 : (second & 0x7F) == 127 ? 8 : 0;
    const std::size_t headerSize = 2 + extended + 4;
    if (!Ensure(headerSize)) {
        return -1;
    }
    const uint8_t* header = buffer_ + begin_;
    uint64_t length = second & 0x7F;
    if (extended > 0) {
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) {
            length = (length << 8) | header[2 + i];
        }
        // The shortest form only, and no 64-bit length with its top bit set.
        if ((extended == 2 && length < 126) || (extended == 8 && (length <= 0xFFFF || (length >> 63) != 0))) {
            return CloseProtocolError;
        }
    }
    if (length > maxPayload_) {
        return 1009;
    }
    std::memcpy(mask_, header + 2 + extended, 4);
    begin_ += headerSize;
    maskPhase_ = 0;
    remaining_ = length;
    bits_ = first;
    frame.bits = first;
    const bool inPieces = piece_ > 0 && !control && length > piece_;
    return ReadPayload(frame, static_cast<std::size_t>(inPieces ? piece_ : length));
}

int WebSocketFrameReader::ReadPayload(Frame& frame, std::size_t count) {
    try {
        frame.payload.resize(count);
    } catch (const std::bad_alloc&) {
        remaining_ = 0;
        return 1009;
    }
    // A data frame's bytes are announced as they arrive; a control frame's
    // (125 at most) are not.
    const bool announced = arrived_ && (bits_ & 0x08) == 0;
    std::size_t have = std::min(end_ - begin_, count);
    if (have > 0) {
        std::memcpy(frame.payload.data(), buffer_ + begin_, have);
        begin_ += have;
        if (announced && !arrived_(have)) {
            remaining_ = 0;
            return 1009;
        }
    }
    while (have < count) {
        const long n = fill_(reinterpret_cast<uint8_t*>(frame.payload.data()) + have, count - have);
        if (n <= 0) {
            remaining_ = 0;
            return -1;
        }
        have += static_cast<std::size_t>(n);
        if (announced && !arrived_(static_cast<std::size_t>(n))) {
            remaining_ = 0;
            return 1009;
        }
    }
    web_socket_connection_loop::Unmask(frame.payload.data(), count, mask_, maskPhase_);
    maskPhase_ = (maskPhase_ + count) & 3;
    remaining_ -= count;
    frame.more = remaining_ > 0;
    return 0;
}

WebSocketLoopHost::Shared::~Shared() {
    if (stopFd >= 0) {
        ::close(stopFd);
    }
}

WebSocketLoopHost::WebSocketLoopHost() : shared_(std::make_shared<Shared>()) {
    shared_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

WebSocketLoopHost::~WebSocketLoopHost() {
    Stop();
    // The paths name the shared state: cleared, it goes with the last loop.
    MutexHold hold(shared_->pathsMutex);
    shared_->paths.clear();
}

void WebSocketLoopHost::Start() {
    uint64_t value = 0;
    (void)::read(shared_->stopFd, &value, sizeof value);
    shared_->stopping.store(false);
    MutexHold hold(shared_->pathsMutex);
    shared_->paths.clear();
}

void WebSocketLoopHost::AddPath(mg_context* context, const char* path, const WebSocketPathHandlers& handlers) {
    using namespace web_socket_connection_loop;
    Path* added = nullptr;
    {
        MutexHold hold(shared_->pathsMutex);
        shared_->paths.emplace_back(shared_, handlers);
        added = &shared_->paths.back();
    }
    mg_set_websocket_handler(context, path, &Trampolines::Connect, &Trampolines::Ready, &Trampolines::Data,
                             &Trampolines::Close, added);
}

void WebSocketLoopHost::Stop() {
    shared_->stopping.store(true);
    const uint64_t one = 1;
    (void)::write(shared_->stopFd, &one, sizeof one);
}

}  // namespace ORK710_NS
