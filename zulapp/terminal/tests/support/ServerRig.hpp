// A TCP transport server on 127.0.0.1 (or on all addresses) at a port the
// system picks, over a Supervisor of fake devices whose finalization queue
// runs: for the server's tests and the connection benchmark.
#pragma once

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
