// The live image sockets on a loopback civetweb server: the header, label
// and row formats, the Client-GUID check at the handshake, images and RTT
// reports with python3-websockets as the browser, the close codes, a browser
// that stops reading closed after ten ACK overruns with every held work item
// given back, the close frame of a viewer the flow control gives up, and the
// close paths racing one another.
#include <civetweb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GosDesktop.h"
#include "ImageWebSocket.hpp"
#include "PeerScripts.hpp"
#include "PrivateNetwork.hpp"
#include "SystemTimerSetUp.hpp"
#include "ThreadPoolTestSupport.h"
#include "TimerBio.h"
#include "WebServerTestSettings.hpp"
#include "WebSocketConnectionLoop.hpp"
#include "WebSocketTestClient.hpp"
#include "TestPaths.hpp"

namespace image_web_socket_test {

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;

constexpr std::chrono::seconds Generous{60 * ZUL_TEST_TIME_SCALE};

TEST(ImageStreamFormats, HeaderLabelsAndRows) {
    ImageHeader header{7, 100, 200, 640, 480, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(FormatImageHeader(header),
              "{ \"id\": 7, \"acquisitionStartedTimestamp\": 100, \"acquisitionCompletedTimestamp\": 200, "
              "\"width\": 640, \"height\": 480, \"anchor\": { \"sensorCol\": 1, \"sensorRow\": 2, \"imageCol\": 3, "
              "\"imageRow\": 4, \"width\": 5, \"height\": 6 } }");
    // The largest values still fit the 511 characters.
    ImageHeader big{UINT64_MAX, UINT64_MAX, UINT64_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX,
                    SIZE_MAX,   SIZE_MAX,   SIZE_MAX,   SIZE_MAX, SIZE_MAX};
    EXPECT_LE(FormatImageHeader(big).size(), 511u);
    EXPECT_EQ(FormatImageHeader(big).back(), '}');

    struct Label {
        std::optional<uint32_t> label;
        const char* text;
    } labels[] = {
        {3, "{\"id\": 9, \"creationTimestamp\": 1, \"processingStartedTimestamp\": 2, "
            "\"processingCompletedTimestamp\": 3, \"label\": 3 }"},
        {UINT32_MAX, "{\"id\": 9, \"creationTimestamp\": 1, \"processingStartedTimestamp\": 2, "
                     "\"processingCompletedTimestamp\": 3, \"label\": \"Unknown\" }"},
        {std::nullopt, "{\"id\": 9, \"creationTimestamp\": 1, \"label\": \"Unclassified\" }"},
    };
    for (const Label& l : labels) {
        EXPECT_EQ(FormatImageLabel({9, 1, 2, 3, l.label}), l.text);
    }

    // Rows of a buffer with a stride: only width bytes of each.
    const uint8_t buffer[12] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
    const std::vector<iovec> rows = ImageRowVectors(buffer, 4, 3, 3);
    ASSERT_EQ(rows.size(), 3u);
    std::string joined;
    for (const iovec& row : rows) {
        joined.append(static_cast<const char*>(row.iov_base), row.iov_len);
    }
    EXPECT_EQ(joined, std::string("\1\2\3\4\5\6\7\10\11", 9));
    EXPECT_TRUE(ImageRowVectors(buffer, 2, 3, 3).empty());
}

// A work item with one share per socket that may hold it.
class SharedImage final : public ImageWorkItem {
public:
    explicit SharedImage(int shares) : shares_(shares) {}
    bool ReleaseShare() override { return --shares_ == 0; }
    int Shares() const { return shares_.load(); }

private:
    std::atomic<int> shares_;
};

class EventRecorder final
    : public VivedOzuzoveDezezazudNs::DelegateDetail::InstanceDelegateBase<EventRecorder, ImageStream&,
                                                                            const SharingAgentIterator&,
                                                                            const SharingAgentIterator&> {
public:
    void Call(ImageStream&, const SharingAgentIterator& begin, const SharingAgentIterator& end) {
        std::lock_guard<std::mutex> hold(mutex_);
        ++events_;
        for (auto it = begin; it != end; ++it) {
            names_.push_back(it->name);
            priorities_.push_back(it->priority);
        }
        changed_.notify_all();
    }
    bool WaitForNames(std::size_t count) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, Generous, [&] { return names_.size() >= count; });
    }
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> hold(mutex_);
        return names_;
    }
    int Events() {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }
    std::vector<std::optional<uint32_t>> Priorities() {
        std::lock_guard<std::mutex> hold(mutex_);
        return priorities_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    std::vector<std::optional<uint32_t>> priorities_;
    int events_ = 0;
};

// A civetweb server (workers in the task table) with the stream on its loop.
class StreamServer {
public:
    explicit StreamServer(uint64_t marginMs = 500, int writeTimeoutMs = 2000)
        : stream(ImageStream::Settings{marginMs, 4096, [this](const SharedPtr<ImageWorkItem>&) { ++retired; }}) {
        const std::string timeout = std::to_string(writeTimeoutMs * ZUL_TEST_TIME_SCALE);
        const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "8",
                                 "websocket_timeout_ms", timeout.c_str(), nullptr};
        mg_callbacks callbacks{};
        callbacks.init_thread = [](const mg_context*, int) -> void* {
            GosTaskHandle handle = 0;
            (void)GOS_import_self_task("WebServer Worker Thread", &handle);
            return reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
        };
        callbacks.exit_thread = [](const mg_context*, int, void* handle) {
            (void)GOS_clear_self_task(static_cast<GosTaskHandle>(reinterpret_cast<uintptr_t>(handle)));
        };
        context_ = webtest::StartCivetweb(callbacks, options, port);
        if (context_ == nullptr) {
            return;
        }
        stream.imageSocketConnected.Subscribe(connected);
        stream.imageSocketDisconnected.Subscribe(disconnected);
        host_.Start();
        stream.Start(host_, context_);
    }
    ~StreamServer() {
        stream.Stop();
        host_.Stop();
        if (context_ != nullptr) {
            mg_stop(context_);
        }
        stream.imageSocketConnected.UnsubscribeAndWait(connected);
        stream.imageSocketDisconnected.UnsubscribeAndWait(disconnected);
    }
    // The socket of the nth connection (0-based) once it is listed and ready.
    SharedPtr<ImageWebSocket> WaitForSocket(std::size_t index) {
        if (!connected.WaitForNames(index + 1)) {
            return {};
        }
        const auto sockets = stream.Sockets();
        if (index >= sockets.size()) {
            return {};
        }
        const auto end = std::chrono::steady_clock::now() + Generous;
        while (!sockets[index]->IsReady() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return sockets[index];
    }

    uint16_t port = 0;
    std::atomic<int> retired{0};
    EventRecorder connected;
    EventRecorder disconnected;
    ImageStream stream;

private:
    WebSocketLoopHost host_;
    mg_context* context_ = nullptr;
};

class ImageSockets : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        ASSERT_TRUE(webtest::EnsureSystemTimer());
    }

    // Sends one width x height image of the pattern id; the dispatcher's part:
    // a share not held by the socket is given back here.
    static int SendImage(const SharedPtr<ImageWebSocket>& socket, uint64_t id, std::size_t width, std::size_t height,
                         std::vector<SharedPtr<SharedImage>>* items = nullptr) {
        std::vector<uint8_t> pixels(width * height, static_cast<uint8_t>(id));
        const auto item = MakeShared<SharedImage>(1);
        const std::vector<iovec> rows = ImageRowVectors(pixels.data(), width, width, height);
        ImageHeader header;
        header.id = id;
        header.width = width;
        header.height = height;
        const int result = ImageStream::SendImageToSocket(socket, id, item, FormatImageHeader(header), rows.data(),
                                                          static_cast<int>(rows.size()), true);
        if (result != 1 && result != -3) {
            (void)item->ReleaseShare();
        }
        if (items != nullptr) {
            items->push_back(item);
        }
        return result;
    }

    // Waits for the socket's flow control to reach the condition.
    template <class Condition>
    static bool WaitForFlow(const SharedPtr<ImageWebSocket>& socket, Condition condition,
                            std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!socket->ReadFlow(condition)) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

// A handshake without a usable Client-GUID is answered 400.
TEST_F(ImageSockets, TheHandshakeNeedsAUsableClientGuid) {
    StreamServer server;
    ASSERT_NE(server.port, 0);
    struct Case {
        std::string query;
        bool accepted;
        std::string name;
    } cases[] = {
        {"", false, ""},
        {"?other=1", false, ""},
        {"?Client-GUID=", false, ""},
        {"?Client-GUID=" + std::string(512, 'a'), false, ""},
        // The bound is on the decoded name.
        {"?Client-GUID=" + std::string(511, 'a') + "%41", false, ""},
        {"?Client-GUID=" + std::string(508, 'a') + "%41%41", true, std::string(508, 'a') + "AA"},
        {"?Client-GUID=" + std::string(511, 'a'), true, std::string(511, 'a')},
        {"?client-guid=a%20b+c", true, "a b c"},
        {"?x=1&Client-GUID=browser-1", true, "browser-1"},
    };
    std::size_t accepted = 0;
    for (const Case& c : cases) {
        webtest::WebSocketClient client(server.port, std::string(ImageStream::Path) + c.query);
        EXPECT_EQ(client.Status().substr(0, 12), c.accepted ? "HTTP/1.1 101" : "HTTP/1.1 400") << c.query.substr(0, 40);
        if (c.accepted) {
            ++accepted;
            ASSERT_TRUE(server.connected.WaitForNames(accepted));
            EXPECT_EQ(server.connected.Names().back(), c.name);
        }
    }
    EXPECT_EQ(server.connected.Events(), static_cast<int>(accepted));

    // A ping is not an RTT report; a frame past the small bound ends the socket with 1009.
    webtest::WebSocketClient big(server.port, "/ws/img-ctrl?Client-GUID=big");
    ASSERT_TRUE(big.Upgraded());
    ASSERT_TRUE(server.connected.WaitForNames(accepted + 1));
    const auto sockets = server.stream.Sockets();
    ASSERT_FALSE(sockets.empty());
    const SharedPtr<ImageWebSocket> socket = sockets.back();
    ASSERT_EQ(socket->Name(), "big");
    ASSERT_TRUE(server.WaitForSocket(sockets.size() - 1));
    ASSERT_EQ(SendImage(socket, socket->FirstImageId(), 16, 16), 0);
    std::string payload;
    int opcode = 0;
    ASSERT_TRUE(big.Receive(payload, &opcode));
    ASSERT_TRUE(big.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 2);
    EXPECT_EQ(payload.size(), 256u);
    ASSERT_TRUE(big.Send("x", 9));
    ASSERT_TRUE(big.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 10);
    EXPECT_EQ(socket->ReadFlow([](const ImageFlowControl& f) { return f.Rtt().state; }), LatencyState::NoSample);
    ASSERT_TRUE(big.Send(std::string(4097, 'x'), 2));
    ASSERT_TRUE(big.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 8);
    EXPECT_EQ(payload, std::string("\x03\xF1", 2));
    ASSERT_TRUE(server.disconnected.WaitForNames(accepted + 1));
    const std::vector<std::string> names = server.disconnected.Names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "big"), 1);
    EXPECT_FALSE(socket->IsOpen());
}

TEST_F(ImageSockets, AStandardClientGetsImagesAndAnswersEach) {
    StreamServer server;
    ASSERT_NE(server.port, 0);
    const uint64_t before = server.stream.TakeImageId();
    const std::string command = std::string("/usr/bin/python3 ") + testpaths::SourcePath("zulapp/web/tests/img_peer.py") + " " +
                                std::to_string(server.port) + " viewer-1 3";
    FILE* peer = ::popen(command.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char line[256];
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    EXPECT_STREQ(line, "open\n");
    const SharedPtr<ImageWebSocket> socket = server.WaitForSocket(0);
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->Name(), "viewer-1");
    EXPECT_GT(socket->FirstImageId(), before);

    ::testing::internal::CaptureStdout();
    // An image older than the socket is not sent.
    EXPECT_EQ(SendImage(socket, before, 4, 4), -1);
    std::vector<SharedPtr<SharedImage>> items;
    const uint64_t first = server.stream.TakeImageId();
    const std::size_t sizes[][2] = {{1, 1}, {64, 48}, {640, 480}};
    // The board clock jumps an hour ahead mid-stream: no estimate sees it.
    const uint64_t savedBase = TIMERBIO_GetBaseTimeNs();
    for (uint64_t i = 0; i < 3; ++i) {
        if (i == 1) {
            TIMERBIO_SetBaseTimeNs(savedBase - uint64_t{3600} * 1000000000);
        }
        const int result = SendImage(socket, first + i, sizes[i][0], sizes[i][1], &items);
        EXPECT_GE(result, 0) << i;
        // One image at a time: its RTT report comes before the next.
        EXPECT_TRUE(WaitForFlow(
            socket, [&](const ImageFlowControl& f) { return f.Rtt().lastImageId == first + i; }, Generous));
    }
    TIMERBIO_SetBaseTimeNs(savedBase);
    const auto [rttEstimate, ackEstimate] = socket->ReadFlow(
        [](const ImageFlowControl& f) { return std::pair(f.Rtt().lastEstimationInUs, f.Ack().lastEstimationInUs); });
    EXPECT_LT(rttEstimate, 10e6f * ZUL_TEST_TIME_SCALE);
    EXPECT_LT(ackEstimate, 10e6f * ZUL_TEST_TIME_SCALE);
    std::string lines;
    while (std::fgets(line, sizeof line, peer) != nullptr) {
        lines += line;
    }
    EXPECT_EQ(::pclose(peer), 0) << lines;
    EXPECT_EQ(lines, "image " + std::to_string(first) + " 1x1 True\nimage " + std::to_string(first + 1) +
                         " 64x48 True\nimage " + std::to_string(first + 2) + " 640x480 True\nclosed 1000\n");
    ASSERT_TRUE(server.disconnected.WaitForNames(1));
    EXPECT_EQ(server.disconnected.Names(), std::vector<std::string>{"viewer-1"});
    EXPECT_FALSE(socket->IsOpen());
    // Kernel ACK reports, where the kernel gives them (not under emulation).
    const bool acknowledged =
        socket->ReadFlow([](const ImageFlowControl& f) { return f.Ack().state != LatencyState::NoSample; });
    const std::string log = ::testing::internal::GetCapturedStdout();
    std::size_t reports = 0;
    for (std::size_t at = log.find("Received RTT Report"); at != std::string::npos;
         at = log.find("Received RTT Report", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 3u) << log;
    EXPECT_EQ(log.find("Received ACK Report") != std::string::npos, acknowledged) << log;
    // Every share came back: held ones by the socket, the others here.
    for (const auto& item : items) {
        EXPECT_EQ(item->Shares(), 0);
    }
    // Closed: nothing more is sent.
    EXPECT_EQ(SendImage(socket, first + 3, 4, 4), -1);
}

// The payload of the close frame that follows the images a viewer reads;
// empty when none came.
std::string CloseAfterImages(webtest::WebSocketClient& client) {
    std::string payload;
    int opcode = 0;
    for (int frames = 0; frames < 1000 && client.Receive(payload, &opcode); ++frames) {
        if (opcode == 8) {
            return payload;
        }
    }
    return {};
}

constexpr char PolicyViolation[] = "\x03\xF0";

// Each way the server ends a socket gives its close frame a valid code:
// dropped after a failed send 1011; given up by the flow control 1008 (a
// viewer that reads images but never answers one: past ten on flight the
// next is refused, and the socket is closed before the dispatcher drops
// it); stopped 1001, which python3-websockets hears.
TEST_F(ImageSockets, DroppedGivenUpAndStoppedSocketsGetACloseFrameWithAValidCode) {
    StreamServer server;
    ASSERT_NE(server.port, 0);
    webtest::WebSocketClient dropped(server.port, "/ws/img-ctrl?Client-GUID=a");
    const SharedPtr<ImageWebSocket> socket = server.WaitForSocket(0);
    ASSERT_TRUE(socket);
    webtest::ClosePeer stopped(server.port, "/ws/img-ctrl?Client-GUID=b", "wait");
    ASSERT_EQ(stopped.Line(), "open");
    ASSERT_TRUE(server.WaitForSocket(1));
    webtest::WebSocketClient mute(server.port, "/ws/img-ctrl?Client-GUID=mute");
    const SharedPtr<ImageWebSocket> muted = server.WaitForSocket(2);
    ASSERT_TRUE(muted);
    // A label is a text frame.
    ASSERT_EQ(ImageStream::SendLabelToSocket(socket, socket->FirstImageId(),
                                             FormatImageLabel({socket->FirstImageId(), 1, 2, 3, 4})),
              0);
    std::string payload;
    int opcode = 0;
    ASSERT_TRUE(dropped.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 1);
    EXPECT_NE(payload.find("\"label\": 4"), std::string::npos);

    server.stream.DropSockets({socket, socket});
    ASSERT_TRUE(dropped.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 8);
    EXPECT_EQ(payload, std::string("\x03\xF3", 2));
    EXPECT_FALSE(dropped.Receive(payload, &opcode));
    EXPECT_EQ(server.disconnected.Events(), 1);
    EXPECT_EQ(server.stream.Sockets().size(), 2u);

    uint64_t id = muted->FirstImageId();
    int sent = 0;
    int result = 0;
    while (sent < 20 && (result = SendImage(muted, id++, 8, 8)) >= 0) {
        ++sent;
    }
    EXPECT_EQ(sent, 11);
    EXPECT_EQ(result, -2);
    server.stream.DropSockets({muted});
    EXPECT_EQ(CloseAfterImages(mute), std::string(PolicyViolation, 2));
    EXPECT_EQ(server.disconnected.Events(), 2);
    EXPECT_EQ(server.stream.Sockets().size(), 1u);

    server.stream.Stop();
    EXPECT_EQ(stopped.Line(), "closed 1001");
    EXPECT_EQ(server.disconnected.Events(), 3);
    EXPECT_EQ(server.disconnected.Names().size(), 3u);
    // Stopped: new sockets are refused.
    webtest::WebSocketClient late(server.port, "/ws/img-ctrl?Client-GUID=c");
    EXPECT_FALSE(late.Upgraded());
}

// A subscriber that sends at once: the connect callback runs before the
// handshake's answer is out, so nothing may be written yet.
class SendOnConnect final
    : public VivedOzuzoveDezezazudNs::DelegateDetail::InstanceDelegateBase<SendOnConnect, ImageStream&,
                                                                            const SharingAgentIterator&,
                                                                            const SharingAgentIterator&> {
public:
    void Call(ImageStream& stream, const SharingAgentIterator&, const SharingAgentIterator&) {
        const auto sockets = stream.Sockets();
        const uint8_t pixel = 1;
        iovec row{const_cast<uint8_t*>(&pixel), 1};
        result = ImageStream::SendImageToSocket(sockets.back(), sockets.back()->FirstImageId(), {}, "{}", &row, 1, true);
        label = ImageStream::SendLabelToSocket(sockets.back(), sockets.back()->FirstImageId(), "{}") == 0;
    }
    std::atomic<int> result{0};
    std::atomic<bool> label{true};
};

TEST_F(ImageSockets, ASendBeforeTheHandshakeAnswerIsNotSentNorAFailure) {
    StreamServer server;
    ASSERT_NE(server.port, 0);
    SendOnConnect early;
    server.stream.imageSocketConnected.Subscribe(early);
    webtest::WebSocketClient client(server.port, "/ws/img-ctrl?Client-GUID=early");
    ASSERT_TRUE(client.Upgraded());
    const SharedPtr<ImageWebSocket> socket = server.WaitForSocket(0);
    server.stream.imageSocketConnected.UnsubscribeAndWait(early);
    EXPECT_EQ(early.result.load(), -1);
    EXPECT_FALSE(early.label.load());
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->ReadFlow([](const ImageFlowControl& f) { return f.Descriptors().size(); }), 0u);
    // Ready: the stream goes on.
    EXPECT_EQ(SendImage(socket, socket->FirstImageId(), 2, 2), 0);
    std::string payload;
    int opcode = 0;
    ASSERT_TRUE(client.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 1);
    ASSERT_TRUE(client.Receive(payload, &opcode));
    EXPECT_EQ(payload.size(), 4u);
}

// A subscriber that starts a send on another thread while the connect
// callback runs (the socket listed, the handshake's answer not out yet), as
// the dispatch thread may, and returns once that send has ended or waits
// for the socket.
class SendAsideOnConnect final
    : public VivedOzuzoveDezezazudNs::DelegateDetail::InstanceDelegateBase<SendAsideOnConnect, ImageStream&,
                                                                            const SharingAgentIterator&,
                                                                            const SharingAgentIterator&> {
public:
    using Send = std::function<void(const SharedPtr<ImageWebSocket>&)>;
    explicit SendAsideOnConnect(Send send) : send_(std::move(send)) {}
    ~SendAsideOnConnect() { Join(); }
    void Call(ImageStream& stream, const SharingAgentIterator&, const SharingAgentIterator&) {
        const SharedPtr<ImageWebSocket> socket = stream.Sockets().back();
        sender_ = std::thread([this, socket] {
            send_(socket);
            ended_.store(true);
        });
        const auto end = std::chrono::steady_clock::now() + Generous;
        while (!ended_.load() && socket->ReadyWaiters() == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void Join() {
        if (sender_.joinable()) {
            sender_.join();
        }
    }

private:
    Send send_;
    std::atomic<bool> ended_{false};
    std::thread sender_;
};

// The viewer counts itself open from the handshake's answer, before the
// connection loop has the connection: an image and its label dispatched in
// between wait for the socket and reach the viewer (they were dropped).
TEST_F(ImageSockets, AnImageAndLabelSentWhileTheSocketOpensReachTheViewer) {
    // A margin long enough for a loaded machine: the send waits up to it.
    StreamServer server(std::chrono::duration_cast<std::chrono::milliseconds>(Generous).count());
    ASSERT_NE(server.port, 0);
    std::atomic<int> image{-9};
    std::atomic<int> label{-9};
    SendAsideOnConnect aside([&](const SharedPtr<ImageWebSocket>& socket) {
        image.store(SendImage(socket, socket->FirstImageId(), 2, 2));
        label.store(ImageStream::SendLabelToSocket(socket, socket->FirstImageId(), "{\"label\": 1}"));
    });
    server.stream.imageSocketConnected.Subscribe(aside);
    webtest::WebSocketClient client(server.port, "/ws/img-ctrl?Client-GUID=opening");
    ASSERT_TRUE(client.Upgraded());
    aside.Join();
    server.stream.imageSocketConnected.UnsubscribeAndWait(aside);
    ASSERT_EQ(image.load(), 0);
    ASSERT_EQ(label.load(), 0);
    std::string payload;
    int opcode = 0;
    ASSERT_TRUE(client.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 1);
    ASSERT_TRUE(client.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 2);
    EXPECT_EQ(payload, std::string(4, '\1'));
    ASSERT_TRUE(client.Receive(payload, &opcode));
    EXPECT_EQ(payload, "{\"label\": 1}");
}

// The worker's priority is read at opening; a priority changed while open
// is named in the event and set back when the socket goes.
TEST_F(ImageSockets, APriorityChangedWhileOpenIsReportedAndSetBack) {
    StreamServer server;
    ASSERT_NE(server.port, 0);
    webtest::WebSocketClient first(server.port, "/ws/img-ctrl?Client-GUID=p");
    webtest::WebSocketClient second(server.port, "/ws/img-ctrl?Client-GUID=p");
    const SharedPtr<ImageWebSocket> socket = server.WaitForSocket(0);
    const SharedPtr<ImageWebSocket> twin = server.WaitForSocket(1);
    ASSERT_TRUE(socket && twin);
    ASSERT_TRUE(socket->Priority()) << "the worker is in the task table";
    const uint32_t opened = *socket->Priority();
    // The other end of the priority range of the same class.
    const uint32_t level = opened & ~GOS_PRIORITY_CLASS_MASK;
    const uint32_t other = (opened & GOS_PRIORITY_CLASS_MASK) |
                           (level == GOS_task_get_max_priority() ? GOS_task_get_min_priority() : GOS_task_get_max_priority());
    uint32_t current = 0;
    if (GOS_task_set_priority(socket->TaskHandle(), other) != GOS_OK ||
        GOS_task_get_priority(socket->TaskHandle(), &current) != GOS_OK || current != other ||
        GOS_task_set_priority(socket->TaskHandle(), opened) != GOS_OK) {
        GTEST_SKIP() << "the process may not change its threads' priorities here";
    }
    EXPECT_FALSE(server.stream.SetImageSocketPriority("q", other));
    // The first socket of the name only.
    ASSERT_TRUE(server.stream.SetImageSocketPriority("p", other));
    ASSERT_EQ(GOS_task_get_priority(socket->TaskHandle(), &current), GOS_OK);
    EXPECT_EQ(current, other);
    ASSERT_EQ(GOS_task_get_priority(twin->TaskHandle(), &current), GOS_OK);
    EXPECT_EQ(current, *twin->Priority());

    first.Abort();
    ASSERT_TRUE(server.disconnected.WaitForNames(1));
    EXPECT_EQ(server.disconnected.Priorities(), std::vector<std::optional<uint32_t>>{other});
    ASSERT_EQ(GOS_task_get_priority(socket->TaskHandle(), &current), GOS_OK);
    EXPECT_EQ(current, opened);
    second.Abort();
    ASSERT_TRUE(server.disconnected.WaitForNames(2));
    EXPECT_EQ(server.disconnected.Priorities()[1], std::nullopt);
}

// In a network of its own whose loopback carries 1 MB/s, a python3-websockets
// browser answers each image: both models learn at least the time the 76800
// bytes of an image take beyond the queue's burst (the ACK model where the
// kernel gives ACK time stamps).
TEST_F(ImageSockets, OverASlowLinkTheModelsLearnTheTransferTime) {
    NetworkAbstractionLayerNs::test::RunInPrivateNetwork([](NetworkAbstractionLayerNs::test::ChildReport& report) {
        if (std::system("ip link set lo mtu 1500 && "
                        "tc qdisc add dev lo root tbf rate 8mbit burst 16kb latency 2s 2>/dev/null") != 0) {
            report.Skip("no token bucket queue on the loopback interface");
            return;
        }
        StreamServer server;
        report.Check(server.port != 0, "the server listens");
        const std::string command = std::string("/usr/bin/python3 ") + testpaths::SourcePath("zulapp/web/tests/img_peer.py") + " " +
                                    std::to_string(server.port) + " shaped 5";
        FILE* peer = ::popen(command.c_str(), "r");
        report.Check(peer != nullptr, "the browser starts");
        if (peer == nullptr) {
            return;
        }
        const SharedPtr<ImageWebSocket> socket = server.WaitForSocket(0);
        report.Check(static_cast<bool>(socket), "the browser's socket opens");
        for (uint64_t i = 0; socket && i < 5; ++i) {
            const uint64_t id = server.stream.TakeImageId();
            report.Check(SendImage(socket, id, 320, 240) >= 0, "image " + std::to_string(i) + " is sent");
            report.Check(WaitForFlow(
                             socket, [&](const ImageFlowControl& f) { return f.Rtt().lastImageId == id; }, Generous),
                         "image " + std::to_string(i) + " gets its RTT report");
        }
        std::string lines;
        char line[256];
        while (std::fgets(line, sizeof line, peer) != nullptr) {
            lines += line;
        }
        report.Check(::pclose(peer) == 0, "the browser ends well:\n" + lines);
        if (!socket) {
            return;
        }
        const LatencyModel rtt = socket->ReadFlow([](const ImageFlowControl& f) { return f.Rtt(); });
        const LatencyModel ack = socket->ReadFlow([](const ImageFlowControl& f) { return f.Ack(); });
        report.Check(rtt.state == LatencyState::Tracking && rtt.lastEstimationInUs >= 40000.0f,
                     "the RTT model learns the delay: " + std::to_string(rtt.lastEstimationInUs));
        report.Check(ack.state == LatencyState::NoSample || ack.lastEstimationInUs >= 40000.0f,
                     "the ACK model learns the delay: " + std::to_string(ack.lastEstimationInUs));
    });
}

// A browser that stops reading: its window closes, the next image is never
// acknowledged and the ACK time-out ends the socket after ten overruns.
TEST_F(ImageSockets, AClientThatStopsReadingIsClosedAfterTenOverruns) {
    StreamServer server(50, 1000);
    ASSERT_NE(server.port, 0);
    webtest::WebSocketClient client(server.port, "/ws/img-ctrl?Client-GUID=stalled");
    const SharedPtr<ImageWebSocket> socket = server.WaitForSocket(0);
    ASSERT_TRUE(socket);
    ::testing::internal::CaptureStdout();
    std::vector<SharedPtr<SharedImage>> items;
    uint64_t id = socket->FirstImageId();
    ASSERT_EQ(SendImage(socket, id++, 16, 16, &items), 0);
    if (!WaitForFlow(
            socket, [](const ImageFlowControl& f) { return f.Ack().state != LatencyState::NoSample; },
            std::chrono::milliseconds(3000 * ZUL_TEST_TIME_SCALE))) {
        (void)::testing::internal::GetCapturedStdout();
        GTEST_SKIP() << "the kernel gives no ACK time stamps here";
    }
    // One RTT report (a viewer without any is dropped past ten images on
    // flight), then the client reads nothing more.
    ASSERT_TRUE(client.Send("rtt"));
    ASSERT_TRUE(WaitForFlow(
        socket, [](const ImageFlowControl& f) { return f.Rtt().state != LatencyState::NoSample; },
        std::chrono::milliseconds(3000 * ZUL_TEST_TIME_SCALE)));
    int held = 0;
    // Images fill its window until a send fails or the time-out has closed
    // the socket.
    for (int i = 0; i < 400; ++i) {
        const int result = SendImage(socket, id++, 50, 50, &items);
        held += result == 1 || result == -3;
        if (result < 0) {
            if (result != -1) {
                server.stream.DropSockets({socket});
            }
            break;
        }
    }
    ASSERT_TRUE(server.disconnected.WaitForNames(1));
    // The drop above, if any, found the socket gone or dropped it instead: one event.
    EXPECT_EQ(server.disconnected.Events(), 1);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("WebServer: Too ACK missed disconneting"), std::string::npos) << log.substr(0, 4000);
    EXPECT_FALSE(socket->IsOpen());
    // Whatever the flow control held came back with the close.
    EXPECT_EQ(server.retired.load(), held);
    for (const auto& item : items) {
        EXPECT_EQ(item->Shares(), 0);
    }
}

// In a network of its own, a viewer's link falls silent (the loopback
// drops every packet) after both models have learned: the image sent then
// is never acknowledged, the ACK time-out expires ten times and closes the
// socket with 1008. Once the link is back, the viewer reads that close
// frame after the image.
TEST_F(ImageSockets, AViewerWhoseLinkFallsSilentIsClosedForPolicyViolationAfterTenOverruns) {
    NetworkAbstractionLayerNs::test::RunInPrivateNetwork([](NetworkAbstractionLayerNs::test::ChildReport& report) {
        StreamServer server(50, 1000);
        report.Check(server.port != 0, "the server listens");
        webtest::WebSocketClient client(server.port, "/ws/img-ctrl?Client-GUID=silent");
        const SharedPtr<ImageWebSocket> socket = server.WaitForSocket(0);
        report.Check(static_cast<bool>(socket), "the viewer's socket opens");
        if (!socket) {
            return;
        }
        uint64_t id = socket->FirstImageId();
        report.Check(SendImage(socket, id++, 16, 16) == 0, "the first image is sent");
        std::string payload;
        report.Check(client.Receive(payload) && client.Receive(payload) && client.Send("rtt"),
                     "the viewer reads the first image and answers it");
        const auto learned = [](const ImageFlowControl& f) {
            return f.Ack().state != LatencyState::NoSample && f.Rtt().state != LatencyState::NoSample;
        };
        if (!WaitForFlow(socket, learned, std::chrono::milliseconds(3000 * ZUL_TEST_TIME_SCALE))) {
            report.Skip("the kernel gives no ACK time stamps here");
            return;
        }
        if (std::system("tc qdisc add dev lo root blackhole 2>/dev/null") != 0) {
            report.Skip("no blackhole queue on the loopback interface");
            return;
        }
        ::testing::internal::CaptureStdout();
        report.Check(SendImage(socket, id++, 16, 16) >= 0, "the second image is sent");
        const bool closed = server.disconnected.WaitForNames(1);
        const std::string log = ::testing::internal::GetCapturedStdout();
        report.Run("tc qdisc del dev lo root");
        report.Check(closed, "the socket is closed");
        report.Check(log.find("WebServer: Too ACK missed disconneting") != std::string::npos,
                     "ten overruns end it:\n" + log.substr(0, 4000));
        report.Check(CloseAfterImages(client) == std::string(PolicyViolation, 2), "the close frame says 1008");
    });
}

// The close callback (the browser resets), a failed send found by the
// sender (DropSockets) and Stop, at once: each socket is closed once and
// named in exactly one event; every held share comes back.
TEST_F(ImageSockets, ClosePathsRacingCloseEachSocketOnce) {
    for (int round = 0; round < 5; ++round) {
        StreamServer server;
        ASSERT_NE(server.port, 0);
        webtest::WebSocketClient a(server.port, "/ws/img-ctrl?Client-GUID=a");
        webtest::WebSocketClient b(server.port, "/ws/img-ctrl?Client-GUID=b");
        ASSERT_TRUE(server.WaitForSocket(1));
        const auto sockets = server.stream.Sockets();
        std::vector<SharedPtr<SharedImage>> items;
        std::atomic<int> held{0};
        std::thread sender([&] {
            uint64_t id = 1000;
            std::vector<SharedPtr<SharedImage>> mine;
            for (bool open = true; open;) {
                open = false;
                for (const auto& socket : sockets) {
                    const int result = SendImage(socket, id++, 32, 32, &mine);
                    held += result == 1 || result == -3;
                    open = open || result >= 0;
                }
            }
            items = std::move(mine);
        });
        std::thread dropper([&] { server.stream.DropSockets(sockets); });
        std::thread browser([&] {
            a.Abort();
            b.Abort();
        });
        server.stream.Stop();
        dropper.join();
        browser.join();
        sender.join();
        ASSERT_TRUE(server.disconnected.WaitForNames(2));
        std::vector<std::string> names = server.disconnected.Names();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b"})) << round;
        EXPECT_EQ(server.retired.load(), held.load()) << round;
        for (const auto& item : items) {
            EXPECT_EQ(item->Shares(), 0) << round;
        }
    }
}

}  // namespace

}  // namespace image_web_socket_test
