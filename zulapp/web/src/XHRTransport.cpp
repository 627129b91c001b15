/*
 * Reads the body of one HTTP request and builds its 200 response, in one of two modes fixed at
 * construction. In chunked mode Begin queues the head, WriteBytes frames its input behind it, and
 * WriteLastChunk adds the end chunk. Otherwise WriteBytes only gathers the bytes, and
 * WriteLastChunk builds the head once the length is known. Both modes send through held_, which
 * SendHeld empties to the connection, so the order in which bytes are appended there is the order
 * on the wire.
 */
#include "XHRTransport.hpp"

#include <civetweb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::WaitToken;

namespace xhr_transport {
namespace {

// Asked of the system once, on the first call; the static's initialisation is thread-safe, so
// request threads can share it.
uint32_t PageSize() {
    static const uint32_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<uint32_t>(size) : 4096u;
    }();
    return page;
}

bool Fired(WaitToken* token) { return token != nullptr && token->IsSignalled(); }

}  // namespace
}  // namespace xhr_transport

XHRTransport::XHRWaitToken::XHRWaitToken(WaitToken* caller, mg_connection* connection)
    : WaitToken(caller), connection_(connection) {}

XHRTransport::XHRWaitToken::~XHRWaitToken() {
    if (IsSignalled()) {
        // A blocked transfer ended by the stop: the connection is not
        // reused, whatever is left of the request.
        mg_disable_connection_keep_alive(connection_);
    }
}

XHRTransport::XHRTransport(mg_connection* connection, int64_t bodyLength, const char* contentType, bool chunked)
    : connection_(connection), bodyRemaining_(bodyLength), contentType_(contentType), chunked_(chunked) {}

// Nothing is sent yet: the head waits in held_ and leaves with the first bytes of the body, or
// through Finish if no body follows.
bool XHRTransport::Begin() {
    if (chunked_) {
        const mg_request_info* request = mg_get_request_info(connection_);
        AppendHead(held_, request != nullptr ? request->http_version : nullptr, contentType_, -1, KeepsAlive());
    }
    return true;
}

bool XHRTransport::Finish() { return SendHeld(); }

bool XHRTransport::KeepsAlive() const {
    // The server's own rule: a "Connection" header keeps the connection
    // only when it names keep-alive; without one, HTTP/1.1 keeps it.
    if (const char* header = mg_get_header(connection_, "Connection")) {
        // For "Upgrade, Keep-Alive" the first pass compares "Upgrade" (7 characters) and moves on,
        // the second skips the comma and space and matches. The length test keeps a longer name
        // that merely starts with keep-alive from matching.
        for (const char* at = header; *at != '\0';) {
            while (*at == ' ' || *at == '\t' || *at == ',') {
                ++at;
            }
            const char* end = at;
            while (*end != '\0' && *end != ',') {
                ++end;
            }
            const char* last = end;
            while (last > at && (last[-1] == ' ' || last[-1] == '\t')) {
                --last;
            }
            if (last - at == 10 && ::strncasecmp(at, "keep-alive", 10) == 0) {
                return true;
            }
            at = end;
        }
        return false;
    }
    const mg_request_info* request = mg_get_request_info(connection_);
    return request != nullptr && request->http_version != nullptr && std::strcmp(request->http_version, "1.1") == 0;
}

// Appends to out and keeps what is already there. A negative length selects chunked transfer
// coding in place of a Content-Length line.
void XHRTransport::AppendHead(std::vector<uint8_t>& out, const char* httpVersion, const char* contentType,
                              long long length, bool keepAlive) {
    // HTTP dates need English names whatever the locale; the tables are indexed by tm_wday,
    // counted from Sunday, and tm_mon, counted from January.
    static constexpr const char* Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    (void)::gmtime_r(&now, &utc);
    char lengthLine[48];
    if (length < 0) {
        std::snprintf(lengthLine, sizeof lengthLine, "Transfer-Encoding: chunked\r\n");
    } else {
        std::snprintf(lengthLine, sizeof lengthLine, "Content-Length: %lld\r\n", length);
    }
    const char* version = httpVersion != nullptr ? httpVersion : "1.1";
    // Room for the fixed text (under 256 bytes) and the three variable parts.
    const std::size_t room = 256 + std::strlen(version) + std::strlen(contentType) + sizeof lengthLine;
    const std::size_t at = out.size();
    out.resize(at + room);
    const int size = std::snprintf(
        reinterpret_cast<char*>(out.data() + at), room,
        "HTTP/%s 200 OK\r\nCache-Control: no-cache, no-store, must-revalidate, private, max-age=0\r\n"
        "Expires: 0\r\nPragma: no-cache\r\nContent-Type: %s\r\n%sDate: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n"
        "Connection: %s\r\n\r\n",
        version, contentType, lengthLine, Days[utc.tm_wday % 7], utc.tm_mday, Months[utc.tm_mon % 12],
        utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec, keepAlive ? "keep-alive" : "close");
    // Cuts the spare room and the terminating null off again. snprintf returns the length it
    // wanted, not what it stored, hence the bound; a negative result leaves out as it was.
    out.resize(at + (size > 0 ? std::min(static_cast<std::size_t>(size), room - 1) : 0));
}

int32_t XHRTransport::ReadBytes(uint8_t* destination, int32_t count, WaitToken* token) {
    if (destination == nullptr || count < 0) {
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    if (xhr_transport::Fired(token)) {
        return -1;
    }
    const int read = mg_read(connection_, destination, static_cast<std::size_t>(count));
    // Noted before the error return below, so that a failed read counts as well as an early end.
    // With a body of 100 bytes and 60 read, a read of 0 leaves 40 outstanding and sets the mark,
    // which then stays set.
    cutShort_ = cutShort_ || (read <= 0 && bodyRemaining_ > 0);
    if (xhr_transport::Fired(token) || read < 0) {
        return -1;
    }
    bodyRemaining_ -= read;
    return read;
}

// The frame needs room for count + ChunkOverhead bytes. A count of 4096 gives "1000", CR LF, the
// data and CR LF, 4104 bytes in all; a count of 0 gives the 5 bytes that end a chunked body, and
// source may then be null.
std::size_t XHRTransport::FrameChunk(const uint8_t* source, uint32_t count, uint8_t* frame) {
    char head[ChunkOverhead];
    const int headLength = std::snprintf(head, sizeof head, "%x\r\n", count);
    std::memcpy(frame, head, static_cast<std::size_t>(headLength));
    std::size_t length = static_cast<std::size_t>(headLength);
    if (count > 0) {
        std::memcpy(frame + length, source, count);
        length += count;
    }
    frame[length++] = '\r';
    frame[length++] = '\n';
    return length;
}

// Grows held_ by the largest possible frame, frames in place without a second buffer, then trims
// to the length really used.
void XHRTransport::HoldChunk(const uint8_t* source, uint32_t count) {
    const std::size_t at = held_.size();
    held_.resize(at + count + ChunkOverhead);
    held_.resize(at + FrameChunk(source, count, held_.data() + at));
}

// A short write counts as failure. The bytes are dropped either way, so only this return value
// tells of the loss; a later call finds nothing held and returns true.
bool XHRTransport::SendHeld() {
    if (held_.empty()) {
        return true;
    }
    const bool sent = mg_write(connection_, held_.data(), held_.size()) == static_cast<int>(held_.size());
    held_.clear();
    return sent;
}

int32_t XHRTransport::WriteBytes(const uint8_t* source, int32_t count, WaitToken* token) {
    using namespace xhr_transport;
    if (source == nullptr || count <= 0) {
        return -1;
    }
    if (!chunked_) {
        if (Fired(token)) {
            return -1;
        }
        gathered_.insert(gathered_.end(), source, source + count);
        return count;
    }
    // Page-sized chunks framed side by side; a batch of pages leaves at
    // once, a shorter rest waits for the next write or the flush.
    const uint32_t page = PageSize();
    const std::size_t batch = static_cast<std::size_t>(PagesPerBatch) * page;
    const auto total = static_cast<uint32_t>(count);
    // With 4096-byte pages, 10000 bytes become chunks of 4096, 4096 and 1808. The token is checked
    // before each one, so -1 can come after earlier chunks were already held or sent.
    for (uint32_t sent = 0; sent < total;) {
        if (Fired(token)) {
            return -1;
        }
        const uint32_t length = std::min(page, total - sent);
        HoldChunk(source + sent, length);
        sent += length;
        if (held_.size() >= batch && !SendHeld()) {
            return -1;
        }
    }
    return count;
}

// Meant to run once per response: another call would add a second end chunk or, unchunked, a
// second head with length 0.
bool XHRTransport::WriteLastChunk(WaitToken* token) {
    if (xhr_transport::Fired(token)) {
        return false;
    }
    if (!chunked_) {
        const mg_request_info* request = mg_get_request_info(connection_);
        AppendHead(held_, request != nullptr ? request->http_version : nullptr, contentType_,
                   static_cast<long long>(gathered_.size()), KeepsAlive());
        held_.insert(held_.end(), gathered_.begin(), gathered_.end());
        gathered_.clear();
        return SendHeld();
    }
    HoldChunk(nullptr, 0);
    return SendHeld();
}

}  // namespace ORK710_NS
