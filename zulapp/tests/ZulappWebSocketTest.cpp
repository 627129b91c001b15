// The web server's configuration service "/ws/thrift" of the running program
// with python3-websockets as the browser (and a hand-made client for the
// frames the library does not show). The web server listens on every
// address, so each test runs the program and the client in a private
// network of its own.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "TestPaths.hpp"

namespace zulapp_web_socket_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using std::chrono::seconds;

constexpr const char* WebPort = "8080";

std::string ClientCommand(const std::vector<std::string>& steps) {
    std::string command = "/usr/bin/python3 " + Quote(testpaths::SourcePath("zulapp/rpc/tests/config_client.py")) + " " + Quote(testpaths::BuildPath("zulapp/rpc/gen-py")) +
                          " 127.0.0.1 ws:" + WebPort;
    for (const std::string& step : steps) {
        command += " " + Quote(step);
    }
    return command + " 2>&1";
}

// The client's lines for the steps, over WebSocket.
std::string Client(const std::vector<std::string>& steps) { return ChildReport::Output(ClientCommand(steps)); }

// The same for a client whose steps make the program log more than its
// output pipe holds: the program's output is read while the client runs.
std::string ClientReading(RunningProgram& program, const std::vector<std::string>& steps) {
    char folder[] = "/tmp/zulapp-web-client-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return "no folder";
    }
    const std::string lines = std::string(folder) + "/lines";
    const std::string done = std::string(folder) + "/done";
    (void)RunCommand("(" + ClientCommand(steps) + " > " + Quote(lines) + "; touch " + Quote(done) + ") > /dev/null 2>&1 &");
    while (::access(done.c_str(), F_OK) != 0) {
        (void)program.WaitForLine("no such line", seconds(1));
    }
    const std::string output = ChildReport::Output("cat " + Quote(lines));
    (void)RunCommand("rm -rf " + Quote(folder));
    return output;
}

void SessionsOverWebSocket(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    WebProgram web(report, WebPort, {"-to", "4000", "-tsto", "200"});
    if (!web.started) {
        return;
    }
    // g1 and g2 share the Client-GUID g and so one interface; h has its own.
    // The reply of StartSession is one binary frame of the strict form.
    const std::string shared = Client({"g1@g:frame:StartSession", "g2@g:StartSession", "h:StartSession", "g1@g:close",
                                       "g2@g:close", "g3@g:StartSession", "g3@g:close", "h:await-start",
                                       "h:CancelSession", "g4@g:StartSession", "g4@g:CancelSession"});
    report.Check(shared ==
                     "g1@g frame 800100020000000c537461727453657373696f6e000000070800000000000000\n"
                     "g2@g StartSession 10\n"
                     "h StartSession 1\n"
                     "g1@g close\n"
                     "g2@g close\n"
                     "g3@g StartSession 10\n"
                     "g3@g close\n"
                     "h await-start 0\n"
                     "h CancelSession 0\n"
                     "g4@g StartSession 0\n"
                     "g4@g CancelSession 0\n",
                 "the shared session, kept for its close time, then gone:\n" + shared);

    // The methods of the configuration port answer as over TCP; an unknown
    // method gets exception 14 and the connection goes on.
    // GetHardwareInfo answers the document "/templates/HardwareInfo.xml" serves.
    const std::string served = Client({"d:get:/templates/HardwareInfo.xml"});
    const std::string servedLength = served.rfind("d get 200 Application/xml ", 0) == 0
                                         ? served.substr(26, served.find(' ', 26) - 26)
                                         : "none";
    const std::string methods = Client({"c:KeepAlive", "c:GetKeepAliveMs", "c:GetHardwareInfo",
                                        "c:frame:NoSuchMethod", "c:KeepAlive"});
    report.Check(methods ==
                     "c KeepAlive 0 0 True\n"
                     "c GetKeepAliveMs 4000\n"
                     "c GetHardwareInfo 0 " + servedLength + "\n"
                     "c frame 800100030000000c4e6f537563684d6574686f64000000070800010000000e00\n"
                     "c KeepAlive 0 0 True\n",
                 "the methods:\n" + methods);
    // The default environment document of the job store's defaults, also
    // served over HTTP; no page of another site is granted it.
    const std::string document =
        Client({"c:GetDefaultEnvironment", "c:get:/defaults/Environment.xml:http://example.com"});
    const int length = std::atoi(document.c_str() + 26);
    report.Check(document.rfind("c GetDefaultEnvironment 0 ", 0) == 0 && length > 100 &&
                     document.find("\nc get 200 Application/xml " + std::to_string(length) + " -\n") !=
                         std::string::npos,
                 "the default environment document:\n" + document);

    report.Check(::kill(web.program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(web.program->WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + web.program->Output());
}

void RefusalsAndTimeOuts(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    WebProgram web(report, WebPort, {"-to", "3000", "-tsto", "200"});
    if (!web.started) {
        return;
    }
    const std::string longest(511, 'x');
    const std::string tooLong(512, 'x');
    const std::string refusals = Client({"o:open-from:http://example.com", "p:open-from:http://127.0.0.1:8080",
                                         "q@-:raw-handshake", "r@:raw-handshake", "s@" + longest + ":raw-handshake",
                                         "t@" + tooLong + ":raw-handshake", "u@%41:raw-handshake"});
    report.Check(refusals ==
                     "o open-from refused 403\n"
                     "p open-from ok\n"
                     "q@- raw-handshake HTTP/1.1 400 Bad Request\n"
                     "r@ raw-handshake HTTP/1.1 400 Bad Request\n"
                     "s@" + longest + " raw-handshake HTTP/1.1 101 Switching Protocols\n"
                     "t@" + tooLong + " raw-handshake HTTP/1.1 400 Bad Request\n"
                     "u@%41 raw-handshake HTTP/1.1 101 Switching Protocols\n",
                 "the connections refused and accepted:\n" + refusals);

    // A text frame closes the connection; a silent one is closed after the
    // communication time-out ("-to"), not the time-sensitive one ("-tsto");
    // a frame beyond the input bound is answered with close code 1009.
    const std::string ended = Client({"t:text", "s:idle", "b:raw-handshake", "b:raw-oversize:67174401",
                                      "c:GetKeepAliveMs"});
    const std::size_t idle = ended.find("s idle closed ");
    report.Check(ended.rfind("t text closed\n", 0) == 0 && idle != std::string::npos &&
                     std::atof(ended.c_str() + idle + 14) >= 2.5,
                 "the text frame and the silent connection:\n" + ended);
    report.Check(ended.find("b raw-oversize 8 03f1\nc GetKeepAliveMs 3000\n") != std::string::npos,
                 "the oversized frame, and the server serves on:\n" + ended);

    report.Check(::kill(web.program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(web.program->WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + web.program->Output());
}

void StopClosesTheConnections(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    WebProgram web(report, WebPort, {});
    if (!web.started) {
        return;
    }
    const std::string pid = std::to_string(web.program->Pid());
    const std::string lines = Client({"a:raw-handshake", "b:raw-handshake", "kill:" + pid, "a:raw-await-close",
                                      "b:raw-await-close"});
    report.Check(lines ==
                     "a raw-handshake HTTP/1.1 101 Switching Protocols\n"
                     "b raw-handshake HTTP/1.1 101 Switching Protocols\n"
                     "kill\n"
                     "a raw-await-close 8 03e9\n"
                     "b raw-await-close 8 03e9\n",
                 "a close frame with 1001 (going away) for each connection:\n" + lines);
    report.Check(web.program->WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + web.program->Output());
    const std::string output = web.program->Output();
    report.Check(Count(output, "] Configuration Interface: Starting\n") == 2 &&
                     Count(output, "] Configuration Interface: Stopping\n") == 2,
                 "both drivers started and stopped:\n" + output);
}

// Many connections that send calls and drop at once: each driver ends and
// is finalized once, and the program stops cleanly.
void ConnectionsDropAbruptly(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    WebProgram web(report, WebPort, {});
    if (!web.started) {
        return;
    }
    const char* scaled = std::getenv("ZUL_WEB_STRESS_CYCLES");
    const int cycles = scaled != nullptr ? std::atoi(scaled) : 500;
    const std::string lines = ClientReading(*web.program, {"a:abort-cycles:" + std::to_string(cycles), "b:KeepAlive"});
    report.Check(lines == "a abort-cycles " + std::to_string(cycles) + "\nb KeepAlive 0 0 True\n",
                 "the cycles:\n" + lines);
    report.Check(::kill(web.program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(web.program->WaitForExit(seconds(120)) == 0, "the program ends with 0:\n" + web.program->Output());
    const std::string output = web.program->Output();
    const std::size_t connections = static_cast<std::size_t>(cycles) + 1;
    report.Check(Count(output, "] Configuration Interface: Starting\n") == connections &&
                     Count(output, "] Configuration Interface: Stopping\n") == connections &&
                     Count(output, "Finalization Queue: start waiting object ") == connections &&
                     Count(output, "DriverFinalizer") == connections,
                 "each connection started, stopped and was finalized once:\n" + output);
}

// curl's status for a request to path with the Host and Origin given: a
// handshake (101 printed before curl's time runs out) or a POST of
// GetCurrentTimeStamp.
std::string StatusFrom(const std::string& path, const std::string& host, const std::string& origin) {
    std::string command = "curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H " + Quote("Host: " + host) +
                          " -H " + Quote("Origin: " + origin);
    if (path.rfind("/ws/", 0) == 0) {
        command += " -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13'"
                   " -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='";
    } else {
        command = "printf '\\200\\001\\000\\001\\000\\000\\000\\023GetCurrentTimeStamp\\000\\000\\000\\005\\000' | " +
                  command + " -H 'Content-Type: application/x-thrift' -H 'Client-GUID: names' --data-binary @-";
    }
    return ChildReport::Output(command + " http://127.0.0.1:" + WebPort + path);
}

// A page reached through one of the device's names (its LLMNR and mDNS
// names, its address) uses the service; a page of another name that is
// bound to the device's address (DNS rebinding) does not, on any path.
void OwnNamesOnly(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    WebProgram web(report, WebPort, {"-to", "4000"});
    if (!web.started) {
        return;
    }
    const struct {
        const char* host;
        bool own;
    } hosts[] = {
        {"zul-simr510q0001:8080", true},
        {"zul-simr510q0001.local:8080", true},
        {"ZUL-SIMR510Q0001.local", true},
        {"10.77.1.2:8080", true},
        {"evil.example:8080", false},
        {"zul-simr510q0001.evil.example:8080", false},
        {"zul-simr510q0001.local.evil.example", false},
    };
    for (const auto& h : hosts) {
        const std::string origin = std::string("http://") + h.host;
        const std::string xhr = StatusFrom("/xhr/thrift", h.host, origin);
        const std::string thrift = StatusFrom("/ws/thrift?Client-GUID=names", h.host, origin);
        const std::string image = StatusFrom("/ws/img-ctrl?Client-GUID=names", h.host, origin);
        report.Check(xhr == (h.own ? "200" : "403") && thrift == (h.own ? "101" : "403") &&
                         image == (h.own ? "101" : "403"),
                     std::string(h.host) + ": /xhr/thrift " + xhr + ", /ws/thrift " + thrift + ", /ws/img-ctrl " + image);
    }
    web.Stop(report);
}

TEST(ZulappWebSocket, APageReachesTheServiceOnlyThroughTheDevicesOwnNames) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(OwnNamesOnly);
}

TEST(ZulappWebSocket, SessionsAreSharedByClientGuidAndOutliveTheirConnections) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(SessionsOverWebSocket);
}

TEST(ZulappWebSocket, ForeignOriginsUnusableGuidsTextAndOversizedFramesAreRefused) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(RefusalsAndTimeOuts);
}

TEST(ZulappWebSocket, StopSendsEveryConnectionACloseFrame) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(StopClosesTheConnections);
}

TEST(ZulappWebSocket, AbruptDisconnectsEndEachDriverOnce) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(ConnectionsDropAbruptly);
}

}  // namespace

}  // namespace zulapp_web_socket_test
