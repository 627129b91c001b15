// The TCP configuration driver on loopback: calls handed off to the pool
// and answered in completion order with their sequence ids, the in-flight
// limit, work items placed on 64 bytes, and the ends of a connection (peer
// close, failed replies, hand-offs that cannot be made, a stopped pool),
// each with one "Stopping" and every call's end line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "GosDesktop.h"
#include "LoopbackDriver.hpp"
#include "TimerBio.h"

namespace thread_pool_driver_test {

namespace {

using namespace ORK710_NS;
using namespace ORK710_NS::Service;
using rpctest::BigReplyBytes;
using rpctest::LoopbackDriver;
using rpctest::LoopbackOptions;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;


// ClearJob's arguments: field 1, the bank index.
std::string BankArgument(int16_t bank) {
    return std::string{6, 0, 1, static_cast<char>((bank >> 8) & 0xff), static_cast<char>(bank & 0xff)};
}

// ClearJob's reply body with the code as field 0.
std::string CodeBody(int32_t code) {
    std::string body{8, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8) {
        body.push_back(static_cast<char>((code >> shift) & 0xff));
    }
    return body + std::string(1, '\0');
}

// Calls of ClearJob wait at a gate until the test opens their bank; the
// code of the reply is the bank.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<int> open;
    int started = 0;

    void Pass(int bank) {
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait(lock, [&] { return open.count(bank) != 0; });
    }
    void Open(int bank) {
        std::lock_guard<std::mutex> lock(mutex);
        open.insert(bank);
        changed.notify_all();
    }
    void WaitStarted(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return started >= count; });
    }
};
Gate* gate = nullptr;

void GatedClearJob(ConfigurationInterface&, const SingleI16Args& arguments, CodeReturn& result) {
    const int bank = arguments.bankIndex;
    gate->Pass(bank);
    result.returnType = bank;
}

// ClearJob after a random pause of up to 200 us.
void JitteredClearJob(ConfigurationInterface&, const SingleI16Args& arguments, CodeReturn& result) {
    thread_local std::minstd_rand random(std::hash<std::thread::id>()(std::this_thread::get_id()));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
    result.returnType = arguments.bankIndex;
}

// ClearJob noting the task it runs on.
std::atomic<GosTaskHandle> executingTask{0};
void RecordingClearJob(ConfigurationInterface&, const SingleI16Args&, CodeReturn& result) {
    executingTask = GOS_get_self_task();
    result.returnType = 0;
}

ServiceBindings TestBindings() {
    ServiceBindings table = ServiceBindings::Standard();
    table.methods[Method::ClearJob] = Bind<Method::ClearJob, &GatedClearJob>();
    table.methods[Method::GetHardwareInfo] = Bind<Method::GetHardwareInfo, &rpctest::BigHardwareInfo>();
    return table;
}

// Polls a condition that a driver thread makes true.
template <class Condition>
void WaitUntil(Condition condition) {
    while (!condition()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int Count(const std::string& text, const std::string& line) {
    int count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    return count;
}

class ThreadPoolDriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(GOSDESKTOP_InitOs(0), GOS_OK);
        // The board clock starts with the system.
        if (TIMERBIO_GetBaseTimeNs() == 0) {
            TIMERBIO_SetBaseTimeNs(TIMERBIO_GetRealTimeNs());
        }
    }
    void SetUp() override { gate = &gates; }
    void TearDown() override { gate = nullptr; }
    // Every gate shut again, and the options of a driver with the gated ClearJob.
    LoopbackOptions GatedCalls() {
        gates.open.clear();
        gates.started = 0;
        LoopbackOptions options;
        options.bindings = &bindings;
        return options;
    }
    Gate gates;
    ServiceBindings bindings = TestBindings();
};

// Replies leave in completion order, each with its sequence id, whatever
// the output thread is doing when a call completes.
TEST_F(ThreadPoolDriverTest, RepliesLeaveInCompletionOrder) {
    struct Case {
        const char* what;
        std::vector<int> banks;    // ClearJob calls, in sending order
        std::vector<int> release;  // the order their gates open
        bool bigReplyFirst;        // a 4 MiB reply the client reads only at the end
        bool clientStopsSending;   // the client's write side closed before any completes
    };
    const Case cases[] = {
        {"one completion wakes the waiting output", {1}, {1}, false, false},
        {"the second call completes first", {1, 2}, {2, 1}, false, false},
        {"the middle of three completes first", {1, 2, 3}, {2, 1, 3}, false, false},
        {"completions while a reply is being written", {1, 2}, {2, 1}, true, false},
        {"the input ended with calls in flight", {1, 2, 3}, {3, 1, 2}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackOptions options = GatedCalls();
        LoopbackDriver loop(options);
        ASSERT_TRUE(loop.Ready());
        if (c.bigReplyFirst) {
            ASSERT_TRUE(loop.Send(LoopbackDriver::Call("GetHardwareInfo", 99)));
        }
        for (int bank : c.banks) {
            ASSERT_TRUE(loop.Send(LoopbackDriver::Call("ClearJob", 100 + bank, BankArgument(bank))));
        }
        gates.WaitStarted(static_cast<int>(c.banks.size()));
        // The 4 MiB call is done before any other is let go.
        std::size_t executing = c.banks.size();
        WaitUntil([&] { return loop.driver->CallsExecuting() == executing; });
        if (c.clientStopsSending) {
            ::shutdown(loop.client, SHUT_WR);
        }
        // Each call completes (its reply queued) before the next is let go.
        for (int bank : c.release) {
            gates.Open(bank);
            --executing;
            WaitUntil([&] { return loop.driver->CallsExecuting() == executing; });
        }
        std::string method;
        std::string body;
        int32_t sequenceId = 0;
        if (c.bigReplyFirst) {
            ASSERT_TRUE(loop.ReadReply(method, sequenceId, body));
            EXPECT_EQ(sequenceId, 99);
            ASSERT_EQ(body.size(), 3u + 7u + 7u + BigReplyBytes + 2u);
            bool intact = true;
            for (int32_t i = 0; i < BigReplyBytes && intact; ++i) {
                intact = static_cast<uint8_t>(body[17 + i]) == rpctest::BigReplyByte(i);
            }
            EXPECT_TRUE(intact);
        }
        for (int bank : c.release) {
            ASSERT_TRUE(loop.ReadReply(method, sequenceId, body));
            EXPECT_EQ(method, "ClearJob");
            EXPECT_EQ(sequenceId, 100 + bank);
            EXPECT_EQ(body, CodeBody(bank));
        }
        if (c.clientStopsSending) {
            EXPECT_TRUE(loop.SeesEnd());
        }
        loop.CloseClient();
        loop.WaitFinishedAndFinalize();
        EXPECT_EQ(loop.FinishedCount(), 1);
        EXPECT_EQ(loop.driver->CallsExecuting(), 0u);
    }
}

// Replies that complete while the output thread is held up writing (two
// 4 MiB replies the client does not read yet, more than the loopback's
// socket buffers hold) are queued together and taken at once: every one of
// them leaves once, whole, behind the replies queued before them, a context
// method's among them (its step after the reply follows the bytes gathered
// before it).
TEST_F(ThreadPoolDriverTest, RepliesQueuedTogetherLeaveWholeInOrder) {
    struct Case {
        const char* what;
        std::vector<int> release;  // ClearJob calls sent in bank order, their gates opened in this order
        bool keepAlive;       // GetKeepAliveMs, sent after them, completed at once
    };
    const Case cases[] = {
        {"two replies", {2, 1}, false},
        {"five replies", {3, 5, 1, 4, 2}, false},
        {"a context method's reply among them", {2, 3, 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackOptions options = GatedCalls();
        // A worker for every call: the gated ones hold theirs.
        options.pool = rpctest::StartedPool(8);
        LoopbackDriver loop(options);
        ASSERT_TRUE(loop.Ready());
        ASSERT_TRUE(loop.Send(LoopbackDriver::Call("GetHardwareInfo", 90)));
        ASSERT_TRUE(loop.Send(LoopbackDriver::Call("GetHardwareInfo", 91)));
        std::vector<int> banks(c.release);
        std::sort(banks.begin(), banks.end());
        for (int bank : banks) {
            ASSERT_TRUE(loop.Send(LoopbackDriver::Call("ClearJob", 100 + bank, BankArgument(bank))));
        }
        if (c.keepAlive) {
            ASSERT_TRUE(loop.Send(LoopbackDriver::Call("GetKeepAliveMs", 7)));
        }
        gates.WaitStarted(static_cast<int>(banks.size()));
        WaitUntil([&] { return loop.driver->CallsExecuting() == banks.size(); });
        for (int bank : c.release) {
            gates.Open(bank);
        }
        WaitUntil([&] { return loop.driver->CallsExecuting() == 0; });
        std::string method;
        std::string body;
        int32_t sequenceId = 0;
        // The big calls and GetKeepAliveMs complete in any order, before
        // any gate opens.
        std::set<int32_t> early;
        for (int i = 0; i < (c.keepAlive ? 3 : 2); ++i) {
            ASSERT_TRUE(loop.ReadReply(method, sequenceId, body));
            early.insert(sequenceId);
            if (sequenceId == 7) {
                EXPECT_EQ(method, "GetKeepAliveMs");
                EXPECT_EQ(body.size(), 8u);
            } else {
                EXPECT_EQ(method, "GetHardwareInfo");
                EXPECT_EQ(body.size(), 3u + 7u + 7u + BigReplyBytes + 2u);
            }
        }
        const std::set<int32_t> expectedEarly = c.keepAlive ? std::set<int32_t>{7, 90, 91} : std::set<int32_t>{90, 91};
        EXPECT_EQ(early, expectedEarly);
        // The gates open together: the calls complete in any order, and
        // each reply carries its own call's code.
        std::vector<int> answered;
        for (std::size_t i = 0; i < banks.size(); ++i) {
            ASSERT_TRUE(loop.ReadReply(method, sequenceId, body));
            EXPECT_EQ(method, "ClearJob");
            EXPECT_EQ(body, CodeBody(sequenceId - 100));
            answered.push_back(sequenceId - 100);
        }
        std::sort(answered.begin(), answered.end());
        EXPECT_EQ(answered, banks);
        loop.CloseClient();
        loop.WaitFinishedAndFinalize();
        EXPECT_EQ(loop.FinishedCount(), 1);
    }
}

// At most maxCallsInFlight calls are read and not yet answered: the input
// reads the next call only once one of them has been answered, whether or
// not the hand-off before it already saw room.
TEST_F(ThreadPoolDriverTest, InFlightLimitHolds) {
    for (const std::size_t limit : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE(limit);
        LoopbackOptions options = GatedCalls();
        options.maxCallsInFlight = limit;
        LoopbackDriver loop(options);
        ASSERT_TRUE(loop.Ready());
        const int calls = static_cast<int>(limit) + 3;
        for (int bank = 1; bank <= calls; ++bank) {
            ASSERT_TRUE(loop.Send(LoopbackDriver::Call("ClearJob", 100 + bank, BankArgument(bank))));
        }
        for (int bank = 1; bank <= calls; ++bank) {
            // The calls up to the limit run; the next one is not read yet.
            const int running = std::min(calls, bank - 1 + static_cast<int>(limit));
            gates.WaitStarted(running);
            WaitUntil([&] { return loop.driver->CallsExecuting() == static_cast<std::size_t>(running - bank + 1); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            {
                std::lock_guard<std::mutex> lock(gates.mutex);
                EXPECT_EQ(gates.started, running);
            }
            gates.Open(bank);
            std::string method;
            std::string body;
            int32_t sequenceId = 0;
            ASSERT_TRUE(loop.ReadReply(method, sequenceId, body));
            EXPECT_EQ(sequenceId, 100 + bank);
        }
        loop.CloseClient();
        loop.WaitFinishedAndFinalize();
        EXPECT_EQ(loop.FinishedCount(), 1);
    }
}

// The methods bound so far over the wire: the board clock and the captured
// keep-alive time; the input goes on reading while calls execute.
TEST_F(ThreadPoolDriverTest, ClockAndKeepAliveOverTheConnection) {
    LoopbackDriver loop;
    ASSERT_TRUE(loop.Ready());
    int64_t previous = -1;
    for (int32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(loop.Send(LoopbackDriver::Call("GetCurrentTimeStamp", i)));
        std::string method;
        std::string body;
        int32_t sequenceId = -1;
        ASSERT_TRUE(loop.ReadReply(method, sequenceId, body));
        EXPECT_EQ(sequenceId, i);
        ASSERT_EQ(body.size(), 12u);
        EXPECT_EQ(body[0], 10);
        int64_t stamp = 0;
        for (int b = 3; b < 11; ++b) {
            stamp = (stamp << 8) | static_cast<uint8_t>(body[b]);
        }
        EXPECT_GT(stamp, previous);
        previous = stamp;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(loop.Send(LoopbackDriver::Call("GetKeepAliveMs", 7)));
    std::string method;
    std::string body;
    int32_t sequenceId = -1;
    ASSERT_TRUE(loop.ReadReply(method, sequenceId, body));
    EXPECT_EQ(method, "GetKeepAliveMs");
    EXPECT_EQ(body, std::string({8, 0, 0, 0, 0, 0x13, static_cast<char>(0x88), 0}));
}

// Quick calls, one at a time and in bursts of eight: a reply that completes
// while the output thread looks again before its wait (so that nobody wakes
// it) is written all the same, and every one of a burst leaves. A reply left
// behind shows as a read that times out.
TEST_F(ThreadPoolDriverTest, RepliesCompletingBeforeTheOutputWaitsAreWritten) {
    LoopbackDriver loop;
    ASSERT_TRUE(loop.Ready());
    const timeval limit{10, 0};
    ASSERT_EQ(::setsockopt(loop.client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
    int32_t next = 0;
    for (int round = 0; round < 400; ++round) {
        const int burst = round % 2 == 0 ? 1 : 8;
        std::string calls;
        for (int i = 0; i < burst; ++i) {
            calls += LoopbackDriver::Call("GetCurrentTimeStamp", next + i);
        }
        ASSERT_TRUE(loop.Send(calls));
        std::set<int32_t> answered;
        for (int i = 0; i < burst; ++i) {
            std::string method;
            std::string body;
            int32_t sequenceId = -1;
            ASSERT_TRUE(loop.ReadReply(method, sequenceId, body)) << "round " << round << ", reply " << i;
            EXPECT_EQ(body.size(), 12u);
            answered.insert(sequenceId);
        }
        EXPECT_EQ(answered.size(), static_cast<std::size_t>(burst));
        EXPECT_EQ(*answered.begin(), next);
        EXPECT_EQ(*answered.rbegin(), next + burst - 1);
        next += burst;
    }
}

// A driver tells the workers of its own pool from every other thread: the
// caller's, another driver's pool's.
TEST_F(ThreadPoolDriverTest, OwnThreadsAreThePoolsWorkers) {
    ServiceBindings recording = ServiceBindings::Standard();
    recording.methods[Method::ClearJob] = Bind<Method::ClearJob, &RecordingClearJob>();
    LoopbackOptions options;
    options.bindings = &recording;
    LoopbackDriver first(options);
    LoopbackDriver second(options);
    ASSERT_TRUE(first.Ready() && second.Ready());
    GosTaskHandle workers[2] = {};
    LoopbackDriver* loops[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        executingTask = 0;
        ASSERT_TRUE(loops[i]->Send(LoopbackDriver::Call("ClearJob", i, BankArgument(1))));
        std::string method;
        std::string body;
        int32_t sequenceId = -1;
        ASSERT_TRUE(loops[i]->ReadReply(method, sequenceId, body));
        workers[i] = executingTask.load();
        ASSERT_NE(workers[i], GosTaskHandle{0});
    }
    EXPECT_TRUE(first.driver->IsOwnThread(workers[0]));
    EXPECT_FALSE(first.driver->IsOwnThread(workers[1]));
    EXPECT_TRUE(second.driver->IsOwnThread(workers[1]));
    EXPECT_FALSE(second.driver->IsOwnThread(workers[0]));
    EXPECT_FALSE(first.driver->IsOwnThread(GOS_get_self_task()));
    EXPECT_FALSE(first.driver->IsOwnThread(0));
}

// A pipelined flood of calls with random execution times: each sequence id
// answered once with its own result; the input waits at the limit. (Codes
// stay below 129, the mark of a result not set.)
TEST_F(ThreadPoolDriverTest, PipelinedFloodIsAnsweredOnceEach) {
    ServiceBindings jittered = ServiceBindings::Standard();
    jittered.methods[Method::ClearJob] = Bind<Method::ClearJob, &JitteredClearJob>();
    LoopbackOptions options;
    options.bindings = &jittered;
    options.maxCallsInFlight = 16;
    LoopbackDriver loop(options);
    ASSERT_TRUE(loop.Ready());
    constexpr int Calls = 10000;
    std::thread sender([&loop] {
        std::string batch;
        for (int i = 0; i < Calls; ++i) {
            batch += LoopbackDriver::Call("ClearJob", i, BankArgument(static_cast<int16_t>(i % 128)));
            if (batch.size() > 16384) {
                (void)loop.Send(batch);
                batch.clear();
            }
        }
        (void)loop.Send(batch);
    });
    std::vector<int> answered(Calls, 0);
    int wrong = 0;
    for (int i = 0; i < Calls; ++i) {
        std::string method;
        std::string body;
        int32_t sequenceId = -1;
        ASSERT_TRUE(loop.ReadReply(method, sequenceId, body)) << i;
        ASSERT_TRUE(sequenceId >= 0 && sequenceId < Calls);
        ++answered[static_cast<std::size_t>(sequenceId)];
        wrong += body == CodeBody(sequenceId % 128) ? 0 : 1;
    }
    sender.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(std::count(answered.begin(), answered.end(), 1), Calls);
}

// Every work item is placed on 64 bytes, as its class declares.
class AddressRecorder {
public:
    void OnEnqueued(ThreadPoolWorkItem& item) {
        const auto address = reinterpret_cast<uintptr_t>(VivedOzuzoveDezezazudNs::GetMostDerivedObject(&item));
        std::lock_guard<std::mutex> lock(mutex);
        addresses.push_back(address);
    }
    std::mutex mutex;
    std::vector<uintptr_t> addresses;
    ZIDUD_INSTANCE_DELEGATE(AddressRecorder, 1, handler, OnEnqueued, ThreadPoolWorkItem&);
};

TEST_F(ThreadPoolDriverTest, WorkItemsAreAlignedTo64Bytes) {
    AddressRecorder recorder;
    LoopbackOptions options;
    options.pool = rpctest::StartedPool(2);
    ASSERT_TRUE(options.pool);
    options.pool->enqueuedDelegate.Subscribe(recorder.handler);
    {
        LoopbackDriver loop(options);
        ASSERT_TRUE(loop.Ready());
        for (int32_t i = 0; i < 8; ++i) {
            ASSERT_TRUE(loop.Send(LoopbackDriver::Call(i % 2 == 0 ? "GetCurrentTimeStamp" : "GetKeepAliveMs", i)));
        }
        for (int32_t i = 0; i < 8; ++i) {
            std::string method;
            std::string body;
            int32_t sequenceId = -1;
            ASSERT_TRUE(loop.ReadReply(method, sequenceId, body));
        }
    }
    options.pool->enqueuedDelegate.Unsubscribe(recorder.handler);
    // The eight calls and the start of the driver's output thread.
    ASSERT_EQ(recorder.addresses.size(), 9u);
    for (uintptr_t address : recorder.addresses) {
        EXPECT_EQ(address % 64, 0u);
    }
}

// The output thread of a new connection is started by a pool worker while
// the input thread starts; with every worker held by a call, the start does
// not wait for one and the connection is served once the pool is free.
TEST_F(ThreadPoolDriverTest, ABusyPoolDoesNotHoldUpAConnectionsStart) {
    LoopbackOptions options;
    options.bindings = &bindings;
    options.pool = rpctest::StartedPool(1);
    ASSERT_TRUE(options.pool);
    LoopbackDriver busy(options);
    ASSERT_TRUE(busy.Ready());
    ASSERT_TRUE(busy.Send(LoopbackDriver::Call("ClearJob", 1, BankArgument(1))));
    gates.WaitStarted(1);

    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<LoopbackDriver> next;
    std::thread starter([&] {
        auto made = std::make_unique<LoopbackDriver>(options);
        std::lock_guard<std::mutex> lock(mutex);
        next = std::move(made);
        changed.notify_all();
    });
    bool started = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        started = changed.wait_for(lock, std::chrono::seconds(20L * ZUL_TEST_TIME_SCALE), [&] { return next != nullptr; });
    }
    EXPECT_TRUE(started) << "the start waited for the held worker";
    gates.Open(1);
    starter.join();
    ASSERT_TRUE(next->Ready());
    ASSERT_TRUE(next->Send(LoopbackDriver::Call("GetCurrentTimeStamp", 2)));
    std::string method;
    std::string body;
    int32_t sequenceId = -1;
    ASSERT_TRUE(busy.ReadReply(method, sequenceId, body));
    EXPECT_EQ(sequenceId, 1);
    ASSERT_TRUE(next->ReadReply(method, sequenceId, body));
    EXPECT_EQ(method, "GetCurrentTimeStamp");
    EXPECT_EQ(sequenceId, 2);
}

// A peer that goes away with calls in flight: every call still runs to its
// end line, the driver stops once; repeated connect/close cycles likewise,
// each connection's descriptor closed by its driver.
TEST_F(ThreadPoolDriverTest, PeerCloseWithCallsInFlight) {
    testing::internal::CaptureStdout();
    {
        LoopbackOptions options;
        options.bindings = &bindings;
        LoopbackDriver loop(options);
        ASSERT_TRUE(loop.Ready());
        for (int bank : {1, 2, 3}) {
            ASSERT_TRUE(loop.Send(LoopbackDriver::Call("ClearJob", bank, BankArgument(static_cast<int16_t>(bank)))));
        }
        gates.WaitStarted(3);
        // Reset, not a polite close: the replies cannot be written.
        const linger reset{1, 0};
        (void)::setsockopt(loop.client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        loop.CloseClient();
        for (int bank : {2, 1, 3}) {
            gates.Open(bank);
        }
        loop.WaitFinishedAndFinalize();
        EXPECT_EQ(loop.driver->CallsExecuting(), 0u);
    }
    LoopbackOptions shared;
    shared.pool = rpctest::StartedPool(2);
    ASSERT_TRUE(shared.pool);
    int closedByDriver = 0;
    for (int cycle = 0; cycle < 500; ++cycle) {
        LoopbackDriver loop(shared);
        ASSERT_TRUE(loop.Ready());
        if (cycle % 2 == 1) {
            ASSERT_TRUE(loop.Send(LoopbackDriver::Call("GetCurrentTimeStamp", cycle)));
        }
        loop.CloseClient();
        loop.WaitFinishedAndFinalize();
        ASSERT_EQ(loop.FinishedCount(), 1);
        // Closed by the driver itself: its release, on a finalization thread
        // that serves every driver in turn, has no shutdown (and pause) left.
        closedByDriver += loop.accepted->GetSocket()->Handle() < 0 ? 1 : 0;
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(log, "Configuration Interface: Start call to ClearJob"), 3);
    EXPECT_EQ(Count(log, "Configuration Interface: End call to ClearJob"), 3);
    EXPECT_EQ(Count(log, "Configuration Interface: Starting"), 501);
    EXPECT_EQ(Count(log, "Configuration Interface: Stopping"), 501);
    EXPECT_EQ(closedByDriver, 500);
    EXPECT_EQ(Count(log, "Start call to GetCurrentTimeStamp"), Count(log, "End call to GetCurrentTimeStamp"));
}

// A pool that does not take the call: the connection ends without a reply
// and nothing stays recorded.
TEST_F(ThreadPoolDriverTest, StoppedPoolEndsTheConnection) {
    LoopbackOptions options;
    options.pool = rpctest::StartedPool(1);
    ASSERT_TRUE(options.pool);
    ASSERT_TRUE(options.pool->Stop());
    LoopbackDriver loop(options);
    ASSERT_TRUE(loop.Ready());
    ASSERT_TRUE(loop.Send(LoopbackDriver::Call("GetCurrentTimeStamp", 1)));
    loop.WaitFinishedAndFinalize();
    EXPECT_EQ(loop.driver->CallsExecuting(), 0u);
    EXPECT_TRUE(loop.SeesEnd());
}

// The client's bound on a reply: only a fault runs into it.
void BoundClientReads(LoopbackDriver& loop) {
    const timeval limit{static_cast<time_t>(20 * ZUL_TEST_TIME_SCALE), 0};
    ASSERT_EQ(::setsockopt(loop.client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
}

// The receive time-out runs out several times while a call executes: the
// client waits for us then, so the connection stays and its input goes on
// reading. A second call sent long after the time-out is answered while the
// first is still held, and then the first.
TEST_F(ThreadPoolDriverTest, ACallHeldPastTheReceiveTimeOutKeepsItsConnection) {
    LoopbackOptions options = GatedCalls();
    options.receiveTimeoutMs = 300;
    LoopbackDriver loop(options);
    // Whatever fails, the held call ends before the driver is finalized.
    struct OpenAtEnd {
        Gate& gates;
        ~OpenAtEnd() { gates.Open(1); }
    } openAtEnd{gates};
    ASSERT_TRUE(loop.Ready());
    BoundClientReads(loop);
    ASSERT_TRUE(loop.Send(LoopbackDriver::Call("ClearJob", 1, BankArgument(1))));
    gates.WaitStarted(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * options.receiveTimeoutMs));
    gates.Open(2);
    ASSERT_TRUE(loop.Send(LoopbackDriver::Call("ClearJob", 2, BankArgument(2))));
    std::string method;
    std::string body;
    int32_t sequenceId = -1;
    ASSERT_TRUE(loop.ReadReply(method, sequenceId, body)) << "the second call is not answered";
    EXPECT_EQ(sequenceId, 2);
    EXPECT_EQ(body, CodeBody(2));
    gates.Open(1);
    ASSERT_TRUE(loop.ReadReply(method, sequenceId, body)) << "the held call is not answered";
    EXPECT_EQ(sequenceId, 1);
    EXPECT_EQ(body, CodeBody(1));
}

// The silence that ends a connection is counted from the last reply, not
// from the call before it: with a call held for 0.6 of the receive time-out,
// a client silent for 0.7 of it after the reply is still answered, and one
// silent for longer than the time-out is closed. (The time-out is long
// enough that a loaded machine's delays stay well inside the margins.)
TEST_F(ThreadPoolDriverTest, TheSilenceAfterAReplyIsCountedFromTheReply) {
    LoopbackOptions options = GatedCalls();
    options.receiveTimeoutMs = 2000 * ZUL_TEST_TIME_SCALE;
    const auto timeOut = std::chrono::milliseconds(options.receiveTimeoutMs);
    LoopbackDriver loop(options);
    ASSERT_TRUE(loop.Ready());
    BoundClientReads(loop);
    ASSERT_TRUE(loop.Send(LoopbackDriver::Call("ClearJob", 1, BankArgument(1))));
    gates.WaitStarted(1);
    std::this_thread::sleep_for(timeOut * 6 / 10);
    gates.Open(1);
    std::string method;
    std::string body;
    int32_t sequenceId = -1;
    ASSERT_TRUE(loop.ReadReply(method, sequenceId, body));
    EXPECT_EQ(sequenceId, 1);
    std::this_thread::sleep_for(timeOut * 7 / 10);
    ASSERT_TRUE(loop.Send(LoopbackDriver::Call("GetCurrentTimeStamp", 2)));
    ASSERT_TRUE(loop.ReadReply(method, sequenceId, body)) << "closed sooner than one time-out after the reply";
    EXPECT_EQ(sequenceId, 2);
    const auto replied = std::chrono::steady_clock::now();
    EXPECT_TRUE(loop.SeesEnd());
    EXPECT_GE(std::chrono::steady_clock::now() - replied, timeOut * 9 / 10);
}

// A work item that could not be made (MakeShared empty): nothing recorded,
// the input ends, the driver stops once, no further call is read.
class EmptyItemDriver final : public ThreadPoolChannelDriver {
public:
    using ThreadPoolChannelDriver::ThreadPoolChannelDriver;

    struct Call final : Thrift::Protocol::IProcessor {
        explicit Call(EmptyItemDriver* owner) : driver(owner) {}
        bool Process() override { return driver->HandOff({}); }
        bool Reply() override { return true; }
        EmptyItemDriver* driver;
    };

    ProcessorPtr ReadNextProcessor(VivedOzuzoveDezezazudNs::WaitToken*) override {
        reads.fetch_add(1);
        return MakeShared<Call>(this);
    }
    void CloseTransport() override {
        closed.fetch_add(1);
        finishedAtClose.store(finished.load());
    }

    std::atomic<int> reads{0};
    std::atomic<int> closed{0};
    std::atomic<int> finished{0};
    std::atomic<int> finishedAtClose{-1};
};

TEST_F(ThreadPoolDriverTest, WorkItemThatCannotBeMadeEndsTheConnection) {
    ThreadPoolChannelDriver::Settings settings;
    settings.logName = "Configuration Interface";
    settings.inThreadName = "CfgInTest";
    settings.outThreadName = "CfgOutTest";
    settings.priority = static_cast<uint32_t>(GOS_task_get_priority_class() | GOS_task_get_max_priority());
    auto pool = rpctest::StartedPool(1);
    ASSERT_TRUE(pool);
    auto driver = MakeShared<EmptyItemDriver>(settings, pool);
    ASSERT_TRUE(driver);
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    driver->onFinished = [&](ThreadPoolChannelDriver& ended) {
        static_cast<EmptyItemDriver&>(ended).finished.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        changed.notify_all();
    };
    driver->Start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return finished > 0; });
    }
    driver->Finalize();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(driver->reads.load(), 1);
    EXPECT_EQ(driver->closed.load(), 1);
    // The owner is told before the close, whose socket shutdown pauses: a
    // server would otherwise count the connection as served that long.
    EXPECT_EQ(driver->finishedAtClose.load(), 1);
    EXPECT_EQ(driver->CallsExecuting(), 0u);
}

// GetHardwareInfo's big reply, counted as it is made.
std::atomic<int> bigRepliesMade{0};
void CountedBigHardwareInfo(ConfigurationInterface& configuration, const EmptyArgs& arguments, BinaryResult& reply) {
    rpctest::BigHardwareInfo(configuration, arguments, reply);
    ++bigRepliesMade;
}

// Replies that are not read hold back the connection's further calls: past
// its share of the reply budget it runs none until they have left (at most
// the pool's four workers start at once before the first is counted). Another
// connection on the same budget, holding no reply, is answered meanwhile.
TEST_F(ThreadPoolDriverTest, UnsentRepliesOverTheShareHoldBackFurtherCalls) {
    bigRepliesMade = 0;
    ServiceBindings table = ServiceBindings::Standard();
    table.methods[Method::GetHardwareInfo] = Bind<Method::GetHardwareInfo, &CountedBigHardwareInfo>();
    // The share is one reply.
    const auto budget = std::make_shared<Thrift::Protocol::TReadBudget>(ThreadPoolChannelDriver::ReplyShareDivisor *
                                                                        BigReplyBytes);
    LoopbackOptions options;
    options.bindings = &table;
    options.clientReceiveBuffer = 4096;
    options.unsentReplyBudget = budget;
    LoopbackDriver silent(options);
    ASSERT_TRUE(silent.Ready());
    constexpr int Calls = 12;
    for (int call = 1; call <= Calls; ++call) {
        ASSERT_TRUE(silent.Send(LoopbackDriver::Call("GetHardwareInfo", call)));
    }
    WaitUntil([&] { return bigRepliesMade.load() >= 1; });
    std::size_t replyBody = 0;
    {
        LoopbackOptions normalOptions;
        normalOptions.bindings = &table;
        normalOptions.unsentReplyBudget = budget;
        LoopbackDriver normal(normalOptions);
        ASSERT_TRUE(normal.Ready());
        ASSERT_TRUE(normal.Send(LoopbackDriver::Call("GetHardwareInfo", 77)));
        std::string method;
        std::string body;
        int32_t sequenceId = 0;
        ASSERT_TRUE(normal.ReadReply(method, sequenceId, body));
        EXPECT_EQ(sequenceId, 77);
        replyBody = body.size();
        EXPECT_GT(replyBody, static_cast<std::size_t>(BigReplyBytes));
        normal.CloseClient();
        normal.WaitFinishedAndFinalize();
    }
    // Time for calls that are not held back to run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(bigRepliesMade.load(), 1 + 4);
    EXPECT_LE(budget->Held(), 4 * (BigReplyBytes + 1024));
    std::set<int32_t> answered;
    for (int call = 1; call <= Calls; ++call) {
        std::string method;
        std::string body;
        int32_t sequenceId = 0;
        ASSERT_TRUE(silent.ReadReply(method, sequenceId, body));
        EXPECT_EQ(body.size(), replyBody);
        answered.insert(sequenceId);
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(Calls));
    EXPECT_EQ(bigRepliesMade.load(), Calls + 1);
    silent.CloseClient();
    silent.WaitFinishedAndFinalize();
    EXPECT_EQ(budget->Held(), 0);
}

// AddValue waiting at gate 1.
void GatedAddValue(ConfigurationInterface&, const StringBinaryArgs&, CodeReturn& result) {
    gate->Pass(1);
    result.returnType = 0;
}

// A call's arriving bytes count against the budget until it has run, not
// only until it was read.
TEST_F(ThreadPoolDriverTest, ACallsArrivingBytesStayChargedUntilItHasRun) {
    ServiceBindings table = ServiceBindings::Standard();
    table.methods[Method::AddValue] = Bind<Method::AddValue, &GatedAddValue>();
    const auto budget = std::make_shared<Thrift::Protocol::TReadBudget>(8 * 1024 * 1024);
    LoopbackOptions options = GatedCalls();
    options.bindings = &table;
    options.arrivingCallBudget = budget;
    LoopbackDriver loop(options);
    ASSERT_TRUE(loop.Ready());
    constexpr int32_t ValueBytes = 1024 * 1024;
    const auto field = [](char id, int32_t length) {
        return std::string{11, 0, id, static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xff),
                           static_cast<char>((length >> 8) & 0xff), static_cast<char>(length & 0xff)};
    };
    const std::string arguments = field(1, 3) + "key" + field(2, ValueBytes) + std::string(ValueBytes, 'v') + '\0';
    ASSERT_TRUE(loop.Send(LoopbackDriver::Call("AddValue", 5, arguments)));
    gates.WaitStarted(1);
    EXPECT_GE(budget->Held(), ValueBytes);
    gates.Open(1);
    std::string method;
    std::string body;
    int32_t sequenceId = 0;
    ASSERT_TRUE(loop.ReadReply(method, sequenceId, body));
    EXPECT_EQ(body, CodeBody(0));
    WaitUntil([&] { return budget->Held() == 0; });
    loop.CloseClient();
    loop.WaitFinishedAndFinalize();
}

// ClearJob waiting on its interface's wait token, at most a minute: the
// reply's code is 1 when the token ended the wait.
std::atomic<bool> tokenWaitStarted{false};
void TokenWaitingClearJob(ConfigurationInterface& configuration, const SingleI16Args&, CodeReturn& result) {
    tokenWaitStarted = true;
    const auto& token = configuration.SessionWaitToken();
    for (int slice = 0; slice < 6000 && !(token && token->IsSignalled()); ++slice) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.returnType = token && token->IsSignalled() ? 1 : 0;
}

// A client that resets its connection while a call waits: the wait ends
// then, whether the input was reading (room for more calls) or waiting for
// room (it reads nothing and looks at the socket).
TEST_F(ThreadPoolDriverTest, AClientGoneEndsTheWaitsOfItsCalls) {
    ServiceBindings table = ServiceBindings::Standard();
    table.methods[Method::ClearJob] = Bind<Method::ClearJob, &TokenWaitingClearJob>();
    for (const std::size_t limit : {std::size_t{64}, std::size_t{1}}) {
        SCOPED_TRACE(limit);
        tokenWaitStarted = false;
        LoopbackOptions options;
        options.bindings = &table;
        options.maxCallsInFlight = limit;
        options.callWaitToken = MakeShared<VivedOzuzoveDezezazudNs::WaitTokenSource>();
        ASSERT_TRUE(options.callWaitToken);
        LoopbackDriver loop(options);
        ASSERT_TRUE(loop.Ready());
        ASSERT_TRUE(loop.Send(LoopbackDriver::Call("ClearJob", 1, BankArgument(1))));
        WaitUntil([&] { return tokenWaitStarted.load(); });
        const linger reset{1, 0};
        (void)::setsockopt(loop.client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        loop.CloseClient();
        WaitUntil([&] { return loop.driver->CallsExecuting() == 0; });
        EXPECT_TRUE(options.callWaitToken->IsSignalled());
        loop.WaitFinishedAndFinalize();
    }
}

}  // namespace

}  // namespace thread_pool_driver_test
