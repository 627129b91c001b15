// Apache Thrift's C++ client, generated from the service's IDL, against the
// TCP configuration driver on loopback.
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "GosDesktop.h"
#include "LoopbackDriver.hpp"
#include "TimerBio.h"
#include "ZULService.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using rpctest::BigReplyByte;
using rpctest::BigReplyBytes;

class ApacheClientTest : public ::testing::Test {
protected:
    // Runs once, before the suite's first test. The base time is set only while it still reads 0,
    // so a value that is already in place is kept.
    static void SetUpTestSuite() {
        ASSERT_EQ(GOSDESKTOP_InitOs(0), GOS_OK);
        if (TIMERBIO_GetBaseTimeNs() == 0) {
            TIMERBIO_SetBaseTimeNs(TIMERBIO_GetRealTimeNs());
        }
    }

};

TEST_F(ApacheClientTest, ClockKeepAliveAndRoundTrips) {
    // The fixture connects its own client; the generated client speaks on
    // that same connection through a duplicate of its descriptor.
    rpctest::LoopbackDriver loop;
    // A fatal check: with no connection there would be no descriptor to duplicate and no server to
    // answer the calls below.
    ASSERT_TRUE(loop.Ready());
    // TSocket closes the descriptor it is given, and so does the loop for its own; the duplicate
    // gives each side one to close. The connection ends only when both are closed, which matters
    // to the loop's destructor, as it waits for the driver to finish. The socket is declared after
    // the loop and so is destroyed before it, also when an exception leaves the test early.
    auto socket = std::make_shared<apache::thrift::transport::TSocket>(::dup(loop.client));
    auto transport = std::make_shared<TBufferedTransport>(socket);
    zulservice::ZULServiceClient client(std::make_shared<TBinaryProtocol>(transport));

    int64_t previous = client.GetCurrentTimeStamp();
    EXPECT_GT(previous, 0);
    for (int i = 0; i < 3; ++i) {
        // At least 2 ms lie between two stamps, so the strict comparison would hold even for a
        // clock that counts whole milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const int64_t stamp = client.GetCurrentTimeStamp();
        EXPECT_GT(stamp, previous);
        previous = stamp;
    }
    EXPECT_EQ(client.GetKeepAliveMs(), 5000);

    // Synchronous round trips take milliseconds, not the 200 ms read slices.
    const auto start = std::chrono::steady_clock::now();
    constexpr int RoundTrips = 200;
    for (int i = 0; i < RoundTrips; ++i) {
        (void)client.GetCurrentTimeStamp();
    }
    // The mean of 200 calls is compared, so one stall of 200 ms adds just 1 ms to it, whereas a
    // 200 ms wait in every call would exceed the unscaled limit of 50 ms.
    const auto perCall = (std::chrono::steady_clock::now() - start) / RoundTrips;
    EXPECT_LT(perCall, std::chrono::milliseconds(50L * ZUL_TEST_TIME_SCALE));
    transport->close();
}

// A 4 MiB reply reaches a client whose receive buffer is small, intact.
TEST_F(ApacheClientTest, BigReplyReachesASlowReaderIntact) {
    // A copy of the standard table with one entry replaced. The options keep a plain pointer to
    // it, so it is declared before the loop in order to outlive the driver.
    ORK710_NS::ServiceBindings bindings = ORK710_NS::ServiceBindings::Standard();
    constexpr int32_t hardwareInfo = ORK710_NS::Service::Method::GetHardwareInfo;
    bindings.methods[hardwareInfo] = ORK710_NS::Bind<hardwareInfo, &rpctest::BigHardwareInfo>();
    rpctest::LoopbackOptions options;
    options.bindings = &bindings;
    options.clientReceiveBuffer = 4096;
    rpctest::LoopbackDriver loop(options);
    ASSERT_TRUE(loop.Ready());
    auto socket = std::make_shared<apache::thrift::transport::TSocket>(::dup(loop.client));
    auto transport = std::make_shared<TBufferedTransport>(socket);
    zulservice::ZULServiceClient client(std::make_shared<TBinaryProtocol>(transport));
    zulservice::BinaryResult result;
    client.GetHardwareInfo(result);
    EXPECT_EQ(result.returnType, 0);
    // Fatal on a wrong size, because the loop below indexes the data up to BigReplyBytes.
    ASSERT_EQ(result.rawData.size(), static_cast<std::size_t>(BigReplyBytes));
    // Holds the index of the first differing byte, or -1. Stopping there gives one failure with a
    // position instead of up to four million.
    int32_t firstWrong = -1;
    for (int32_t i = 0; i < BigReplyBytes && firstWrong < 0; ++i) {
        if (static_cast<uint8_t>(result.rawData[static_cast<std::size_t>(i)]) != BigReplyByte(i)) {
            firstWrong = i;
        }
    }
    EXPECT_EQ(firstWrong, -1);
    // A further call on the same connection shows that the big reply ended exactly at its message
    // boundary, with no stray bytes before the next reply.
    EXPECT_EQ(client.GetKeepAliveMs(), 5000);
    transport->close();
}

}  // namespace
