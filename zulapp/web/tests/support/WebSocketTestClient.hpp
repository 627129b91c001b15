// A browser's side of a WebSocket over a plain loopback socket, for the web
// server's tests and benchmark: the upgrade request, then masked binary
// frames out and the server's unmasked frames in.
#pragma once

#include <cstdint>
#include <string>

namespace webtest {

class WebSocketClient {
public:
    // Connects and sends the upgrade request for path; Status() is the
    // answer's status line ("" when the server closed instead).
    WebSocketClient(uint16_t port, const std::string& path);
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    const std::string& Status() const { return status_; }
    bool Upgraded() const { return status_.rfind("HTTP/1.1 101", 0) == 0; }

    // One frame with FIN set, masked.
    bool Send(const std::string& payload, int opcode = 2);
    // Such a frame's bytes, made once for frames sent again and again.
    static std::string Frame(const std::string& payload, int opcode = 2);
    bool SendFrame(const std::string& frame);
    // One frame from the server; false when the connection ended first.
    bool Receive(std::string& payload, int* opcode = nullptr);
    // Ends the connection with a reset, as a killed browser's does.
    void Abort();

private:
    int fd_ = -1;
    std::string status_;
};

}  // namespace webtest
