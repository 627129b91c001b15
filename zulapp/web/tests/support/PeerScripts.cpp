/*
 * Runs Python peers as child processes through popen and reads what they print, either whole with
 * the final status or line by line while the peer runs.
 */
#include "PeerScripts.hpp"

#include <cstring>
#include "TestPaths.hpp"

namespace webtest {

std::string PeerOutput(const std::string& command, int& status) {
    std::string lines;
    FILE* peer = ::popen(command.c_str(), "r");
    if (peer == nullptr) {
        status = -1;
        return lines;
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, peer) != nullptr) {
        lines += buffer;
    }
    // pclose waits for the child and gives its wait status: 0 for success, but 256 on Linux for
    // exit code 1.
    status = ::pclose(peer);
    return lines;
}

ClosePeer::ClosePeer(uint16_t port, const std::string& path, const std::string& mode) {
    // The shell splits an unquoted mode such as "code 1000" into two arguments; the quotes keep
    // path as one.
    const std::string command = std::string("/usr/bin/python3 ") + testpaths::SourcePath("zulapp/web/tests/close_peer.py") + " " + std::to_string(port) +
                                " '" + path + "' " + mode;
    pipe_ = ::popen(command.c_str(), "r");
}

ClosePeer::~ClosePeer() {
    if (pipe_ != nullptr) {
        (void)::pclose(pipe_);
    }
}

std::string ClosePeer::Line() {
    char line[256];
    if (pipe_ == nullptr || std::fgets(line, sizeof line, pipe_) == nullptr) {
        return {};
    }
    return std::string(line, std::strcspn(line, "\n"));
}

std::string CloseSeenBy(uint16_t port, const std::string& path, const std::string& mode) {
    return ClosePeer(port, path, mode).Line();
}

}  // namespace webtest
