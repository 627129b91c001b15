// The service against python3-thrift with the code generated from the IDL:
// the generated structures have our tables' shape, every call the client
// writes becomes a processor holding its values, every reply we write is
// what python3-thrift writes for the same values, and over TCP the client
// reads our replies, the keep-alive time and the exception 14.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "CommandRun.hpp"
#include "DescriptionWalk.hpp"
#include "ScriptedTransport.hpp"
#include "SynchronousTestDriver.hpp"
#include "Thrift.Transport.hpp"
#include "TestPaths.hpp"

namespace service_interop_test {

namespace {

using namespace ORK710_NS::Service;
using rpctest::SynchronousTestDriver;
using thrifttest::CommandRun;
using thrifttest::RunCommand;
using thrifttest::ScriptedTransport;
using Thrift::Protocol::TBinaryMessage;

// Callers pass the client's mode word first and its operand, if there is one, after a space, as in
// "wire 40123"; the mode decides what the output holds.
CommandRun RunClient(const std::string& arguments) {
    return RunCommand(std::string("/usr/bin/python3 ") + testpaths::SourcePath("zulapp/rpc/tests/service_client.py") + " " +
                      testpaths::BuildPath("zulapp/rpc/gen-py") + " " + arguments);
}

// getline drops the newline and yields nothing after the last one, so "a\nb\n" gives two lines and
// empty text gives none. The tests compare this count with the number of methods, so a blank line
// printed by the client would count too.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Takes two hex digits per byte, so "0aff" becomes the bytes 0x0a and 0xff. A single digit left at
// the end is dropped, and stoi throws on a pair that does not start as a number.
std::string Unhex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

TEST(ServiceInteropTest, GeneratedStructuresHaveOurShapes) {
    const CommandRun run = RunClient("shapes");
    ASSERT_EQ(run.status, 0) << run.output;
    std::map<std::string, std::string> generated;
    for (const std::string& line : Lines(run.output)) {
        // The name ends at the first space and the rest of the line is the shape. A line without a
        // space is a name alone and stands for an empty shape, as a structure without fields has.
        const size_t space = line.find(' ');
        generated[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    // Both sides have the IDL's methods: an arguments and a result line each.
    ASSERT_EQ(generated.size(), 2 * static_cast<std::size_t>(MethodCount));
    for (int32_t index = 0; index < MethodCount; ++index) {
        const std::string name = ThriftMethodTable::Name(index);
        const rpctest::ReturnView view = rpctest::ReturnOf(index);
        // operator[] would insert an empty shape for a name the client did not print, which is why
        // the number of names is asserted before this loop.
        EXPECT_EQ(generated[name + "_args"], rpctest::Shape(*view.arguments)) << name;
        EXPECT_EQ(generated[name + "_result"], rpctest::Shape(*view.field)) << name;
    }
}

TEST(ServiceInteropTest, EveryCallBecomesAProcessorWithItsValues) {
    const CommandRun run = RunClient("calls");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> lines = Lines(run.output);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(MethodCount));
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string name, hex, values;
        fields >> name >> hex;
        // The values may contain spaces, so they are read to the end of the line instead of with
        // >>; std::ws first skips the blank after the hex digits.
        std::getline(fields >> std::ws, values);
        SCOPED_TRACE(name);
        SynchronousTestDriver driver;
        ScriptedTransport in(Unhex(hex), 7);
        TBinaryMessage message;
        auto processor = driver.ReadCall(in, message);
        ASSERT_TRUE(processor);
        // ReadCall must consume the whole message: on a real connection, bytes left over would be
        // taken for the start of the next call.
        EXPECT_EQ(in.Remaining(), 0u);
        EXPECT_EQ(message.name, name);
        // The client numbers its calls from 1 in the order of our table, so the method with index
        // 0 arrives with sequence id 1. This also ties the name to its place in the table.
        EXPECT_EQ(message.sequenceId, ThriftMethodTable::Lookup(name) + 1);
        // Keeps this value if Process does not reach the callback, so a call that was not executed
        // is compared as "-" and not as an empty text.
        std::string ours = "-";
        // The arguments come untyped; the method's description tells Flatten where the fields lie.
        // They are turned into text inside the callback, so nothing here keeps the pointer after
        // Process.
        driver.onExecute = [&](int32_t index, void* arguments, void*) {
            ours = rpctest::Flatten(*rpctest::ReturnOf(index).arguments, arguments);
        };
        processor->Process();
        EXPECT_EQ(ours, values);
    }
}

TEST(ServiceInteropTest, EveryReplyIsWhatPythonWrites) {
    std::string replies;
    for (int32_t index = 0; index < MethodCount; ++index) {
        const std::string name = ThriftMethodTable::Name(index);
        SynchronousTestDriver driver;
        // Instead of a real service, the callback fills the result from its description, with the
        // method's index as the value that Fill works from. The address is stripped of const
        // because Fill writes through it.
        driver.onExecute = [&](int32_t, void*, void* result) {
            const FieldDescription& field = *rpctest::ReturnOf(index).field;
            rpctest::Fill(field, const_cast<void*>(field.at(result)), index);
        };
        ScriptedTransport out("");
        ScriptedTransport in("");
        // The transport first serves as a sink for the call's header, then what was written
        // becomes its own input. The zero byte added is Thrift's stop field, so the arguments
        // arrive as a structure without fields.
        Thrift::Protocol::TBasicBinaryProtocol::WriteMessageBegin(true, in, TBinaryMessage{name, 1, index});
        in.input = in.written + std::string(1, '\0');
        ASSERT_TRUE(driver.ServeOne(in, out)) << name;
        replies += name + " " + rpctest::Hex(out.written) + "\n";
    }
    // mkstemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/zulrpc_repliesXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, replies.data(), replies.size()), static_cast<ssize_t>(replies.size()));
    close(fd);
    const CommandRun run = RunClient(std::string("replies ") + path);
    // Removed once the client has finished and before the checks below, so a failed comparison
    // leaves no file behind.
    unlink(path);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "ok " + std::to_string(MethodCount) + "\n");
}

// A loopback server of one connection: the test driver over a buffered
// transport of the accepted socket, whose receive time-out is 10 s. A call
// sent with the exception's message type ends the connection unanswered.
TEST(ServiceInteropTest, PythonClientOverTcp) {
    auto listener = VivedOzuzoveDezezazudNs::MakeShared<Thrift::Transport::TServerSocket>();
    ASSERT_TRUE(listener);
    // Port 0 lets the system choose a free port; Port() then gives the number that is passed to
    // the client.
    ASSERT_TRUE(listener->Listen("127.0.0.1", 0));
    SynchronousTestDriver driver;
    // The cast in each branch must name the result structure of that method, because the pointer
    // carries no type. For other methods the result is left as the driver made it.
    driver.onExecute = [&](int32_t index, void*, void* result) {
        if (index == Method::GetCurrentTimeStamp) {
            static_cast<TimeStampReturn*>(result)->value = 1234567890123;
        } else if (index == Method::GetJobList) {
            auto& jobs = *static_cast<JobListResult*>(result);
            jobs.returnType = 0;
            jobs.jobs.push_back(Job{0, "labels"});
            jobs.jobs.push_back(Job{2, "widths"});
        }
    };
    // Filled by the serving thread and read by the test after join, so it needs no lock.
    std::vector<int32_t> captured;
    auto serve = std::thread([&] {
        auto connection = listener->Accept(nullptr);
        if (!connection) {
            return;
        }
        connection->GetSocket()->RecevingTimeout(10000);
        // The driver gets plain pointers here and at its output. They hold during the loop because
        // connection and buffered, which own the objects, live until this lambda returns.
        driver.socket = connection.Get();
        auto buffered = VivedOzuzoveDezezazudNs::MakeShared<Thrift::Transport::TBufferedTransport>(
            VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TTransport>(connection));
        for (;;) {
            TBinaryMessage message;
            auto processor = driver.ReadCall(*buffered, message);
            if (!processor) {
                break;
            }
            driver.output = buffered.Get();
            processor->Process();
            // Read after Process has run the method and before the next call can replace the
            // value. The client asks twice, which gives the first two entries of captured.
            if (driver.lastMethod == Method::GetKeepAliveMs) {
                captured.push_back(driver.lastKeepAliveMs);
            }
            processor->Reply();
        }
        // The socket closed: a capture now gives -1.
        connection->GetSocket()->Dispose();
        captured.push_back(ORK710_NS::Service::KeepAliveMsOf(*connection));
    });
    const CommandRun run = RunClient("wire " + std::to_string(listener->Port()));
    serve.join();
    listener->Close();
    EXPECT_EQ(run.status, 0) << run.output;
    // The first number after "jobs" is the returnType; the pairs that follow are the two jobs set
    // in the callback, so Job{2, "widths"} reads back as 2:widths. The second keepalive line shows
    // that the connection still answers after an exception reply.
    EXPECT_EQ(run.output,
              "keepalive 10000\ntimestamp 1234567890123\njobs 0 0:labels,2:widths\n"
              "exception CopyCurrentToFactory 3 4711 14\nkeepalive 10000\nexception-typed call refused\n");
    EXPECT_EQ(captured, (std::vector<int32_t>{10000, 10000, -1}));
}

}  // namespace

}  // namespace service_interop_test
