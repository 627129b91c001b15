// Channel: construction and disposal, the message pump, the requests that
// wait for their message, and the dispatch of HandleMessage.
#include "ZIDUD.Channel.hpp"

#include <atomic>
#include <cstdlib>
#include <typeinfo>
#include <utility>

namespace VivedOzuzoveDezezazudNs {

namespace Services {

ServiceKey::ServiceKey(const std::string& text) : text_(text), hash_(Hash(text)) {}

// Multiplies by 33 and adds each byte, wrapping modulo 2^32; "a" gives 5381 * 33 + 97 = 177670.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended where char is
// signed.
uint32_t ServiceKey::Hash(const std::string& text) noexcept {
    uint32_t hash = 5381u;
    for (const char c : text) {
        hash = hash * 33u + static_cast<unsigned char>(c);
    }
    return hash;
}

}  // namespace Services

namespace CommunicationModel {

using Threading::MessagePump;

namespace channel {
namespace {
constexpr const char* ChannelModule = "references/VivedOzuzoveDezezazud/sources/Channel";
// This and the next constant are reported in place of __LINE__, so those two violations keep their
// line numbers when the code around them moves.
constexpr int MessageCheckLine = 966;
constexpr int QueueSizeCheckLine = 1310;
constexpr const char* InstancedCheck = "objInstanced() == true";
}  // namespace
}  // namespace channel

// Does not return: the abort lets callers use a pointer right after the check that guards it.
void Channel::RaiseViolation(const char* condition, int line) {
    RaiseConditionViolation(condition, channel::ChannelModule, line);
    std::abort();
}

// ---- packets and messages ----

bool Channel::DataPacket::operator==(const DataPacket& other) const noexcept {
    return data == other.data && offset == other.offset && count == other.count &&
           reserved[0] == other.reserved[0] && reserved[1] == other.reserved[1];
}

// Each message carries its own semaphore and result. HandleMessage or OnMessageDiscarded releases
// the semaphore once, and SendMessageAndWait blocks on it.
Channel::ChannelMessage::ChannelMessage(int32_t messageKind) : kind(messageKind), done("Semaphore") {}

Channel::ChannelMessage::~ChannelMessage() { instanced_ = 0; }

// The base compares the kind alone; message types with a payload override this to compare their
// content.
bool Channel::ChannelMessage::Equals(const Object* other) const {
    const auto* theirs = dynamic_cast<const ChannelMessage*>(other);
    return theirs != nullptr && theirs->kind == kind;
}

Channel::ConfigureMessage::ConfigureMessage(const SharedPtr<ChannelConfigurationObject>& value)
    : ChannelMessage(Kind::Configure), configuration(value) {}

Channel::ConfigureMessage::~ConfigureMessage() { configuration.Reset(); }

bool Channel::ConfigureMessage::Equals(const Object* other) const {
    const auto* theirs = dynamic_cast<const ConfigureMessage*>(other);
    return theirs != nullptr && theirs->configuration == configuration;
}

Channel::TxDataPacketMessage::TxDataPacketMessage(const DataPacket& value,
                                                  const SharedPtr<Networking::IEndPoint>& to)
    : ChannelMessage(Kind::TxDataPacket), packet(value), destination(to) {}

Channel::TxDataPacketMessage::~TxDataPacketMessage() {
    destination.Reset();
    packet.data.Reset();
}

// The destination is left out, so the same packet bound for two end points counts as equal.
bool Channel::TxDataPacketMessage::Equals(const Object* other) const {
    const auto* theirs = dynamic_cast<const TxDataPacketMessage*>(other);
    return theirs != nullptr && theirs->packet == packet;
}

Channel::TxDataMultiplePacketMessage::TxDataMultiplePacketMessage() : ChannelMessage(Kind::TxDataMultiplePacket) {
    if (!messages.IsInstanced()) {
        instanced_ = 0;
    }
}

Channel::TxDataMultiplePacketMessage::~TxDataMultiplePacketMessage() { messages.Clear(); }

// Order matters: the lists must have the same count and match position by position.
bool Channel::TxDataMultiplePacketMessage::Equals(const Object* other) const {
    const auto* theirs = dynamic_cast<const TxDataMultiplePacketMessage*>(other);
    if (theirs == nullptr || theirs->messages.Count() != messages.Count()) {
        return false;
    }
    for (int i = 0; i < messages.Count(); ++i) {
        if (!(theirs->messages.Get(i) == messages.Get(i))) {
            return false;
        }
    }
    return true;
}

Channel::RxDataPacketMessage::RxDataPacketMessage(const DataPacket& value,
                                                  const SharedPtr<Networking::IEndPoint>& from)
    : ChannelMessage(Kind::RxDataPacket), packet(value), source(from) {}

Channel::RxDataPacketMessage::~RxDataPacketMessage() {
    source.Reset();
    packet.data.Reset();
}

bool Channel::RxDataPacketMessage::Equals(const Object* other) const {
    const auto* theirs = dynamic_cast<const RxDataPacketMessage*>(other);
    return theirs != nullptr && theirs->packet == packet;
}

Channel::ActivateDigitalIOMessage::ActivateDigitalIOMessage(int32_t first, int32_t second)
    : ChannelMessage(Kind::ActivateDigitalIO), firstValue(first), secondValue(second) {}

bool Channel::ActivateDigitalIOMessage::Equals(const Object* other) const {
    const auto* theirs = dynamic_cast<const ActivateDigitalIOMessage*>(other);
    return theirs != nullptr && theirs->firstValue == firstValue && theirs->secondValue == secondValue;
}

Channel::DisconnectPeerMessage::DisconnectPeerMessage(const SharedPtr<Networking::IEndPoint>& peerEndPoint)
    : ChannelMessage(Kind::DisconnectPeer), peer(peerEndPoint) {}

Channel::DisconnectPeerMessage::~DisconnectPeerMessage() { peer.Reset(); }

// ---- construction and disposal ----

Channel::Channel(const std::string& name, int32_t priority)
    : Traceable("Channel." + name),
      name_(name),
      threadPriority_(priority),
      pumpControl_("Channel.PumpControl"),
      roomFreed_("Channel.RoomFreed") {
    const std::string keyText = typeid(IChannel).name();
    // Unnamed channels share the bare interface type name as key; a name is appended after "//" to
    // tell channels apart.
    serviceKey_ = Services::ServiceKey(name.empty() ? keyText : keyText + "//" + name);
    if (!IsInstanced()) {
        return;
    }
    if (CreateMessagePump(name, DefaultMessageQueueSize, priority, ThreadStackSize)) {
        auto queue = MakeShared<Collections::Queue<DataPacket>>(ReceiveQueueSlots, 1.0f);
        if (queue) {
            receiveQueue_ = std::move(queue);
            ownership_ = OwnsPumpAndQueue;
            return;
        }
    }
    SharedPtr<MessagePump> pump = std::move(pump_);
    if (pump) {
        ShutDownPump(pump, true);
    }
    ChangeState(None);
    Traceable::Dispose();
}

// Separate from the constructor so that a concrete class can call it when its Do operations are
// ready. HandleMessage accepts Configure just from Created or Closed, so a new channel cannot be
// configured before this has run.
void Channel::CompleteConstruction() {
    if (IsInstanced()) {
        ChangeState(Created);
    }
}

Channel::~Channel() {
    // Concrete destructors dispose the channel while their Do operations
    // still exist; this is the fallback that at least ends the pump.
    if (IsInstanced()) {
        StopMessagePump();
        Channel::DisposeCore();
    }
}

// Closes, stops the pump, then releases, in that order, because Close is itself a message the pump
// must handle. From inside a handler it returns at once: the pump would be waiting for itself.
// pumpControl_ keeps this apart from FlushMessages and SetMessageQueueSize, and a second caller
// finds the channel no longer instanced.
void Channel::Dispose() {
    if (OnPumpThread()) {
        return;
    }
    (void)pumpControl_.WaitOne();
    Lock();
    const bool instanced = IsInstanced();
    // The object lock is given up before Close, since the pump thread takes the same lock while it
    // handles messages.
    Unlock();
    if (instanced) {
        (void)Close();
        StopMessagePump();
        DisposeCore();
    }
    (void)pumpControl_.ReleaseMutex();
}

void Channel::DisposeCore() {
    SharedPtr<Collections::Queue<DataPacket>> queue;
    Lock();
    // Set under the lock that senders hold when they read this flag together with pump_, so they
    // cannot see a live channel whose pump has already been taken away.
    disposing_.store(true, std::memory_order_release);
    const int32_t mode = ownership_;
    if (mode == OwnsPumpAndQueue) {
        queue = std::move(receiveQueue_);
    }
    SharedPtr<MessagePump> pump = std::move(pump_);
    UnlockForWait();
    if (pump) {
        // Runs without the lock, as a handler still in progress may need it to finish. A pump this
        // channel does not own is just unsubscribed, not stopped.
        ShutDownPump(pump, mode == OwnsPump || mode == OwnsPumpAndQueue);
        pump.Reset();
    }
    queue.Reset();
    ChangeState(None);
    Traceable::Dispose();
}

void Channel::ChangeState(CommunicationState next) {
    const auto old = static_cast<CommunicationState>(state_.load(std::memory_order_acquire));
    // The event comes before the store, so a subscriber that asks GetState during the call still
    // gets the old state.
    StateChanged.Invoke(old, next);
    state_.store(next, std::memory_order_release);
}

// ---- the message pump ----

SharedPtr<MessagePump> Channel::MakePump(const std::string& name, int32_t depth, int32_t priority,
                                         int32_t stackSize) {
    if (depth < 1 || depth > MessagePump::MaxQueueDepth) {
        return SharedPtr<MessagePump>();
    }
    SharedPtr<MessagePump> pump = MakeShared<MessagePump>(name, depth, priority, stackSize, true);
    if (!pump) {
        return pump;
    }
    pump->Lock();
    const bool fresh = pump->IsInstanced() && pump->GetState() == MessagePump::Idle;
    if (fresh) {
        // Subscribed before Start, so that no message can be taken or discarded without a handler
        // to complete it.
        pump->MessageReceived.Subscribe(messageHandle_);
        pump->MessageDiscarded.Subscribe(messageDiscarded_);
    }
    pump->Unlock();
    if (!fresh || pump->Start() != ResultOk) {
        ShutDownPump(pump, true);
        return SharedPtr<MessagePump>();
    }
    return pump;
}

// An existing pump counts as success and the arguments are then ignored. The lock is not held
// while the new pump is built and started.
bool Channel::CreateMessagePump(const std::string& name, int32_t depth, int32_t priority, int32_t stackSize) {
    Lock();
    const bool present = static_cast<bool>(pump_);
    Unlock();
    if (present) {
        return true;
    }
    SharedPtr<MessagePump> pump = MakePump(name, depth, priority, stackSize);
    if (!pump) {
        return false;
    }
    Lock();
    pump_ = std::move(pump);
    // Remembered so that SetMessageQueueSize can rebuild the pump with the same priority and stack
    // size.
    threadPriority_ = priority;
    threadStackSize_ = stackSize;
    Unlock();
    return true;
}

void Channel::ShutDownPump(const SharedPtr<MessagePump>& pump, bool stop) {
    if (stop) {
        // Each step completes the messages it throws away (OnMessageDiscarded).
        if (pump->GetState() != MessagePump::Idle) {
            pump->Flush();
        }
        (void)pump->Stop();
        pump->Dispose();
    }
    // Must come after the stop: senders blocked on discarded messages are released through
    // MessageDiscarded, and unsubscribing earlier would leave them waiting forever.
    pump->MessageReceived.Unsubscribe(messageHandle_);
    pump->MessageDiscarded.Unsubscribe(messageDiscarded_);
}

// Leaves pump_ in place and the handlers subscribed; DisposeCore takes the pointer and finishes
// the job. The local copy keeps the pump alive once the lock is dropped.
void Channel::StopMessagePump() {
    Lock();
    SharedPtr<MessagePump> pump = pump_;
    Unlock();
    if (pump) {
        if (pump->GetState() != MessagePump::Idle) {
            pump->Flush();
        }
        (void)pump->Stop();
    }
}

void Channel::FlushMessages() {
    if (OnPumpThread()) {
        return;  // the pump cannot wait for its own flush
    }
    (void)pumpControl_.WaitOne();
    Lock();
    const bool instanced = IsInstanced() && !disposing_.load(std::memory_order_acquire);
    SharedPtr<MessagePump> pump = pump_;
    Unlock();
    if (instanced) {
        if (!pump) {
            RaiseViolation(channel::InstancedCheck, __LINE__);
        }
        if (pump->GetState() != MessagePump::Idle) {
            pump->Flush();
        }
    }
    (void)pumpControl_.ReleaseMutex();
}

// Works in both directions: size carries the wish in and the resulting depth out. A size of 0
// rebuilds at the current depth. With a depth of 20, asking for 50 rebuilds at 50, while asking
// for 20 changes nothing.
int Channel::SetMessageQueueSize(int& size) {
    if (OnPumpThread()) {
        return GetMessageQueueSize();  // the pump cannot rebuild itself
    }
    (void)pumpControl_.WaitOne();
    Lock();
    const int current = messageQueueSize_.load(std::memory_order_relaxed);
    int result = current;
    bool rebuild = false;
    if (!IsInstanced()) {
        result = ResultNotInstanced;
    } else if (state_.load(std::memory_order_acquire) != Closed) {
        result = current;
    } else if (size < 0 || size > MessagePump::MaxQueueDepth) {
        result = ResultBadArgument;
    } else {
        rebuild = size == 0 || size != current;
        result = size == 0 ? current : size;
    }
    SharedPtr<MessagePump> old = pump_;
    Unlock();
    if (rebuild) {
        // The old pump stays in place, refusing posts, until the new one runs.
        if (old) {
            ShutDownPump(old, true);
        }
        SharedPtr<MessagePump> pump = MakePump(name_, result, threadPriority_, threadStackSize_);
        // The old pump is already shut down at this point, so there is nothing to fall back on and
        // the failure is fatal.
        if (!pump) {
            RaiseViolation("result == true", channel::QueueSizeCheckLine);
        }
        Lock();
        pump_ = std::move(pump);
        messageQueueSize_.store(result, std::memory_order_relaxed);
        Unlock();
        // Holding the old pump until here means its last reference is not dropped by the
        // assignment under the lock.
        old.Reset();
    }
    if (result >= 0) {
        size = result;
    }
    (void)pumpControl_.ReleaseMutex();
    return result;
}

// pumpTask_ is set just while HandleMessage is dispatching, so this is true inside a handler and
// in whatever the handler calls, and false on other threads.
bool Channel::OnPumpThread() const noexcept {
    const GosTaskHandle task = pumpTask_.load(std::memory_order_acquire);
    return task != 0 && task == GOS_get_self_task();
}

// ---- posting ----

bool Channel::SendMessageAndWait(const SharedPtr<ChannelMessage>& message, bool overwrite) {
    if (!message) {
        RaiseViolation(channel::InstancedCheck, __LINE__);
    }
    Lock();
    const bool live = IsInstanced() && !disposing_.load(std::memory_order_acquire);
    SharedPtr<MessagePump> pump = pump_;
    Unlock();
    if (!live) {
        return false;
    }
    if (!pump) {
        RaiseViolation(channel::InstancedCheck, __LINE__);
    }
    // Reset before posting, because the pump may finish the message before Post even returns here.
    message->result.store(false, std::memory_order_relaxed);
    if (pump->Post(RawPtr(message), overwrite) != ResultOk) {
        return false;
    }
    // Handled or discarded, the message is always completed.
    (void)message->done.WaitOne();
    return message->result.load(std::memory_order_acquire);
}

// Returns once the message is queued; true says nothing about whether it was carried out. A live
// channel without a stored configuration ends in RaiseViolation, because the configuration decides
// between waiting and failing when the queue is full.
bool Channel::PostMessage(const SharedPtr<ChannelMessage>& message) {
    if (!message) {
        RaiseViolation(channel::InstancedCheck, __LINE__);
    }
    Lock();
    const bool live = IsInstanced() && !disposing_.load(std::memory_order_acquire);
    SharedPtr<MessagePump> pump = pump_;
    SharedPtr<ChannelConfigurationObject> configuration = configuration_;
    Unlock();
    if (!live) {
        return false;
    }
    if (!pump || !configuration) {
        RaiseViolation(channel::InstancedCheck, __LINE__);
    }
    // The pump thread itself never waits for room: only it could make some.
    const bool wait = configuration->WaitWhenFull && !OnPumpThread();
    const int32_t posted = wait ? pump->Post(RawPtr(message), false) : pump->TryPost(RawPtr(message), false);
    return posted == ResultOk;
}

// A poster calls this after a failed try, then tries once more, and calls WaitForRoom if that
// fails too. Skipping the second try could miss room freed in between.
void Channel::WantRoom() noexcept {
    roomWanted_.store(true, std::memory_order_relaxed);
    // Pairs with the fence in SignalRoom: either the poster's next try finds
    // the room, or the pump sees the wish and wakes it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Returns on a wake-up or on timeout without saying which, so the caller has to try its post
// again.
void Channel::WaitForRoom(int timeoutMs) { (void)roomFreed_.WaitOne(timeoutMs); }

void Channel::WakeRoomWaiter() { (void)roomFreed_.Release(); }

void Channel::SignalRoom() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The plain load spares the pump an atomic write for each message when nobody is waiting; the
    // exchange turns one wish into a single release.
    if (roomWanted_.load(std::memory_order_relaxed) && roomWanted_.exchange(false, std::memory_order_relaxed)) {
        (void)roomFreed_.Release();
    }
}

// Common path of Open, Close, ForceClose and Configure. The configuration is used for the
// Configure kind alone; the others travel as a bare ChannelMessage. False can mean refused,
// discarded, or turned down by the state check in HandleMessage.
bool Channel::RequestAndWait(int32_t kind, const SharedPtr<ChannelConfigurationObject>& configuration,
                             bool overwrite) {
    if (OnPumpThread()) {
        return false;  // a handler cannot wait for a message queued behind itself
    }
    Lock();
    const bool instanced = IsInstanced();
    Unlock();
    if (!instanced) {
        return false;
    }
    SharedPtr<ChannelMessage> message;
    if (kind == Kind::Configure) {
        message = MakeShared<ConfigureMessage>(configuration);
    } else {
        message = MakeShared<ChannelMessage>(kind);
    }
    return message && SendMessageAndWait(message, overwrite);
}

bool Channel::Open() { return RequestAndWait(Kind::Open, SharedPtr<ChannelConfigurationObject>(), false); }

bool Channel::Close() { return RequestAndWait(Kind::Close, SharedPtr<ChannelConfigurationObject>(), false); }

// Differs from Close just in the overwrite flag handed to the pump's Post; the handler treats both
// alike.
bool Channel::ForceClose() { return RequestAndWait(Kind::Close, SharedPtr<ChannelConfigurationObject>(), true); }

bool Channel::Configure(const SharedPtr<ChannelConfigurationObject>& configuration) {
    return RequestAndWait(Kind::Configure, configuration, false);
}

// Does not wait for the outcome: true means queued, and the handler drops the request if the
// channel is not Opened by then.
bool Channel::ActivateDigitalIO(int firstValue, int secondValue) {
    Lock();
    const bool instanced = IsInstanced();
    Unlock();
    if (!instanced) {
        return false;
    }
    SharedPtr<ChannelMessage> message = MakeShared<ActivateDigitalIOMessage>(firstValue, secondValue);
    return message && PostMessage(message);
}

// ---- handling ----

void Channel::HandleMessage(const RawPtr& message, const WeakPtr<Threading::Thread>& /*sender*/) {
    ChannelMessage* current = message.CastTo<ChannelMessage>();
    if (current == nullptr) {
        RaiseViolation("msg != NULL", channel::MessageCheckLine);
    }
    // Recorded before any Do operation runs, so a handler or state subscriber that calls Open or
    // Close gets false instead of waiting on itself.
    pumpTask_.store(GOS_get_self_task(), std::memory_order_release);
    SignalRoom();
    current->result.store(false, std::memory_order_relaxed);
    const int32_t state = state_.load(std::memory_order_acquire);
    bool result = false;
    switch (current->kind) {
        case Kind::Close:
            if (state == Opened && DoClose()) {
                result = true;
                ChangeState(Closed);
            }
            break;
        case Kind::Configure:
            if (state == Created || state == Closed) {
                const ConfigureMessage* configure = message.CastTo<ConfigureMessage>();
                if (configure != nullptr && DoConfigure(configure->configuration)) {
                    // Other threads read configuration_ in PostMessage and GetStoredConfiguration,
                    // so the swap needs the lock. It is released before ChangeState so that
                    // subscribers are not called with it held.
                    Lock();
                    if (!(configuration_ == configure->configuration)) {
                        configuration_ = configure->configuration;
                    }
                    Unlock();
                    result = true;
                    ChangeState(Configured);
                }
            }
            break;
        case Kind::Open:
            // Closed is accepted too, so a channel can be reopened with the configuration it
            // already has.
            if ((state == Configured || state == Closed) && DoOpen()) {
                result = true;
                ChangeState(Opened);
            }
            break;
        case Kind::TxDataPacket:
            if (state == Opened) {
                Transmit(message.ToSharedPtr<TxDataPacketMessage>());
            }
            break;
        case Kind::TxDataMultiplePacket:
            if (state == Opened) {
                if (const auto* multiple = message.CastTo<TxDataMultiplePacketMessage>()) {
                    for (int i = 0; i < multiple->messages.Count(); ++i) {
                        Transmit(multiple->messages.Get(i));
                    }
                }
            }
            break;
        case Kind::RxDataPacket:
            if (state == Opened) {
                if (const auto* received = message.CastTo<RxDataPacketMessage>()) {
                    Deliver(*received);
                }
            }
            break;
        case Kind::ActivateDigitalIO:
            if (state == Opened) {
                SharedPtr<ActivateDigitalIOMessage> activate = message.ToSharedPtr<ActivateDigitalIOMessage>();
                if (activate) {
                    (void)DoActivateDigitalIO(activate);
                }
            }
            break;
        default:
            break;
    }
    pumpTask_.store(0, std::memory_order_release);
    // The result must be stored before the release, since the waiting sender reads it as soon as
    // it wakes.
    current->result.store(result, std::memory_order_release);
    (void)current->done.Release();
}

// Counterpart of HandleMessage for messages the pump throws away: it reports false and releases
// the sender, who would otherwise never wake.
void Channel::OnMessageDiscarded(const RawPtr& message, const WeakPtr<Threading::Thread>& /*sender*/) {
    SignalRoom();
    ChannelMessage* discarded = message.CastTo<ChannelMessage>();
    if (discarded != nullptr) {
        discarded->result.store(false, std::memory_order_release);
        (void)discarded->done.Release();
    }
}

// ---- state and queries ----

std::string Channel::ToString() const { return GetName(); }

Services::ServiceKey Channel::GetServiceKey() const { return serviceKey_; }

bool Channel::IsOpen() const { return IsInstanced() && state_.load(std::memory_order_acquire) == Opened; }

std::string Channel::GetName() const { return IsInstanced() ? name_ : std::string(); }

CommunicationState Channel::GetState() const {
    return IsInstanced() ? static_cast<CommunicationState>(state_.load(std::memory_order_acquire)) : None;
}

// Like the queue size below, answers -1 once the channel is no longer instanced.
int Channel::GetThreadPriority() const { return IsInstanced() ? threadPriority_ : -1; }

int Channel::GetMessageQueueSize() const {
    return IsInstanced() ? messageQueueSize_.load(std::memory_order_relaxed) : -1;
}

// Returns a shared pointer copied under the lock, so the caller's object stays alive even if a new
// configuration is stored meanwhile.
SharedPtr<ChannelConfigurationObject> Channel::GetStoredConfiguration() const {
    SafeObjectLock lock(*this);
    return configuration_;
}

SharedPtr<MessagePump> Channel::GetMessagePump() const {
    SafeObjectLock lock(*this);
    return pump_;
}

// False as long as no configuration is stored, so callers need not check for one first.
bool Channel::IsReceiveQueued() const {
    if (!IsInstanced()) {
        return false;
    }
    const SharedPtr<ChannelConfigurationObject> configuration = GetStoredConfiguration();
    return configuration && configuration->QueueReceivedData;
}

}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs
