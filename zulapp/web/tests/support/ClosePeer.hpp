// python3-websockets as a peer that reports the close code it received
// (close_peer.py): started with its arguments, its lines read in turn.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace webtest {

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
