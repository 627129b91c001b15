// ChannelWithThread: the I/O thread, its start and stop handshakes, and the
// configuration getter and equality of the threaded channels.
#include "ZIDUD.ChannelWithThread.hpp"

#include <utility>

namespace VivedOzuzoveDezezazudNs {
namespace CommunicationModel {
namespace Channels {

namespace {
// How often a post from the I/O thread retries while the pump's mailbox is full.
constexpr uint64_t PostRetryNs = 5'000'000;
}  // namespace

ChannelWithThread::ChannelWithThread(const std::string& name, int32_t priority)
    : Channel(name, priority), ioMutex("Mutex"), handshake("Semaphore"), stateMutex("Mutex") {}

ChannelWithThread::~ChannelWithThread() {
    // Concrete destructors dispose first, so normally no thread is left here.
    EndIoThread();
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
    const SharedPtr<ChannelConfigurationObject> configuration = GetChannelConfiguration();
    if (!configuration || !configuration->WaitWhenFull) {
        return PostMessage(message);
    }
    for (;;) {
        if (TryPostFromIoThread(message)) {
            return true;
        }
        if (!IsInstanced() || GetRequest() == StopRequest) {
            return false;
        }
        (void)GOS_task_sleep_ns(PostRetryNs);
    }
}

bool ChannelWithThread::TryPostFromIoThread(const SharedPtr<ChannelMessage>& message) {
    const SharedPtr<Threading::MessagePump> pump = GetMessagePump();
    return pump && IsInstanced() && pump->TryPost(RawPtr(message), false) == ResultOk;
}

void ChannelWithThread::ChangeThreadState(StateEnum next) {
    const auto old = static_cast<StateEnum>(threadState_.load(std::memory_order_acquire));
    ThreadStateChanged.Invoke(old, next);
    threadState_.store(next, std::memory_order_release);
}

bool ChannelWithThread::InterruptIo() { return true; }

// ---- the I/O thread ----

void ChannelWithThread::ThreadBody(const RawPtr& /*argument*/) {
    if (!StartIo()) {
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
