// The peer of the connection benchmarks: Apache Thrift C++'s
// TThreadPoolServer (TBufferedTransport, TBinaryProtocol) serving
// GetCurrentTimeStamp (or the methods of the handler given) of the
// configuration service's IDL on 127.0.0.1 at a
// port the system picks. Include it only where ZUL_HAVE_THRIFT_CPP_SERVER.
#pragma once

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "ZULService.h"

namespace rpcbench {

// Answers with the wall clock in microseconds since the epoch; the other methods of the service
// keep the do-nothing bodies of the generated Null class.
class ClockHandler final : public zulservice::ZULServiceNull {
public:
    int64_t GetCurrentTimeStamp() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

// Serves from construction to destruction: the constructor returns once the port is known, and the
// destructor ends the serving thread.
class ApacheThreadPoolServer {
public:
    explicit ApacheThreadPoolServer(int workers,
                                    std::shared_ptr<zulservice::ZULServiceIf> handler = std::make_shared<ClockHandler>()) {
        using namespace apache::thrift;
        // A connection holds its worker until it closes, so workers bounds the connections served
        // at the same time; further ones wait.
        auto manager = concurrency::ThreadManager::newSimpleThreadManager(static_cast<std::size_t>(workers));
        // Set before start(), which creates the workers through this factory.
        manager->threadFactory(std::make_shared<concurrency::ThreadFactory>());
        manager->start();
        socket_ = std::make_shared<transport::TServerSocket>("127.0.0.1", 0);
        server_ = std::make_shared<server::TThreadPoolServer>(
            std::make_shared<zulservice::ZULServiceProcessor>(std::move(handler)), socket_,
            std::make_shared<transport::TBufferedTransportFactory>(),
            std::make_shared<protocol::TBinaryProtocolFactory>(), manager);
        // serve() blocks until stop(), hence a thread of its own.
        serving_ = std::thread([this] { server_->serve(); });
        // The port reads 0 until serve() has bound the socket on the other thread; waiting here
        // lets Port() give the real one.
        while (socket_->getPort() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~ApacheThreadPoolServer() {
        // Makes serve() return; without it the join below would wait forever.
        server_->stop();
        serving_.join();
    }
    // The serving thread holds this, so the object must stay where it was built.
    ApacheThreadPoolServer(const ApacheThreadPoolServer&) = delete;
    ApacheThreadPoolServer& operator=(const ApacheThreadPoolServer&) = delete;

    uint16_t Port() const { return static_cast<uint16_t>(socket_->getPort()); }

private:
    // Shared with the server, kept here to read the port.
    std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
    std::shared_ptr<apache::thrift::server::TThreadPoolServer> server_;
    std::thread serving_;
};

}  // namespace rpcbench
