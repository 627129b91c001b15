// The byte transport of one "/xhr/thrift" request: reads take the request's
// body (up to its declared length), each write leaves as one chunk of the
// chunked response body (at most one memory page: a longer write is split)
// and the flush ends the body with the zero-length chunk.
//
// The response head and the framed chunks are gathered and handed to the
// connection in one write: at the flush, or as soon as a batch of pages is
// framed. A short reply leaves in one segment (the server sends without
// delay, so each write would otherwise be a segment of its own).
//
// The handler runs the request under one XHRWaitToken linked under the web
// server's stop token: once it has fired, every later transfer fails at
// once, and the connection is closed after the request. A read already
// blocked in the HTTP server ends with the server's stop or its request
// time-out ("request_timeout_ms").
#pragma once

#include <cstdint>
#include <vector>

#include "Thrift.Transport.hpp"
#include "ZIDUD.WaitToken.hpp"

struct mg_connection;

namespace ORK710_NS {

class XHRTransport final : public Thrift::Transport::THttpRequestTransport {
public:
    // The token of one request, on the handler's stack, linked under the
    // caller's (it starts fired under a fired one). When it has fired, the
    // connection is marked to close after the request; the mark is set on
    // the request's own thread, at the token's end.
    class XHRWaitToken final : public VivedOzuzoveDezezazudNs::WaitToken {
    public:
        XHRWaitToken(VivedOzuzoveDezezazudNs::WaitToken* caller, mg_connection* connection);
        ~XHRWaitToken() override;
        XHRWaitToken(const XHRWaitToken&) = delete;
        XHRWaitToken& operator=(const XHRWaitToken&) = delete;

    private:
        mg_connection* const connection_;
    };

    // connection: the request's, used only on the request's thread while
    // the handler holds it; bodyLength: the request's declared body length.
    // chunked false (a client of HTTP/1.0, which knows no chunks): the reply
    // is gathered and leaves at the flush with its length.
    XHRTransport(mg_connection* connection, int64_t bodyLength, const char* contentType, bool chunked);
    ~XHRTransport() override = default;
    XHRTransport(const XHRTransport&) = delete;
    XHRTransport& operator=(const XHRTransport&) = delete;

    // Body bytes: 1 to count, 0 at the end of the body, -1 on an error or a
    // fired token (the request's XHRWaitToken).
    int32_t ReadBytes(uint8_t* destination, int32_t count, VivedOzuzoveDezezazudNs::WaitToken* token) override;
    // count bytes as chunks: count, or -1 when any chunk was not sent whole.
    int32_t WriteBytes(const uint8_t* source, int32_t count, VivedOzuzoveDezezazudNs::WaitToken* token) override;

    // The response head (200, the content type, chunked), held for the first
    // chunks; gathering: nothing yet.
    bool Begin();
    // Hands over what is still held (a head with no body after it: a call
    // that gets no reply): false when it could not be sent.
    bool Finish();
    // Body bytes the reads have not taken.
    int64_t BodyRemaining() const noexcept { return bodyRemaining_; }
    // Whether a read found the body ended (time-out, close) before its length.
    bool BodyCutShort() const noexcept { return cutShort_; }

    // The chunk's framing: the length in lower-case hexadecimal, CR LF, the
    // bytes, CR LF (the zero-length chunk: "0\r\n\r\n").
    static std::size_t FrameChunk(const uint8_t* source, uint32_t count, uint8_t* frame);
    static constexpr std::size_t ChunkOverhead = 8 + 2 + 2;

protected:
    bool WriteLastChunk(VivedOzuzoveDezezazudNs::WaitToken* token) override;

    // The head of a 200 response as the HTTP server writes it: the status
    // line in the request's version, no caching, the content type, the
    // length (or chunked when length < 0), the date and the connection's fate.
    static void AppendHead(std::vector<uint8_t>& out, const char* httpVersion, const char* contentType,
                           long long length, bool keepAlive);

private:
    // Frames a chunk after what is held.
    void HoldChunk(const uint8_t* source, uint32_t count);
    // What is held, in one write.
    bool SendHeld();
    // Whether the server keeps the connection after this response.
    bool KeepsAlive() const;

    // Pages of a long write framed into one hand-over to the connection.
    static constexpr uint32_t PagesPerBatch = 16;

    mg_connection* const connection_;
    int64_t bodyRemaining_;
    const char* const contentType_;
    const bool chunked_;
    bool cutShort_ = false;
    std::vector<uint8_t> gathered_;
    // The head and the framed chunks not handed over yet.
    std::vector<uint8_t> held_;
};

}  // namespace ORK710_NS
