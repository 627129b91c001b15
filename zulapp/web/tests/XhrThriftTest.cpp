// "/xhr/thrift" in process, with a plain socket as the browser: the calls
// that are answered (a reply, the service's exception, "Protocol Error"),
// the requests the handler declines, the body over the limit, no
// cross-origin grants, the response head (the server's own) and a short reply
// in one write, long replies in page-sized chunks, the session shared
// with "/ws/thrift" and its close time, two calls of one session at once, a
// client gone before its reply, and the stop during a blocked body read.
#include <civetweb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigurationInterface.hpp"
#include "LoopbackDriver.hpp"
#include "PeerScripts.hpp"
#include "RuntimeFakeDevices.h"
#include "ScriptedTransport.hpp"
#include "StaticEndpoints.hpp"
#include "StartupParameters.hpp"
#include "Supervisor.hpp"
#include "SystemTimerSetUp.hpp"
#include "ThreadPoolTestSupport.h"
#include "WebServer.hpp"
#include "WebServerTestSettings.hpp"
#include "WebSocketTestClient.hpp"
#include "ZULService.Structures.hpp"
#include "TestPaths.hpp"

namespace xhr_thrift_test {

namespace {

using ORK710_NS::WebServer;
using rpctest::LoopbackDriver;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

constexpr const char* ContentType = "application/vnd.apache.thrift.binary; charset=x-user-defined";

// ---- what the test bindings record and answer ----
std::mutex recordMutex;
std::vector<const void*> interfacesSeen;
std::atomic<int32_t> hardwareInfoBytes{10000};
// KeepAlive calls wait here until two of them are in.
std::mutex meetMutex;
std::condition_variable meetChanged;
int meetArrived = 0;

void RecordInterface(ORK710_NS::ConfigurationInterface& configuration, const ORK710_NS::Service::EmptyArgs&,
                     ORK710_NS::Service::TimeStampReturn& result) {
    std::lock_guard<std::mutex> hold(recordMutex);
    interfacesSeen.push_back(&configuration);
    result.value = 42;
}

void SizedHardwareInfo(ORK710_NS::ConfigurationInterface&, const ORK710_NS::Service::EmptyArgs&,
                       ORK710_NS::Service::BinaryResult& reply) {
    const int32_t size = hardwareInfoBytes.load();
    reply.returnType = 0;
    reply.rawData = MakeShared<BytesBuffer>(size);
    for (int32_t i = 0; i < size; ++i) {
        reply.rawData->GetBuffer()[i] = rpctest::BigReplyByte(i);
    }
}

// The budget UpConvertJobInfo looks at while it runs (none: it looks at
// none), and what it held then.
std::atomic<const Thrift::Protocol::TReadBudget*> watchedBudget{nullptr};
std::atomic<int64_t> heldWhileRunning{-1};

// UpConvertJobInfo answers the length of the binary it got.
void BinaryLength(ORK710_NS::ConfigurationInterface&, const ORK710_NS::Service::SingleBinaryArgs& arguments,
                  ORK710_NS::Service::BinaryResult& reply) {
    if (const Thrift::Protocol::TReadBudget* budget = watchedBudget.load()) {
        heldWhileRunning = budget->Held();
    }
    reply.returnType = arguments.document ? arguments.document->Count() : -1;
    reply.rawData = MakeShared<BytesBuffer>();
}

void MeetAnother(ORK710_NS::ConfigurationInterface&, const ORK710_NS::Service::EmptyArgs&,
                 ORK710_NS::Service::KeepAliveResult& reply) {
    std::unique_lock<std::mutex> hold(meetMutex);
    ++meetArrived;
    meetChanged.notify_all();
    const bool met = meetChanged.wait_for(hold, std::chrono::microseconds(runtimetest::kGenerousUs),
                                          [] { return meetArrived >= 2; });
    reply.returnType = met ? 0 : 1;
    reply.level = 0;
}

const ORK710_NS::ServiceBindings& TestBindings() {
    static const ORK710_NS::ServiceBindings table = [] {
        ORK710_NS::ServiceBindings bindings = ORK710_NS::ServiceBindings::Standard();
        using namespace ORK710_NS::Service::Method;
        bindings.methods[GetCurrentTimeStamp] = ORK710_NS::Bind<GetCurrentTimeStamp, &RecordInterface>();
        bindings.methods[KeepAlive] = ORK710_NS::Bind<KeepAlive, &MeetAnother>();
        bindings.methods[GetHardwareInfo] = ORK710_NS::Bind<GetHardwareInfo, &SizedHardwareInfo>();
        bindings.methods[UpConvertJobInfo] = ORK710_NS::Bind<UpConvertJobInfo, &BinaryLength>();
        return bindings;
    }();
    return table;
}

bool WriteDocument(const SharedPtr<ORK710_NS::Supervisor>&, SharedPtr<BytesBuffer>& document) {
    document = MakeShared<BytesBuffer>("<environment/>", 14);
    return true;
}

// ---- the browser's side ----
// The response head read from fd (up to its blank line); first: the bytes
// of the first read alone.
std::string RawHead(int fd, std::string& first) {
    std::string bytes;
    char data[16384];
    while (bytes.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, data, sizeof data, 0);
        if (n <= 0) {
            return bytes;
        }
        if (bytes.empty()) {
            first.assign(data, static_cast<std::size_t>(n));
        }
        bytes.append(data, static_cast<std::size_t>(n));
    }
    return bytes.substr(0, bytes.find("\r\n\r\n") + 4);
}

// The head without its date line, which names the second it was written.
std::string WithoutDate(std::string head) {
    const std::size_t at = head.find("\r\nDate: ");
    if (at != std::string::npos) {
        head.erase(at, head.find("\r\n", at + 2) - at);
    }
    return head;
}

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::vector<std::size_t> chunks;  // sizes in order, the last chunk included
    bool complete = false;
};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class HttpClient {
public:
    explicit HttpClient(uint16_t port, int receiveBuffer = 0) : fd_(rpctest::ConnectLoopback(port, receiveBuffer)) {
        const timeval limit{static_cast<time_t>(runtimetest::kGenerousUs / 1000000), 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~HttpClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool Send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // One response; complete is false when the connection ended before it did.
    Response Receive() {
        Response response;
        const std::size_t headEnd = Until("\r\n\r\n");
        if (headEnd == std::string::npos) {
            return response;
        }
        const std::string head = buffer_.substr(0, headEnd);
        buffer_.erase(0, headEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        response.status = statusLine.size() > 12 ? std::stoi(statusLine.substr(9, 3)) : 0;
        while (lineEnd != std::string::npos) {
            const std::size_t next = head.find("\r\n", lineEnd + 2);
            const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos
                                                                                       : next - lineEnd - 2);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                response.headers[Lower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
            }
            lineEnd = next;
        }
        if (Lower(response.headers["transfer-encoding"]) == "chunked") {
            for (;;) {
                const std::size_t sizeEnd = Until("\r\n");
                if (sizeEnd == std::string::npos) {
                    return response;
                }
                const std::size_t size = std::stoul(buffer_.substr(0, sizeEnd), nullptr, 16);
                buffer_.erase(0, sizeEnd + 2);
                if (!Have(size + 2)) {
                    return response;
                }
                response.chunks.push_back(size);
                response.body += buffer_.substr(0, size);
                buffer_.erase(0, size + 2);
                if (size == 0) {
                    response.complete = true;
                    return response;
                }
            }
        }
        if (response.headers.count("content-length") == 0) {
            // Delimited by the connection's end.
            while (Fill()) {
            }
            response.body = buffer_;
            buffer_.clear();
            response.complete = true;
            return response;
        }
        const std::size_t length = std::stoul(response.headers["content-length"]);
        if (!Have(length)) {
            return response;
        }
        response.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        response.complete = true;
        return response;
    }
    // The status of a response's head, read without its body (a handshake's
    // 101 has none); 0 when the connection ended first.
    int HeadStatus() {
        const std::size_t headEnd = Until("\r\n\r\n");
        return headEnd == std::string::npos || headEnd < 12 ? 0 : std::stoi(buffer_.substr(9, 3));
    }
    // True when the server closed the connection (after any bytes left).
    bool SeesEnd() {
        char byte;
        for (;;) {
            const ssize_t n = ::recv(fd_, &byte, 1, 0);
            if (n == 0) {
                return true;
            }
            if (n < 0) {
                return false;
            }
        }
    }
    int Fd() const { return fd_; }
    // Ends the connection with a reset.
    void Abort() {
        const linger reset{1, 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd_);
        fd_ = -1;
    }

private:
    bool Fill() {
        char data[16384];
        const ssize_t n = ::recv(fd_, data, sizeof data, 0);
        if (n <= 0) {
            return false;
        }
        buffer_.append(data, static_cast<std::size_t>(n));
        return true;
    }
    std::size_t Until(const char* marker) {
        std::size_t at;
        while ((at = buffer_.find(marker)) == std::string::npos) {
            if (!Fill()) {
                return std::string::npos;
            }
        }
        return at;
    }
    bool Have(std::size_t count) {
        while (buffer_.size() < count) {
            if (!Fill()) {
                return false;
            }
        }
        return true;
    }

    int fd_;
    std::string buffer_;
};

std::string Post(const std::string& body, const std::string& clientId = "tab", const char* contentType = ContentType,
                 const std::string& extraHeaders = "") {
    std::string request = "POST /xhr/thrift HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
    if (contentType != nullptr) {
        request += std::string("Content-Type: ") + contentType + "\r\n";
    }
    if (!clientId.empty()) {
        request += "Client-GUID: " + clientId + "\r\n";
    }
    return request + extraHeaders + "\r\n" + body;
}

// The strict reply header: type, then the sequence id after the name.
int ReplyType(const std::string& body) { return body.size() >= 4 ? static_cast<uint8_t>(body[3]) : -1; }
int32_t ReplySequenceId(const std::string& body) {
    if (body.size() < 8) {
        return -1;
    }
    const auto u = [&body](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(body[i])); };
    const uint32_t nameLength = u(4) << 24 | u(5) << 16 | u(6) << 8 | u(7);
    const std::size_t at = 8 + nameLength;
    if (body.size() < at + 4) {
        return -1;
    }
    return static_cast<int32_t>(u(at) << 24 | u(at + 1) << 16 | u(at + 2) << 8 | u(at + 3));
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class XhrThrift : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        ASSERT_TRUE(webtest::EnsureSystemTimer());
        {
            std::lock_guard<std::mutex> hold(recordMutex);
            interfacesSeen.clear();
        }
        hardwareInfoBytes = 10000;
        meetArrived = 0;
    }
    void TearDown() override {
        if (server) {
            (void)server->Stop();
        }
        if (supervisor) {
            (void)supervisor->StopFinalizationQueue();
        }
    }
    void Start(uint32_t timeoutMs = 5000, std::size_t maxInputBytes = 64u * 1024 * 1024 + 64 * 1024,
               uint64_t arrivingCallBytes = CommandLineSettings{}.arrivingCallBytes) {
        CommandLineSettings data;
        data.timeoutMs = timeoutMs;
        data.arrivingCallBytes = arrivingCallBytes;
        supervisor = MakeShared<ORK710_NS::Supervisor>(context, data);
        ASSERT_TRUE(supervisor && supervisor->StartFinalizationQueue());
        WebServer::Settings settings;
        settings.address = "127.0.0.1";
        settings.port = 0;
        settings.documentRoot = "/tmp";
        settings.workerThreads = 4;
        settings.registerServerThreads = false;
        settings.buildInterface = [](ORK710_NS::ConfigurationInterface&, const SharedPtr<ORK710_NS::Supervisor>&) {};
        settings.writeDefaultEnvironment = WriteDocument;
        settings.renderHardwareInfo = [](const SharedPtr<ORK710_NS::Supervisor>&, SharedPtr<BytesBuffer>& document) {
            document = MakeShared<BytesBuffer>("<hardwareinfo/>", 15);
            return true;
        };
        settings.bindings = &TestBindings();
        settings.maxInputBytes = maxInputBytes;
        // No share refuses anything here but where a test sets the shares:
        // a connection a test closed may still hold its place for a moment,
        // and a further one then waits for a worker instead.
        settings.imageSockets = settings.thriftSockets = settings.xhrCalls = settings.perClient = 1000;
        if (adjust) {
            adjust(settings);
        }
        server = MakeShared<WebServer>(settings);
        server->Build(supervisor);
        ASSERT_TRUE(server->Start());
    }
    Response Exchange(const std::string& request) {
        HttpClient client(server->Port());
        EXPECT_TRUE(client.Send(request));
        return client.Receive();
    }

    runtimetest::FakeContext context;
    SharedPtr<ORK710_NS::Supervisor> supervisor;
    SharedPtr<WebServer> server;
    // Set before Start: changes the server's settings.
    std::function<void(WebServer::Settings&)> adjust;
};

// The status of a request written whole on a connection of its own.
int StatusOf(uint16_t port, const std::string& request) {
    HttpClient client(port);
    if (!client.Send(request)) {
        return -1;
    }
    return client.HeadStatus();
}

// A WebSocket handshake for path with the Host and (if any) Origin given.
std::string Handshake(const std::string& path, const std::string& host, const std::string& origin) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" +
           (origin.empty() ? std::string() : "Origin: " + origin + "\r\n") + "\r\n";
}

TEST_F(XhrThrift, AnswersCallsExceptionsAndUnreadableMessages) {
    Start();
    const std::string call = LoopbackDriver::Call("GetCurrentTimeStamp", 7);
    // An unknown method with an argument the skip has to pass.
    const std::string unknown = LoopbackDriver::Call("NoSuchMethod", 8, std::string("\x08\x00\x01\x00\x00\x00\x05\x00", 8));
    struct Case {
        const char* name;
        std::string body;
        int status;
        int type;  // of the reply message; -1: none
        int32_t sequenceId;
        std::size_t startLines;
    };
    const Case cases[] = {
        {"call", call, 200, 2, 7, 1},
        {"unknown method", unknown, 200, 3, 8, 0},
        {"half a header", call.substr(0, 6), 500, -1, 0, 0},
        // A binary of 100 bytes of which the body holds 3.
        {"arguments cut short", LoopbackDriver::Call("UpConvertJobInfo", 9, std::string("\x0b\x00\x01\x00\x00\x00\x64" "abc", 10)),
         500, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        // The connection's end follows the handler's end (and its lines).
        HttpClient client(server->Port());
        ASSERT_TRUE(client.Send(Post(c.body, "tab", ContentType, "Connection: close\r\n")));
        const Response response = client.Receive();
        EXPECT_TRUE(client.SeesEnd());
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(response.complete);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(Count(log, "Configuration Interface: Start call to"), c.startLines);
        EXPECT_EQ(Count(log, "Configuration Interface: End call to"), c.startLines);
        if (c.type < 0) {
            EXPECT_NE(response.body.find("Protocol Error"), std::string::npos) << response.body;
            continue;
        }
        EXPECT_EQ(response.headers.at("content-type"), ContentType);
        EXPECT_EQ(Lower(response.headers.at("transfer-encoding")), "chunked");
        EXPECT_EQ(response.headers.count("content-length"), 0u);
        EXPECT_EQ(ReplyType(response.body), c.type);
        EXPECT_EQ(ReplySequenceId(response.body), c.sequenceId);
        if (c.type == 3) {
            // Field 1, i32 14, stop.
            EXPECT_EQ(response.body.substr(response.body.size() - 8), std::string("\x08\x00\x01\x00\x00\x00\x0e\x00", 8));
        }
    }
    // Only the session of the answered calls is open: a message that did
    // not decode leaves its session closed at once.
    EXPECT_TRUE(runtimetest::Eventually([this] { return server->SessionCount() == 1; }));
}

// Not a POST: served as a path that names nothing (no "index.html" in this
// document root). A POST that is no call gets its reason and the
// connection ends; both call types are served, each answered in its own
// type.
TEST_F(XhrThrift, AcceptsBothCallTypesAndRefusesOtherPostsWithTheirReason) {
    Start();
    const std::string call = LoopbackDriver::Call("GetCurrentTimeStamp", 1);
    const std::string get = "GET /xhr/thrift HTTP/1.1\r\nHost: 127.0.0.1\r\nClient-GUID: tab\r\nContent-Type: " +
                            std::string(ContentType) + "\r\n\r\n";
    // The call in one chunk: its length is not known before the body.
    char chunkSize[16];
    std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", call.size());
    const std::string chunked = "POST /xhr/thrift HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                                "Content-Type: " + std::string(ContentType) + "\r\nClient-GUID: tab\r\n\r\n" +
                                chunkSize + call + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::size_t calls;
        const char* replyType;  // of an answered call
    };
    const Case cases[] = {
        {"GET", get, 404, 0, nullptr},
        {"empty body", Post(""), 400, 0, nullptr},
        {"bare POST", "POST /xhr/thrift HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, 0, nullptr},
        {"chunked call", chunked, 411, 0, nullptr},
        {"empty Client-GUID", Post(call, "", ContentType, "Client-GUID:\r\n"), 400, 0, nullptr},
        {"content type without its charset", Post(call, "tab", "application/vnd.apache.thrift.binary"), 415, 0,
         nullptr},
        {"no content type", Post(call, "tab", nullptr), 415, 0, nullptr},
        {"form data", Post(call, "tab", "application/x-www-form-urlencoded"), 415, 0, nullptr},
        {"no Client-GUID", Post(call, ""), 400, 0, nullptr},
        {"another site's page", Post(call, "tab", ContentType, "Origin: http://elsewhere.example\r\n"), 403, 0,
         nullptr},
        {"this server's page", Post(call, "tab", ContentType, "Origin: http://127.0.0.1\r\n"), 200, 1, ContentType},
        {"Apache Thrift's type", Post(call, "apache", "application/x-thrift"), 200, 1, "application/x-thrift"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        HttpClient client(server->Port());
        ASSERT_TRUE(client.Send(c.request));
        const Response response = client.Receive();
        const bool ended = c.status >= 400 && c.status != 404 ? client.SeesEnd() : true;
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(response.status, c.status);
        EXPECT_TRUE(ended);
        EXPECT_EQ(Count(log, "Start call to"), c.calls);
        if (c.replyType != nullptr) {
            EXPECT_EQ(response.headers.at("content-type"), c.replyType);
            EXPECT_EQ(ReplySequenceId(response.body), 1);
        }
    }
    EXPECT_EQ(server->SessionCount(), 2u);
}

// python3-thrift's THttpClient with the generated client: served, and
// refused without a Client-GUID and from another site's page.
TEST_F(XhrThrift, ApacheThriftsHttpClientCallsTheService) {
    Start();
    const std::string command = std::string("/usr/bin/python3 ") + testpaths::SourcePath("zulapp/web/tests/thrift_http_peer.py") + " " + testpaths::BuildPath("zulapp/rpc/gen-py") +
                                " " + std::to_string(server->Port()) + " 2>&1";
    int status = -1;
    const std::string lines = webtest::PeerOutput(command, status);
    EXPECT_EQ(status, 0) << lines;
    EXPECT_EQ(lines, "value 42\nstatus 400\nstatus 403\n");
}

// curl as the client: a call is served; a POST without a body, with an
// empty one, with a chunked one or with an empty Client-GUID hears why not.
TEST_F(XhrThrift, CurlHearsWhyAPostIsNoCall) {
    Start();
    const std::string file = testing::TempDir() + "xhr-call.bin";
    std::ofstream(file, std::ios::binary) << LoopbackDriver::Call("GetCurrentTimeStamp", 1);
    const std::string typed = " -H 'Content-Type: application/x-thrift' -H 'Client-GUID: curl' --data-binary ";
    struct Case {
        const char* name;
        std::string arguments;
        const char* status;
    };
    const Case cases[] = {
        {"a call", typed + "@" + file, "200"},
        {"bare POST", " -X POST", "400"},
        {"empty body", typed + "''", "400"},
        {"chunked call", " -H 'Transfer-Encoding: chunked'" + typed + "@" + file, "411"},
        {"empty Client-GUID", " -H 'Content-Type: application/x-thrift' -H 'Client-GUID;' --data-binary @" + file,
         "400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        const std::string code = webtest::PeerOutput(
            "curl -sS -o /dev/null -w '%{http_code}' --max-time 60 http://127.0.0.1:" + std::to_string(server->Port()) +
                "/xhr/thrift" + c.arguments + " 2>&1",
            status);
        EXPECT_EQ(status, 0) << code;
        EXPECT_EQ(code, c.status);
    }
    EXPECT_EQ(server->SessionCount(), 1u);
}

// A handshake on "/ws/thrift" that is refused gets its reason as "/xhr/thrift"
// gives it (python3-websockets and a plain socket hear the status): another
// site's page 403, no usable Client-GUID 400. No session is opened.
TEST_F(XhrThrift, TheWebSocketHandshakeIsRefusedWithAStatus) {
    Start();
    struct Case {
        std::string path;
        std::string mode;
        const char* status;
    };
    const Case cases[] = {
        {"/ws/thrift?Client-GUID=tab", "origin http://elsewhere.example", "403"},
        {"/ws/thrift", "wait", "400"},
        {"/ws/thrift?other=tab", "wait", "400"},
        {"/ws/thrift?Client-GUID=", "wait", "400"},
        {"/ws/thrift?Client-GUID=" + std::string(512, 'a'), "wait", "400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40) + " " + c.mode);
        EXPECT_EQ(webtest::CloseSeenBy(server->Port(), c.path, c.mode), std::string("refused ") + c.status);
        if (c.mode == "wait") {
            webtest::WebSocketClient socket(server->Port(), c.path);
            EXPECT_EQ(socket.Status().substr(0, 12), std::string("HTTP/1.1 ") + c.status);
        }
    }
    EXPECT_EQ(server->SessionCount(), 0u);
    EXPECT_EQ(server->ConnectionCount(), 0u);
}

// A text frame is no call: python3-websockets hears 1003; the stop's close
// is 1001.
TEST_F(XhrThrift, TheWebSocketClosesATextFrameAndTheStopWithTheirCodes) {
    Start();
    EXPECT_EQ(webtest::CloseSeenBy(server->Port(), "/ws/thrift?Client-GUID=text", "text"), "closed 1003");
    webtest::ClosePeer waiting(server->Port(), "/ws/thrift?Client-GUID=stopped", "wait");
    ASSERT_EQ(waiting.Line(), "open");
    ASSERT_TRUE(runtimetest::Eventually([this] { return server->ConnectionCount() == 1; }));
    EXPECT_TRUE(server->Stop());
    EXPECT_EQ(waiting.Line(), "closed 1001");
}

TEST_F(XhrThrift, RefusesABodyOverTheLimitWithoutReadingIt) {
    Start(5000, 1024);
    HttpClient client(server->Port());
    // The head only: a handler that read the body would wait for it.
    std::string head = Post(std::string(1025, 'x'));
    head.resize(head.size() - 1025);
    ASSERT_TRUE(client.Send(head));
    const Response response = client.Receive();
    EXPECT_EQ(response.status, 413);
    EXPECT_TRUE(client.SeesEnd());
    EXPECT_EQ(server->SessionCount(), 0u);
    // At the limit the call is served.
    EXPECT_EQ(Exchange(Post(LoopbackDriver::Call("GetHardwareInfo", 3) + std::string(1024 - 29, '\0'))).status, 200);
}

// A call whose bytes would pass the budget of the calls arriving is refused
// with 503 and its connection ends, logged; the budget has its bytes back,
// so a call that fits is served next.
TEST_F(XhrThrift, RefusesACallOverTheBudgetOfArrivingBytes) {
    Start(5000, 64u * 1024 * 1024 + 64 * 1024, 1000);
    auto upConvert = [](int32_t length) {
        const std::string field = std::string("\x0b\x00\x01", 3) + thrifttest::I32(length);
        return LoopbackDriver::Call("UpConvertJobInfo", 5, field + std::string(length, 'j'));
    };
    testing::internal::CaptureStdout();
    HttpClient client(server->Port());
    ASSERT_TRUE(client.Send(Post(upConvert(1001))));
    const Response refused = client.Receive();
    EXPECT_TRUE(client.SeesEnd());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(Count(log, "Configuration Interface: a call is refused: the calls arriving would hold more than 1000 "
                         "bytes"),
              1u);
    EXPECT_EQ(Count(log, "Start call to"), 0u);
    EXPECT_EQ(supervisor->arrivingCallBudget->Held(), 0);
    const Response served = Exchange(Post(upConvert(1000)));
    EXPECT_EQ(served.status, 200);
    // Field 1, i32 1000, then the empty binary's field 2.
    EXPECT_NE(served.body.find(std::string("\x08\x00\x01", 3) + thrifttest::I32(1000)), std::string::npos);
}

// A call's arriving bytes count until it has run, and its reply counts
// against the budget of unsent replies until it has been sent.
TEST_F(XhrThrift, ACallsBytesAndItsReplyCountUntilTheyAreDone) {
    Start();
    const std::string field = std::string("\x0b\x00\x01", 3) + thrifttest::I32(100000);
    watchedBudget = supervisor->arrivingCallBudget.get();
    heldWhileRunning = -1;
    EXPECT_EQ(Exchange(Post(LoopbackDriver::Call("UpConvertJobInfo", 5, field + std::string(100000, 'j')))).status,
              200);
    watchedBudget = nullptr;
    EXPECT_GE(heldWhileRunning.load(), 100000);
    // The handler gives the bytes back after the reply has left: the client
    // may read the reply first.
    const auto given = std::chrono::steady_clock::now() + std::chrono::microseconds(runtimetest::kGenerousUs);
    while (supervisor->arrivingCallBudget->Held() != 0 && std::chrono::steady_clock::now() < given) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(supervisor->arrivingCallBudget->Held(), 0);

    // A reply larger than what the sockets buffer, not read for a while.
    constexpr int32_t ReplyBytes = 24 * 1024 * 1024;
    hardwareInfoBytes = ReplyBytes;
    const auto& replies = supervisor->unsentReplyBudget;
    ASSERT_TRUE(replies);
    HttpClient client(server->Port(), 4096);
    ASSERT_TRUE(client.Send(Post(LoopbackDriver::Call("GetHardwareInfo", 6))));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(runtimetest::kGenerousUs);
    while (replies->Held() < ReplyBytes && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(replies->Held(), ReplyBytes);
    const Response response = client.Receive();
    EXPECT_TRUE(response.complete);
    EXPECT_EQ(ReplySequenceId(response.body), 6);
    while (replies->Held() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(replies->Held(), 0);
    hardwareInfoBytes = 10000;
}

TEST_F(XhrThrift, GrantsNoOtherOrigin) {
    Start();
    const Response preflight = Exchange(
        "OPTIONS /xhr/thrift HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://elsewhere.example\r\n"
        "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: client-guid, content-type\r\n\r\n");
    EXPECT_EQ(preflight.headers.count("access-control-allow-origin"), 0u);
    EXPECT_EQ(preflight.headers.count("access-control-allow-methods"), 0u);
    const Response post =
        Exchange(Post(LoopbackDriver::Call("GetCurrentTimeStamp", 1), "tab", ContentType,
                      "Origin: http://elsewhere.example\r\n"));
    EXPECT_EQ(post.headers.count("access-control-allow-origin"), 0u);
}

TEST_F(XhrThrift, SendsALongReplyInPageSizedChunks) {
    Start();
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    HttpClient client(server->Port());
    // Requests on one connection: each one's end leaves it usable. 200001
    // bytes span several batches of framed pages and end in a short chunk.
    for (int32_t size : {20000, 300, 200001}) {
        hardwareInfoBytes = size;
        ASSERT_TRUE(client.Send(Post(LoopbackDriver::Call("GetHardwareInfo", size))));
        const Response response = client.Receive();
        ASSERT_TRUE(response.complete);
        EXPECT_EQ(ReplySequenceId(response.body), size);
        ASSERT_GE(response.chunks.size(), 2u);
        EXPECT_EQ(response.chunks.back(), 0u);
        for (std::size_t chunk : response.chunks) {
            EXPECT_LE(chunk, page);
        }
        // Header (8 + 15 + 4), field 0 (3), returnType (7), rawData (7 + size), two stops.
        ASSERT_EQ(response.body.size(), 27u + 3 + 7 + 7 + static_cast<std::size_t>(size) + 2);
        const std::string data = response.body.substr(27 + 3 + 7 + 7, static_cast<std::size_t>(size));
        for (int32_t i = 0; i < size; ++i) {
            ASSERT_EQ(static_cast<uint8_t>(data[static_cast<std::size_t>(i)]), rpctest::BigReplyByte(i)) << i;
        }
    }
}

TEST_F(XhrThrift, AnswersAnHttp10ClientWithTheReplysLengthInsteadOfChunks) {
    Start();
    hardwareInfoBytes = 20000;
    std::string request = Post(LoopbackDriver::Call("GetHardwareInfo", 4));
    request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
    const Response response = Exchange(request);
    ASSERT_TRUE(response.complete);
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.chunks.empty());
    EXPECT_EQ(response.headers.at("content-length"), std::to_string(27 + 3 + 7 + 7 + 20000 + 2));
    EXPECT_EQ(ReplySequenceId(response.body), 4);
    EXPECT_EQ(static_cast<uint8_t>(response.body[27 + 3 + 7 + 7 + 19999]), rpctest::BigReplyByte(19999));
}

// The head our handler writes is the one civetweb's own mg_send_http_ok
// writes for the same request (the connection's fate included, which the
// client relies on), and the whole response of a short reply leaves in one
// write: the client's first read holds the head, the body and its end.
TEST_F(XhrThrift, WritesTheServersOwnHeadAndAShortReplyInOneWrite) {
    Start();
    // As long as the reply: the length line is compared too.
    static constexpr char Body[] = "a reply of GetCurrentTimeStamp's 43 bytes..";
    const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "2", "enable_keep_alive", "yes",
                             nullptr};
    uint16_t stockPort = 0;
    mg_context* stock = webtest::StartCivetweb(mg_callbacks{}, options, stockPort);
    ASSERT_NE(stock, nullptr);
    const std::unique_ptr<mg_context, void (*)(mg_context*)> stop(stock, mg_stop);
    mg_set_request_handler(
        stock, "/xhr/thrift",
        [](mg_connection* connection, void*) {
            const mg_request_info* request = mg_get_request_info(connection);
            const bool chunked = std::string(request->http_version) != "1.0";
            mg_send_http_ok(connection, ContentType, chunked ? -1 : static_cast<long long>(sizeof Body - 1));
            if (chunked) {
                mg_send_chunk(connection, Body, sizeof Body - 1);
                mg_send_chunk(connection, "", 0);
            } else {
                mg_write(connection, Body, sizeof Body - 1);
            }
            return 200;
        },
        nullptr);
    struct Case {
        const char* version;
        const char* connection;
    };
    const Case cases[] = {
        {"1.1", ""},
        {"1.1", "Connection: close\r\n"},
        {"1.1", "Connection: TE, close\r\n"},
        {"1.0", ""},
        {"1.0", "Connection: keep-alive\r\n"},
        {"1.0", "Connection: TE,Keep-Alive\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.connection);
        std::string request = Post(LoopbackDriver::Call("GetCurrentTimeStamp", 5), "tab", ContentType, c.connection);
        request.replace(request.find("HTTP/1.1"), 8, std::string("HTTP/") + c.version);
        HttpClient ours(server->Port());
        HttpClient theirs(stockPort);
        ASSERT_TRUE(ours.Send(request));
        ASSERT_TRUE(theirs.Send(request));
        std::string first;
        std::string unused;
        const std::string head = RawHead(ours.Fd(), first);
        ASSERT_NE(head.find("\r\n\r\n"), std::string::npos);
        EXPECT_EQ(WithoutDate(head), WithoutDate(RawHead(theirs.Fd(), unused)));
        // Date: Wed, 16 Dec 2026 01:54:52 GMT
        const std::size_t date = head.find("\r\nDate: ");
        ASSERT_NE(date, std::string::npos);
        EXPECT_EQ(head.find(" GMT\r\n", date), date + 8 + 29 - 4);
        // The first read holds the head whole, then the reply: header
        // (8 + 19 + 4), field 0 as i64 (11), stop.
        ASSERT_EQ(first.substr(0, head.size()), head);
        const std::string reply = first.substr(head.size());
        if (std::string(c.version) == "1.0") {
            EXPECT_EQ(reply.size(), 43u);
        } else {
            ASSERT_EQ(reply.size(), 4 + 43 + 2 + 5u);
            EXPECT_EQ(reply.substr(0, 4), "2b\r\n");
            EXPECT_EQ(reply.substr(reply.size() - 7), "\r\n0\r\n\r\n");
        }
    }
}

// A reply with a long binary leaves the WebSocket as one binary frame
// holding exactly the reply's bytes, the value sent from the reply itself;
// calls sent back to back get their frames whole (in the order in which the
// calls finish).
TEST_F(XhrThrift, TheWebSocketSendsEachReplyAsOneBinaryFrame) {
    Start();
    webtest::WebSocketClient socket(server->Port(), "/ws/thrift?Client-GUID=frames");
    ASSERT_TRUE(socket.Upgraded()) << socket.Status();
    for (int32_t size : {300, 20000, 200001}) {
        SCOPED_TRACE(size);
        hardwareInfoBytes = size;
        ASSERT_TRUE(socket.Send(LoopbackDriver::Call("GetHardwareInfo", size)));
        ASSERT_TRUE(socket.Send(LoopbackDriver::Call("GetHardwareInfo", size + 1)));
        std::set<int32_t> answered;
        for (int n = 0; n < 2; ++n) {
            std::string reply;
            int opcode = 0;
            ASSERT_TRUE(socket.Receive(reply, &opcode));
            EXPECT_EQ(opcode, 2);
            answered.insert(ReplySequenceId(reply));
            // Header (8 + 15 + 4), field 0 (3), returnType (7), rawData (7 + size), two stops.
            ASSERT_EQ(reply.size(), 27u + 3 + 7 + 7 + static_cast<std::size_t>(size) + 2);
            EXPECT_EQ(reply.substr(27 + 3 + 7, 7), std::string("\x0b\x00\x02", 3) + thrifttest::I32(size));
            for (int32_t i = 0; i < size; ++i) {
                ASSERT_EQ(static_cast<uint8_t>(reply[27 + 3 + 7 + 7 + static_cast<std::size_t>(i)]),
                          rpctest::BigReplyByte(i))
                    << i;
            }
            EXPECT_EQ(reply.substr(reply.size() - 2), std::string(2, '\0'));
        }
        EXPECT_EQ(answered, (std::set<int32_t>{size, size + 1}));
    }
}

TEST_F(XhrThrift, SharesTheSessionWithTheWebSocketAndRunsItsCallsAtOnce) {
    Start();
    webtest::WebSocketClient socket(server->Port(), "/ws/thrift?Client-GUID=shared");
    ASSERT_TRUE(socket.Upgraded()) << socket.Status();
    ASSERT_TRUE(socket.Send(LoopbackDriver::Call("GetCurrentTimeStamp", 1)));
    std::string reply;
    ASSERT_TRUE(socket.Receive(reply));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Exchange(Post(LoopbackDriver::Call("GetCurrentTimeStamp", i), "shared")).status, 200);
    }
    EXPECT_EQ(Exchange(Post(LoopbackDriver::Call("GetCurrentTimeStamp", 9), "other")).status, 200);
    {
        std::lock_guard<std::mutex> hold(recordMutex);
        ASSERT_EQ(interfacesSeen.size(), 5u);
        EXPECT_EQ(std::set<const void*>(interfacesSeen.begin(), interfacesSeen.begin() + 4).size(), 1u);
        EXPECT_NE(interfacesSeen[4], interfacesSeen[0]);
    }
    EXPECT_EQ(server->SessionCount(), 2u);

    // Two calls of one session meet inside their bindings.
    Response responses[2];
    std::thread first([&] { responses[0] = Exchange(Post(LoopbackDriver::Call("KeepAlive", 1), "shared")); });
    std::thread second([&] { responses[1] = Exchange(Post(LoopbackDriver::Call("KeepAlive", 2), "shared")); });
    first.join();
    second.join();
    for (const Response& response : responses) {
        EXPECT_EQ(response.status, 200);
        // returnType 0: the other call was in at the same time.
        EXPECT_NE(response.body.find(std::string("\x08\x00\x01\x00\x00\x00\x00", 7)), std::string::npos);
    }
}

TEST_F(XhrThrift, KeepsTheSessionForTheTimeOutAfterASuccessAndNotAfterAFailure) {
    Start(300 * ZUL_TEST_TIME_SCALE);
    EXPECT_EQ(Exchange(Post(LoopbackDriver::Call("GetCurrentTimeStamp", 1), "kept")).status, 200);
    EXPECT_EQ(server->SessionCount(), 1u);
    EXPECT_TRUE(runtimetest::Eventually([this] { return server->SessionCount() == 0; }));

    EXPECT_EQ(Exchange(Post(std::string("\x80\x01", 2), "failed")).status, 500);
    EXPECT_EQ(server->SessionCount(), 0u);
}

TEST_F(XhrThrift, AClientGoneBeforeItsReplyEndsTheCallOnce) {
    Start();
    hardwareInfoBytes = 8 * 1024 * 1024;
    testing::internal::CaptureStdout();
    {
        // A small receive window: the reply stays blocked in the server's writes.
        HttpClient client(server->Port(), 4096);
        ASSERT_TRUE(client.Send(Post(LoopbackDriver::Call("GetHardwareInfo", 1), "gone")));
        char head[64];
        ASSERT_GT(::recv(client.Fd(), head, sizeof head, 0), 0);
        client.Abort();
    }
    EXPECT_TRUE(runtimetest::Eventually([this] { return server->SessionCount() == 0; }));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(log, "Start call to GetHardwareInfo"), 1u);
    EXPECT_EQ(Count(log, "End call to GetHardwareInfo"), 1u);
    EXPECT_EQ(Count(log, "Closing connection due to error"), 1u);
}

TEST_F(XhrThrift, StopEndsABlockedBodyRead) {
    Start();
    HttpClient client(server->Port());
    const std::string request = Post(LoopbackDriver::Call("GetHardwareInfo", 1) + std::string(100, '\0'));
    ASSERT_TRUE(client.Send(request.substr(0, request.size() - 50)));
    // The request is in: its session is open while the read waits.
    ASSERT_TRUE(runtimetest::Eventually([this] { return server->SessionCount() == 1; }));
    EXPECT_TRUE(runtimetest::ReturnsInTime([this] { EXPECT_TRUE(server->Stop()); }));
    EXPECT_TRUE(client.SeesEnd());
}



// A page may use the service only from the device's own names and
// addresses: a page of another site (also one whose name was re-bound to
// the device's address, so that its Origin matches the Host) is refused on
// all three endpoints; a client that sends no Origin is no browser.
TEST_F(XhrThrift, OnlyAPageOfTheDevicesOwnNamesReachesTheService) {
    Start();
    const std::string port = std::to_string(server->Port());
    struct Case {
        std::string origin;
        std::string host;
        bool accepted;
    };
    const Case cases[] = {
        {"", "evil.example", true},
        {"http://127.0.0.1:" + port, "127.0.0.1:" + port, true},
        {"http://localhost:" + port, "localhost:" + port, true},
        {"http://localhost", "localhost", true},
        {"http://LocalHost:" + port, "localhost:" + port, true},
        {"http://evil.example", "127.0.0.1:" + port, false},
        {"http://evil.example:" + port, "evil.example:" + port, false},
        {"http://evil.example", "evil.example", false},
        {"http://127.0.0.1.evil.example", "127.0.0.1.evil.example", false},
        {"http://10.255.255.1", "10.255.255.1", false},
        {"https://127.0.0.1:" + port, "127.0.0.1:" + port, false},
        {"http://127.0.0.1:" + port, "127.0.0.1:x", false},
        {"null", "127.0.0.1:" + port, false},
    };
    const std::string call = LoopbackDriver::Call("GetCurrentTimeStamp", 7);
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin + " from " + c.host);
        // A Client-GUID per row: the connections of earlier rows may not
        // have been seen closing yet, and count against a GUID's share.
        const std::string tab = "tab" + std::to_string(row++);
        const std::string originLine = c.origin.empty() ? std::string() : "Origin: " + c.origin + "\r\n";
        const std::string post = "POST /xhr/thrift HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Length: " +
                                 std::to_string(call.size()) + "\r\nContent-Type: " + ContentType +
                                 "\r\nClient-GUID: " + tab + "\r\nConnection: close\r\n" + originLine + "\r\n" +
                                 call;
        EXPECT_EQ(StatusOf(server->Port(), post), c.accepted ? 200 : 403) << "/xhr/thrift";
        for (const std::string& path : {"/ws/thrift?Client-GUID=" + tab, "/ws/img-ctrl?Client-GUID=" + tab}) {
            EXPECT_EQ(StatusOf(server->Port(), Handshake(path, c.host, c.origin)), c.accepted ? 101 : 403) << path;
        }
    }
}

TEST(OwnHost, NamesTheDeviceOnlyByItsNamesAndAddresses) {
    const struct {
        const char* host;
        bool own;
    } cases[] = {
        {"localhost", true},        {"LOCALHOST:8080", true},     {"127.0.0.1", true},
        {"127.0.0.1:80", true},     {"[::1]:8080", true},         {"localhost:", false},
        {"localhost:8o", false},    {"localhost:123456", false},  {"", false},
        {":8080", false},           {"evil.example", false},      {"localhost.evil.example", false},
        {"10.255.255.1", false},    {"127.1", false},             {"[::1", false},
        {"[::1]x", false},          {"2130706433", false},        {"127.0.0.1 ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ORK710_NS::OwnHost(c.host), c.own) << c.host;
    }
}

// A body that stops half-way is answered 408 once the server's read time
// runs out (a body that is whole but holds no whole call stays 500).
TEST_F(XhrThrift, AnswersABodyThatStopsHalfWayWith408) {
    Start();
    HttpClient client(server->Port());
    const std::string call = LoopbackDriver::Call("GetHardwareInfo", 1);
    const std::string request = Post(call);
    ASSERT_TRUE(client.Send(request.substr(0, request.size() - call.size() / 2)));
    const Response response = client.Receive();
    EXPECT_EQ(response.status, 408) << response.body;
    EXPECT_TRUE(client.SeesEnd());
}

// Content-Length headers that disagree leave the request without one
// length: refused with 400 on every path; one length named twice is served.
TEST_F(XhrThrift, RefusesContentLengthsThatDisagree) {
    Start();
    const std::string call = LoopbackDriver::Call("GetCurrentTimeStamp", 7);
    const std::string length = std::to_string(call.size());
    const std::string other = std::to_string(call.size() + 1);
    struct Case {
        const char* name;
        std::string lengths;
        int status;
    };
    const Case cases[] = {
        {"one", "Content-Length: " + length + "\r\n", 200},
        {"the same twice", "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n", 200},
        {"two", "Content-Length: " + length + "\r\nContent-Length: " + other + "\r\n", 400},
        {"two, the other first", "Content-Length: " + other + "\r\ncontent-length: " + length + "\r\n", 400},
        {"a list of two", "Content-Length: " + length + ", " + other + "\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = "Host: 127.0.0.1\r\n" + c.lengths + "Connection: close\r\n";
        EXPECT_EQ(StatusOf(server->Port(), "POST /xhr/thrift HTTP/1.1\r\n" + head + "Content-Type: " + ContentType +
                                               "\r\nClient-GUID: tab\r\n\r\n" + call),
                  c.status);
        EXPECT_EQ(StatusOf(server->Port(), "GET /defaults/Environment.xml HTTP/1.1\r\n" + head + "\r\n" + call),
                  c.status)
            << "a document";
    }
}

// A Client-GUID with a control character (decoded, in a WebSocket's query)
// names no session and no image socket. (civetweb itself answers a header
// holding a control byte with 400: the "/xhr/thrift" rows hold whoever
// refuses it.)
TEST_F(XhrThrift, RefusesAClientGuidWithAControlCharacter) {
    Start();
    const std::string call = LoopbackDriver::Call("GetCurrentTimeStamp", 7);
    struct Case {
        const char* query;   // in the WebSocket paths' query
        std::string header;  // as "/xhr/thrift"'s header
        bool accepted;
    };
    const Case cases[] = {
        {"tab", "tab", true},
        {"a%20tab", "a tab", true},
        {"a%00tab", std::string("a\x01tab"), false},
        {"a%0Atab", std::string("a\x1Ftab"), false},
        {"a%0D%0Atab", std::string("a\x7Ftab"), false},
        {"%1B", std::string("\x1B"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(StatusOf(server->Port(), Post(call, c.header, ContentType, "Connection: close\r\n")),
                  c.accepted ? 200 : 400)
            << "/xhr/thrift";
        for (const char* path : {"/ws/thrift", "/ws/img-ctrl"}) {
            EXPECT_EQ(StatusOf(server->Port(), Handshake(std::string(path) + "?Client-GUID=" + c.query,
                                                         "127.0.0.1", "")),
                      c.accepted ? 101 : 400)
                << path;
        }
    }
}

// A continuation frame with no message open breaks the protocol (1002);
// python3-websockets hears it.
TEST_F(XhrThrift, TheWebSocketClosesAContinuationWithNoMessageOpenWith1002) {
    Start();
    EXPECT_EQ(webtest::CloseSeenBy(server->Port(), "/ws/thrift?Client-GUID=cont", "continuation"), "closed 1002");
    EXPECT_EQ(webtest::CloseSeenBy(server->Port(), "/ws/img-ctrl?Client-GUID=cont", "continuation"), "closed 1002");
}

// What holds a worker thread for long stays within its share: WebSocket
// connections and "/xhr/thrift" calls beyond their kind's share or their
// Client-GUID's places are answered 503 at once, and a document, a
// handshake of another Client-GUID and the places given back are served.
TEST_F(XhrThrift, HoldersOfWorkerThreadsStayWithinTheirShares) {
    adjust = [](WebServer::Settings& settings) {
        settings.workerThreads = 12;
        settings.imageSockets = 2;
        settings.thriftSockets = 3;
        settings.xhrCalls = 2;
        settings.perClient = 2;
        settings.headerTimeoutMs = 60000;
    };
    Start(60000);
    const uint16_t port = server->Port();
    // Two calls of "a" whose bodies do not come hold both calls' places.
    std::vector<std::unique_ptr<HttpClient>> waits;
    const std::string held = LoopbackDriver::Call("GetHardwareInfo", 1);
    const std::string waiting = Post(held, "a");
    for (int i = 0; i < 2; ++i) {
        waits.push_back(std::make_unique<HttpClient>(port));
        ASSERT_TRUE(waits.back()->Send(waiting.substr(0, waiting.size() - held.size() / 2)));
        ASSERT_TRUE(runtimetest::Eventually([&] { return server->XhrCallCount() == waits.size(); }));
    }
    const std::string call = LoopbackDriver::Call("GetCurrentTimeStamp", 7);
    EXPECT_EQ(StatusOf(port, Post(call, "a")), 503) << "beyond a's places";
    EXPECT_EQ(StatusOf(port, Post(call, "b")), 503) << "beyond the calls' share";

    std::vector<std::unique_ptr<webtest::WebSocketClient>> sockets;
    const auto open = [&](const std::string& path) {
        sockets.push_back(std::make_unique<webtest::WebSocketClient>(port, path));
        return sockets.back()->Status().substr(0, 12);
    };
    EXPECT_EQ(open("/ws/thrift?Client-GUID=a"), "HTTP/1.1 101");
    EXPECT_EQ(open("/ws/thrift?Client-GUID=a"), "HTTP/1.1 101");
    EXPECT_EQ(open("/ws/thrift?Client-GUID=a"), "HTTP/1.1 503") << "beyond a's places";
    EXPECT_EQ(open("/ws/thrift?Client-GUID=c"), "HTTP/1.1 101");
    EXPECT_EQ(open("/ws/thrift?Client-GUID=d"), "HTTP/1.1 503") << "beyond the share";
    EXPECT_EQ(open("/ws/img-ctrl?Client-GUID=v"), "HTTP/1.1 101");
    EXPECT_EQ(open("/ws/img-ctrl?Client-GUID=v"), "HTTP/1.1 101");
    EXPECT_EQ(open("/ws/img-ctrl?Client-GUID=w"), "HTTP/1.1 503") << "beyond the image sockets' share";
    // 2 calls and 5 connections hold 7 of the 12 workers: the rest serve.
    EXPECT_EQ(StatusOf(port, "GET /defaults/Environment.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
              200);
    // Places given back are taken again.
    sockets[0]->Abort();
    EXPECT_TRUE(runtimetest::Eventually([&] { return server->ConnectionCount() == 2; }));
    EXPECT_EQ(open("/ws/thrift?Client-GUID=d"), "HTTP/1.1 101");
    waits[0]->Abort();
    EXPECT_TRUE(runtimetest::Eventually([&] { return server->XhrCallCount() == 1; }));
    EXPECT_EQ(StatusOf(port, Post(call, "b", ContentType, "Connection: close\r\n")), 200);
}

// The shares of the program's 40 workers (two CPUs): a fifth is kept for
// the pages and the refusals.
TEST(WorkerShares, KeepAFifthOfTheWorkersFree) {
    const WebServer::Shares shares = WebServer::WorkerShares(40, WebServer::Settings{});
    EXPECT_EQ(shares.imageSockets, 10u);
    EXPECT_EQ(shares.thriftSockets, 12u);
    EXPECT_EQ(shares.xhrCalls, 10u);
    EXPECT_EQ(shares.perClient, 4u);
    EXPECT_EQ(40u - shares.imageSockets - shares.thriftSockets - shares.xhrCalls, 8u);
}

}  // namespace

}  // namespace xhr_thrift_test
