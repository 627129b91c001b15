// The web server's "/xhr/thrift" of the running program, with curl and with
// the test client's HTTP transport (python3-thrift's TMemoryBuffer posted
// with http.client) as the browser, beside python3-websockets on
// "/ws/thrift". The web server listens on every address, so each test runs
// the program and its clients in a private network of its own.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "TestPaths.hpp"

namespace zulapp_xhr_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using std::chrono::seconds;

constexpr const char* WebPort = "8080";
constexpr const char* ContentType = "application/vnd.apache.thrift.binary; charset=x-user-defined";

// The client's lines for the steps; transport "http:" or "ws:".
std::string Client(const std::string& transport, const std::vector<std::string>& steps) {
    std::string command = "/usr/bin/python3 " + Quote(testpaths::SourcePath("zulapp/rpc/tests/config_client.py")) + " " + Quote(testpaths::BuildPath("zulapp/rpc/gen-py")) +
                          " 127.0.0.1 " + transport + WebPort;
    for (const std::string& step : steps) {
        command += " " + Quote(step);
    }
    return ChildReport::Output(command + " 2>&1");
}

// curl posting the body (octal escapes of printf) with the headers; the
// answer as "<status>|<chunked or ->|<body in hex>", the body raw (with its
// chunk framing) when raw is set.
std::string Curl(const std::string& folder, const std::string& body, const std::vector<std::string>& headers,
                 const std::string& method = "POST", bool raw = false) {
    std::string command = "printf " + Quote(body) + " > " + Quote(folder + "/call.bin") + " && curl -s -o " +
                          Quote(folder + "/body") + " -D " + Quote(folder + "/head") + " -w '%{http_code}'";
    command += method == "POST" ? " --data-binary @" + Quote(folder + "/call.bin") : " -X " + method;
    command += raw ? " --raw" : "";
    for (const std::string& header : headers) {
        command += " -H " + Quote(header);
    }
    command += " http://127.0.0.1:" + std::string(WebPort) + "/xhr/thrift";
    const std::string status = ChildReport::Output(command);
    const bool chunked = ChildReport::Output("grep -ci '^Transfer-Encoding: chunked' " + Quote(folder + "/head")) == "1\n";
    return status + "|" + (chunked ? "chunked" : "-") + "|" +
           ChildReport::Output("od -An -v -tx1 " + Quote(folder + "/body") + " | tr -d ' \\n'");
}

// The chunk sizes of a chunked body given in hex; empty when it is not one.
std::vector<std::size_t> ChunkSizes(const std::string& hex) {
    std::string body;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    std::vector<std::size_t> sizes;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t end = body.find("\r\n", at);
        if (end == std::string::npos || end == at) {
            return {};
        }
        const std::size_t size = std::stoul(body.substr(at, end - at), nullptr, 16);
        sizes.push_back(size);
        at = end + 2 + size + 2;
        if (size == 0) {
            return at == body.size() ? sizes : std::vector<std::size_t>{};
        }
    }
    return {};
}

void CallsWithCurl(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    WebProgram web(report, WebPort, {"-to", "4000"});
    if (!web.started) {
        return;
    }
    char folder[] = "/tmp/zulapp-xhr-XXXXXX";
    report.Check(::mkdtemp(folder) != nullptr, "a temporary folder");
    const std::string typeHeader = std::string("Content-Type: ") + ContentType;
    const std::vector<std::string> headers{typeHeader, "Client-GUID: curl"};
    const std::string timeStamp = "\\200\\001\\000\\001\\000\\000\\000\\023GetCurrentTimeStamp\\000\\000\\000\\005\\000";
    const std::string unknown = "\\200\\001\\000\\001\\000\\000\\000\\014NoSuchMethod\\000\\000\\000\\006\\000";

    // A call: type 2 with its sequence id, then the i64 field and the stops.
    const std::string call = Curl(folder, timeStamp, headers);
    report.Check(call.rfind("200|chunked|8001000200000013" + std::string("47657443757272656e7454696d655374616d70") +
                                "000000050a0000",
                            0) == 0 &&
                     call.size() == 12 + 2 * (31 + 11 + 1),
                 "the call's reply:\n" + call);
    report.Check(web.program->WaitForLine("Configuration Interface: End call to GetCurrentTimeStamp", seconds(60)),
                 "the call's lines");
    // The unknown method: exception 14, no call.
    report.Check(Curl(folder, unknown, headers) ==
                     "200|chunked|800100030000000c4e6f537563684d6574686f6400000006080001" + std::string("0000000e00"),
                 "the unknown method");
    // Half a header: "Protocol Error", no call.
    const std::string half = Curl(folder, "\\200\\001\\000", headers);
    report.Check(half.rfind("500|", 0) == 0 &&
                     half.find("50726f746f636f6c204572726f72") != std::string::npos,  // "Protocol Error"
                 "half a header:\n" + half);
    // Not for the handler: a GET is answered as a path without a handler;
    // a POST of another content type gets 415, one without Client-GUID 400.
    const std::string unhandled =
        ChildReport::Output("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::string(WebPort) +
                            "/no-such-page") + "|-|";
    report.Check(Curl(folder, "", headers, "GET").rfind(unhandled, 0) == 0, "a GET");
    report.Check(Curl(folder, timeStamp, {"Content-Type: application/vnd.apache.thrift.binary", "Client-GUID: curl"})
                         .rfind("415|", 0) == 0,
                 "the content type without its charset");
    report.Check(Curl(folder, timeStamp, {typeHeader}).rfind("400|", 0) == 0, "no Client-GUID");
    // A reply in chunks of at most a page, then the zero chunk (the default
    // environment of the simulated tree fits in one page; the unit tests
    // send longer replies).
    const std::string environment =
        "\\200\\001\\000\\001\\000\\000\\000\\025GetDefaultEnvironment\\000\\000\\000\\007\\000";
    const std::string framed = Curl(folder, environment, headers, "POST", true);
    const std::vector<std::size_t> chunks = ChunkSizes(framed.substr(std::min<std::size_t>(framed.size(), 12)));
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    bool pageSized = chunks.size() >= 2 && chunks.back() == 0;
    for (std::size_t chunk : chunks) {
        pageSized = pageSized && chunk <= page;
    }
    report.Check(framed.rfind("200|chunked|", 0) == 0 && pageSized, "the long reply:\n" + framed.substr(0, 200));
    (void)RunCommand("rm -rf " + Quote(folder));

    web.Stop(report);
    const std::string output = web.program->Output();
    report.Check(Count(output, "Start call to GetCurrentTimeStamp") == 1 &&
                     Count(output, "End call to GetCurrentTimeStamp") == 1 &&
                     Count(output, "Start call to GetDefaultEnvironment") == 1 &&
                     Count(output, "NoSuchMethod") == 0,
                 "one call each:\n" + output);
}

void SessionsOverBothPaths(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    // The HTTP client must come within the time-out of the WebSocket's
    // close: room for a client process started on a loaded machine.
    const std::string timeout = "10000";
    WebProgram web(report, WebPort, {"-to", timeout});
    if (!web.started) {
        return;
    }
    // StartSession over WebSocket, then 10 over HTTP: one interface.
    std::string shared = Client("ws:", {"w@g:StartSession", "w@g:close"});
    shared += Client("http:", {"h@g:StartSession", "h@g:GetKeepAliveMs", "x:StartSession"});
    report.Check(shared == "w@g StartSession 0\nw@g close\nh@g StartSession 10\nh@g GetKeepAliveMs " + timeout +
                               "\nx StartSession 1\n",
                 "the shared session:\n" + shared);
    // The session closes after its time-out, which releases the device.
    const std::string released = Client("http:", {"x:await-start", "x:CancelSession"});
    report.Check(released == "x await-start 0\nx CancelSession 0\n", "the session's end:\n" + released);
    web.Stop(report);
}

void LostRepliesOversizeAndStop(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    // Sessions outlive the test: only EndSession releases the device in time.
    WebProgram web(report, WebPort, {"-to", "60000"});
    if (!web.started) {
        return;
    }

    // A client gone before its reply: the call ran once. An EndSession
    // whose reply is lost still releases the device.
    const std::string lost = Client("http:", {"a:send-abort:GetCurrentTimeStamp", "e:StartSession",
                                              "e:send-abort:EndSession", "y:await-start", "y:CancelSession"});
    report.Check(lost == "a send-abort GetCurrentTimeStamp\ne StartSession 0\ne send-abort EndSession\n"
                         "y await-start 0\ny CancelSession 0\n",
                 "the lost replies:\n" + lost);
    // Over the protocol's limit: 413 at once, the body is never sent.
    const std::string oversize = Client("http:", {"o:oversize:1073741824", "c:GetCurrentTimeStamp"});
    report.Check(oversize.rfind("o oversize 413 closed\nc GetCurrentTimeStamp ", 0) == 0, "oversize:\n" + oversize);
    // A body read blocked by a client that sends half its body ends with
    // the stop; the program ends in order.
    const std::string pid = std::to_string(web.program->Pid());
    const std::string stopped = Client("http:", {"p:partial:200", "kill:" + pid, "p:await-end"});
    report.Check(stopped == "p partial\nkill\np await-end closed\n", "the stop:\n" + stopped);
    report.Check(web.program->WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + web.program->Output());
    const std::string output = web.program->Output();
    // A reply the server wrote before the client's reset arrived ends
    // without an error line: at most one per lost reply.
    report.Check(Count(output, "Start call to GetCurrentTimeStamp") == 2 &&
                     Count(output, "End call to GetCurrentTimeStamp") == 2 &&
                     Count(output, "End call to EndSession") == 1 &&
                     Count(output, "] Closing connection due to error\n") <= 2,
                 "the lost replies' lines:\n" + output);
}

TEST(ZulappXhr, CurlCallsAnswersAndRefusals) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(CallsWithCurl);
}

TEST(ZulappXhr, SessionsAreSharedWithTheWebSocketAndCloseAfterTheTimeOut) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(SessionsOverBothPaths);
}

TEST(ZulappXhr, LostRepliesEndTheirCallsOversizedBodiesAreRefusedAndTheStopEndsABlockedRead) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(LostRepliesOversizeAndStop);
}

}  // namespace

}  // namespace zulapp_xhr_test
