// DNS messages over TCP as both name responders carry them, on their
// servers and on the clients that ask a truncated answer again: each
// message follows a two-byte length in network byte order (RFC 1035 section
// 4.2.2, RFC 4795 section 2.5), so that one message is at most 65,535 bytes.
// A stream is cut at those lengths and each message is decoded once, when
// it is whole; no more than one message and its prefix is ever held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DNSPacket.hpp"
#include "ZIDUD.Networking.hpp"
#include "ZIDUD.TcpServer.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.Timer.hpp"

namespace ORK710_NS {

// The message encoded after its length; empty when it does not fit a length.
SharedPtr<BytesBuffer> EncodeFramed(const DNSAbstractPacket& packet);

// The bytes of one connection cut into messages at their length prefixes.
class DNSStreamReader {
public:
    static constexpr int32_t PrefixLength = 2;
    static constexpr int32_t MaxMessage = 65535;
    // A message has at least its header.
    static constexpr int32_t MinMessage = 12;

    enum Outcome : int { NeedMore = 0, Complete = 1, Malformed = 2 };

    // Reads the chunk: each message it completes (without its prefix) is
    // appended to messages in order. Complete when the chunk ended on a
    // message boundary, NeedMore when a message is under way, Malformed
    // when a length is shorter than a header (the stream cannot be followed).
    int Feed(const uint8_t* bytes, int32_t count, std::vector<SharedPtr<BytesBuffer>>& messages);
    // Bytes held of the message under way, its prefix included.
    int32_t Held() const { return static_cast<int32_t>(held_.size()); }
    void Reset() { held_.clear(); }

private:
    std::vector<uint8_t> held_;
};

// The connections of a responder's TCP server: each peer's stream, and a
// time-out that drops a peer whose next message has not come whole within
// it (counted from the connection and from each message answered), so that
// an idle peer or one that sends a byte at a time holds a connection only
// that long.
class DNSTcpConnections {
public:
    using IEndPoint = VivedOzuzoveDezezazudNs::Networking::IEndPoint;
    using TcpServer = VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpServer;

    static constexpr uint32_t DefaultTimeoutMs = 10000;

    DNSTcpConnections();
    ~DNSTcpConnections();
    DNSTcpConnections(const DNSTcpConnections&) = delete;
    DNSTcpConnections& operator=(const DNSTcpConnections&) = delete;

    // Taken by the next Open.
    void SetTimeout(uint32_t milliseconds) ZIDUD_EXCLUDES(mutex);
    // Serves the server's peers from now on; false when the time-out's timer
    // cannot be made.
    bool Open(const SharedPtr<TcpServer>& server) ZIDUD_EXCLUDES(mutex);
    // Forgets every peer and stops the timer, waiting for a check under way.
    void Close() ZIDUD_EXCLUDES(mutex);

    void Connected(const SharedPtr<IEndPoint>& peer) ZIDUD_EXCLUDES(mutex);
    void Disconnected(const SharedPtr<IEndPoint>& peer) ZIDUD_EXCLUDES(mutex);
    // The whole messages the chunk completes; false when the peer is unknown
    // or its stream malformed (the caller drops it).
    bool Receive(const SharedPtr<IEndPoint>& peer, const BytesBuffer& chunk,
                 std::vector<SharedPtr<BytesBuffer>>& messages) ZIDUD_EXCLUDES(mutex);
    // Receives the chunk and hands each whole message it completes to
    // answer in turn; the peer is dropped when its stream is malformed or
    // answer returns false.
    void Serve(const SharedPtr<IEndPoint>& peer, const BytesBuffer& chunk,
               const std::function<bool(const SharedPtr<BytesBuffer>&)>& answer) ZIDUD_EXCLUDES(mutex);
    // Sends the message after its length; false when it was not accepted
    // whole (the caller drops the peer).
    bool Send(const SharedPtr<IEndPoint>& peer, const DNSAbstractPacket& message) ZIDUD_EXCLUDES(mutex);
    // Forgets the peer and has the server disconnect it.
    void Drop(const SharedPtr<IEndPoint>& peer) ZIDUD_EXCLUDES(mutex);
    // Peers connected now.
    int Count() ZIDUD_EXCLUDES(mutex);

private:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        SharedPtr<IEndPoint> peer;
        DNSStreamReader reader;
        Clock::time_point deadline;
    };

    void OnCheck(const VivedOzuzoveDezezazudNs::RawPtr& argument) ZIDUD_EXCLUDES(mutex);

    VivedOzuzoveDezezazudNs::Threading::Mutex mutex;
    uint32_t timeoutMs ZIDUD_GUARDED_BY(mutex) = DefaultTimeoutMs;
    SharedPtr<TcpServer> server ZIDUD_GUARDED_BY(mutex);
    SharedPtr<VivedOzuzoveDezezazudNs::Timer> timer ZIDUD_GUARDED_BY(mutex);
    std::map<std::string, Connection> connections ZIDUD_GUARDED_BY(mutex);

public:
    ZIDUD_INSTANCE_DELEGATE(DNSTcpConnections, 1, checkHandler_, OnCheck, const VivedOzuzoveDezezazudNs::RawPtr&);
};

}  // namespace ORK710_NS
