/*
 * Prepares servers for tests on the loopback address. The settings carry stub documents and one
 * limit shared by workers, sockets and calls. The two port helpers report a number chosen at bind
 * time, with 0 standing for failure.
 */
#include "WebServerTestSettings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <civetweb.h>

#include <string>

namespace webtest {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace {

// The length leaves out the terminating zero, so "<environment/>" gives 14 bytes.
bool FixedDocument(const char* text, SharedPtr<BytesBuffer>& document) {
    document = MakeShared<BytesBuffer>(text, static_cast<int32_t>(std::char_traits<char>::length(text)));
    return static_cast<bool>(document);
}

}  // namespace

ORK710_NS::WebServer::Settings LoopbackSettings(const std::string& documentRoot, unsigned workerThreads) {
    ORK710_NS::WebServer::Settings settings;
    settings.address = "127.0.0.1";
    settings.port = 0;
    settings.documentRoot = documentRoot;
    settings.workerThreads = workerThreads;
    // The workers alone bound the connections and calls (each may hold one).
    settings.imageSockets = workerThreads;
    settings.thriftSockets = workerThreads;
    settings.xhrCalls = workerThreads;
    settings.perClient = workerThreads;
    settings.buildInterface = [](ORK710_NS::ConfigurationInterface&, const SharedPtr<ORK710_NS::Supervisor>&) {};
    settings.writeDefaultEnvironment = [](const SharedPtr<ORK710_NS::Supervisor>&, SharedPtr<BytesBuffer>& document) {
        return FixedDocument("<environment/>", document);
    };
    settings.renderHardwareInfo = [](const SharedPtr<ORK710_NS::Supervisor>&, SharedPtr<BytesBuffer>& document) {
        return FixedDocument("<hardwareinfo/>", document);
    };
    return settings;
}

// The port in address stays 0, so bind picks a free one and getsockname reads it back. The socket
// is closed before returning, which leaves the number unreserved: bind it soon.
uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// The options are name and value pairs ended by a null pointer. A null result means the start
// failed; otherwise the caller owns the context and ends it with mg_stop.
mg_context* StartCivetweb(const mg_callbacks& callbacks, const char** options, uint16_t& port) {
    port = 0;
    mg_context* context = mg_start(&callbacks, nullptr, options);
    mg_server_port ports[2]{};
    if (context != nullptr && mg_get_server_ports(context, 2, ports) > 0) {
        // With several listening ports in the options, the first alone is reported.
        port = static_cast<uint16_t>(ports[0].port);
    }
    return context;
}

}  // namespace webtest
