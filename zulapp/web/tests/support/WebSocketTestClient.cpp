/*
 * Performs the client half of a WebSocket handshake and framing directly on a blocking TCP socket.
 * The constructor connects, sends the request and reads the answer's head; after that, sending and
 * receiving work on the same descriptor. A step that fails there leaves the status line empty
 * rather than throwing, so callers check Upgraded() before exchanging frames. Send builds a frame
 * and hands it to SendFrame, which also takes bytes prepared earlier by Frame.
 */
#include "WebSocketTestClient.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "SocketExchange.hpp"

namespace webtest {

WebSocketClient::WebSocketClient(uint16_t port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return;
    }
    // Without this, Nagle's algorithm could hold back a small frame until earlier data is
    // acknowledged.
    const int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // A server that never answers fails the test instead of hanging it.
    const timeval limit{60 * ZUL_TEST_TIME_SCALE, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!SendAll(fd_, request.data(), request.size())) {
        return;
    }
    std::string head;
    char byte = 0;
    // Reading single bytes stops exactly after the blank line, so a frame sent right behind the
    // head stays in the socket for Receive. A close, an error or the receive timeout ends the loop
    // too, and the status then stays empty.
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &byte, 1, 0) == 1) {
        head += byte;
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
        status_ = head.substr(0, head.find("\r\n"));
    }
}

WebSocketClient::~WebSocketClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string WebSocketClient::Frame(const std::string& payload, int opcode) {
    std::string frame{static_cast<char>(0x80 | opcode)};
    // The length takes the shortest form, high byte first, with the mask bit in its first byte: 5
    // gives 0x85, 300 gives 0xFE 0x01 0x2C.
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xFF);
        }
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    const std::size_t start = frame.size();
    frame += payload;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
    }
    return frame;
}

bool WebSocketClient::Send(const std::string& payload, int opcode) { return SendFrame(Frame(payload, opcode)); }

bool WebSocketClient::SendFrame(const std::string& frame) {
    return fd_ >= 0 && SendAll(fd_, frame.data(), frame.size());
}

bool WebSocketClient::Receive(std::string& payload, int* opcode) {
    unsigned char header[2];
    // A server must not mask its frames, so a set mask bit counts as failure.
    if (fd_ < 0 || !ReceiveAll(fd_, reinterpret_cast<char*>(header), 2) || (header[1] & 0x80) != 0) {
        return false;
    }
    std::size_t length = header[1] & 0x7F;
    if (length == 126) {
        unsigned char extended[2];
        if (!ReceiveAll(fd_, reinterpret_cast<char*>(extended), 2)) {
            return false;
        }
        length = (std::size_t{extended[0]} << 8) | extended[1];
    } else if (length == 127) {
        unsigned char extended[8];
        if (!ReceiveAll(fd_, reinterpret_cast<char*>(extended), 8)) {
            return false;
        }
        length = 0;
        for (unsigned char byte : extended) {
            length = (length << 8) | byte;
        }
    }
    // Set before the payload is read, so opcode and payload hold a whole frame only when the
    // result is true.
    if (opcode != nullptr) {
        *opcode = header[0] & 0x0F;
    }
    payload.resize(length);
    return ReceiveAll(fd_, payload.data(), length);
}

void WebSocketClient::Abort() {
    if (fd_ >= 0) {
        // Lingering for zero seconds makes close drop unsent data and send RST instead of FIN.
        const linger reset{1, 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::close(fd_);
        // Keeps the destructor from closing a number the system may have reused, and makes later
        // sends and receives return false.
        fd_ = -1;
    }
}

}  // namespace webtest
