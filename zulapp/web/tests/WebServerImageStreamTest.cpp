// The web server's live image stream: containers pushed to a started web
// server become work items whose images and labels the dispatch thread sends
// to python3-websockets viewers; the share bookkeeping that gives the
// container's buffer back; the dispatch queue's order; the image header and
// rows; a stalled viewer dropped while the others stream; the owner rule of
// the pushes and of the priority changes.
#include <civetweb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Gos.h"
#include "ImageContainerFakes.hpp"
#include "OwnerToken.hpp"
#include "StartupParameters.hpp"
#include "Supervisor.hpp"
#include "SystemTimerSetUp.hpp"
#include "ThreadPoolTestSupport.h"
#include "RuntimeFakeDevices.h"
#include "WebServer.hpp"
#include "WebServerTestSettings.hpp"
#include "WebServerWorkItems.hpp"
#include "WebSocketTestClient.hpp"
#include "TestPaths.hpp"

namespace web_server_image_stream_test {

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;

constexpr std::chrono::seconds Generous{60 * ZUL_TEST_TIME_SCALE};

template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds bound = Generous) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

using webtest::FakeContainer;
using webtest::FakeMode;
using webtest::MakeImage;

uint64_t PixelSum(int64_t width, int64_t height) {
    uint64_t sum = 0;
    for (int64_t r = 0; r < height; ++r) {
        for (int64_t c = 0; c < width; ++c) {
            sum += static_cast<uint8_t>(r + c);
        }
    }
    return sum;
}

// The web server's socket events, as its subscribers see them.
class NamesRecorder final
    : public VivedOzuzoveDezezazudNs::DelegateDetail::InstanceDelegateBase<NamesRecorder, const IWebServer::ClientIds&> {
public:
    void Call(const IWebServer::ClientIds& names) {
        std::lock_guard<std::mutex> hold(mutex_);
        ++events_;
        names_.insert(names_.end(), names.begin(), names.end());
    }
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> hold(mutex_);
        return names_;
    }
    int Events() {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
    int events_ = 0;
};

// A python3-websockets viewer's output, read on a thread of its own.
class Viewer {
public:
    Viewer(uint16_t port, const std::string& name, int messages) {
        const std::string command = std::string("/usr/bin/python3 ") + testpaths::SourcePath("zulapp/web/tests/img_peer.py") + " " + std::to_string(port) +
                                    " " + name + " " + std::to_string(messages) + " sum 2>&1";
        pipe_ = ::popen(command.c_str(), "r");
        if (pipe_ != nullptr) {
            reader_ = std::thread([this] {
                char line[512];
                while (std::fgets(line, sizeof line, pipe_) != nullptr) {
                    std::lock_guard<std::mutex> hold(mutex_);
                    lines_.emplace_back(line, std::strcspn(line, "\n"));
                    changed_.notify_all();
                }
            });
        }
    }
    ~Viewer() { (void)Close(); }
    bool WaitForLine(const std::string& line) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, Generous, [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    // Waits for the viewer's end: its exit status.
    int Close() {
        if (pipe_ == nullptr) {
            return -1;
        }
        reader_.join();
        const int status = ::pclose(pipe_);
        pipe_ = nullptr;
        return status;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }
    bool Started() const { return pipe_ != nullptr; }

private:
    FILE* pipe_ = nullptr;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

class WebServerImageStream : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        ASSERT_TRUE(webtest::EnsureSystemTimer());
        CommandLineSettings data;
        data.timeoutMs = 5000;
        data.timeSensitiveTimeoutMs = 300 * ZUL_TEST_TIME_SCALE;
        supervisor = MakeShared<Supervisor>(context, data);
        ASSERT_TRUE(supervisor && supervisor->StartFinalizationQueue());
        WebServer::Settings settings = webtest::LoopbackSettings("/tmp", 8);
        server = MakeShared<WebServer>(settings);
        server->Build(supervisor);
        server->imageSocketConnected.Subscribe(connected);
        server->imageSocketDisconnected.Subscribe(disconnected);
    }
    void TearDown() override {
        if (server) {
            (void)server->Stop();
            server->imageSocketConnected.UnsubscribeAndWait(connected);
            server->imageSocketDisconnected.UnsubscribeAndWait(disconnected);
        }
        // Every work item's Finalize has returned: each container raised its events.
        if (supervisor) {
            (void)supervisor->StopFinalizationQueue();
        }
        // The buffers go: their agents (work items that hold the containers) with them.
        for (const auto& container : containers) {
            container->agents.clear();
        }
    }
    SharedPtr<FakeContainer> NewContainer() {
        containers.push_back(MakeShared<FakeContainer>(mode));
        return containers.back();
    }
    // The nth socket listed (0-based), ready for frames.
    bool WaitForSockets(std::size_t count) {
        return WaitFor([&] {
            const auto stream = server->Stream();
            if (!stream) {
                return false;
            }
            const auto sockets = stream->Sockets();
            return sockets.size() >= count &&
                   std::all_of(sockets.begin(), sockets.end(), [](const auto& s) { return s->IsReady(); });
        });
    }

    runtimetest::FakeContext context;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<WebServer> server;
    NamesRecorder connected;
    NamesRecorder disconnected;
    FakeMode mode;
    std::vector<SharedPtr<FakeContainer>> containers;
};

TEST(ImageDispatchPieces, HeaderAndRows) {
    // The header of a 1280x960 image: the sensor origin less the margins,
    // an origin inside the margins shows 0 rather than a wrapped number.
    struct HeaderCase {
        Point2D sensorOrigin;
        RowColumn margins;
        std::size_t row, col;
    } headers[] = {
        {{100, 200}, {4, 8}, 96, 192},
        {{100, 200}, {0, 0}, 100, 200},
        {{2, 5}, {4, 8}, 0, 0},
    };
    FakeMode mode;
    FakeContainer container(mode);
    for (const HeaderCase& c : headers) {
        ImageDispatchFacts facts;
        facts.id = 7;
        facts.status = container.GetStatus();
        facts.image = MakeImage(1280, 960, 0);
        facts.imageOrigin = {3, 4};
        facts.sensorOrigin = c.sensorOrigin;
        facts.size = {60, 80};
        EXPECT_EQ(ImageHeaderText(facts, c.margins),
                  "{ \"id\": 7, \"acquisitionStartedTimestamp\": 10, \"acquisitionCompletedTimestamp\": 20, "
                  "\"width\": 1280, \"height\": 960, \"anchor\": { \"sensorCol\": " +
                      std::to_string(c.col) + ", \"sensorRow\": " + std::to_string(c.row) +
                      ", \"imageCol\": 4, \"imageRow\": 3, \"width\": 80, \"height\": 60 } }");
    }

    // Packed rows are one vector; padded rows one per row, without the pad.
    struct RowsCase {
        int64_t pad;
        std::size_t vectors;
    } rows[] = {{0, 1}, {3, 4}};
    for (const RowsCase& c : rows) {
        const AcquisitionImagePtr image = MakeImage(5, 4, c.pad);
        const std::vector<iovec> vectors = ImageContentVectors(image);
        ASSERT_EQ(vectors.size(), c.vectors) << c.pad;
        std::string bytes;
        for (const iovec& v : vectors) {
            bytes.append(static_cast<const char*>(v.iov_base), v.iov_len);
        }
        ASSERT_EQ(bytes.size(), 20u);
        for (int64_t r = 0; r < 4; ++r) {
            for (int64_t col = 0; col < 5; ++col) {
                EXPECT_EQ(static_cast<uint8_t>(bytes[r * 5 + col]), r + col) << c.pad;
            }
        }
    }
    EXPECT_TRUE(ImageContentVectors(AcquisitionImagePtr()).empty());
    ImageDispatchFacts none;
    // Without an image the header says 0 by 0.
    EXPECT_NE(ImageHeaderText(none, {}).find("\"width\": 0, \"height\": 0, \"anchor\""), std::string::npos);
}

// Images before labels, each in arrival order; an entry names one of them.
TEST_F(WebServerImageStream, DispatchQueueSendsImagesBeforeLabels) {
    std::map<const void*, std::string> names;
    DispatchQueue queue;
    for (const char* name : {"label1", "image1", "label2", "label3", "image2", "image3"}) {
        const auto item = MakeShared<WebServerAnalysisWorkItem>(*server, *server, 1, std::nullopt, NewContainer(), true);
        ASSERT_TRUE(item);
        names[item.Get()] = name;
        if (name[0] == 'i') {
            queue.PushImage(SharedPtr<WebServerWorkItemBase>(item));
        } else {
            queue.PushLabel(item);
        }
    }
    EXPECT_EQ(queue.Size(), 6u);
    std::vector<std::string> order;
    while (!queue.Empty()) {
        const DispatchQueue::Entry next = queue.Pop();
        EXPECT_NE(static_cast<bool>(next.image), static_cast<bool>(next.label)) << "one of image and label";
        const void* item = next.label ? static_cast<const void*>(next.label.Get())
                                      : static_cast<const void*>(dynamic_cast<WebServerAnalysisWorkItem*>(next.image.Get()));
        order.push_back((next.label ? "L:" : "I:") + names[item]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"I:image1", "I:image2", "I:image3", "L:label1", "L:label2", "L:label3"}));
}

// The owner of work items made by hand: a list and the Supervisor under the
// class library's mutex, items retired under it.
class ListOwner final : public ILiveImageOwner {
public:
    explicit ListOwner(const SharedPtr<Supervisor>& root) : root_(root) {}
    void RetireWorkItem(const LiveImageWorkItem& item) override {
        VivedOzuzoveDezezazudNs::Threading::MutexHold hold(mutex_);
        const SharedPtr<LiveImageWorkItem> taken = TakeListedItem(items_, item);
        if (taken) {
            (void)root_->PushFinalization(SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>(taken));
        }
    }

private:
    VivedOzuzoveDezezazudNs::Threading::Mutex mutex_{"ListOwner"};
    std::deque<SharedPtr<LiveImageWorkItem>> items_ ZIDUD_GUARDED_BY(mutex_);
    const SharedPtr<Supervisor> root_;
};

TEST_F(WebServerImageStream, SharesSettleTheItemOnTheLastRelease) {
    ListOwner owner(supervisor);
    // Steps: 'c' share count (its answer), 'r' one share back, 'l' the label
    // went out; each answers whether the item may leave the list now.
    struct Step {
        char what;
        int64_t shares;
        bool answer;
        bool settled;
    };
    struct Case {
        const char* name;
        bool analysis;
        std::vector<Step> steps;
    } cases[] = {
        {"two shares", false, {{'c', 2, false, false}, {'r', 0, false, false}, {'r', 0, true, true}, {'r', 0, false, true}}},
        {"a share back before the count", false, {{'r', 0, false, false}, {'c', 1, true, true}}},
        {"no share", false, {{'c', 0, true, true}, {'r', 0, false, true}, {'c', 0, false, true}}},
        {"analysis: shares, then label", true, {{'c', 1, false, false}, {'r', 0, false, true}, {'l', 0, true, true}}},
        {"analysis: label, then shares", true, {{'l', 0, false, false}, {'c', 0, true, true}}},
    };
    for (const Case& c : cases) {
        const SharedPtr<FakeContainer> container = NewContainer();
        SharedPtr<WebServerWorkItemBase> item;
        if (c.analysis) {
            item = SharedPtr<WebServerWorkItemBase>(
                MakeShared<WebServerAnalysisWorkItem>(*server, owner, 1, std::nullopt, container, true));
        } else {
            item = SharedPtr<WebServerWorkItemBase>(
                MakeShared<WebServerWorkItem>(*server, owner, 1, std::nullopt, SharedPtr<IContainer>(container), true));
        }
        ASSERT_TRUE(item);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            bool answer = false;
            if (s.what == 'c') {
                answer = item->SetShareCount(s.shares);
            } else if (s.what == 'r') {
                answer = item->ReleaseShare();
            } else {
                answer = static_cast<WebServerAnalysisWorkItem&>(*item).MarkLabelDispatched();
            }
            EXPECT_EQ(answer, s.answer) << c.name << " step " << i;
            EXPECT_EQ(item->IsSettled(), s.settled) << c.name << " step " << i;
            EXPECT_EQ(item->IsInFinalState(), s.settled) << c.name << " step " << i;
        }
    }
    // Settle (the web server's stop) settles once; an analysis item no
    // longer waits for its label.
    const SharedPtr<FakeContainer> container = NewContainer();
    const auto analysis = MakeShared<WebServerAnalysisWorkItem>(*server, owner, 2, std::nullopt, container, true);
    EXPECT_TRUE(analysis->Settle());
    EXPECT_FALSE(analysis->Settle());
    EXPECT_TRUE(analysis->LabelDispatched());
}

TEST_F(WebServerImageStream, AFailedAcquisitionSettlesTheItemAndRemovesItOnce) {
    ASSERT_TRUE(server->Start());
    const SharedPtr<FakeContainer> failing = NewContainer();
    const SharedPtr<FakeContainer> late = NewContainer();
    ASSERT_TRUE(server->PushAnalysisContainer(failing, true, "", {}));
    ASSERT_TRUE(server->PushContainer(SharedPtr<IContainer>(late), true, "", {}));
    EXPECT_EQ(server->WorkItemCount(), 2u);
    failing->Fail();
    EXPECT_EQ(server->WorkItemCount(), 1u);
    failing->Label(std::nullopt);
    // The stop settles and removes what is left; an event after it finds
    // the item gone and queues nothing.
    ASSERT_TRUE(server->Stop());
    EXPECT_EQ(server->WorkItemCount(), 0u);
    late->Acquire(MakeImage(4, 4, 0));
    EXPECT_TRUE(late->agents.empty());
    late->Fail();
    EXPECT_EQ(server->WorkItemCount(), 0u);
    // Stopped: refused, nothing made; started again, taken.
    EXPECT_FALSE(server->PushContainer(SharedPtr<IContainer>(late), true, "", {}));
    EXPECT_EQ(server->WorkItemCount(), 0u);
    ASSERT_TRUE(server->Start());
    const SharedPtr<FakeContainer> again = NewContainer();
    ASSERT_TRUE(server->PushContainer(SharedPtr<IContainer>(again), true, "", {}));
    again->Acquire(MakeImage(4, 4, 0));
    EXPECT_TRUE(WaitFor([&] { return again->BufferBack() && server->WorkItemCount() == 0; }));
}

// Without a socket to take them, images settle their items at once and the
// containers get their buffers back; an analysis item leaves the list once
// both its image and its label went through the dispatch.
TEST_F(WebServerImageStream, WithoutASocketItemsSettleAtOnce) {
    ASSERT_TRUE(server->Start());
    struct Case {
        const char* name;
        bool analysis;
        std::string clientId;
        bool labelFirst;
    } cases[] = {
        {"broadcast image", false, "", false},
        {"image for a client without a socket", false, "nobody", false},
        {"analysis, image first", true, "", false},
        {"analysis for a client without a socket", true, "nobody", false},
        {"analysis, label first", true, "", true},
    };
    for (const Case& c : cases) {
        const SharedPtr<FakeContainer> container = NewContainer();
        const bool pushed = c.analysis ? server->PushAnalysisContainer(container, false, c.clientId, {})
                                       : server->PushContainer(SharedPtr<IContainer>(container), false, c.clientId, {});
        ASSERT_TRUE(pushed) << c.name;
        if (c.labelFirst) {
            container->Label(3);
        }
        container->Acquire(MakeImage(8, 8, 0));
        ASSERT_EQ(container->agents.size(), 1u) << c.name;
        EXPECT_TRUE(WaitFor([&] { return container->BufferBack(); })) << c.name;
        if (c.analysis && !c.labelFirst) {
            // Settled, still listed: its label has not gone out.
            EXPECT_EQ(server->WorkItemCount(), 1u) << c.name;
            container->Label(std::nullopt);
        }
        EXPECT_TRUE(WaitFor([&] { return server->WorkItemCount() == 0; })) << c.name;
    }
}

// Two viewers get every image and its label with one id; the rows arrive
// without the buffer's padding; the events reach the web server's
// subscribers with the viewers' names; every buffer comes back.
TEST_F(WebServerImageStream, ViewersGetImagesAndLabelsWithEqualIds) {
    ASSERT_TRUE(server->Start());
    const uint16_t port = server->Port();
    ASSERT_NE(port, 0);
    constexpr int Images = 3;
    Viewer first(port, "viewer-1", 2 * Images);
    Viewer second(port, "viewer-2", 2 * Images);
    ASSERT_TRUE(first.Started() && second.Started());
    ASSERT_TRUE(first.WaitForLine("open") && second.WaitForLine("open"));
    ASSERT_TRUE(WaitForSockets(2));
    std::vector<std::string> names = connected.Names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"viewer-1", "viewer-2"}));
    EXPECT_EQ(server->ListImageSockets().size(), 2u);

    std::vector<SharedPtr<FakeContainer>> containers;
    std::vector<std::string> expected;
    for (int i = 0; i < Images; ++i) {
        const SharedPtr<FakeContainer> container = NewContainer();
        ASSERT_TRUE(server->PushAnalysisContainer(container, true, "", {}));
        container->Acquire(MakeImage(64, 48, 16), {1, 2}, {100, 200}, {48, 64});
        container->Label(static_cast<uint32_t>(i));
        containers.push_back(container);
    }
    for (Viewer* viewer : {&first, &second}) {
        EXPECT_TRUE(viewer->WaitForLine("closed 1000")) << Joined(viewer->Lines());
        EXPECT_EQ(viewer->Close(), 0);
        std::vector<std::string> lines = viewer->Lines();
        // Ids as the stream numbers them: from the first item on, one each.
        std::vector<uint64_t> imageIds;
        std::vector<uint64_t> labelIds;
        for (const std::string& line : lines) {
            unsigned long id = 0;
            char rest[64] = "";
            if (std::sscanf(line.c_str(), "image %lu %63[^\n]", &id, rest) == 2) {
                EXPECT_EQ(std::string(rest), "64x48 " + std::to_string(PixelSum(64, 48))) << line;
                imageIds.push_back(id);
            } else if (std::sscanf(line.c_str(), "label %lu", &id) == 1) {
                labelIds.push_back(id);
            }
        }
        EXPECT_EQ(imageIds.size(), static_cast<std::size_t>(Images)) << Joined(lines);
        EXPECT_EQ(imageIds, labelIds) << Joined(lines);
    }
    for (const auto& container : containers) {
        EXPECT_TRUE(WaitFor([&] { return container->BufferBack(); }));
    }
    EXPECT_TRUE(WaitFor([&] { return server->WorkItemCount() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return disconnected.Names().size() == 2; }));
}

// A viewer that reads nothing is dropped with one event (its write fails
// or its ACKs stay away); the other viewer keeps getting every image.
TEST_F(WebServerImageStream, AStalledViewerIsDroppedWhileTheOtherStreams) {
    ASSERT_TRUE(server->Start());
    const uint16_t port = server->Port();
    webtest::WebSocketClient stalled(port, "/ws/img-ctrl?Client-GUID=stalled");
    ASSERT_TRUE(stalled.Upgraded());
    ASSERT_TRUE(WaitForSockets(1));
    // Far more than the loopback's socket buffers hold for the stalled one.
    constexpr int Images = 40;
    Viewer reader(port, "reader", Images);
    ASSERT_TRUE(reader.WaitForLine("open"));
    ASSERT_TRUE(WaitForSockets(2));

    std::vector<SharedPtr<FakeContainer>> containers;
    const AcquisitionImagePtr image = MakeImage(1280, 960, 0);
    for (int i = 0; i < Images; ++i) {
        const SharedPtr<FakeContainer> container = NewContainer();
        ASSERT_TRUE(server->PushContainer(SharedPtr<IContainer>(container), true, "", {}));
        container->Acquire(image);
        containers.push_back(container);
    }
    EXPECT_TRUE(reader.WaitForLine("closed 1000")) << Joined(reader.Lines());
    EXPECT_EQ(reader.Close(), 0);
    std::size_t images = 0;
    for (const std::string& line : reader.Lines()) {
        images += line.rfind("image ", 0) == 0 && line.find("1280x960") != std::string::npos;
    }
    EXPECT_EQ(images, static_cast<std::size_t>(Images));
    ASSERT_TRUE(WaitFor([&] {
        const auto names = disconnected.Names();
        return std::find(names.begin(), names.end(), "stalled") != names.end();
    }));
    const auto names = disconnected.Names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "stalled"), 1);
    for (const auto& container : containers) {
        EXPECT_TRUE(WaitFor([&] { return container->BufferBack(); }));
    }
    EXPECT_TRUE(WaitFor([&] { return server->WorkItemCount() == 0; }));
}

// While a token owns the web server only that token pushes or changes
// priorities; every socket of a name changes with the running state's step,
// the first only with a session's; a task that refuses is logged and the
// stream goes on.
TEST_F(WebServerImageStream, TheOwnerRuleAndThePriorities) {
    ASSERT_TRUE(server->Start());
    const uint16_t port = server->Port();
    webtest::WebSocketClient a(port, "/ws/img-ctrl?Client-GUID=p");
    webtest::WebSocketClient b(port, "/ws/img-ctrl?Client-GUID=p");
    ASSERT_TRUE(WaitForSockets(2));
    const auto sockets = server->Stream()->Sockets();
    ASSERT_TRUE(sockets[0]->Priority() && sockets[1]->Priority()) << "the workers are in the task table";

    const SharedPtr<OwnerToken> owner = MakeShared<OwnerToken>();
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    ASSERT_TRUE(owner->TryOwn(SharedPtr<IOwningInitiziator>(server)));
    const SharedPtr<FakeContainer> container = NewContainer();
    EXPECT_FALSE(server->PushContainer(SharedPtr<IContainer>(container), true, "", other));
    EXPECT_FALSE(server->PushAnalysisContainer(container, true, "p", {}));
    EXPECT_EQ(server->WorkItemCount(), 0u);
    EXPECT_FALSE(server->SetImageSocketsPriority({"p"}, std::nullopt, other));
    EXPECT_FALSE(server->SetImageSocketPriority("p", 1, other));
    EXPECT_FALSE(server->RestoreImageSocketPriority("p", other));
    ASSERT_TRUE(server->PushAnalysisContainer(container, true, "p", owner));
    container->Acquire(MakeImage(4, 4, 0));
    container->Label(1);
    EXPECT_TRUE(WaitFor([&] { return server->WorkItemCount() == 0; }));

    // A priority of no scheduling class: refused and logged, nothing stops.
    constexpr uint32_t NoClass = GOS_PRIORITY_CLASS_MASK | 50;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(server->SetImageSocketPriority("p", NoClass, owner));
    EXPECT_TRUE(server->SetImageSocketsPriority({"p"}, NoClass, owner));
    const std::string log = ::testing::internal::GetCapturedStdout();
    const std::string refusal = "WebServer: the priority of image socket p cannot be set to " + std::to_string(NoClass);
    std::size_t refusals = 0;
    for (std::size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 3u) << log;
    EXPECT_EQ(server->ListImageSockets().size(), 2u);

    const uint32_t opened = *sockets[0]->Priority();
    const uint32_t raised =
        (opened & GOS_PRIORITY_CLASS_MASK) |
        ((opened & ~GOS_PRIORITY_CLASS_MASK) == GOS_task_get_max_priority() ? GOS_task_get_min_priority()
                                                                              : GOS_task_get_max_priority());
    uint32_t current = 0;
    if (GOS_task_set_priority(sockets[0]->TaskHandle(), raised) != GOS_OK ||
        GOS_task_get_priority(sockets[0]->TaskHandle(), &current) != GOS_OK || current != raised ||
        GOS_task_set_priority(sockets[0]->TaskHandle(), opened) != GOS_OK) {
        GTEST_SKIP() << "the process may not change its threads' priorities here";
    }
    const auto changed = [&] {
        std::size_t n = 0;
        for (const auto& socket : server->ListImageSockets()) {
            n += socket.priority == std::optional<uint32_t>(raised);
        }
        return n;
    };
    EXPECT_TRUE(server->SetImageSocketPriority("p", raised, owner));
    EXPECT_EQ(changed(), 1u);
    EXPECT_TRUE(server->RestoreImageSocketPriority("p", owner));
    EXPECT_EQ(changed(), 0u);
    EXPECT_TRUE(server->SetImageSocketsPriority({"p"}, raised, owner));
    EXPECT_EQ(changed(), 2u);
    EXPECT_TRUE(server->SetImageSocketsPriority({"p"}, std::nullopt, owner));
    EXPECT_EQ(changed(), 0u);
    // Given back: any token passes again.
    owner->ReleaseAll();
    EXPECT_TRUE(server->SetImageSocketsPriority({"p"}, raised, other));
    EXPECT_EQ(changed(), 2u);
    // A viewer that goes gets its worker's priority back; the stop names
    // the one left in one event.
    a.Abort();
    ASSERT_TRUE(WaitFor([&] { return disconnected.Names().size() == 1; }));
    EXPECT_EQ(changed(), 1u);
    std::size_t restored = 0;
    for (const auto& socket : sockets) {
        ASSERT_EQ(GOS_task_get_priority(socket->TaskHandle(), &current), GOS_OK);
        restored += current == opened;
    }
    EXPECT_EQ(restored, 1u);
    const int before = disconnected.Events();
    ASSERT_TRUE(server->Stop());
    EXPECT_EQ(disconnected.Events(), before + 1);
    EXPECT_EQ(disconnected.Names(), (std::vector<std::string>{"p", "p"}));
}

}  // namespace

}  // namespace web_server_image_stream_test
