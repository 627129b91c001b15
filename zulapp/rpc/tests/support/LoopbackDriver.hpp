// A TCP configuration driver on a loopback connection of its own, with a
// plain socket as the client: the tests write calls and read replies as
// bytes, and wait for the driver's end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "BindingAdapter.hpp"
#include "ConfigurationInterface.hpp"
#include "TcpConfigurationDriver.hpp"

namespace rpctest {

// A started pool of workers at priority (0: the least urgent level of the
// normal class).
VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ThreadPool> StartedPool(uint64_t workers, uint32_t priority = 0);

// A client socket connected to 127.0.0.1:port, its receive buffer set
// first when receiveBuffer is positive; -1 on failure.
int ConnectLoopback(uint16_t port, int receiveBuffer = 0);
// Every byte sent on the socket; false when the connection failed first.
bool SendAll(int fd, const std::string& bytes);

// A binding of GetHardwareInfo whose document is 4 MiB of BigReplyByte(i).
inline constexpr int32_t BigReplyBytes = 4 * 1024 * 1024;
inline uint8_t BigReplyByte(int32_t i) { return static_cast<uint8_t>(i * 7 + (i >> 13)); }
void BigHardwareInfo(ORK710_NS::ConfigurationInterface&, const ORK710_NS::Service::EmptyArgs&,
                     ORK710_NS::Service::BinaryResult& reply);

struct LoopbackOptions {
    const ORK710_NS::ServiceBindings* bindings = nullptr;
    std::size_t maxCallsInFlight = 64;
    // The client's receive buffer, set before it connects (0: the default).
    int clientReceiveBuffer = 0;
    // Default: a started pool of four workers.
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ThreadPool> pool;
    // The driver's threads (0: the least urgent level of the normal class).
    uint32_t priority = 0;
    // The budgets of arriving calls and unsent replies (none by default).
    std::shared_ptr<Thrift::Protocol::TReadBudget> arrivingCallBudget;
    std::shared_ptr<Thrift::Protocol::TReadBudget> unsentReplyBudget;
    // The token of the connection's waits, also the interface's (none by default).
    VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> callWaitToken;
    // The accepted connection's receive time-out: the silence after which it ends.
    int receiveTimeoutMs = 5000;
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
    // The server side of the connection, under the driver's transport.
    VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TSocket> accepted;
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
