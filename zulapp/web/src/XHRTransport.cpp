#include "XHRTransport.hpp"

#include <civetweb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::WaitToken;

namespace {

uint32_t PageSize() {
    static const uint32_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<uint32_t>(size) : 4096u;
    }();
    return page;
}

bool Fired(WaitToken* token) { return token != nullptr && token->IsSignalled(); }

}  // namespace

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

bool XHRTransport::Begin() { return !chunked_ || mg_send_http_ok(connection_, contentType_, -1) >= 0; }

int32_t XHRTransport::ReadBytes(uint8_t* destination, int32_t count, WaitToken* token) {
    if (destination == nullptr || count < 0) {
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    if (Fired(token)) {
        return -1;
    }
    const int read = mg_read(connection_, destination, static_cast<std::size_t>(count));
    if (Fired(token) || read < 0) {
        return -1;
    }
    bodyRemaining_ -= read;
    return read;
}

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

bool XHRTransport::SendChunk(const uint8_t* source, uint32_t count) {
    // One write per chunk: the server sends without delay (TCP_NODELAY), so
    // a chunk written in three parts would leave in three segments.
    uint8_t small[4096 + ChunkOverhead];
    std::vector<uint8_t> large;
    uint8_t* frame = small;
    if (count + ChunkOverhead > sizeof small) {
        large.resize(count + ChunkOverhead);
        frame = large.data();
    }
    const std::size_t length = FrameChunk(source, count, frame);
    return mg_write(connection_, frame, length) == static_cast<int>(length);
}

int32_t XHRTransport::WriteBytes(const uint8_t* source, int32_t count, WaitToken* token) {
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
    const uint32_t page = PageSize();
    const auto total = static_cast<uint32_t>(count);
    if (total <= page) {
        return Fired(token) || !SendChunk(source, total) ? -1 : count;
    }
    // A longer write still leaves as page-sized chunks, framed side by side
    // and handed over in batches: one write per batch instead of per page.
    const uint32_t batch = page * PagesPerBatch;
    uint32_t sent = 0;
    while (sent < total) {
        if (Fired(token)) {
            return -1;
        }
        const uint32_t end = sent + std::min(batch, total - sent);
        framed_.resize(static_cast<std::size_t>(PagesPerBatch) * (page + ChunkOverhead));
        std::size_t length = 0;
        for (uint32_t at = sent; at < end; at += std::min(page, end - at)) {
            length += FrameChunk(source + at, std::min(page, end - at), framed_.data() + length);
        }
        if (mg_write(connection_, framed_.data(), length) != static_cast<int>(length)) {
            return -1;
        }
        sent = end;
    }
    return count;
}

bool XHRTransport::WriteLastChunk(WaitToken* token) {
    if (Fired(token)) {
        return false;
    }
    if (!chunked_) {
        const bool sent = mg_send_http_ok(connection_, contentType_, static_cast<long long>(gathered_.size())) >= 0 &&
                          mg_write(connection_, gathered_.data(), gathered_.size()) ==
                              static_cast<int>(gathered_.size());
        gathered_.clear();
        return sent;
    }
    return SendChunk(nullptr, 0);
}

}  // namespace ORK710_NS
