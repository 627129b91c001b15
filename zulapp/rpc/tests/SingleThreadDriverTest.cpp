// The single-thread driver on loopback connections of the test's own, with a
// line echo service: requests answered in order on the executor thread, the
// start and end lines and callbacks once each, the loop ended by a reply
// that cannot be written or by the peer, the executor recognised by its task
// handle, and a thread that cannot start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string>

#include "CapturedOutput.hpp"
#include "GosDesktop.h"
#include "SingleThreadThriftDriver.hpp"
#include "Thrift.AsciiProtocol.hpp"

namespace single_thread_driver_test {

namespace {

using ORK710_NS::SingleThreadChannelDriver;
using Thrift::Protocol::TAsciiMessage;
using Thrift::Protocol::TAsciiProtocol;
using Thrift::Transport::TBufferedTransport;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

// What the echo service's calls saw.
struct EchoContext {
    // Both fields are atomic because the driver's thread writes them while the test's thread reads
    // them. onExecutor starts true and is only ever cleared, so a single call on a wrong thread
    // stays visible.
    std::atomic<int> calls{0};
    std::atomic<bool> onExecutor{true};
};

template <class Driver>
class EchoProcessor final : public Thrift::TBaseProcessor<Driver, TAsciiMessage> {
public:
    using Thrift::TBaseProcessor<Driver, TAsciiMessage>::TBaseProcessor;
    // The return value tells the driver whether to go on: false ends its loop. The call is counted
    // before the name is looked at, so a QUIT counts as well.
    bool Process() override {
        Driver& driver = *this->driver;
        ++driver.Context()->calls;
        if (!driver.IsExecutionThread(GOS_get_self_task())) {
            driver.Context()->onExecutor = false;
        }
        // "QUIT" stands for a reply that cannot be written.
        if (this->message.name == "QUIT") {
            return false;
        }
        return Reply();
    }
    // Each step runs only if the one before succeeded. The flush comes last because the transport
    // is buffered, and the client would otherwise wait for a line still held in memory.
    bool Reply() override {
        Driver& driver = *this->driver;
        return driver.OutputProtocol().WriteString(driver.Transport(), this->message.name, driver.Token()) &&
               driver.OutputProtocol().WriteMessageEnd(driver.Transport(), driver.Token()) &&
               driver.Transport().Flush(driver.Token());
    }
};

template <class Driver>
class EchoService {
public:
    // Reads one line as one request. An empty pointer, given when the stream ends, the token fires
    // or the line is malformed, means that there is no further request and ends the driver's loop.
    static SharedPtr<Thrift::Protocol::IProcessor> ReadProcessor(Driver* driver, TBufferedTransport& transport,
                                                                 TAsciiProtocol& protocol,
                                                                 VivedOzuzoveDezezazudNs::WaitToken* token) {
        TAsciiMessage message{{}, 1};
        // ReadToken leaves out the blanks around the word, so " two " is echoed as "two". The line
        // end has to be consumed too, or the next read would begin with it.
        if (protocol.ReadToken(transport, message.name, token) != 0 ||
            protocol.ReadMessageEnd(transport, token) != 0) {
            return {};
        }
        return MakeShared<EchoProcessor<Driver>>(driver, message);
    }
};

using EchoDriver =
    ORK710_NS::SingleThreadThriftDriver<TBufferedTransport, TAsciiProtocol, EchoService, SharedPtr<EchoContext>>;

// One accepted loopback connection served by an echo driver; the test's end
// of it is a plain socket.
class Loopback {
public:
    // On an early return driver stays null, which is why the tests assert it before anything else.
    // The driver is built here but not started, so a test can act on the connection first.
    explicit Loopback(int stackSize = 0x20000) {
        auto listener = MakeShared<Thrift::Transport::TServerSocket>();
        if (!listener || !listener->Listen("127.0.0.1", 0)) {
            return;
        }
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(listener->Port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // connect succeeds before Accept is called because the system completes connections to a
        // listening socket by itself; one thread can therefore do both.
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            return;
        }
        SharedPtr<Thrift::Transport::TSocket> socket;
        while (!socket) {
            socket = listener->Accept(nullptr);
        }
        // One connection is all that is needed, and closing the listener does not affect the
        // socket already accepted.
        listener->Close();
        auto transport = MakeShared<TBufferedTransport>(SharedPtr<Thrift::Transport::TTransport>(socket));
        SingleThreadChannelDriver::Settings settings;
        settings.logName = "Echo Interface";
        settings.threadName = "EchoTSocketThread";
        settings.stackSize = stackSize;
        // The priority class is combined with the middle of the allowed range: limits of 100 and
        // 200 would give 150.
        settings.priority = GOS_task_get_priority_class() |
                            static_cast<uint32_t>((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2);
        context = MakeShared<EchoContext>();
        // The driver shares the token source as a plain token, so cancelling stop from the test
        // reaches the reads in progress.
        driver = MakeShared<EchoDriver>(settings, transport, SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>(stop),
                                        context, MakeShared<TAsciiProtocol>());
        // The callbacks hold this, so the Loopback must outlive the driver's thread. They are set
        // before Start, which is when they can begin to run.
        driver->onStarted = [this](SingleThreadChannelDriver&) { ++started; };
        driver->onFinished = [this](SingleThreadChannelDriver&) {
            std::lock_guard<std::mutex> hold(mutex);
            ++finished;
            changed.notify_all();
        };
    }
    ~Loopback() {
        // The value -1 means that there was no socket or that the test has closed it already.
        if (client >= 0) {
            ::close(client);
        }
    }
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would end the test program. A partial send counts as false too.
    bool Send(const std::string& bytes) {
        return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything until the driver's end of the stream.
    std::string ReceiveAll() {
        // Blocks until the other end closes or an error occurs, so call it only where the driver
        // is going to close the connection.
        std::string all;
        char chunk[4096];
        for (ssize_t n; (n = ::recv(client, chunk, sizeof(chunk), 0)) > 0;) {
            all.append(chunk, static_cast<size_t>(n));
        }
        return all;
    }
    void WaitFinishedAndFinalize() {
        std::unique_lock<std::mutex> hold(mutex);
        // The condition is checked before waiting, so a driver that has finished already is not
        // missed. The mutex is released before Finalize because onFinished takes it as well.
        changed.wait(hold, [this] { return finished > 0; });
        hold.unlock();
        driver->Finalize();
    }

    int client = -1;
    // The owner's stop token, handed to every read.
    SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> stop = MakeShared<VivedOzuzoveDezezazudNs::WaitTokenSource>();
    SharedPtr<EchoContext> context;
    SharedPtr<EchoDriver> driver;
    std::atomic<int> started{0};
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex. The mutex and the condition variable are declared after driver and so
    // destroyed before it; a test whose thread has started must wait for its end before leaving
    // the scope.
    int finished = 0;
};

class SingleThreadDriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(GOSDESKTOP_InitOs(0), GOS_OK); }
};

TEST_F(SingleThreadDriverTest, ServesInOrderOnItsThread) {
    thrifttest::CapturedOutput captured;
    {
        Loopback loop;
        ASSERT_TRUE(loop.driver);
        EXPECT_FALSE(loop.driver->IsExecutionThread(GOS_get_self_task()));
        // The handle 0 must not match either, although no thread has been started yet.
        EXPECT_FALSE(loop.driver->IsExecutionThread(0));
        ASSERT_TRUE(loop.driver->Start());
        // Three requests arrive in one piece and have to be split by line. Shutting down the
        // sending side then ends the driver's input after the third, while the replies can still
        // be received.
        ASSERT_TRUE(loop.Send("one\r\n two \r\nthree\r\n"));
        ::shutdown(loop.client, SHUT_WR);
        EXPECT_EQ(loop.ReceiveAll(), "one\r\ntwo\r\nthree\r\n");
        loop.WaitFinishedAndFinalize();
        EXPECT_EQ(loop.context->calls, 3);
        EXPECT_TRUE(loop.context->onExecutor);
        EXPECT_EQ(loop.started, 1);
        EXPECT_EQ(loop.finished, 1);
        // A second Finalize returns at once.
        loop.driver->Finalize();
    }
    // Taken after the Loopback is gone, so the log holds the lines written at the end as well.
    const std::string log = captured.Take();
    EXPECT_EQ(thrifttest::CountOf(log, "Echo Interface: Starting"), 1);
    EXPECT_EQ(thrifttest::CountOf(log, "Echo Interface: Stopping"), 1);
}

TEST_F(SingleThreadDriverTest, UnwritableReplyEndsTheLoop) {
    Loopback loop;
    ASSERT_TRUE(loop.driver);
    ASSERT_TRUE(loop.driver->Start());
    // Nothing after QUIT is read; the driver closes its end.
    ASSERT_TRUE(loop.Send("a\r\nQUIT\r\nb\r\n"));
    EXPECT_EQ(loop.ReceiveAll(), "a\r\n");
    {
        // The owner was told before the peer saw the end.
        std::lock_guard<std::mutex> hold(loop.mutex);
        EXPECT_EQ(loop.finished, 1);
    }
    loop.WaitFinishedAndFinalize();
    // The calls counted are "a" and "QUIT"; "b" was sent but did not reach the service.
    EXPECT_EQ(loop.context->calls, 2);
}

TEST_F(SingleThreadDriverTest, PeerClosingAtOnce) {
    thrifttest::CapturedOutput captured;
    for (int cycle = 0; cycle < 50; ++cycle) {
        Loopback loop;
        ASSERT_TRUE(loop.driver);
        ::close(loop.client);
        // Keeps the destructor from closing the same number again, which could belong to another
        // descriptor by then.
        loop.client = -1;
        ASSERT_TRUE(loop.driver->Start());
        loop.WaitFinishedAndFinalize();
        ASSERT_EQ(loop.finished, 1);
        // The first read finds the end of the stream, so no request is made, yet the thread still
        // reports its start and its end.
        ASSERT_EQ(loop.context->calls, 0);
    }
    const std::string log = captured.Take();
    EXPECT_EQ(thrifttest::CountOf(log, "Echo Interface: Starting"), 50);
    EXPECT_EQ(thrifttest::CountOf(log, "Echo Interface: Stopping"), 50);
}

// An idle connection ends when its owner fires the stop token.
TEST_F(SingleThreadDriverTest, StopTokenEndsAnIdleConnection) {
    Loopback loop;
    ASSERT_TRUE(loop.driver);
    ASSERT_TRUE(loop.driver->Start());
    ASSERT_TRUE(loop.Send("a\r\n"));
    char reply[3];
    // MSG_WAITALL waits for all three bytes of "a\r\n". The one request is then answered, and the
    // token meets a driver that has nothing more to read.
    ASSERT_EQ(::recv(loop.client, reply, sizeof(reply), MSG_WAITALL), 3);
    (void)loop.stop->Cancel();
    loop.WaitFinishedAndFinalize();
    EXPECT_EQ(loop.ReceiveAll(), "");
    EXPECT_EQ(loop.context->calls, 1);
}

TEST_F(SingleThreadDriverTest, ThreadThatCannotStart) {
    thrifttest::CapturedOutput captured;
    // A stack size of 0 is what makes the thread's creation fail here; the connection itself is
    // set up as usual.
    Loopback loop(0);
    ASSERT_TRUE(loop.driver);
    EXPECT_FALSE(loop.driver->Start());
    // The connection is closed, nothing ran, and Finalize returns at once.
    EXPECT_EQ(loop.ReceiveAll(), "");
    // WaitFinishedAndFinalize would block forever here, because onFinished does not run for a
    // thread that was not started.
    loop.driver->Finalize();
    EXPECT_EQ(loop.started, 0);
    EXPECT_EQ(loop.finished, 0);
    const std::string log = captured.Take();
    EXPECT_EQ(thrifttest::CountOf(log, "Echo Interface: Cannot start the connection thread"), 1);
    EXPECT_EQ(thrifttest::CountOf(log, "Echo Interface: Starting"), 0);
}

}  // namespace

}  // namespace single_thread_driver_test
