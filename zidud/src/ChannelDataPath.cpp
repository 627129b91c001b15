// Channel data path: the send forms, delivery of received packets to the
// subscriber, the DataReceived event or the receive queue, Receive, the
// subscriber and the byte counters.
#include <climits>
#include <cstring>

#include "ZIDUD.Channel.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace CommunicationModel {

namespace channel_data_path {
namespace {
// Moves data between callers and the pump thread. The send forms check their arguments and the
// sender, wrap the bytes in a message and post it; Transmit later hands that message to DoTransmit
// and counts the bytes. In the other direction Deliver passes each packet to the subscriber, to
// the DataReceived event when there is none, or to the receive queue that Receive empties. The
// object lock guards the subscriber, configuration and queue, while the counters are atomics.
constexpr const char* InstancedCheck = "objInstanced() == true";

// offset and count lie inside a buffer that is present.
bool InBuffer(const SharedPtr<BytesBuffer>& buffer, int offset, int count) {
    // The sum is formed in 64 bits because offset 2147483647 plus count 1 would overflow an int;
    // here it gives 2147483648 and fails the length test. A count of zero is refused as well.
    return buffer && offset >= 0 && count >= 1 && int64_t{offset} + count <= buffer->GetLength();
}
}  // namespace
}  // namespace channel_data_path

// ---- sending ----

int Channel::CheckSender(const SharedPtr<IDataSink>& sink) const {
    // One lock covers both tests, so the instanced mark and the subscriber are read at the same
    // moment.
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return ResultNotInstanced;
    }
    // Only the subscriber, when there is one, may send.
    if (subscriber_ && !(subscriber_ == sink)) {
        return ResultNotInstanced;
    }
    return ResultOk;
}

int Channel::PostTransmit(const DataPacket& packet, const SharedPtr<Networking::IEndPoint>& destination) {
    SharedPtr<ChannelMessage> message = MakeShared<TxDataPacketMessage>(packet, destination);
    // A result of packet.count means the message was posted, not that the bytes have gone out;
    // Transmit counts them later.
    return message && PostMessage(message) ? packet.count : -1;
}

int Channel::Send(const SharedPtr<BytesBuffer>& buffer, int offset, int count, const SharedPtr<IDataSink>& sink) {
    if (!channel_data_path::InBuffer(buffer, offset, count) || CheckSender(sink) != ResultOk) {
        return -1;
    }
    DataPacket packet;
    // The packet refers to the caller's buffer without copying it, so the bytes must stay
    // unchanged until the message has been transmitted.
    packet.data = buffer;
    packet.offset = offset;
    packet.count = count;
    return PostTransmit(packet, SharedPtr<Networking::IEndPoint>());
}

int Channel::Send(const SharedPtr<BytesBuffer>& buffer, int count, const SharedPtr<IDataSink>& sink) {
    // The qualified name binds to this class's own overload even if a derived class overrides it.
    return Channel::Send(buffer, 0, count, sink);
}

int Channel::Send(const SharedPtr<BytesBuffer>& buffer, const SharedPtr<IDataSink>& sink) {
    if (!buffer) {
        RaiseViolation(channel_data_path::InstancedCheck, __LINE__);
    }
    // An empty buffer passes count 0, which the range check turns into -1.
    return Channel::Send(buffer, 0, buffer->GetLength(), sink);
}

int Channel::Send(uint8_t value, int count, const SharedPtr<IDataSink>& sink) {
    if (count < 1 || CheckSender(sink) != ResultOk) {
        return -1;
    }
    DataPacket packet;
    packet.data = MakeShared<BytesBuffer>(static_cast<int32_t>(count));
    // The length is confirmed before the memset, which would otherwise write past a buffer that
    // came out shorter than count.
    if (!packet.data || packet.data->GetLength() != count) {
        return -1;
    }
    std::memset(packet.data->GetBuffer(), value, static_cast<size_t>(count));
    packet.count = count;
    return PostTransmit(packet, SharedPtr<Networking::IEndPoint>());
}

int Channel::Send(uint8_t value, const SharedPtr<IDataSink>& sink) { return Channel::Send(value, 1, sink); }

int Channel::Send(const std::string& text, const SharedPtr<IDataSink>& sink) {
    // The size limit comes before the cast to int32_t below, which could not hold more than
    // 2147483647.
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX) || CheckSender(sink) != ResultOk) {
        return -1;
    }
    DataPacket packet;
    packet.count = static_cast<int32_t>(text.size());
    packet.data = MakeShared<BytesBuffer>(text.data(), packet.count);
    if (!packet.data || packet.data->GetLength() != packet.count) {
        return -1;
    }
    return PostTransmit(packet, SharedPtr<Networking::IEndPoint>());
}

int Channel::SendMultiple(const SharedPtr<BufferCollection>& buffers, const SharedPtr<IDataSink>& sink) {
    if (!buffers) {
        return -1;
    }
    // The collection is reached through an interface that need not derive from Object; the
    // instanced test applies only when it does.
    const auto* object = dynamic_cast<const Object*>(buffers.Get());
    if ((object != nullptr && !object->IsInstanced()) || buffers->Count() <= 0 || CheckSender(sink) != ResultOk) {
        return -1;
    }
    SharedPtr<TxDataMultiplePacketMessage> multiple = MakeShared<TxDataMultiplePacketMessage>();
    if (!multiple) {
        return -1;
    }
    // Kept in 64 bits so that the limit can be tested after the loop: two buffers of 1500000000
    // bytes give 3000000000, which exceeds INT_MAX and returns -1.
    int64_t sum = 0;
    SharedPtr<Collections::IEnumerator<SharedPtr<BytesBuffer>>> enumerator = Collections::BeginEnumeration(*buffers);
    SharedPtr<BytesBuffer> buffer;
    while (Collections::EnumerateNext(enumerator, buffer)) {
        const int32_t length = buffer ? buffer->GetLength() : 0;
        if (length < 1) {
            continue;  // empty buffers are skipped
        }
        DataPacket packet;
        packet.data = buffer;
        packet.count = length;
        SharedPtr<TxDataPacketMessage> element =
            MakeShared<TxDataPacketMessage>(packet, SharedPtr<Networking::IEndPoint>());
        // One failed element abandons the whole batch. Nothing has been posted by then, so no part
        // of it goes out.
        if (!element || multiple->messages.Add(element) != ResultOk) {
            return -1;
        }
        sum += length;
    }
    if (sum > INT_MAX) {
        return -1;
    }
    return PostMessage(SharedPtr<ChannelMessage>(multiple)) ? static_cast<int>(sum) : -1;
}

int Channel::SendTo(const SharedPtr<BytesBuffer>& buffer, const SharedPtr<Networking::IEndPoint>& destination) {
    if (!buffer) {
        RaiseViolation(channel_data_path::InstancedCheck, __LINE__);
    }
    const int32_t length = buffer->GetLength();
    if (length < 1) {
        return -1;
    }
    Lock();
    // The mark is read under the lock, which is released again before the message is posted.
    const bool instanced = IsInstanced();
    Unlock();
    if (!instanced) {
        return -1;
    }
    DataPacket packet;
    packet.data = buffer;
    packet.count = length;
    return PostTransmit(packet, destination);
}

// On the pump thread, in state Opened.
void Channel::Transmit(const SharedPtr<TxDataPacketMessage>& message) {
    // Bytes count only once DoTransmit reports success, so a failed transmission leaves the
    // statistics alone.
    if (message && DoTransmit(message)) {
        transmittedBytes_.fetch_add(static_cast<uint32_t>(message->packet.count), std::memory_order_relaxed);
    }
}

// ---- receiving ----

// On the pump thread, in state Opened.
void Channel::Deliver(const RxDataPacketMessage& message) {
    // The first packet goes ahead of those in more, which keeps them in order; all of them share
    // one source.
    DeliverPacket(message.packet, message.source);
    for (const DataPacket& packet : message.more) {
        DeliverPacket(packet, message.source);
    }
}

void Channel::DeliverPacket(const DataPacket& packet, const SharedPtr<Networking::IEndPoint>& source) {
    Lock();
    // These local references keep both objects alive after Unlock, even if Unsubscribe drops the
    // subscriber while its handler runs.
    const SharedPtr<ChannelConfigurationObject> configuration = configuration_;
    const SharedPtr<IDataSink> subscriber = subscriber_;
    Unlock();
    if (!configuration) {
        RaiseViolation(channel_data_path::InstancedCheck, __LINE__);
    }
    const auto count = static_cast<uint32_t>(packet.count);
    if (!configuration->IsInstanced() || !configuration->QueueReceivedData) {
        // Handlers run without the object lock, so they may use the channel.
        if (subscriber) {
            subscriber->OnDataReceived(packet.data, source);
        } else {
            DataReceived.Invoke(packet.data, source);
        }
        // Added after the handler returns, so a handler that reads GetReceivedBytes does not yet
        // see its own packet.
        receivedBytes_.fetch_add(count, std::memory_order_relaxed);
        return;
    }
    Lock();
    // The lock is taken again because Receive works on the same queue. A missing queue is treated
    // like a refusal and ends in the dropped count.
    const int queued = receiveQueue_ ? receiveQueue_->Enqueue(packet) : ResultNotInstanced;
    Unlock();
    if (queued == ResultOk) {
        receivedBytes_.fetch_add(count, std::memory_order_relaxed);
        return;
    }
    // fetch_add returns the value before the addition: on the third refusal it yields 2, and the
    // added 1 makes the trace report 3.
    const uint32_t dropped = droppedPackets_.fetch_add(1, std::memory_order_relaxed) + 1;
    const SharedPtr<Debug::DbgPrint>& trace = GetDebugPrint();
    if (trace) {
        trace->Print("Receive queue refused a packet of %u bytes (%u refused so far)", count, dropped);
    }
}

int Channel::Receive(const SharedPtr<BytesBuffer>& buffer, int offset, int count, const SharedPtr<IDataSink>& sink) {
    if (!channel_data_path::InBuffer(buffer, offset, count) || buffer->IsReadOnly()) {
        return -1;
    }
    // Held until return, so that the peek, the copy and the removal concern the same packet even
    // when several callers receive at once.
    SafeObjectLock lock(*this);
    if (!IsInstanced() || state_.load(std::memory_order_acquire) != Opened) {
        return -1;
    }
    if (!configuration_) {
        RaiseViolation(channel_data_path::InstancedCheck, __LINE__);
    }
    if (!configuration_->IsInstanced() || !configuration_->QueueReceivedData) {
        return -1;
    }
    // A caller other than the subscriber gets 0, the same answer as for an empty queue, while the
    // failures above give -1.
    if ((subscriber_ && !(subscriber_ == sink)) || !receiveQueue_) {
        return 0;
    }
    DataPacket packet;
    if (receiveQueue_->TryPeek(packet) != ResultOk) {
        return 0;
    }
    // Too little room: the caller learns the size it needs and the packet waits.
    if (int64_t{offset} + packet.count > buffer->GetLength()) {
        return packet.count;
    }
    const uint8_t* source = packet.data ? packet.data->GetBuffer() : nullptr;
    if (source != nullptr && packet.count > 0) {
        // memmove allows for the caller's buffer being the very one the packet refers to, where
        // the ranges may overlap.
        std::memmove(buffer->GetBuffer() + offset, source + packet.offset, static_cast<size_t>(packet.count));
    }
    (void)receiveQueue_->TryDequeue(packet);
    return packet.count;
}

int Channel::Receive(const SharedPtr<BytesBuffer>& buffer, int count, const SharedPtr<IDataSink>& sink) {
    return Channel::Receive(buffer, 0, count, sink);
}

int Channel::Receive(const SharedPtr<BytesBuffer>& buffer, const SharedPtr<IDataSink>& sink) {
    if (!buffer) {
        RaiseViolation(channel_data_path::InstancedCheck, __LINE__);
    }
    return Channel::Receive(buffer, 0, buffer->GetLength(), sink);
}

// ---- subscriber and counters ----

bool Channel::Subscribe(const SharedPtr<IDataSink>& sink) {
    SafeObjectLock lock(*this);
    // The first subscriber stays until Unsubscribe; a second call fails even for the same sink.
    if (subscriber_) {
        return false;
    }
    subscriber_ = sink;
    return true;
}

bool Channel::Unsubscribe(const SharedPtr<IDataSink>& sink) {
    SafeObjectLock lock(*this);
    // Only the sink that is subscribed can remove itself; another one gets false and changes
    // nothing.
    if (!(subscriber_ == sink)) {
        return false;
    }
    subscriber_.Reset();
    return true;
}

bool Channel::IsSubscribed() const {
    SafeObjectLock lock(*this);
    return IsInstanced() && static_cast<bool>(subscriber_);
}

void Channel::ResetStatistics() {
    SafeObjectLock lock(*this);
    if (IsInstanced()) {
        // The counters are cleared one by one, and the additions above do not take this lock, so a
        // packet handled meanwhile may already show in one of them.
        receivedBytes_.store(0, std::memory_order_relaxed);
        transmittedBytes_.store(0, std::memory_order_relaxed);
        droppedPackets_.store(0, std::memory_order_relaxed);
    }
}

unsigned Channel::GetReceivedBytes() const {
    // The largest unsigned value stands for an object that is not instanced. No lock is needed to
    // load a single atomic.
    return IsInstanced() ? receivedBytes_.load(std::memory_order_relaxed) : static_cast<unsigned>(-1);
}

unsigned Channel::GetTransmittedBytes() const {
    return IsInstanced() ? transmittedBytes_.load(std::memory_order_relaxed) : static_cast<unsigned>(-1);
}

unsigned Channel::GetDroppedPackets() const {
    return IsInstanced() ? droppedPackets_.load(std::memory_order_relaxed) : static_cast<unsigned>(-1);
}

}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs
