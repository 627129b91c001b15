// A one-method echo service on the remote-call stack: TServerSocket on
// 127.0.0.1 with a port the system picks, one TBufferedTransport over each
// accepted TSocket, TBasicBinaryProtocol for calls and replies. The method
// "echo" (1: binary data) answers its data as field 0; any other method is
// skipped and answered with an application exception (unknown method).
//
// With a separate output thread, as the service's drivers run, the input
// thread reads the next call while the output thread writes and flushes the
// reply of the last one; without, one thread reads, answers and flushes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "Thrift.Protocol.hpp"
#include "Thrift.Transport.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace thrifttest {

class EchoServer {
public:
    struct Settings {
        bool separateOutputThread = true;
        // Set on every accepted connection (milliseconds, 0 none).
        int32_t receiveTimeoutMs = 0;
        Thrift::Protocol::ThriftBinaryProtocolOptions options;
    };

    explicit EchoServer(const Settings& settings);
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    bool Start();
    void Stop();
    uint16_t Port() const { return port_; }
    // Calls answered so far, and connections whose input ended.
    int Calls() const { return calls_.load(); }
    int ConnectionsEnded() const { return connectionsEnded_.load(); }

private:
    struct Call {
        Thrift::Protocol::TBinaryMessage message;
        bool known = false;
        std::string data;
    };

    void AcceptLoop();
    void Serve(const VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TSocket>& connection);
    bool Reply(Thrift::Transport::TTransport& transport, const Call& call);

    Settings settings_;
    VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TServerSocket> listener_;
    VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> stop_;
    std::thread acceptThread_;
    uint16_t port_ = 0;
    std::atomic<int> calls_{0};
    std::atomic<int> connectionsEnded_{0};
};

}  // namespace thrifttest
