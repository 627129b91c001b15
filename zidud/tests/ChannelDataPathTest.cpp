// Channel data path on a loopback channel: the send forms and their argument
// bounds, SendMultiple and SendTo, the subscriber, delivery to DataReceived
// or the receive queue, Receive, and the byte counters.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "LoopbackChannel.h"
#include "ZIDUD.Collections.Queue.hpp"

namespace channel_data_path_test {

namespace {

using namespace zidudtest;
using DataHandler = Handler2<const SharedPtr<BytesBuffer>&, const SharedPtr<IEndPoint>&>;
// Stands for a sender or reader without a subscription. It is accepted while the channel has no
// subscriber and refused once there is one.
const SharedPtr<IDataSink> NoSink;

// The handler records what DataReceived delivers while the test thread waits, so the mutex guards
// the list on both sides.
class ChannelDataPathTest : public ::testing::Test {
protected:
    // A failed assertion here makes the test body be skipped, so no channel is built without the
    // timing set up.
    void SetUp() override { ASSERT_TRUE(EnsureTiming()); }

    // Each test that calls this unsubscribes the handler again at its end.
    void Listen(LoopbackChannel& channel) { channel.DataReceived.Subscribe(handler_); }
    // Returns a copy made under the lock, so the caller can inspect it while deliveries go on.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    std::mutex mutex_;
    std::vector<std::string> events_;
    DataHandler handler_{[this](const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& source) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(Bytes(data, 0, data->GetLength()) + "@" + source->ToString());
    }};
};

TEST_F(ChannelDataPathTest, SendFormsAndTheirArgumentBounds) {
    auto channel = MakeChannel(true);
    ASSERT_TRUE(channel);
    channel->loopBack = false;
    struct Row {
        int length, offset, count, expected;
    };
    // A row is accepted when offset is not negative, count is above zero and offset plus count
    // stays within length. So 2 + 3 fails for length 4 and fits for length 5, and 5 + 1 does not
    // fit.
    const Row rows[] = {
        {4, 2, 3, -1}, {5, 2, 3, 3}, {5, 0, 0, -1}, {5, -1, 2, -1}, {5, 0, 5, 5}, {5, 5, 1, -1},
    };
    std::vector<std::string> expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.length << "/" << row.offset << "/" << row.count);
        // Each byte is its own index, so a wrong offset shows in the data: 5/2/3 must transmit
        // 234.
        const std::string text = std::string("0123456789").substr(0, static_cast<size_t>(row.length));
        EXPECT_EQ(channel->Send(Buffer(text), row.offset, row.count, NoSink), row.expected);
        // Refused rows add nothing here, so the exact comparison at the end also proves that they
        // transmitted nothing.
        if (row.expected > 0) {
            expected.push_back(text.substr(static_cast<size_t>(row.offset), static_cast<size_t>(row.count)));
        }
    }
    EXPECT_EQ(channel->Send(SharedPtr<BytesBuffer>(), 0, 1, NoSink), -1);
    EXPECT_EQ(channel->Send(std::string(), NoSink), -1);
    EXPECT_EQ(channel->Send(std::string("hello"), NoSink), 5);
    expected.push_back("hello");
    // This form repeats one byte count times. The explicit uint8_t picks the byte forms.
    EXPECT_EQ(channel->Send(uint8_t{0x55}, 3, NoSink), 3);
    expected.push_back("\x55\x55\x55");
    EXPECT_EQ(channel->Send(uint8_t{0x55}, 0, NoSink), -1);
    EXPECT_EQ(channel->Send(uint8_t{0x07}, NoSink), 1);
    expected.push_back("\x07");
    // A count without an offset starts at the beginning of the buffer.
    EXPECT_EQ(channel->Send(Buffer("abcdef"), 2, NoSink), 2);
    expected.push_back("ab");
    EXPECT_EQ(channel->Send(Buffer("xyz"), NoSink), 3);
    expected.push_back("xyz");

    // Send returns before the packet is transmitted, so the test waits for the full number before
    // it reads the list.
    ASSERT_TRUE(Eventually([&] { return channel->Transmitted().size() == expected.size(); }));
    std::vector<std::string> sent;
    for (const auto& item : channel->Transmitted()) {
        sent.push_back(item.bytes);
        EXPECT_EQ(item.destination, "");
    }
    EXPECT_EQ(sent, expected);
    // The pump counts a packet once the transmission has returned, after the test double saw it.
    EXPECT_TRUE(Eventually([&] { return channel->GetTransmittedBytes() == 3u + 5u + 5u + 3u + 1u + 2u + 3u; }))
        << channel->GetTransmittedBytes();
}

TEST_F(ChannelDataPathTest, SharedBufferIsSentAsItIsWhenHandled) {
    auto channel = MakeChannel(true);
    ASSERT_TRUE(channel);
    channel->loopBack = false;
    // The first packet is held inside its transmission, which keeps the second one waiting long
    // enough to be changed.
    channel->hold = LoopbackChannel::Hold::Transmit;
    ASSERT_EQ(channel->Send(Buffer("x"), NoSink), 1);
    // Only once the gate is reached is it certain that the pump is busy with x and cannot yet take
    // abc.
    ASSERT_TRUE(Eventually([&] { return channel->inGate.load(); }));
    auto buffer = Buffer("abc");
    ASSERT_EQ(channel->Send(buffer, NoSink), 3);
    buffer->GetBuffer()[0] = 'Z';  // not copied: the change is transmitted
    // The hold is cleared before the gate opens, so the second packet finds none set when its turn
    // comes.
    channel->hold = LoopbackChannel::Hold::Nothing;
    channel->OpenGate();
    ASSERT_TRUE(Eventually([&] { return channel->Transmitted().size() == 2u; }));
    EXPECT_EQ(channel->Transmitted()[1].bytes, "Zbc");
}

TEST_F(ChannelDataPathTest, SubscriberAloneSendsAndReceives) {
    auto channel = MakeChannel(true);
    ASSERT_TRUE(channel);
    Listen(*channel);
    auto a = MakeShared<RecordingSink>();
    auto b = MakeShared<RecordingSink>();
    const SharedPtr<IDataSink> sinkA(a);
    const SharedPtr<IDataSink> sinkB(b);
    ASSERT_TRUE(channel->Subscribe(sinkA));
    EXPECT_TRUE(channel->IsSubscribed());
    // There is one subscriber at a time, and only the one that holds the place can give it up.
    EXPECT_FALSE(channel->Subscribe(sinkB));
    EXPECT_FALSE(channel->Unsubscribe(sinkB));

    // Another sender is refused, whatever the form.
    EXPECT_EQ(channel->Send(Buffer("no"), sinkB), -1);
    EXPECT_EQ(channel->Send(std::string("no"), sinkB), -1);
    EXPECT_EQ(channel->Send(uint8_t{1}, 2, sinkB), -1);
    EXPECT_EQ(channel->Send(Buffer("no"), NoSink), -1);
    EXPECT_EQ(channel->Send(Buffer("one"), sinkA), 3);
    ASSERT_TRUE(Eventually([&] { return a->Received().size() == 1u; }));
    EXPECT_EQ(a->Received()[0], "one");
    // The four refused sends left no trace; only the packet from the subscriber went out.
    ASSERT_EQ(channel->Transmitted().size(), 1u);
    EXPECT_TRUE(b->Received().empty());
    // The handler is subscribed as well but stays silent, because the subscriber takes the
    // delivery instead.
    EXPECT_TRUE(Events().empty());

    // SendTo does not consult the subscriber and carries its destination.
    channel->loopBack = false;
    SharedPtr<IEndPoint> to(MakeShared<IPEndPoint>(IPAddress("10.1.2.3"), 5353u));
    EXPECT_EQ(channel->SendTo(Buffer("answer"), to), 6);
    // A buffer made without a size is refused with -1, as in the other forms.
    EXPECT_EQ(channel->SendTo(MakeShared<BytesBuffer>(), to), -1);
    ASSERT_TRUE(Eventually([&] { return channel->Transmitted().size() == 2u; }));
    EXPECT_EQ(channel->Transmitted()[1].bytes, "answer");
    EXPECT_EQ(channel->Transmitted()[1].destination, "10.1.2.3:5353");

    // Looping back resumes after the unsubscription, so the next packet goes to DataReceived. The
    // 6 received bytes checked below are one and two; answer was sent while loopBack was off.
    channel->loopBack = true;
    EXPECT_TRUE(channel->Unsubscribe(sinkA));
    EXPECT_FALSE(channel->IsSubscribed());
    // The sink was refused before, but without a subscriber any sender is accepted.
    EXPECT_EQ(channel->Send(Buffer("two"), sinkB), 3);
    ASSERT_TRUE(Eventually([&] { return Events().size() == 1u; }));
    EXPECT_EQ(Events()[0], "two@127.0.0.1:4000");
    EXPECT_EQ(a->Received().size(), 1u);
    // Counted once the handler has returned.
    EXPECT_TRUE(Eventually([&] { return channel->GetReceivedBytes() == 6u; })) << channel->GetReceivedBytes();
    channel->DataReceived.Unsubscribe(handler_);
}

TEST_F(ChannelDataPathTest, SendMultiplePostsOneMessage) {
    auto channel = MakeChannel(true);
    ASSERT_TRUE(channel);
    channel->loopBack = false;
    auto buffers = MakeShared<Collections::List<SharedPtr<BytesBuffer>>>();
    ASSERT_TRUE(buffers);
    buffers->Add(Buffer("abc"));
    buffers->Add(MakeShared<BytesBuffer>());
    buffers->Add(Buffer("defg"));
    const SharedPtr<BufferCollection> collection(buffers);
    // The counter is never reset, so later checks use the difference from this value.
    const int callsBefore = channel->transmitCalls.load();
    // The result is the sum of the lengths, 3 + 0 + 4. The empty buffer is skipped, so there are
    // two transmissions and not three.
    EXPECT_EQ(channel->SendMultiple(collection, NoSink), 7);
    ASSERT_TRUE(Eventually([&] { return channel->Transmitted().size() == 2u; }));
    EXPECT_EQ(channel->Transmitted()[0].bytes, "abc");
    EXPECT_EQ(channel->Transmitted()[1].bytes, "defg");
    EXPECT_EQ(channel->transmitCalls.load() - callsBefore, 2);
    EXPECT_TRUE(Eventually([&] { return channel->GetTransmittedBytes() == 7u; })) << channel->GetTransmittedBytes();

    // A refused element does not stop the others, and is not counted.
    channel->refuseTransmit = true;
    // Still 7, because the result tells what was posted and not what was transmitted. The calls
    // rise from 2 to 4 while the byte count stays at 7.
    EXPECT_EQ(channel->SendMultiple(collection, NoSink), 7);
    ASSERT_TRUE(Eventually([&] { return channel->transmitCalls.load() - callsBefore == 4; }));
    EXPECT_EQ(channel->GetTransmittedBytes(), 7u);
    channel->refuseTransmit = false;

    auto empties = MakeShared<Collections::List<SharedPtr<BytesBuffer>>>();
    empties->Add(MakeShared<BytesBuffer>());
    // A list holding only an empty buffer gives 0, whereas a missing list or one without elements
    // is a failure and gives -1.
    EXPECT_EQ(channel->SendMultiple(SharedPtr<BufferCollection>(empties), NoSink), 0);
    EXPECT_EQ(channel->SendMultiple(SharedPtr<BufferCollection>(), NoSink), -1);
    EXPECT_EQ(channel->SendMultiple(SharedPtr<BufferCollection>(MakeShared<Collections::List<SharedPtr<BytesBuffer>>>()), NoSink), -1);
    auto sink = MakeShared<RecordingSink>();
    ASSERT_TRUE(channel->Subscribe(SharedPtr<IDataSink>(sink)));
    EXPECT_EQ(channel->SendMultiple(collection, NoSink), -1);
}

TEST_F(ChannelDataPathTest, QueuedPacketsAreReceivedInOrderAndWaitForRoom) {
    // The second argument turns the receive queue on.
    auto channel = MakeChannel(true, true);
    ASSERT_TRUE(channel);
    Listen(*channel);
    EXPECT_TRUE(channel->IsReceiveQueued());
    // Different lengths and letters make each packet recognisable by its result and its contents.
    const std::string p10(10, 'a'), p20(20, 'b'), p30(30, 'c');
    channel->Inject(p10);
    channel->Inject(p20);
    channel->Inject(p30);
    // All 10 + 20 + 30 bytes must have arrived before the first Receive, which does not wait and
    // would answer 0.
    ASSERT_TRUE(Eventually([&] { return channel->GetReceivedBytes() == 60u; }));
    EXPECT_TRUE(Events().empty());  // no event in queued mode

    auto buffer = MakeShared<BytesBuffer>(64);
    ASSERT_TRUE(buffer);
    // One call takes one packet, even though the buffer has room for all three.
    EXPECT_EQ(channel->Receive(buffer, NoSink), 10);
    EXPECT_EQ(Bytes(buffer, 0, 10), p10);
    // Too little room from offset 50: the size needed comes back, nothing is
    // copied and the packet stays queued.
    EXPECT_EQ(channel->Receive(buffer, 50, 14, NoSink), 20);
    // The 20 returned above is a size and not a success, so a caller has to compare the result
    // with the room it offered. The zeros prove that nothing was written.
    EXPECT_EQ(Bytes(buffer, 50, 14), std::string(14, '\0'));
    // The same packet again, and 44 + 20 = 64 just fits.
    EXPECT_EQ(channel->Receive(buffer, 44, 20, NoSink), 20);
    EXPECT_EQ(Bytes(buffer, 44, 20), p20);
    // Room is measured from the offset to the end of the buffer, here 64, so 30 bytes are copied
    // despite a count of 4. A caller cannot use count to limit what is written.
    EXPECT_EQ(channel->Receive(buffer, 4, NoSink), 30);  // count only bounds the check
    EXPECT_EQ(Bytes(buffer, 0, 30), p30);
    // An empty queue gives 0, which keeps it apart from the -1 of a refused call.
    EXPECT_EQ(channel->Receive(buffer, NoSink), 0);

    // Argument bounds, another subscriber, a read-only buffer.
    EXPECT_EQ(channel->Receive(SharedPtr<BytesBuffer>(), 0, 1, NoSink), -1);
    EXPECT_EQ(channel->Receive(buffer, -1, 1, NoSink), -1);
    EXPECT_EQ(channel->Receive(buffer, 0, 0, NoSink), -1);
    // 60 + 5 passes the end of the 64 bytes.
    EXPECT_EQ(channel->Receive(buffer, 60, 5, NoSink), -1);
    uint8_t storage[8] = {};
    auto readOnly = MakeShared<BytesBuffer>(storage, 8, 2, true);
    ASSERT_TRUE(readOnly);
    // The queue is empty at this point, so -1 instead of 0 shows that the buffer is checked before
    // the queue.
    EXPECT_EQ(channel->Receive(readOnly, NoSink), -1);
    auto sink = MakeShared<RecordingSink>();
    ASSERT_TRUE(channel->Subscribe(SharedPtr<IDataSink>(sink)));
    channel->Inject("zz");
    ASSERT_TRUE(Eventually([&] { return channel->GetReceivedBytes() == 62u; }));
    EXPECT_TRUE(sink->Received().empty());  // the queue takes it, not the subscriber
    // Anyone but the subscriber is told 0, as if nothing were there, although zz is waiting. The
    // next call, made by the subscriber, gets its 2 bytes.
    EXPECT_EQ(channel->Receive(buffer, NoSink), 0);
    EXPECT_EQ(channel->Receive(buffer, SharedPtr<IDataSink>(sink)), 2);

    ASSERT_TRUE(channel->Close());
    EXPECT_EQ(channel->Receive(buffer, SharedPtr<IDataSink>(sink)), -1);  // not opened
    channel->DataReceived.Unsubscribe(handler_);
}

TEST_F(ChannelDataPathTest, ReceiveAnswersFailureWithoutTheQueue) {
    auto channel = MakeChannel(true, false);
    ASSERT_TRUE(channel);
    EXPECT_FALSE(channel->IsReceiveQueued());
    // The channel is open but has no queue, so the answer is -1 and not the 0 of an empty queue.
    EXPECT_EQ(channel->Receive(MakeShared<BytesBuffer>(8), NoSink), -1);
}

TEST_F(ChannelDataPathTest, CountersAndPacketsThatAreNotDelivered) {
    auto channel = MakeChannel(true, true);
    ASSERT_TRUE(channel);
    Listen(*channel);
    // Without looping back, the 5 sent bytes cannot add to the received count, which comes from
    // the posted packet alone.
    channel->loopBack = false;
    ASSERT_EQ(channel->Send(Buffer("12345"), NoSink), 5);
    ASSERT_TRUE(channel->PostReceived("abc"));
    ASSERT_TRUE(Eventually([&] { return channel->GetTransmittedBytes() == 5u && channel->GetReceivedBytes() == 3u; }));
    channel->ResetStatistics();
    EXPECT_EQ(channel->GetTransmittedBytes(), 0u);
    EXPECT_EQ(channel->GetReceivedBytes(), 0u);

    channel->refuseTransmit = true;
    ASSERT_EQ(channel->Send(Buffer("12345"), NoSink), 5);
    // ResetStatistics does not touch this counter of the test double: one call came before the
    // reset, this is the second.
    ASSERT_TRUE(Eventually([&] { return channel->transmitCalls.load() == 2; }));
    EXPECT_EQ(channel->GetTransmittedBytes(), 0u);  // refused: not counted

    // A packet the queue refuses is counted as dropped, not received.
    channel->DisposeReceiveQueue();
    ASSERT_TRUE(channel->PostReceived("lost"));
    ASSERT_TRUE(Eventually([&] { return channel->GetDroppedPackets() == 1u; }));
    EXPECT_EQ(channel->GetReceivedBytes(), 0u);

    // Nothing is delivered or counted while the channel is closed.
    ASSERT_TRUE(channel->Close());
    ASSERT_TRUE(channel->PostReceived("late"));
    // Transmission is allowed again, so a count of 0 below can come only from the closed state.
    channel->refuseTransmit = false;
    ASSERT_EQ(channel->Send(Buffer("x"), NoSink), 1);  // accepted, handled in state Closed
    // Messages are handled in order, so when Open returns, the two before it are done. That is why
    // the checks below need no waiting.
    ASSERT_TRUE(channel->Open());                      // handled after both
    EXPECT_EQ(channel->GetReceivedBytes(), 0u);
    EXPECT_EQ(channel->GetTransmittedBytes(), 0u);
    EXPECT_TRUE(Events().empty());
    channel->DataReceived.Unsubscribe(handler_);
}

TEST(ChannelQueue, GrowsByDoublingAndKeepsOrderAcrossTheWrap) {
    // Three slots, so that the head can move and the ring wrap before it has to grow.
    Collections::Queue<int> queue(3, 1.0f);
    ASSERT_TRUE(queue.IsInstanced());
    EXPECT_EQ(queue.Slots(), 3);
    int out = -1;
    EXPECT_EQ(queue.TryDequeue(out), ResultQueueEmpty);
    EXPECT_EQ(queue.TryPeek(out), ResultQueueEmpty);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(queue.Enqueue(i), 0);
    }
    ASSERT_EQ(queue.TryDequeue(out), 0);  // head moves, so the next ones wrap
    EXPECT_EQ(out, 0);
    // The slots held 0, 1, 2 and the first is free again, so 3 goes there, in front of 1 and 2 in
    // memory but behind them in order.
    ASSERT_EQ(queue.Enqueue(3), 0);
    // Growing while wrapped is the hard case: the items must be laid out again as 1, 2, 3 and then
    // 4, not in slot order.
    ASSERT_EQ(queue.Enqueue(4), 0);  // full: 3 -> 6 slots
    EXPECT_EQ(queue.Slots(), 6);
    // Peeking leaves the item in place, so the loop below still starts with 1.
    ASSERT_EQ(queue.TryPeek(out), 0);
    EXPECT_EQ(out, 1);
    for (int expected = 1; expected <= 4; ++expected) {
        ASSERT_EQ(queue.TryDequeue(out), 0);
        EXPECT_EQ(out, expected);
    }
    EXPECT_EQ(queue.Count(), 0);
    queue.Dispose();
    // A disposed queue reports that it is not instanced, which a caller can tell from an empty
    // one.
    EXPECT_EQ(queue.Enqueue(1), ResultNotInstanced);
    EXPECT_EQ(queue.TryDequeue(out), ResultNotInstanced);
}

TEST(ChannelQueue, DequeuedSlotsReleaseTheirReferences) {
    Collections::Queue<SharedPtr<BytesBuffer>> queue(2, 1.0f);
    auto buffer = MakeShared<BytesBuffer>(4);
    WeakPtr<BytesBuffer> weak(buffer);
    ASSERT_EQ(queue.Enqueue(buffer), 0);
    // The queue now holds the only strong reference.
    buffer.Reset();
    SharedPtr<BytesBuffer> out;
    ASSERT_EQ(queue.TryDequeue(out), 0);
    // If the slot had kept its reference after the dequeue, the buffer would stay alive until the
    // slot was overwritten, and the weak pointer would show it.
    out.Reset();
    EXPECT_FALSE(weak.IsAlive());
}

}  // namespace

}  // namespace channel_data_path_test
