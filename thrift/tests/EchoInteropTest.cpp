// The echo service on our stack against python3-thrift's client
// (TSocket, TBufferedTransport, TBinaryProtocol strict and non-strict), and
// a thousand synchronous calls with a one-minute receive time-out: each reply
// leaves while the input thread already waits for the next call.
#include <gtest/gtest.h>

#include <string>

#include "CommandRun.hpp"
#include "EchoServer.hpp"
#include "ScriptedTransport.hpp"
#include "Thrift.Protocol.hpp"
#include "TestPaths.hpp"

namespace echo_interop_test {

namespace {

using namespace thrifttest;
using Thrift::Protocol::TBasicBinaryProtocol;
using Thrift::Protocol::TBinaryMessage;
using VivedOzuzoveDezezazudNs::TType;

CommandRun RunClient(uint16_t port, const char* mode, int calls) {
    return RunCommand(std::string("/usr/bin/python3 ") + testpaths::SourcePath("thrift/tests/echo_client.py") + " " +
                      std::to_string(port) + " " + mode + " " + std::to_string(calls));
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The request python3-thrift writes for call 1 (payload bytes 0..255), as our writers write it.
std::string ExpectedRequest(bool strict) {
    ScriptedTransport out("");
    std::string payload;
    for (int i = 0; i < 256; ++i) {
        payload.push_back(static_cast<char>(i));
    }
    TBasicBinaryProtocol::WriteMessageBegin(strict, out, TBinaryMessage{"echo", 1, 1});
    TBasicBinaryProtocol::WriteFieldBegin(out, TType::String, 1);
    TBasicBinaryProtocol::WriteString(out, payload);
    TBasicBinaryProtocol::WriteFieldStop(out);
    return out.written;
}

TEST(EchoInteropTest, PythonClientStrictAndNonStrict) {
    for (const bool strict : {true, false}) {
        EchoServer::Settings settings;
        EchoServer server(settings);
        ASSERT_TRUE(server.Start());
        const CommandRun run = RunClient(server.Port(), strict ? "strict" : "nonstrict", 20);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("ok 20"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("request " + Hex(ExpectedRequest(strict)) + "\n"), std::string::npos) << run.output;
        server.Stop();
        EXPECT_EQ(server.Calls(), 23);
    }
}

TEST(EchoInteropTest, StrictReadRefusesTheOldForm) {
    EchoServer::Settings settings;
    settings.options.strictRead = true;
    EchoServer server(settings);
    ASSERT_TRUE(server.Start());
    const CommandRun run = RunClient(server.Port(), "nonstrict", 1);
    EXPECT_NE(run.status, 0) << run.output;
    server.Stop();
    EXPECT_EQ(server.Calls(), 0);
    EXPECT_EQ(server.ConnectionsEnded(), 1);
}

TEST(EchoInteropTest, ThousandCallsWithAOneMinuteReceiveTimeOut) {
    EchoServer::Settings settings;
    settings.receiveTimeoutMs = 60000;
    EchoServer server(settings);
    ASSERT_TRUE(server.Start());
    const CommandRun run = RunClient(server.Port(), "strict", 1000);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("ok 1000"), std::string::npos) << run.output;
    server.Stop();
    EXPECT_EQ(server.Calls(), 1003);
}

}  // namespace

}  // namespace echo_interop_test
