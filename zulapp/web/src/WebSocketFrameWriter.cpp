// The counting frame writers: sendmsg of the header and the caller's
// vectors under the connection lock, at most IOV_MAX vectors a call,
// resumed at the first unsent byte after a short write, waits for room in
// slices of at most 2000 ms within the WebSocket time-out.
#include <civetweb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <new>
#include <unordered_map>

#include "WebSocketConnectionRecord.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::Threading::MutexHold;

namespace web_socket_frame_writer {
namespace {

constexpr int WaitSliceMs = 2000;
constexpr int VectorsPerCall = IOV_MAX;

VivedOzuzoveDezezazudNs::Threading::Mutex registryMutex{"WebSocketRecords"};
std::unordered_map<const mg_connection*, std::shared_ptr<WebSocketConnectionRecord>> registry
    ZIDUD_GUARDED_BY(registryMutex);

}  // namespace
}  // namespace web_socket_frame_writer

std::shared_ptr<WebSocketConnectionRecord> FindWebSocketRecord(const mg_connection* connection) {
    using namespace web_socket_frame_writer;
    MutexHold hold(registryMutex);
    const auto it = registry.find(connection);
    return it != registry.end() ? it->second : nullptr;
}

void RegisterWebSocketRecord(const std::shared_ptr<WebSocketConnectionRecord>& record) {
    MutexHold hold(web_socket_frame_writer::registryMutex);
    web_socket_frame_writer::registry[record->connection] = record;
}

void UnregisterWebSocketRecord(const mg_connection* connection) {
    MutexHold hold(web_socket_frame_writer::registryMutex);
    web_socket_frame_writer::registry.erase(connection);
}

PushTarget WebSocketConnectionRecord::Target() const {
    PushTarget target;
    target.fd = fd;
    target.wakeFd = wakeFd;
    target.stopFd = host ? host->stopFd : -1;
    target.timeoutMs = timeoutMs;
    // The server's stop ends waiting (its descriptor), not a write that
    // goes through at once: Stop's close frames still leave.
    const WebSocketConnectionRecord* self = this;
    target.stopping = [self] { return self->closing.load() || self->ended.load(); };
    return target;
}

std::size_t WebSocketFrameHeader(int opcode, uint64_t length, uint8_t (&header)[10]) {
    header[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
    if (length <= 125) {
        header[1] = static_cast<uint8_t>(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        header[1] = 126;
        header[2] = static_cast<uint8_t>(length >> 8);
        header[3] = static_cast<uint8_t>(length);
        return 4;
    }
    header[1] = 127;
    for (int i = 0; i < 8; ++i) {
        header[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    }
    return 10;
}

int64_t push_vectored(const PushTarget& target, const struct iovec* vectors, int count, uint64_t total) {
    using namespace web_socket_frame_writer;
    if (target.fd < 0) {
        return -2;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const auto stopping = [&target] { return target.stopping && target.stopping(); };
    for (;;) {
        msghdr message{};
        message.msg_iov = const_cast<struct iovec*>(vectors);
        message.msg_iovlen = static_cast<std::size_t>(std::min(count, VectorsPerCall));
        const ssize_t sent = ::sendmsg(target.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        const int error = sent < 0 ? errno : 0;
        if (sent < 0) {
            // ENOMSG: a timestamp report was pending on the socket, not an error.
            if ((error != EAGAIN && error != EWOULDBLOCK && error != ENOMSG && error != EINTR) || stopping()) {
                return -2;
            }
            if (error == EINTR) {
                continue;
            }
        } else if (stopping()) {
            return -2;
        } else if (sent > 0) {
            return sent;
        } else if (total == 0) {
            return 0;
        }
        // Wait for room, the connection's wake-up or the server's stop.
        int budget = WaitSliceMs;
        if (target.timeoutMs > 0) {
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (spent >= target.timeoutMs) {
                return -1;
            }
            budget = static_cast<int>(std::min<int64_t>(WaitSliceMs, target.timeoutMs - spent));
        }
        pollfd fds[3] = {{target.fd, POLLOUT, 0}, {target.wakeFd, POLLIN, 0}, {target.stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, 3, budget);
        if (stopping() || (ready > 0 && (fds[1].revents != 0 || fds[2].revents != 0))) {
            return -2;
        }
        if (ready < 0 && errno != EINTR) {
            return -2;
        }
    }
}

int64_t push_all_vectored(const PushTarget& target, struct iovec* vectors, int count) {
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += vectors[i].iov_len;
    }
    if (total == 0) {
        return 0;
    }
    uint64_t written = 0;
    int first = 0;
    while (written < total && !(target.stopping && target.stopping())) {
        // Empty vectors at the front are skipped: a call always has bytes to send.
        while (first < count && vectors[first].iov_len == 0) {
            ++first;
        }
        const int64_t n = push_vectored(target, vectors + first, count - first, total - written);
        if (n < 0) {
            return written == 0 ? -1 : static_cast<int64_t>(written);
        }
        if (n == 0) {
            break;
        }
        written += static_cast<uint64_t>(n);
        // Resume at the first unsent byte, inside a vector where it falls.
        auto left = static_cast<std::size_t>(n);
        while (left > 0 && first < count) {
            if (left >= vectors[first].iov_len) {
                left -= vectors[first].iov_len;
                vectors[first].iov_len = 0;
                ++first;
            } else {
                vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
                vectors[first].iov_len -= left;
                left = 0;
            }
        }
    }
    return static_cast<int64_t>(written);
}

namespace web_socket_frame_writer {
namespace {

// A text frame written ahead of the vectors' frame in the same push.
struct LeadFrame {
    const char* data = nullptr;
    std::size_t length = 0;
};

// The header and the vectors written as one frame under the connection lock,
// after the lead text frame when there is one (both in one push): the new
// cumulative count, or -2. queued: the vectors' message goes to the ACK
// queue. leadWritten: whether the lead frame went out whole.
int64_t WriteFrame(mg_connection* connection, int opcode, const struct iovec* vectors, int count, bool queued,
                   const LeadFrame* lead = nullptr, bool* leadWritten = nullptr) {
    if (leadWritten != nullptr) {
        *leadWritten = false;
    }
    const std::shared_ptr<WebSocketConnectionRecord> record = FindWebSocketRecord(connection);
    if (!record || count < 0 || (count > 0 && vectors == nullptr) ||
        (lead != nullptr && lead->data == nullptr && lead->length > 0)) {
        return -2;
    }
    uint64_t payload = 0;
    for (int i = 0; i < count; ++i) {
        payload += vectors[i].iov_len;
    }
    uint8_t leadHeader[10];
    const std::size_t leadHeaderSize = lead != nullptr ? WebSocketFrameHeader(MG_WEBSOCKET_OPCODE_TEXT, lead->length, leadHeader) : 0;
    const uint64_t leadSize = lead != nullptr ? leadHeaderSize + lead->length : 0;
    uint8_t header[10];
    const std::size_t headerSize = WebSocketFrameHeader(opcode, payload, header);
    // The vector array is the writer's own: the push changes it.
    const int leading = lead != nullptr ? 2 : 0;
    IoVectorArray<65> array(static_cast<std::size_t>(count) + 1 + static_cast<std::size_t>(leading));
    struct iovec* all = array.Data();
    if (lead != nullptr) {
        all[0] = {leadHeader, leadHeaderSize};
        all[1] = {const_cast<char*>(lead->data), lead->length};
    }
    all[leading] = {header, headerSize};
    std::copy(vectors, vectors + count, all + leading + 1);

    int64_t result = -2;
    mg_lock_connection(connection);
    if (record->ready.load() && !record->ended.load()) {
        const uint64_t expected = leadSize + headerSize + payload;
        // The message is queued before its bytes leave: the peer's ACK may
        // reach the loop before the push returns, and must find it there.
        // A failed push ends the connection, so its entry is never matched.
        bool listed = true;
        if (queued) {
            MutexHold hold(record->countersMutex);
            try {
                record->matcher.Written(record->written + expected);
            } catch (const std::bad_alloc&) {
                mg_cry(connection, "%s: websocket out of memory; closing connection", "mg_websocket_writev_exec");
                listed = false;
            }
        }
        const int64_t written = listed ? push_all_vectored(record->Target(), all, count + 1 + leading) : -1;
        MutexHold hold(record->countersMutex);
        if (written > 0 && static_cast<uint64_t>(written) == expected) {
            record->written += expected;
            result = static_cast<int64_t>(record->written);
            if (leadWritten != nullptr) {
                *leadWritten = lead != nullptr;
            }
        } else {
            if (queued && listed) {
                record->matcher.Withdraw(record->written + expected);
            }
            // A lead frame that went out whole counts as written on its own.
            if (lead != nullptr && written > 0 && static_cast<uint64_t>(written) >= leadSize) {
                record->written += leadSize;
                if (leadWritten != nullptr) {
                    *leadWritten = true;
                }
            }
        }
    }
    mg_unlock_connection(connection);
    return result;
}

}  // namespace
}  // namespace web_socket_frame_writer

int64_t mg_websocket_write_frame(mg_connection* connection, int opcode, const char* data, std::size_t length) {
    if (data == nullptr && length > 0) {
        return -2;
    }
    struct iovec vector = {const_cast<char*>(data), length};
    return web_socket_frame_writer::WriteFrame(connection, opcode, &vector, length > 0 ? 1 : 0, false);
}

int64_t mg_websocket_writev_frame(mg_connection* connection, int opcode, const struct iovec* vectors, int count) {
    return web_socket_frame_writer::WriteFrame(connection, opcode, vectors, std::max(count, 0), false);
}

int64_t mg_websocket_writev_exec(mg_connection* connection, const struct iovec* vectors, int count) {
    return web_socket_frame_writer::WriteFrame(connection, MG_WEBSOCKET_OPCODE_BINARY, vectors, std::max(count, 0),
                                               true);
}

int64_t mg_websocket_write_text_then_exec(mg_connection* connection, const char* text, std::size_t length,
                                          const struct iovec* vectors, int count, bool& textWritten) {
    const web_socket_frame_writer::LeadFrame lead{text, length};
    return web_socket_frame_writer::WriteFrame(connection, MG_WEBSOCKET_OPCODE_BINARY, vectors, std::max(count, 0),
                                               true, &lead, &textWritten);
}

bool WebSocketAckMatcher::Acknowledge(uint32_t key, uint64_t& last, uint64_t& count) {
    // The 32-bit difference: right across a wrap of the kernel's key.
    acknowledged_ += static_cast<uint32_t>(key - lastKey_);
    lastKey_ = key;
    count = 0;
    while (!queue_.empty() && queue_.front() <= acknowledged_) {
        last = queue_.front();
        queue_.pop_front();
        ++count;
    }
    return count > 0;
}

}  // namespace ORK710_NS
