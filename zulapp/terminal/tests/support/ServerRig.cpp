#include "ServerRig.hpp"

#include "ConfigurationInterface.hpp"
#include "LoopbackDriver.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ThreadPoolTestSupport.h"

namespace terminaltest {

using VivedOzuzoveDezezazudNs::MakeShared;

bool CallTimeStamp(int fd) {
    static const std::string call = rpctest::LoopbackDriver::Call("GetCurrentTimeStamp", 7);
    // Strict header (8), the name (19), the sequence id (4), field 0 as an
    // i64 (11), stop (1).
    constexpr std::size_t replyBytes = 8 + 19 + 4 + 11 + 1;
    if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(call.size())) {
        return false;
    }
    char reply[replyBytes];
    std::size_t got = 0;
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
    supervisor = MakeShared<ORK710_NS::Supervisor>(context, data);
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
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

int ServerRig::Connect() { return ConnectTo(Port()); }

}  // namespace terminaltest
