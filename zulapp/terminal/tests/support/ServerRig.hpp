// A TCP transport server on 127.0.0.1 (or on all addresses) at a port the
// system picks, over a Supervisor of fake devices whose finalization queue
// runs: for the server's tests and the connection benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "RuntimeFakeDevices.h"
#include "StartupParameters.hpp"
#include "Supervisor.hpp"
#include "TCPTransportServer.hpp"

namespace terminaltest {

// A client socket connected to the port on 127.0.0.1, -1 on failure.
int ConnectTo(uint16_t port);

// One GetCurrentTimeStamp call on the connection, answered in full by a reply.
bool CallTimeStamp(int fd);

// A client that reads nothing: its receive buffer as small as the system
// allows, connected to the port on 127.0.0.1; -1 on failure.
int ConnectNonReader(uint16_t port);
// On a client that reads nothing: the request sent again and again, until
// its replies (each at least replyBytes long) are more than the server's
// side of the connection can hold (its send buffer as the system grants it,
// and a mebibyte more), so that the server waits to write one. Stops early
// when the connection fails (the server may end it meanwhile). Never
// blocks: false when the requests could not all be sent within half a
// minute (scaled) while the connection stayed open, the server having
// stopped reading without ending it.
bool FillWithReplies(int fd, const std::string& request, std::size_t replyBytes);
// A ULBF request of about a mebibyte (zeros, in base64) with its line end;
// each DLBF after it is answered with more than LargePlcUploadBytes.
std::string LargePlcUpload();
inline constexpr std::size_t LargePlcUploadBytes = (std::size_t{1} << 20) / 3 * 4;
// The socket of this process at the other end of the client's connection
// (the server's side, once accepted), -1 when there is none.
int ServerSideOf(int clientFd);

class ServerRig {
public:
    // timeoutMs: the connections' receive time-out ("-to"); address: the
    // one the server listens on (empty: all, as the device does);
    // arrivingCallBytes: the Supervisor's budget of the calls arriving.
    explicit ServerRig(ORK710_NS::TCPTransportServer::Settings settings = {}, uint32_t timeoutMs = 5000,
                       const std::string& address = "127.0.0.1",
                       uint64_t arrivingCallBytes = CommandLineSettings{}.arrivingCallBytes);
    ~ServerRig();
    ServerRig(const ServerRig&) = delete;
    ServerRig& operator=(const ServerRig&) = delete;

    bool Ready() const { return ready_; }
    uint16_t Port() { return server->ConfigurationPort(); }
    // A client socket connected to the server, -1 on failure.
    int Connect();

    runtimetest::FakeContext context;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::Supervisor> supervisor;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::TCPTransportServer> server;

private:
    bool ready_ = false;
};

}  // namespace terminaltest
