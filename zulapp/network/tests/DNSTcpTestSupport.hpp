// A raw TCP peer of a name responder's server, and the cases every such
// server must pass: length-framed messages in any segmentation, a bound on
// what a peer may send, and a time-out for a peer that sends too slowly or
// not at all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "DNSTestSupport.hpp"
#include "PrivateNetwork.hpp"

namespace dnstcptest {

using dnstest::Bytes;
using NetworkAbstractionLayerNs::test::ChildReport;

// The time-out the tests give the servers: longer than a quick peer needs,
// far shorter than the tests wait.
constexpr uint32_t TestTimeoutMs = 2000;
// A time-out no case waits for.
constexpr uint32_t LongTimeoutMs = 120000;

// The TCP connections this network has opened (its ActiveOpens count).
inline long ConnectionsOpened() {
    return std::atol(ChildReport::Output("awk '/^Tcp:/ { if (n++) print $6 }' /proc/net/snmp").c_str());
}

// Whether a connect attempt of this network to the port is under way: a
// socket in SYN-SENT in /proc/net/tcp. The tests whose peers never complete
// a handshake use it as an event: such an attempt hangs until the client's
// own connect time-out ends it.
inline bool ConnectAttemptUnderWay(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    (void)std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state) || state != "02") {
            continue;
        }
        const size_t colon = remote.find(':');
        if (colon != std::string::npos && std::strtoul(remote.c_str() + colon + 1, nullptr, 16) == port) {
            return true;
        }
    }
    return false;
}

// Ends a peer script that hears datagrams on the port of its address and
// takes "end" as its cue.
inline void EndPeer(const char* address, uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(address);
    if (s >= 0) {
        (void)::sendto(s, "end", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(s);
    }
}

// Whether the peer script read through the pipe has said "ready".
inline bool PeerReady(FILE* peer) {
    char line[256];
    return peer != nullptr && fgets(line, sizeof line, peer) != nullptr && std::string(line) == "ready\n";
}

inline Bytes Framed(const Bytes& message) {
    Bytes out{static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size() & 0xFF)};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

inline int Connect(const char* ip, uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(ip);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// What came back on one connection: each reply without its length, and
// whether the server ended the connection.
struct Heard {
    std::vector<Bytes> replies;
    bool closed = false;
};

// Sends the chunks in turn, listening pauseMs after each; then listens until
// the server ends the connection or stays quiet for quietMs.
inline Heard Exchange(int s, const std::vector<Bytes>& chunks, int pauseMs, int quietMs = 1500) {
    Heard heard;
    Bytes stream;
    auto listen = [&](int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!heard.closed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{s, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                return false;
            }
            uint8_t chunk[4096];
            const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
            if (n <= 0) {
                heard.closed = true;
                break;
            }
            stream.insert(stream.end(), chunk, chunk + n);
            while (stream.size() >= 2 && stream.size() >= 2u + ((stream[0] << 8) | stream[1])) {
                const size_t end = 2u + ((stream[0] << 8) | stream[1]);
                heard.replies.emplace_back(stream.begin() + 2, stream.begin() + static_cast<long>(end));
                stream.erase(stream.begin(), stream.begin() + static_cast<long>(end));
            }
        }
        return true;
    };
    for (const Bytes& chunk : chunks) {
        if (heard.closed || ::send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) {
            heard.closed = true;
            break;
        }
        (void)listen(pauseMs);
    }
    while (!heard.closed && listen(quietMs)) {
    }
    return heard;
}

inline Heard ExchangeOnce(ChildReport& report, const char* ip, uint16_t port, const std::vector<Bytes>& chunks,
                          int pauseMs, int quietMs = 1500) {
    const int s = Connect(ip, port);
    report.Check(s >= 0, "connected");
    if (s < 0) {
        return Heard();
    }
    Heard heard = Exchange(s, chunks, pauseMs, quietMs);
    ::close(s);
    return heard;
}

// A reply to the query: its identifier with the response bit.
inline bool Answers(const Bytes& reply, const Bytes& query) {
    return reply.size() > 12 && reply[0] == query[0] && reply[1] == query[1] && (reply[2] & 0x80) != 0;
}

// The cases of a server given TestTimeoutMs at ip:port; query is a message
// it answers. setTimeout changes the server's time-out for the connections
// it accepts next.
inline void CheckFramedBoundedAndTimed(ChildReport& report, const char* ip, uint16_t port, const Bytes& query,
                                       const std::function<void(uint32_t)>& setTimeout) {
    const Bytes framed = Framed(query);

    // Cut into one-byte segments: answered once, whole.
    std::vector<Bytes> bytes;
    for (uint8_t b : framed) {
        bytes.push_back(Bytes{b});
    }
    Heard heard = ExchangeOnce(report, ip, port, bytes, 5);
    report.Check(heard.replies.size() == 1 && Answers(heard.replies[0], query) && !heard.closed,
                 "a query in one-byte segments is answered once: " + std::to_string(heard.replies.size()));

    // Two in one segment, then one split between two: all three answered.
    const Bytes two = dnstest::Cat({framed, framed, Bytes(framed.begin(), framed.begin() + 5)});
    heard = ExchangeOnce(report, ip, port, {two, Bytes(framed.begin() + 5, framed.end())}, 200);
    report.Check(heard.replies.size() == 3 && !heard.closed,
                 "three queries across two segments: " + std::to_string(heard.replies.size()));

    // A length shorter than a header: the stream cannot be followed.
    heard = ExchangeOnce(report, ip, port, {Bytes{0, 5, 1, 2, 3, 4, 5}}, 200);
    report.Check(heard.replies.empty() && heard.closed, "a length shorter than a header ends the connection");

    // The longest length, followed by more than it covers, of a message
    // whose header promises more questions than the length holds: the
    // connection ends at the length, and nothing beyond it is kept. (Read
    // without the length, the same bytes are a query whose 65,535 questions
    // would take 458 KB.) The time-out is far beyond the wait for the close
    // here, so that a close can only be the length's, however slowly a
    // loaded machine gets there.
    Bytes huge = {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    const Bytes question = {1, 'a', 0, 0, 1, 0, 1};
    while (huge.size() < 70000) {
        huge.insert(huge.end(), question.begin(), question.end());
    }
    std::vector<Bytes> segments;
    for (size_t at = 0; at < huge.size(); at += 1000) {
        segments.emplace_back(huge.begin() + static_cast<long>(at),
                              huge.begin() + static_cast<long>(std::min(huge.size(), at + 1000)));
    }
    setTimeout(LongTimeoutMs);
    heard = ExchangeOnce(report, ip, port, segments, 1, static_cast<int>(LongTimeoutMs / 2));
    setTimeout(TestTimeoutMs);
    report.Check(heard.replies.empty() && heard.closed, "a message that does not fit its length ends the connection");

    // A peer that sends a byte now and then, or nothing, is dropped after
    // the time-out (the query would take twelve time-outs to arrive).
    const int pause = static_cast<int>(TestTimeoutMs * 12 / framed.size());
    heard = ExchangeOnce(report, ip, port, bytes, pause);
    report.Check(heard.replies.empty() && heard.closed, "a peer sending a byte at a time is dropped");
    heard = ExchangeOnce(report, ip, port, {}, 0, static_cast<int>(TestTimeoutMs * 5));
    report.Check(heard.replies.empty() && heard.closed, "an idle peer is dropped");
}

}  // namespace dnstcptest
