// ChannelWithThread: the I/O thread, its start and stop handshakes, and the
// configuration getter and equality of the threaded channels.
#include "ZIDUD.ChannelWithThread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace VivedOzuzoveDezezazudNs {
namespace CommunicationModel {
namespace Channels {

namespace channel_with_thread {
namespace {
// The longest a post from the I/O thread waits for room before it looks at
// the requests again; room and requests wake it earlier.
constexpr int RoomWaitMs = ChannelWithThread::IoStepLimitMs;

// Only the holder of this reference (and its weak ones) still has the object.
template <class T>
bool SoleOwner(const SharedPtr<T>& pointer) {
    const ReferenceCounter* counter = pointer.GetCounter();
    return counter != nullptr && counter->strongCount.load(std::memory_order_acquire) == 2;
}
}  // namespace
}  // namespace channel_with_thread

ChannelWithThread::ChannelWithThread(const std::string& name, int32_t priority)
    : Channel(name, priority),
      ioMutex("Mutex"),
      handshake("Semaphore"),
      stateMutex("Mutex"),
      wakeDescriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChannelWithThread::~ChannelWithThread() {
    // Concrete destructors dispose first, so normally no thread is left here.
    EndIoThread();
    if (wakeDescriptor_ >= 0) {
        (void)::close(wakeDescriptor_);
    }
}

void ChannelWithThread::DisposeCore() {
    EndIoThread();
    Channel::DisposeCore();
}

void ChannelWithThread::EndIoThread() {
    if (!ioThread_) {
        return;
    }
    (void)stateMutex.WaitOne();
    request_ = StopRequest;
    (void)stateMutex.ReleaseMutex();
    WakeRoomWaiter();
    (void)InterruptIo();
    SharedPtr<Threading::Thread> thread = std::move(ioThread_);
    thread->Dispose();  // joins
    thread.Reset();
    stopOutstanding_ = false;
    while (handshake.WaitOne(0) == ResultOk) {
    }
}

// ---- requests to the I/O thread ----

bool ChannelWithThread::FileRequest(int32_t request) {
    (void)stateMutex.WaitOne();
    const bool filed = request_ == NoRequest;
    if (filed) {
        // A confirmation nobody waited for must not answer this request.
        while (handshake.WaitOne(0) == ResultOk) {
        }
        request_ = request;
        threadResult_ = false;
    }
    (void)stateMutex.ReleaseMutex();
    if (filed) {
        // A post of the I/O thread that waits for room looks at the request.
        WakeRoomWaiter();
    }
    return filed;
}

int32_t ChannelWithThread::GetRequest() {
    (void)stateMutex.WaitOne();
    const int32_t request = request_;
    (void)stateMutex.ReleaseMutex();
    return request;
}

void ChannelWithThread::AnswerRequest(bool result) {
    (void)stateMutex.WaitOne();
    request_ = NoRequest;
    threadResult_ = result;
    (void)stateMutex.ReleaseMutex();
    (void)handshake.Release();
}

bool ChannelWithThread::WaitForAnswer(int timeoutMs) {
    if (handshake.WaitOne(timeoutMs) != ResultOk) {
        return false;
    }
    (void)stateMutex.WaitOne();
    const bool result = threadResult_;
    (void)stateMutex.ReleaseMutex();
    return result;
}

bool ChannelWithThread::PostFromIoThread(const SharedPtr<ChannelMessage>& message) {
    if (!ioWaitsForRoom_) {
        return PostMessage(message);
    }
    const SharedPtr<Threading::MessagePump>& pump = ioPump_;
    for (;;) {
        if (!pump || !IsInstanced()) {
            return false;
        }
        if (pump->TryPost(RawPtr(message), false) == ResultOk) {
            return true;
        }
        WantRoom();
        if (pump->TryPost(RawPtr(message), false) == ResultOk) {
            return true;
        }
        if (GetRequest() == StopRequest) {
            return false;
        }
        // Blocks until the pump takes a message out or a request is filed.
        WaitForRoom(channel_with_thread::RoomWaitMs);
    }
}

bool ChannelWithThread::TryPostFromIoThread(const SharedPtr<ChannelMessage>& message) {
    return ioPump_ && IsInstanced() && ioPump_->TryPost(RawPtr(message), false) == ResultOk;
}

// ---- received-data messages ----

namespace channel_with_thread {
namespace {
// A buffer of size bytes: the given one when only the caller holds it, else a new one.
SharedPtr<BytesBuffer> Refill(const SharedPtr<BytesBuffer>& buffer, int32_t size) {
    if (buffer && SoleOwner(buffer) && buffer->OwnsStorage() && buffer->Resize(size)) {
        return buffer;
    }
    SharedPtr<BytesBuffer> fresh = MakeShared<BytesBuffer>(size);
    return fresh && fresh->GetLength() == size ? fresh : SharedPtr<BytesBuffer>();
}
}  // namespace
}  // namespace channel_with_thread

SharedPtr<Channel::RxDataPacketMessage> ChannelWithThread::RxMessageRing::Take(int32_t size) {
    using namespace channel_with_thread;
    if (size < 1) {
        return SharedPtr<RxDataPacketMessage>();
    }
    current_ = next_;
    next_ = (next_ + 1) % Slots;
    Slot& slot = slots_[current_];
    // Messages are handled in order, so the oldest slot is the first to be free again.
    if (slot.message && SoleOwner(slot.message)) {
        RxDataPacketMessage& message = *slot.message;
        for (const DataPacket& further : message.more) {
            if (SoleOwner(further.data)) {
                slot.spare.push_back(further.data);
            }
        }
        message.more.clear();
        message.packet.data = Refill(message.packet.data, size);
        message.packet.offset = 0;
        message.packet.count = size;
        if (!message.packet.data) {
            slot.message.Reset();
        }
        return slot.message;
    }
    // The message still out stays with whoever holds it; the slot takes a new one.
    slot.spare.clear();
    DataPacket packet;
    packet.data = Refill(SharedPtr<BytesBuffer>(), size);
    packet.count = size;
    slot.message = packet.data ? MakeShared<RxDataPacketMessage>(packet, SharedPtr<Networking::IEndPoint>())
                               : SharedPtr<RxDataPacketMessage>();
    return slot.message;
}

SharedPtr<BytesBuffer> ChannelWithThread::RxMessageRing::TakeBuffer(int32_t size) {
    std::vector<SharedPtr<BytesBuffer>>& spare = slots_[current_].spare;
    SharedPtr<BytesBuffer> buffer;
    if (!spare.empty()) {
        buffer = std::move(spare.back());
        spare.pop_back();
    }
    return channel_with_thread::Refill(buffer, size);
}

void ChannelWithThread::RxMessageRing::GiveBack(const SharedPtr<BytesBuffer>& buffer) {
    if (buffer) {
        slots_[current_].spare.push_back(buffer);
    }
}

SharedPtr<Networking::IEndPoint> ChannelWithThread::RxMessageRing::Source(
    const SharedPtr<RxDataPacketMessage>& message, const Networking::IPEndPoint& from) {
    const SharedPtr<Networking::IEndPoint>& kept = message->source;
    if (kept && channel_with_thread::SoleOwner(kept) && kept->Equals(&from)) {
        return kept;
    }
    return SharedPtr<Networking::IEndPoint>(MakeShared<Networking::IPEndPoint>(from));
}

void ChannelWithThread::RxMessageRing::Clear() {
    for (Slot& slot : slots_) {
        slot.message.Reset();
        slot.spare.clear();
    }
    next_ = 0;
    current_ = 0;
}

void ChannelWithThread::ChangeThreadState(StateEnum next) {
    const auto old = static_cast<StateEnum>(threadState_.load(std::memory_order_acquire));
    ThreadStateChanged.Invoke(old, next);
    threadState_.store(next, std::memory_order_release);
}

bool ChannelWithThread::InterruptIo() {
    // Without the wake the stop still comes, after the step's wait.
    const uint64_t one = 1;
    if (wakeDescriptor_ >= 0) {
        (void)!::write(wakeDescriptor_, &one, sizeof one);
    }
    return true;
}

void ChannelWithThread::PauseIo(int milliseconds) {
    if (wakeDescriptor_ < 0) {
        (void)GOS_task_sleep_ns(static_cast<uint64_t>(milliseconds) * 1'000'000u);
        return;
    }
    pollfd wake{wakeDescriptor_, POLLIN, 0};
    (void)::poll(&wake, 1, milliseconds);
}

// ---- the I/O thread ----

void ChannelWithThread::ThreadBody(const RawPtr& /*argument*/) {
    // The wake of the last stop is spent.
    uint64_t spent = 0;
    if (wakeDescriptor_ >= 0) {
        (void)!::read(wakeDescriptor_, &spent, sizeof spent);
    }
    // Pump and configuration stay as they are while the channel is open.
    ioPump_ = GetMessagePump();
    const SharedPtr<ChannelConfigurationObject> configuration = GetChannelConfiguration();
    ioWaitsForRoom_ = configuration && configuration->WaitWhenFull;
    if (!StartIo()) {
        ioPump_.Reset();
        AnswerRequest(false);
        return;
    }
    // Running before the opener is released: a close that follows at once
    // must find the thread in a state that may stop.
    ChangeThreadState(Running);
    AnswerRequest(true);
    while (GetRequest() != StopRequest) {
        IoStep();
    }
    (void)ioMutex.WaitOne();
    StopIo();
    ChangeThreadState(Stopped);
    (void)ioMutex.ReleaseMutex();
    ioPump_.Reset();
    (void)stateMutex.WaitOne();
    const bool confirm = request_ == StopRequest;
    if (confirm) {
        request_ = NoRequest;
        threadResult_ = true;
    }
    (void)stateMutex.ReleaseMutex();
    if (confirm) {
        (void)handshake.Release();
    }
}

// ---- open and close, on the pump thread ----

bool ChannelWithThread::DoOpen() {
    (void)stateMutex.WaitOne();
    threadResult_ = false;
    while (handshake.WaitOne(0) == ResultOk) {
    }
    (void)stateMutex.ReleaseMutex();
    SharedPtr<Threading::Thread> thread =
        MakeShared<Threading::Thread>(static_cast<uint32_t>(GetThreadPriority()), ThreadStackSize, GetName(),
                                      GOS_get_configuration()->defaultCpuMask);
    ioThread_ = thread;
    if (!thread || thread->Start(threadEntryPoint_, RawPtr()) != ResultOk) {
        ioThread_.Reset();
        return false;
    }
    if (WaitForAnswer(-1)) {
        return true;
    }
    // StartIo failed and the thread has ended; its release joins it.
    ioThread_.Reset();
    return false;
}

bool ChannelWithThread::DoClose() {
    if (!stopOutstanding_) {
        (void)ioMutex.WaitOne();
        if (!IsRequestAllowed(Stopped)) {
            (void)ioMutex.ReleaseMutex();
            return false;
        }
        const bool filed = FileRequest(StopRequest);
        (void)ioMutex.ReleaseMutex();
        if (!filed || !InterruptIo()) {
            return false;
        }
    }
    // Bounded, so that an I/O step that overruns cannot hold the pump for ever.
    const int timeoutMs = GetStopTimeoutMs();
    if (handshake.WaitOne(timeoutMs) != ResultOk) {
        stopOutstanding_ = true;
        const SharedPtr<Debug::DbgPrint>& trace = GetDebugPrint();
        if (trace) {
            trace->Print("I/O thread has not stopped within %d ms", timeoutMs);
        }
        return false;
    }
    stopOutstanding_ = false;
    (void)stateMutex.WaitOne();
    const bool stopped = threadResult_;
    (void)stateMutex.ReleaseMutex();
    if (!stopped) {
        return false;
    }
    SharedPtr<Threading::Thread> thread = std::move(ioThread_);
    thread.Reset();  // joins the ended thread
    return true;
}

bool ChannelWithThread::DoActivateDigitalIO(const SharedPtr<ActivateDigitalIOMessage>& /*message*/) {
    return false;
}

// ---- configuration and equality ----

SharedPtr<ChannelConfigurationObject> ChannelWithThread::GetConfiguration() const {
    SharedPtr<ChannelConfigurationObject> configuration;
    Lock();
    if (IsInstanced()) {
        configuration = GetChannelConfiguration();
    }
    Unlock();
    if (!configuration) {
        return configuration;
    }
    return configuration->Clone().ToSharedPtr<ChannelConfigurationObject>();
}

bool ChannelWithThread::Equals(const Object* other) const {
    const auto* theirs = dynamic_cast<const ChannelWithThread*>(other);
    if (theirs == nullptr) {
        return false;
    }
    if (theirs == this) {
        return true;
    }
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return false;
    }
    const SharedPtr<ChannelConfigurationObject> mine = GetChannelConfiguration();
    const SharedPtr<ChannelConfigurationObject> their = theirs->GetChannelConfiguration();
    return mine && their && their->Equals(mine.Get());
}

}  // namespace Channels
}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs
