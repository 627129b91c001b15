// Python peers of the web server's tests: any script run to its end, and
// python3-websockets reporting the close code it received (close_peer.py),
// its lines read in turn.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace webtest {

// Runs command (a peer's script) to its end: what it printed, and its exit
// status in status.
std::string PeerOutput(const std::string& command, int& status);

class ClosePeer {
public:
    // mode: "text", "code N" or "wait" (see close_peer.py).
    ClosePeer(uint16_t port, const std::string& path, const std::string& mode);
    ~ClosePeer();
    ClosePeer(const ClosePeer&) = delete;
    ClosePeer& operator=(const ClosePeer&) = delete;
    // The next line without its newline; empty once the peer has ended
    // (each wait of the peer is bounded).
    std::string Line();

private:
    FILE* pipe_ = nullptr;
};

// The one line "closed CODE" of a peer that needs nothing from the test.
std::string CloseSeenBy(uint16_t port, const std::string& path, const std::string& mode);

}  // namespace webtest
