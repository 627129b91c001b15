// A browser's XMLHttpRequest side of "/xhr/thrift" for the binding
// benchmarks: calls posted on one kept-alive HTTP/1.1 connection over a
// plain loopback socket, each reply's body read whole, sent with a length or
// chunked.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "LoopbackDriver.hpp"
#include "SocketExchange.hpp"

namespace rpcbench {

class HttpPostClient {
public:
    explicit HttpPostClient(uint16_t port) : fd(port != 0 ? rpctest::ConnectLoopback(port) : -1) {
        // The call leaves behind its head at once: with Nagle's rule it would
        // wait for the server's delayed acknowledgement of the head (~40 ms).
        const int one = 1;
        if (fd >= 0) {
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
    }
    ~HttpPostClient() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    HttpPostClient(const HttpPostClient&) = delete;
    HttpPostClient& operator=(const HttpPostClient&) = delete;

    bool Ready() const { return fd >= 0; }
    // The call posted to path and its reply's body.
    bool Post(const std::string& path, const std::string& call, std::string& body) {
        return Send(path, call) && Read(body);
    }
    // The call posted, its response not read yet.
    bool Send(const std::string& path, const std::string& call) {
        const std::string request = "POST " + path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nClient-GUID: bench\r\n"
                                    "Content-Type: application/vnd.apache.thrift.binary; charset=x-user-defined\r\n"
                                    "Content-Length: " +
                                    std::to_string(call.size()) + "\r\n\r\n";
        // Head and call apart: a large call is not copied.
        return webtest::SendAll(fd, request.data(), request.size()) && webtest::SendAll(fd, call.data(), call.size());
    }
    // The next response's body (status 200 only).
    bool Read(std::string& body) {
        std::string head;
        if (!ReadUntil("\r\n\r\n", head) || head.rfind("HTTP/1.1 200", 0) != 0) {
            return false;
        }
        body.clear();
        const std::size_t length = head.find("Content-Length: ");
        if (length != std::string::npos) {
            return Take(std::stoul(head.substr(length + 16)), body);
        }
        for (;;) {
            std::string size;
            if (!ReadUntil("\r\n", size)) {
                return false;
            }
            const std::size_t chunk = std::stoul(size, nullptr, 16);
            std::string crlf;
            if (!Take(chunk, body) || !ReadUntil("\r\n", crlf)) {
                return false;
            }
            if (chunk == 0) {
                return true;
            }
        }
    }
    // The bytes read from the connection so far: head, chunk lines and body.
    std::size_t BytesRead() const { return received; }

private:
    // Bytes up to and with the marker into out (from what is buffered first).
    bool ReadUntil(const std::string& marker, std::string& out) {
        for (;;) {
            const std::size_t found = pending.find(marker, at);
            if (found != std::string::npos) {
                out.assign(pending, at, found + marker.size() - at);
                at = found + marker.size();
                return true;
            }
            if (!Fill()) {
                return false;
            }
        }
    }
    bool Take(std::size_t count, std::string& out) {
        while (pending.size() - at < count) {
            if (!Fill()) {
                return false;
            }
        }
        out.append(pending, at, count);
        at += count;
        return true;
    }
    // More bytes after what is unread (the read ones dropped first).
    bool Fill() {
        pending.erase(0, at);
        at = 0;
        const std::size_t held = pending.size();
        pending.resize(held + (1 << 16));
        const ssize_t got = ::recv(fd, pending.data() + held, 1 << 16, 0);
        pending.resize(held + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        received += static_cast<std::size_t>(std::max<ssize_t>(got, 0));
        return got > 0;
    }

    int fd;
    std::string pending;
    std::size_t at = 0;  // the first unread byte of pending
    std::size_t received = 0;
};

}  // namespace rpcbench
