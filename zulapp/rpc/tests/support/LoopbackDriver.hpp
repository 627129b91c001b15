// A TCP configuration driver on a loopback connection of its own, with a
// plain socket as the client: the tests write calls and read replies as
// bytes, and wait for the driver's end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "ConfigurationInterface.hpp"
#include "TcpConfigurationDriver.hpp"

namespace rpctest {

// A started pool of workers at the normal priority.
VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ThreadPool> StartedPool(uint64_t workers);

struct LoopbackOptions {
    const ORK710_NS::ServiceBindings* bindings = nullptr;
    std::size_t maxCallsInFlight = 64;
    // The client's receive buffer, set before it connects (0: the default).
    int clientReceiveBuffer = 0;
    // Default: a started pool of four workers.
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ThreadPool> pool;
};

class LoopbackDriver {
public:
    explicit LoopbackDriver(const LoopbackOptions& options = {});
    ~LoopbackDriver();

    bool Ready() const { return driver && client >= 0; }
    uint16_t Port() const { return port; }
    // A call message: strict header and the argument fields (with their stop byte).
    static std::string Call(const std::string& method, int32_t sequenceId, const std::string& arguments = "");
    bool Send(const std::string& bytes);
    // Exactly count bytes; false on end of stream or error.
    bool Receive(std::string& bytes, std::size_t count);
    // One whole reply message (header and body); false at the end of the stream.
    bool ReadReply(std::string& method, int32_t& sequenceId, std::string& body);
    // True when the client reads the end of the stream (after any bytes left).
    bool SeesEnd();
    void CloseClient();
    // Waits until the driver's threads have ended (onFinished), then joins them.
    void WaitFinishedAndFinalize();
    int FinishedCount();

    int client = -1;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ConfigurationInterface> configuration;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ThreadPoolChannelDriver> driver;

private:
    uint16_t port = 0;
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    bool finalized = false;
};

}  // namespace rpctest
