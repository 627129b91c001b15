// Against dnspython: its messages (with name compression) decode to the
// expected model, and the messages we encode parse there with our fields.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "DNSTestSupport.hpp"
#include "IncomingDNSBuffering.hpp"
#include "TestPaths.hpp"

namespace dns_peer_test {

using namespace ORK710_NS;
using namespace dnstest;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace {

// Runs the dns_peer.py script through the shell and returns what it printed. Because of 2>&1, a
// Python traceback lands in the returned text and so shows up in the failure message.
std::string RunPeer(const std::string& arguments) {
    const std::string command = std::string(PYTHON3) + " " + testpaths::SourcePath("zulapp/network/tests/dns_peer.py") + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "popen failed";
    }
    std::string output;
    char chunk[4096];
    size_t got = 0;
    // The pipe is drained before pclose, so a peer with more output than the pipe can hold is not
    // left blocked or cut off by the close.
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, got);
    }
    const int status = pclose(pipe);
    // A non-zero exit is a non-fatal failure, so the caller still gets the text and can compare
    // it.
    EXPECT_EQ(status, 0) << output;
    return output;
}

std::map<std::string, Bytes> PeerMessages() {
    std::map<std::string, Bytes> messages;
    std::istringstream lines(RunPeer("make"));
    std::string label;
    std::string hex;
    // Output is read as whitespace-separated pairs of label and hex. A repeated label would
    // overwrite the earlier message.
    while (lines >> label >> hex) {
        messages[label] = FromHex(hex);
    }
    return messages;
}

TEST(DNSPeer, MessagesMadeByDnspythonDecode) {
    std::map<std::string, Bytes> messages = PeerMessages();
    // Checked before the lookups below, because operator[] on the map would insert an empty
    // message for a missing label.
    ASSERT_EQ(messages.size(), 3u);

    struct Expectation {
        const char* label;
        int result;
        const char* description;
    };
    // Descriptions use the format of dnstest::Describe: "4660/0/0" is identifier 0x1234 with no
    // flags set. The RAW hex 06706174683d2f is a length byte 6 followed by "path=/". The failing
    // case has no description, as no value is read after a failure.
    const Expectation expectations[] = {
        {"service", IncomingComplete,
         "0/128/4|Q _http._tcp.local 12;|_http._tcp.local 12 4500 PTR cam._http._tcp.local;||"
         "cam._http._tcp.local 33 120 SRV cam.local:80;cam.local 1 4464 A 192.168.1.10;"
         "cam._http._tcp.local -1 4500 RAW 06706174683d2f;"},
        {"query", IncomingComplete, "4660/0/0|Q cam.local 1;Q x.cam.local -1;|||"},
        {"aaaa", IncomingFailed, ""},
    };
    for (const Expectation& e : expectations) {
        SCOPED_TRACE(e.label);
        const Bytes& bytes = messages[e.label];
        IncomingDNSPacketBuffering decoder;
        SharedPtr<BytesBuffer> data = ToBuffer(bytes);
        int32_t position = 0;
        ASSERT_EQ(decoder.Feed(data, position), e.result);
        if (e.result == IncomingComplete) {
            // Feed advances position, which must end exactly at the message's last byte.
            EXPECT_EQ(position, static_cast<int32_t>(bytes.size()));
            EXPECT_EQ(Describe(*decoder.GetValue()), e.description);
        }
    }
}

TEST(DNSPeer, OurMessagesParseInDnspython) {
    DNSPacket response(
        0xBEEF, 0x80, {MakeShared<DNSQuery>("_http._tcp.local", 12, true)},
        {MakeShared<DNSPointerAnswer>("_http._tcp.local", 4500, "cam._http._tcp.local")},
        {MakeShared<DNSServiceAnswer>("cam._http._tcp.local", 120, "cam.local", 80)},
        {MakeShared<DNSAddressAnswer>("cam.local", 65535, IPAddress("192.168.1.10")),
         MakeShared<DNSOtherAnswer>("cam._http._tcp.local", 16, 4500, ToBuffer({6, 'p', 'a', 't', 'h', '=', '/'}))});
    // The peer prints the flags as one 16-bit number: 0x8000 from the constructor's 0x80 plus
    // 0x0400 from this bit gives 33792.
    response.lowFlags = DNSPacket::Authoritative;
    // The whole output is compared, so record order and any stray warning count too. Question
    // class 32769 is 0x8001: class 1 with the top bit set by the query's true argument.
    EXPECT_EQ(RunPeer("parse " + Hex(EncodeChecked(response))),
              "id 48879\n"
              "flags 33792\n"
              "question _http._tcp.local. 32769 12\n"
              "answer _http._tcp.local. 4500 1 12 cam._http._tcp.local.\n"
              "authority cam._http._tcp.local. 120 1 33 0 0 80 cam.local.\n"
              "additional cam.local. 65535 1 1 192.168.1.10\n"
              "additional cam._http._tcp.local. 4500 1 16 \"path=/\"\n");

    LLMNRPacket conflict(7, 0x80, {MakeShared<DNSQuery>("cam", 1, false)},
                         {MakeShared<DNSAddressAnswer>("cam", 30, IPAddress("10.1.2.3"))}, {}, {});
    // The OR of two enumerators is an int, hence the cast back. With the response bit they give
    // 0x8000 + 0x0400 + 0x0200 = 34304.
    conflict.messageFlags = static_cast<LLMNRPacket::MessageFlagsEnum>(LLMNRPacket::Conflict | LLMNRPacket::Truncated);
    EXPECT_EQ(RunPeer("parse " + Hex(EncodeChecked(conflict))),
              "id 7\n"
              "flags 34304\n"
              "question cam. 1 1\n"
              "answer cam. 30 1 1 10.1.2.3\n");
}

}  // namespace

}  // namespace dns_peer_test
