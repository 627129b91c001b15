/*
 * Runs a TCP transport server over a Supervisor inside the test process and gives tests plain
 * client sockets to drive it. The constructor stops at the first step that fails and leaves ready_
 * false, so Ready() has to be checked before Port() or Connect(), which use the server directly.
 * The free functions work on bare descriptors: one makes a single clock call, one piles up unread
 * replies, and one finds the server's end of a connection. A descriptor returned by a connecting
 * function belongs to the caller, who closes it.
 */
#include "ServerRig.hpp"

#include "ConfigurationInterface.hpp"
#include "LoopbackDriver.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <string>

#include "ThreadPoolTestSupport.h"

namespace terminaltest {

using VivedOzuzoveDezezazudNs::MakeShared;

bool CallTimeStamp(int fd) {
    static const std::string call = rpctest::LoopbackDriver::Call("GetCurrentTimeStamp", 7);
    // Strict header (8), the name (19), the sequence id (4), field 0 as an
    // i64 (11), stop (1).
    constexpr std::size_t replyBytes = 8 + 19 + 4 + 11 + 1;
    // A partial send counts as a failure. MSG_NOSIGNAL turns a write to a closed connection into
    // an error return; without it SIGPIPE could end the test process.
    if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(call.size())) {
        return false;
    }
    char reply[replyBytes];
    std::size_t got = 0;
    // TCP may deliver the 43 bytes in pieces, so they are gathered until complete. Asking for no
    // more than the rest leaves any later bytes for the next read.
    while (got < replyBytes) {
        const ssize_t n = ::recv(fd, reply + got, replyBytes - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    // A reply (message type 2) of the strict form.
    return reply[0] == '\x80' && reply[3] == '\x02';
}

ServerRig::ServerRig(ORK710_NS::TCPTransportServer::Settings settings, uint32_t timeoutMs,
                     const std::string& address, uint64_t arrivingCallBytes) {
    if (!runtimetest::EnsureRuntime()) {
        return;
    }
    CommandLineSettings data;
    data.timeoutMs = timeoutMs;
    data.arrivingCallBytes = arrivingCallBytes;
    // The telnet console only where a test asks for it (Settings::telnetPort).
    data.telnetPort = 0;
    // context is declared before supervisor in the class, so it is destroyed after it.
    supervisor = MakeShared<ORK710_NS::Supervisor>(context, data);
    // The queue has to run before the server starts, because the server's drivers are handed to
    // it.
    if (!supervisor || !supervisor->StartFinalizationQueue()) {
        return;
    }
    settings.address = address;
    settings.configurationPort = 0;
    // Interfaces without the acquisition: these clients only read the clock.
    settings.buildInterface = [](ORK710_NS::ConfigurationInterface&,
                                 const VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::Supervisor>&) {};
    server = MakeShared<ORK710_NS::TCPTransportServer>(settings);
    if (!server) {
        return;
    }
    server->Build(supervisor);
    // Reached only when all the steps before succeeded, so ready_ also implies that supervisor and
    // server are set.
    ready_ = server->Start();
}

ServerRig::~ServerRig() {
    // The server first: its drivers go to the queue, which the Supervisor
    // drains and joins.
    if (server) {
        (void)server->Stop();
        server.Reset();
    }
    if (supervisor) {
        (void)supervisor->StopFinalizationQueue();
    }
}

int ConnectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    // Small requests go out at once instead of waiting for earlier data to be acknowledged. A
    // failure here only affects timing, so it is ignored.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

int ServerRig::Connect() { return ConnectTo(Port()); }

int ConnectNonReader(uint16_t port) { return rpctest::ConnectLoopback(port, 1); }

bool FillWithReplies(int fd, const std::string& request, std::size_t replyBytes) {
    std::size_t limit = SIZE_MAX;
    std::ifstream file("/proc/sys/net/core/wmem_max");
    // A failed read can leave 0 in limit, so it is set back to the maximum and the size asked for
    // decides alone.
    if (!(file >> limit)) {
        limit = SIZE_MAX;
    }
    // The system doubles the size asked for, for its own bookkeeping.
    const auto asked = static_cast<std::size_t>(Thrift::Transport::TServerSocket::ConnectionBufferSize);
    // With a wmem_max of 212992 and a larger size asked for, fill is 2 * 212992 + 1048576 =
    // 1474560 bytes; replies of 1000 bytes then need 1474 + 1 = 1475 requests.
    const std::size_t fill = 2 * std::min(asked, limit) + (std::size_t{1} << 20);
    // The maximum keeps a replyBytes of 0 from dividing by zero, and the added one makes up for
    // the rounding down.
    const std::size_t count = fill / std::max<std::size_t>(1, replyBytes) + 1;
    std::string requests;
    requests.reserve(count * request.size());
    for (std::size_t i = 0; i < count; ++i) {
        requests += request;
    }
    // Sent without blocking: a server that stops reading and never ends the
    // connection must fail the test, not hang it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30 * ZUL_TEST_TIME_SCALE);
    // done counts bytes, not requests, so a send that stops in the middle of a request goes on
    // from there.
    for (std::size_t done = 0; done < requests.size();) {
        const ssize_t sent = ::send(fd, requests.data() + done, requests.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return true;  // ended by the server
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        // Each wait is at most 200 ms, after which the send is tried again and shows whether there
        // is room or the connection has ended.
        pollfd room{fd, POLLOUT, 0};
        (void)::poll(&room, 1, static_cast<int>(std::min<long long>(left, 200)));
    }
    return true;
}

// The length is 1048576 / 3 * 4 = 1398100 characters, a multiple of 4, so the base64 needs no
// padding and decodes to 1048575 bytes.
std::string LargePlcUpload() { return "ULBF;" + std::string(LargePlcUploadBytes, 'A') + "\r\n"; }

// The two ends mirror each other: for a client at port 50000 connected to port 40000, the match is
// the socket whose local port is 40000 and whose peer port is 50000. The descriptor found stays
// the server's, so the caller must not close it.
int ServerSideOf(int clientFd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof local;
    if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return -1;
    }
    length = sizeof peer;
    if (::getpeername(clientFd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return -1;
    }
    auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
        // Both sides are in network byte order, so they compare without conversion.
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    };
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return -1;
    }
    int found = -1;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        sockaddr_in itsLocal{};
        sockaddr_in itsPeer{};
        // The lengths are set anew for each entry because the calls overwrite them.
        socklen_t a = sizeof itsLocal;
        socklen_t b = sizeof itsPeer;
        // The number test drops "." and "..", and the folder's own descriptor is skipped. A
        // listening socket drops out because it has no peer.
        if (end != entry->d_name && *end == '\0' && fd != clientFd && fd != ::dirfd(folder) &&
            ::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&itsLocal), &a) == 0 &&
            itsLocal.sin_family == AF_INET &&
            ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&itsPeer), &b) == 0 &&
            same(itsLocal, peer) && same(itsPeer, local)) {
            found = static_cast<int>(fd);
            break;
        }
    }
    ::closedir(folder);
    return found;
}

}  // namespace terminaltest
