// Channel model and the channel with its I/O thread, on a loopback channel:
// the state-by-request table, event order, identity and disposal, waiters
// released when their messages are discarded, senders that wait for room,
// the I/O thread's handshakes and a stalled I/O step.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackChannel.h"

namespace channel_test {

namespace {

using namespace zidudtest;
using State = ICommunicationObject::CommunicationState;
using StateHandler = Handler2<CommunicationState, CommunicationState>;
using ThreadStateHandler = Handler2<const ChannelWithThread::StateEnum&, const ChannelWithThread::StateEnum&>;

class ChannelTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so no channel is made
    // unless the timing setup succeeded. TearDown still runs in that case.
    void SetUp() override { ASSERT_TRUE(EnsureTiming()); }

    // Records every StateChanged with the state GetState showed meanwhile.
    struct Recorder {
        // The handler captures this recorder's address and a reference to the channel, so a
        // recorder has to stay where it was built. The tests unsubscribe it before it goes out of
        // scope.
        explicit Recorder(LoopbackChannel& channel)
            : handler([this, &channel](CommunicationState from, CommunicationState to) {
                  // State events are raised on the channel's pump thread while the test thread
                  // reads the list, hence the lock.
                  std::lock_guard<std::mutex> lock(mutex);
                  // GetState is read here, inside the event, because it tells whether the event
                  // came before or after the state field changed. Read later, it would show just
                  // the final state.
                  events.push_back({from, to, channel.GetState()});
              }) {
            channel.StateChanged.Subscribe(handler);
        }
        struct Event {
            CommunicationState from, to, seen;
        };
        // Hands out a copy made under the lock, so a test can index it freely even if another
        // event arrives meanwhile.
        std::vector<Event> Events() {
            std::lock_guard<std::mutex> lock(mutex);
            return events;
        }
        std::mutex mutex;
        std::vector<Event> events;
        // Declared after mutex and events: members are built in this order and destroyed in
        // reverse, so both exist for as long as the handler that uses them.
        StateHandler handler;
    };
};

// Brings a fresh loopback channel into a state.
SharedPtr<LoopbackChannel> ChannelIn(State state) {
    // MakeShared gives an empty pointer when the channel could not be constructed. The callers
    // assert on the result, so the empty pointer is passed on as it is.
    auto channel = MakeShared<LoopbackChannel>("Loop");
    if (!channel) {
        return channel;
    }
    auto configuration = MakeShared<CommunicationModel::Channels::UdpConfiguration>();
    // The comparisons rely on the order Created, Configured, Opened, Closed of the state values.
    // ChannelIn(Opened) runs Configure and Open; ChannelIn(Closed) runs these two and then Close,
    // since a channel can be closed only after it was open.
    if (state >= State::Configured && !channel->Configure(configuration)) {
        return SharedPtr<LoopbackChannel>();
    }
    if (state >= State::Opened && !channel->Open()) {
        return SharedPtr<LoopbackChannel>();
    }
    if (state == State::Closed && !channel->Close()) {
        return SharedPtr<LoopbackChannel>();
    }
    return channel;
}

// The values appear as plain numbers in the trace of the state table: 0 Configure, 1 Open, 2
// Close, 3 ForceClose.
enum class Request { Configure, Open, Close, ForceClose };

// Reduces the four requests to one call with a bool answer, false meaning refused, so that the
// table and the waiter threads can treat them alike. Configure gets a new default configuration at
// every call.
bool Perform(LoopbackChannel& channel, Request request) {
    switch (request) {
        case Request::Configure: return channel.Configure(MakeShared<CommunicationModel::Channels::UdpConfiguration>());
        case Request::Open: return channel.Open();
        case Request::Close: return channel.Close();
        case Request::ForceClose: return channel.ForceClose();
    }
    // Reached only with a value outside the enumeration; the function needs a result on that path
    // too.
    return false;
}

TEST_F(ChannelTest, StateByRequestTable) {
    struct Row {
        State from;
        Request request;
        bool accepted;
        State to;
    };
    // Open is accepted from Configured and from Closed, where the earlier configuration still
    // serves; Configure from Created and from Closed; Close from Opened alone. A refused row names
    // the same state twice, because a refusal must not move the channel.
    const Row rows[] = {
        {State::Created, Request::Open, false, State::Created},
        {State::Created, Request::Close, false, State::Created},
        {State::Created, Request::Configure, true, State::Configured},
        {State::Configured, Request::Configure, false, State::Configured},
        {State::Configured, Request::Close, false, State::Configured},
        {State::Configured, Request::Open, true, State::Opened},
        {State::Opened, Request::Configure, false, State::Opened},
        {State::Opened, Request::Open, false, State::Opened},
        {State::Opened, Request::Close, true, State::Closed},
        {State::Opened, Request::ForceClose, true, State::Closed},
        {State::Closed, Request::Close, false, State::Closed},
        {State::Closed, Request::Configure, true, State::Configured},
        {State::Closed, Request::Open, true, State::Opened},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "from " << row.from << " request " << static_cast<int>(row.request));
        // A new channel for every row keeps the rows independent: what one request leaves behind
        // cannot decide the next.
        auto channel = ChannelIn(row.from);
        ASSERT_TRUE(channel);
        ASSERT_EQ(channel->GetState(), row.from);
        // Subscribed after the channel reached its starting state, so the Configure, Open and
        // Close made on the way are not recorded and an accepted request accounts for exactly one
        // event.
        Recorder recorder(*channel);
        EXPECT_EQ(Perform(*channel, row.request), row.accepted);
        EXPECT_EQ(channel->GetState(), row.to);
        const auto events = recorder.Events();
        if (row.accepted) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].from, row.from);
            EXPECT_EQ(events[0].to, row.to);
            EXPECT_EQ(events[0].seen, row.from);  // raised before the state changes
        } else {
            EXPECT_TRUE(events.empty());
        }
        EXPECT_EQ(channel->IsOpen(), row.to == State::Opened);
        // The recorder is declared after the channel and destroyed before it, so its handler is
        // withdrawn while both still exist.
        channel->StateChanged.Unsubscribe(recorder.handler);
    }
}

TEST_F(ChannelTest, FailedDoOperationsChangeNothing) {
    auto channel = ChannelIn(State::Created);
    ASSERT_TRUE(channel);
    Recorder recorder(*channel);
    channel->refuseConfigure = true;
    EXPECT_FALSE(channel->Configure(MakeShared<CommunicationModel::Channels::UdpConfiguration>()));
    EXPECT_EQ(channel->GetState(), State::Created);
    // The refused configuration is not kept: the channel still has none, just as before the call.
    EXPECT_FALSE(channel->GetConfiguration());

    channel->refuseConfigure = false;
    auto first = MakeShared<CommunicationModel::Channels::UdpConfiguration>();
    // A value of its own marks this configuration, so that the Equals check below can tell it from
    // the default one that is refused later.
    first->MulticastTimeToLive = 7;
    ASSERT_TRUE(channel->Configure(first));
    ASSERT_TRUE(channel->Open());
    ASSERT_TRUE(channel->Close());
    // From Closed a Configure is normally accepted, as the state table shows, so the refusal here
    // comes from the flag and not from the state.
    channel->refuseConfigure = true;
    EXPECT_FALSE(channel->Configure(MakeShared<CommunicationModel::Channels::UdpConfiguration>()));
    EXPECT_EQ(channel->GetState(), State::Closed);
    EXPECT_TRUE(channel->GetConfiguration()->Equals(first.Get()));  // the previous one stays

    // The same for opening: Closed allows it, but the start fails, and the channel must remain
    // Closed without raising an event.
    channel->failStart = true;
    EXPECT_FALSE(channel->Open());
    EXPECT_EQ(channel->GetState(), State::Closed);
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 3u);  // configure, open, close; nothing for the failures
    EXPECT_EQ(events[2].to, State::Closed);
    channel->StateChanged.Unsubscribe(recorder.handler);
}

TEST_F(ChannelTest, IdentityNamesAndDisposal) {
    EXPECT_EQ(Services::ServiceKey::Hash(""), 5381u);
    // One byte multiplies the starting value 5381 by 33 and is then added: 177573 + 97 = 177670.
    EXPECT_EQ(Services::ServiceKey::Hash("a"), 5381u * 33u + 97u);
    // As a signed char this byte would add -1 and give 177572 instead of 177828.
    EXPECT_EQ(Services::ServiceKey::Hash("\xff"), 5381u * 33u + 255u);  // bytes taken as unsigned

    const std::string interfaceName = "N23VivedOzuzoveDezezazudNs18CommunicationModel8IChannelE";
    auto unnamed = MakeShared<LoopbackChannel>("");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->GetServiceKey().GetText(), interfaceName);
    EXPECT_EQ(unnamed->GetServiceKey().GetHash(), Services::ServiceKey::Hash(interfaceName));

    auto channel = MakeShared<LoopbackChannel>("mDNS.UDP");
    ASSERT_TRUE(channel);
    // With a name, the key text is the interface name, two slashes and the channel name. Without
    // one it is the interface name alone, so the two channels have different keys.
    EXPECT_EQ(channel->GetServiceKey(), Services::ServiceKey(interfaceName + "//mDNS.UDP"));
    EXPECT_NE(channel->GetServiceKey(), unnamed->GetServiceKey());
    EXPECT_EQ(channel->ToString(), "mDNS.UDP");
    EXPECT_EQ(channel->GetServiceName(), "mDNS.UDP");
    // The channel's tracer is registered under "Channel." and the channel name. Disposal must take
    // it out again, which the same lookup checks further down.
    EXPECT_TRUE(Debug::Tracer::Lookup("Channel.mDNS.UDP"));
    EXPECT_EQ(channel->GetState(), State::Created);
    EXPECT_EQ(channel->GetThreadPriority(), NormalPriority());
    EXPECT_EQ(channel->GetMessageQueueSize(), 50);
    EXPECT_EQ(channel->GetOwnership(), Channel::OwnsPumpAndQueue);
    EXPECT_EQ(channel->GetDigitalIOStateA(), 0);
    EXPECT_EQ(channel->GetDigitalIOStateB(), 0);

    ASSERT_TRUE(channel->Configure(MakeShared<CommunicationModel::Channels::UdpConfiguration>()));
    ASSERT_TRUE(channel->Open());
    EXPECT_TRUE(channel->ActivateDigitalIO(1, 2));  // queued; the class keeps the default
    // Attached only now, so that the two events found below belong to the disposal: it first
    // closes the open channel and then moves it from Closed to None.
    Recorder recorder(*channel);
    channel->Dispose();
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].to, State::Closed);
    EXPECT_EQ(events[1].from, State::Closed);
    EXPECT_EQ(events[1].to, State::None);

    EXPECT_FALSE(channel->IsInstanced());
    EXPECT_FALSE(Debug::Tracer::Lookup("Channel.mDNS.UDP"));
    EXPECT_EQ(channel->GetState(), State::None);
    EXPECT_FALSE(channel->IsOpen());
    EXPECT_EQ(channel->GetName(), "");
    // From here on the object still exists but is disposed. Requests must be refused, and getters
    // must answer with a failure value, an empty name or an empty pointer instead of reaching for
    // released parts.
    EXPECT_FALSE(channel->Open());
    EXPECT_FALSE(channel->Configure(MakeShared<CommunicationModel::Channels::UdpConfiguration>()));
    EXPECT_FALSE(channel->ActivateDigitalIO(1, 2));
    EXPECT_EQ(channel->Send(Buffer("abc"), SharedPtr<IDataSink>()), -1);
    // The counters are unsigned, so their failure value is -1 converted, the largest unsigned
    // number. A caller has to compare with it before using the count in a sum.
    EXPECT_EQ(channel->GetReceivedBytes(), static_cast<unsigned>(-1));
    EXPECT_EQ(channel->GetTransmittedBytes(), static_cast<unsigned>(-1));
    EXPECT_EQ(channel->GetThreadPriority(), -1);
    EXPECT_EQ(channel->GetMessageQueueSize(), -1);
    EXPECT_FALSE(channel->IsSubscribed());
    EXPECT_FALSE(channel->GetConfiguration());
    int size = 10;
    EXPECT_EQ(channel->SetMessageQueueSize(size), -1);
    channel->Dispose();  // a second disposal does nothing
    EXPECT_EQ(recorder.Events().size(), 2u);
    channel->StateChanged.Unsubscribe(recorder.handler);
}

TEST_F(ChannelTest, FailedConstructionLeavesNothingUsable) {
    // A name longer than a task name may be: the pump thread cannot be made.
    LoopbackChannel channel(std::string(80, 'n'));
    // Construction does not throw; the failure shows in IsInstanced. The object is built on the
    // stack here because MakeShared would return an empty pointer, as the last check shows, and
    // leave nothing to call.
    EXPECT_FALSE(channel.IsInstanced());
    EXPECT_EQ(channel.GetState(), State::None);
    EXPECT_FALSE(channel.Pump());
    EXPECT_FALSE(channel.HasReceiveQueue());
    EXPECT_EQ(channel.GetOwnership(), Channel::OwnsNothing);
    EXPECT_FALSE(channel.Configure(MakeShared<CommunicationModel::Channels::UdpConfiguration>()));
    EXPECT_FALSE(channel.Open());
    EXPECT_EQ(channel.Send(Buffer("abc"), SharedPtr<IDataSink>()), -1);
    EXPECT_EQ(channel.Receive(MakeShared<BytesBuffer>(4), SharedPtr<IDataSink>()), -1);
    // Neither call returns a result to check. With no pump behind the channel, both just have to
    // come back.
    channel.FlushMessages();
    channel.Dispose();
    EXPECT_FALSE(MakeShared<LoopbackChannel>(std::string(80, 'n')));
}

TEST_F(ChannelTest, OwnershipDecidesWhatDisposalReleases) {
    auto keeps = MakeShared<LoopbackChannel>("Loop");
    ASSERT_TRUE(keeps);
    // The default mode owns the pump and the receive queue. With the pump alone owned, disposal
    // drops the pump and leaves the queue in place for whoever else holds it.
    keeps->SetOwnershipMode(Channel::OwnsPump);
    keeps->Dispose();
    EXPECT_TRUE(keeps->HasReceiveQueue());
    EXPECT_FALSE(keeps->Pump());

    auto releases = MakeShared<LoopbackChannel>("Loop");
    ASSERT_TRUE(releases);
    releases->Dispose();
    EXPECT_FALSE(releases->HasReceiveQueue());
    EXPECT_FALSE(releases->Pump());
}

TEST_F(ChannelTest, MessageQueueSizeChangesOnlyWhenClosed) {
    auto channel = ChannelIn(State::Opened);
    ASSERT_TRUE(channel);
    int size = 100;
    // The answer to a refused change is the depth still in force, not an error code, so a caller
    // has to compare it with the size it asked for.
    EXPECT_EQ(channel->SetMessageQueueSize(size), 50);  // opened: nothing changes
    EXPECT_EQ(channel->GetMessageQueueSize(), 50);
    ASSERT_TRUE(channel->Close());

    // Kept for the comparison below: even a size of 0, which leaves the depth at 50, replaces the
    // pump by a new one.
    const auto before = channel->Pump();
    size = 0;
    EXPECT_EQ(channel->SetMessageQueueSize(size), 50);  // 0: rebuilt with the current depth
    // The size is passed by reference and written back: 0 went in and the depth actually used
    // comes out.
    EXPECT_EQ(size, 50);
    EXPECT_FALSE(channel->Pump() == before);
    EXPECT_EQ(channel->Pump()->GetQueueDepth(), 50);

    size = 100;
    EXPECT_EQ(channel->SetMessageQueueSize(size), 100);
    EXPECT_EQ(channel->GetMessageQueueSize(), 100);
    EXPECT_EQ(channel->Pump()->GetQueueDepth(), 100);

    // Sizes out of range get an error code, unlike a change refused because the channel is open,
    // and the depth of 100 set before stays.
    for (int bad : {-1, 10001}) {
        size = bad;
        EXPECT_EQ(channel->SetMessageQueueSize(size), ResultBadArgument);
        EXPECT_EQ(channel->GetMessageQueueSize(), 100);
    }
    EXPECT_TRUE(channel->Open());  // the new pump serves the channel
    EXPECT_EQ(channel->Send(Buffer("xyz"), SharedPtr<IDataSink>()), 3);
    // Send answers 3, the length it accepted, before the pump thread has transmitted the bytes.
    // The counter follows later and therefore has to be polled.
    EXPECT_TRUE(Eventually([&] { return channel->GetTransmittedBytes() == 3u; }));
}

TEST_F(ChannelTest, RequestsFromTheHandlerThreadAnswerFalseInsteadOfDeadlocking) {
    auto channel = ChannelIn(State::Configured);
    ASSERT_TRUE(channel);
    std::atomic<int> answers{0};
    // Runs on the pump thread while Open waits for that same thread. A request that waited for the
    // pump here would wait for itself, so each call has to give its answer at once.
    StateHandler handler([&](CommunicationState, CommunicationState to) {
        if (to == State::Opened) {
            EXPECT_FALSE(channel->Close());
            channel->FlushMessages();  // returns at once on the pump thread
            int size = 5;
            EXPECT_EQ(channel->SetMessageQueueSize(size), 50);
            channel->Dispose();  // ignored on the pump thread
            answers.fetch_add(1);
        }
    });
    channel->StateChanged.Subscribe(handler);
    EXPECT_TRUE(channel->Open());
    // No polling is needed: the event is raised while the request is being handled, and Open
    // returns only after that.
    EXPECT_EQ(answers.load(), 1);
    EXPECT_TRUE(channel->IsOpen());
    channel->StateChanged.Unsubscribe(handler);
}

// ---- waiters whose messages are thrown away ----

class WaiterTest : public ChannelTest {
protected:
    // Starts n threads that each wait in a request.
    void StartWaiters(int n, Request request) {
        for (int i = 0; i < n; ++i) {
            threads_.emplace_back([this, request] {
                const bool result = Perform(*channel_, request);
                // Coding the answers as 1 and 100 lets one sum show both kinds: three refusals
                // give 3, while two refusals and one success would give 102.
                results_.fetch_add(result ? 100 : 1);
            });
        }
    }
    // Waits until n user messages wait in the pump.
    bool Queued(int n) {
        // At least n, not exactly n, so that a further waiting message does not make the poll miss
        // its moment.
        return Eventually([&] { return channel_->Pump()->GetWaitingCount(1) >= n; });
    }
    void JoinAll() {
        for (auto& thread : threads_) {
            thread.join();
        }
        // Joining a thread twice throws, so the emptied list makes another call a no-op.
        threads_.clear();
    }
    // Runs after a failed assertion too, when the pump may still be held and waiters blocked in
    // their requests. Joining them first would hang. The hold is lifted before the gate opens, so
    // that the next message is not caught again.
    void TearDown() override {
        if (channel_) {
            channel_->hold = LoopbackChannel::Hold::Nothing;
            channel_->OpenGate();
        }
        JoinAll();
    }

    SharedPtr<LoopbackChannel> channel_;
    std::vector<std::thread> threads_;
    std::atomic<int> results_{0};  // 1 per false answer, 100 per true
};

TEST_F(WaiterTest, FlushCompletesWaitingRequestsWithFailure) {
    channel_ = MakeChannel(true);
    ASSERT_TRUE(channel_);
    channel_->hold = LoopbackChannel::Hold::Transmit;
    ASSERT_EQ(channel_->Send(Buffer("a"), SharedPtr<IDataSink>()), 1);
    // Once the first message is held in its transmission, the pump thread takes no further ones.
    // Waiters started before this point could still have their Close carried out.
    ASSERT_TRUE(Eventually([&] { return channel_->inGate.load(); }));
    StartWaiters(3, Request::Close);  // each would close the channel if handled
    ASSERT_TRUE(Queued(3));
    std::thread flusher([&] { channel_->FlushMessages(); });
    // The gate may open only when the flush is waiting as well. It is taken ahead of the three
    // closes queued before it; otherwise the first of them would close the channel and answer
    // true.
    ASSERT_TRUE(Eventually([&] { return channel_->Pump()->GetWaitingCount(0) >= 1; }));
    channel_->hold = LoopbackChannel::Hold::Nothing;
    channel_->OpenGate();
    flusher.join();
    // A sum of 3 from three waiters means that all of them were answered false.
    ASSERT_TRUE(Eventually([&] { return results_.load() == 3; }));
    EXPECT_EQ(channel_->GetState(), State::Opened);
}

TEST_F(WaiterTest, ForceCloseCompletesOverwrittenRequestsAtOnce) {
    channel_ = MakeChannel(true);
    ASSERT_TRUE(channel_);
    channel_->hold = LoopbackChannel::Hold::Transmit;
    ASSERT_EQ(channel_->Send(Buffer("a"), SharedPtr<IDataSink>()), 1);
    ASSERT_TRUE(Eventually([&] { return channel_->inGate.load(); }));
    StartWaiters(2, Request::Close);
    ASSERT_TRUE(Queued(2));
    std::atomic<int> forced{-1};
    // On a thread of its own, since ForceClose itself returns only once the held pump thread is
    // free to handle it.
    std::thread forcer([&] { forced = channel_->ForceClose() ? 1 : 0; });
    // The overwritten requests return while the pump thread is still held.
    ASSERT_TRUE(Eventually([&] { return results_.load() == 2; }));
    // The gate is still closed, so the two answers cannot have come from the pump thread handling
    // the requests.
    EXPECT_TRUE(channel_->inGate.load());
    channel_->hold = LoopbackChannel::Hold::Nothing;
    channel_->OpenGate();
    forcer.join();
    EXPECT_EQ(forced.load(), 1);
    EXPECT_EQ(channel_->GetState(), State::Closed);
}

TEST_F(WaiterTest, QueueSizeChangeCompletesWaitingRequestsWithFailure) {
    channel_ = MakeChannel(true);
    ASSERT_TRUE(channel_);
    // The size can be changed only while the channel is not open. Configure, the operation used to
    // hold the pump here, is also refused on an open channel.
    ASSERT_TRUE(channel_->Close());
    channel_->hold = LoopbackChannel::Hold::Configure;
    std::thread configurer([&] { EXPECT_TRUE(Perform(*channel_, Request::Configure)); });
    ASSERT_TRUE(Eventually([&] { return channel_->inGate.load(); }));
    StartWaiters(2, Request::Open);  // each would open the configured channel
    ASSERT_TRUE(Queued(2));
    std::atomic<int> answer{0};
    std::thread resizer([&] {
        int size = 20;
        answer = channel_->SetMessageQueueSize(size);
    });
    // As with the flush, the size change must be waiting before the pump goes on. It then comes
    // ahead of the two opens, which are dropped with the old pump.
    ASSERT_TRUE(Eventually([&] { return channel_->Pump()->GetWaitingCount(0) >= 1; }));
    channel_->hold = LoopbackChannel::Hold::Nothing;
    channel_->OpenGate();
    configurer.join();
    resizer.join();
    ASSERT_TRUE(Eventually([&] { return results_.load() == 2; }));
    EXPECT_EQ(answer.load(), 20);
    // The held Configure was already being handled and completes; the opens queued behind it do
    // not take effect.
    EXPECT_EQ(channel_->GetState(), State::Configured);
    EXPECT_TRUE(channel_->Open());
}

TEST_F(WaiterTest, SenderWaitingForRoomHoldsNoChannelLock) {
    channel_ = MakeShared<LoopbackChannel>("Loop");
    ASSERT_TRUE(channel_);
    auto configuration = MakeShared<CommunicationModel::Channels::UdpConfiguration>();
    // Makes a Send that finds the mailbox full wait for room, which is the situation under test.
    configuration->WaitWhenFull = true;
    ASSERT_TRUE(channel_->Configure(configuration));
    ASSERT_TRUE(channel_->Open());
    ASSERT_TRUE(channel_->Close());
    int size = 2;
    ASSERT_EQ(channel_->SetMessageQueueSize(size), 2);
    ASSERT_TRUE(channel_->Open());
    channel_->loopBack = false;
    channel_->hold = LoopbackChannel::Hold::Transmit;
    ASSERT_EQ(channel_->Send(Buffer("a"), SharedPtr<IDataSink>()), 1);
    ASSERT_TRUE(Eventually([&] { return channel_->inGate.load(); }));
    // The depth is 2. The message "a" has left the mailbox and is held in transmission, so "b" and
    // "c" fill it and "dd" finds no room.
    ASSERT_EQ(channel_->Send(Buffer("b"), SharedPtr<IDataSink>()), 1);
    ASSERT_EQ(channel_->Send(Buffer("c"), SharedPtr<IDataSink>()), 1);
    std::atomic<int> sent{0};
    std::thread sender([&] { sent = channel_->Send(Buffer("dd"), SharedPtr<IDataSink>()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the full mailbox
    EXPECT_EQ(sent.load(), 0);

    // Operations under the channel lock go through while the sender waits.
    std::atomic<bool> done{false};
    std::thread probe([&] {
        auto sink = MakeShared<RecordingSink>();
        EXPECT_TRUE(channel_->Subscribe(SharedPtr<IDataSink>(sink)));
        EXPECT_TRUE(channel_->Unsubscribe(SharedPtr<IDataSink>(sink)));
        channel_->ResetStatistics();
        done = true;
    });
    // Were the waiting sender holding the channel lock, the probe would be stuck in Subscribe and
    // this poll would time out.
    EXPECT_TRUE(Eventually([&] { return done.load(); }));
    EXPECT_EQ(sent.load(), 0);
    channel_->hold = LoopbackChannel::Hold::Nothing;
    channel_->OpenGate();
    sender.join();
    probe.join();
    EXPECT_EQ(sent.load(), 2);
    // Four entries stand for the four messages a, b, c and dd, although they make five bytes
    // together.
    EXPECT_TRUE(Eventually([&] { return channel_->Transmitted().size() == 4u; }));
}

// ---- the I/O thread ----

TEST_F(ChannelTest, ThreadStateEventsAndHandshakes) {
    auto channel = ChannelIn(State::Configured);
    ASSERT_TRUE(channel);
    std::mutex mutex;
    std::vector<std::pair<int, int>> events;
    std::vector<int> seen;
    // The arguments are references, so their values are copied into the lists at once rather than
    // kept as references.
    ThreadStateHandler handler([&](const ChannelWithThread::StateEnum& from, const ChannelWithThread::StateEnum& to) {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(from, to);
        seen.push_back(channel->GetThreadState());
    });
    channel->ThreadStateChanged.Subscribe(handler);

    // A failed start raises no thread event, so the event list checked below contains just the two
    // changes of the later Open and Close.
    channel->failStart = true;
    EXPECT_FALSE(channel->Open());
    EXPECT_EQ(channel->GetThreadState(), ChannelWithThread::Idle);
    EXPECT_FALSE(channel->Close());  // no thread runs: the stop is not allowed

    channel->failStart = false;
    ASSERT_TRUE(channel->Open());
    EXPECT_EQ(channel->GetThreadState(), ChannelWithThread::Running);  // already when Open returns
    ASSERT_TRUE(channel->Close());
    EXPECT_EQ(channel->GetThreadState(), ChannelWithThread::Stopped);
    EXPECT_FALSE(channel->Close());
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(events.size(), 2u);
        // The pairs are the numeric states: 0 Idle to 1 Running when the thread starts, 1 Running
        // to 2 Stopped when it ends.
        EXPECT_EQ(events[0], std::make_pair(0, 1));
        EXPECT_EQ(events[1], std::make_pair(1, 2));
        EXPECT_EQ(seen[1], 1);  // raised before the field changes
    }
    ASSERT_TRUE(channel->Open());  // every open runs a new thread
    ASSERT_TRUE(Eventually([&] { return channel->GetThreadState() == ChannelWithThread::Running; }));
    channel->ThreadStateChanged.Unsubscribe(handler);
}

TEST_F(ChannelTest, ConfigurationCloneAndChannelEquality) {
    auto a = MakeShared<LoopbackChannel>("A");
    auto b = MakeShared<LoopbackChannel>("B");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->GetConfiguration());
    // A channel equals itself even without a configuration. Two different channels are compared by
    // their configurations, and two that have none count as different.
    EXPECT_TRUE(a->Equals(a.Get()));
    EXPECT_FALSE(a->Equals(b.Get()));  // neither has a configuration
    auto endPoint = MakeShared<IPEndPoint>(IPAddress("0.0.0.0"), 9u);
    EXPECT_FALSE(a->Equals(endPoint.Get()));
    EXPECT_FALSE(a->Equals(nullptr));

    auto configuration = MakeShared<CommunicationModel::Channels::UdpConfiguration>();
    configuration->MulticastTimeToLive = 4;
    ASSERT_TRUE(a->Configure(configuration));
    const auto clone = a->GetConfiguration();
    ASSERT_TRUE(clone);
    // GetConfiguration returns a separate object with equal content, so a caller that changes the
    // result does not change the channel.
    EXPECT_FALSE(clone == SharedPtr<ChannelConfigurationObject>(configuration));
    EXPECT_TRUE(clone->Equals(configuration.Get()));
    EXPECT_FALSE(a->Equals(b.Get()));

    auto other = MakeShared<CommunicationModel::Channels::UdpConfiguration>();
    ASSERT_TRUE(b->Configure(other));
    EXPECT_FALSE(a->Equals(b.Get()));
    other->MulticastTimeToLive = 4;  // shared with the channel, seen at its next use
    EXPECT_TRUE(a->Equals(b.Get()));
    EXPECT_TRUE(b->Equals(a.Get()));
}

TEST_F(ChannelTest, StalledIoStepDoesNotHoldThePumpForEver) {
    auto channel = MakeChannel(true);
    ASSERT_TRUE(channel);
    // Shortens the time a close waits for the I/O thread to stop, so that giving up takes a tenth
    // of a second.
    channel->SetStopTimeoutMs(100);
    channel->stallIoStep = true;
    ASSERT_TRUE(Eventually([&] { return channel->inStall.load(); }));

    EXPECT_FALSE(channel->Close());  // gives up after its time-out
    EXPECT_EQ(channel->GetState(), State::Opened);
    // The thread is still inside its step, so the stop begun by the first close is not complete
    // and this one cannot succeed either.
    EXPECT_FALSE(channel->Close());  // still stopping
    channel->loopBack = false;
    EXPECT_EQ(channel->Send(Buffer("ok"), SharedPtr<IDataSink>()), 2);  // the pump still serves
    EXPECT_TRUE(Eventually([&] { return channel->GetTransmittedBytes() == 2u; }));

    channel->EndStall();
    // The thread can end on its own once the stall is over, but the channel stays Opened until
    // another Close picks that up.
    ASSERT_TRUE(Eventually([&] { return channel->GetThreadState() == ChannelWithThread::Stopped; }));
    EXPECT_TRUE(channel->Close());  // collects the confirmation
    EXPECT_EQ(channel->GetState(), State::Closed);
    EXPECT_TRUE(channel->Open());
    EXPECT_TRUE(Eventually([&] { return channel->GetThreadState() == ChannelWithThread::Running; }));
}

TEST_F(ChannelTest, DisposeEndsAStalledIoThread) {
    auto channel = MakeChannel(true);
    ASSERT_TRUE(channel);
    channel->SetStopTimeoutMs(50);
    channel->stallIoStep = true;
    ASSERT_TRUE(Eventually([&] { return channel->inStall.load(); }));
    // The stall lasts 200 ms and the close inside the disposal waits 50 ms, so the close is bound
    // to time out before the thread can leave its step.
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        channel->EndStall();
    });
    channel->Dispose();  // the close gives up; the disposal still waits for the thread
    ender.join();
    EXPECT_FALSE(channel->IsInstanced());
    // The I/O thread has left its stalled step, so it no longer uses the channel when the test
    // lets go of it.
    EXPECT_FALSE(channel->inStall.load());
}

}  // namespace

}  // namespace channel_test
