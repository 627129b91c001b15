// CommunicationModel::Channel: the abstract base of every communication
// channel. Every operation that changes the channel and every received packet
// (or run of packets read at once) becomes a ChannelMessage posted to the
// channel's own message pump; the
// pump thread checks the channel state, runs the concrete channel's Do
// operation and completes the message. Open, Close, ForceClose and Configure
// wait for their message; sends return once it is queued.
//
// Locks, always taken in this order: the pump-control mutex (flush, queue
// size, disposal), the channel's object lock, then the locks of derived
// classes. No caller holds the object lock while it waits for the pump or
// for room in the pump's mailbox, so the pump thread may always take it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Gos.h"
#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.ChannelConfiguration.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.Collections.Queue.hpp"
#include "ZIDUD.Debug.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.MessagePump.hpp"
#include "ZIDUD.Networking.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {

namespace Services {

// A service's name with its djb2 hash; equal when hash and text are equal.
class ServiceKey {
public:
    ServiceKey() noexcept = default;
    explicit ServiceKey(const std::string& text);

    const std::string& GetText() const noexcept { return text_; }
    uint32_t GetHash() const noexcept { return hash_; }
    bool operator==(const ServiceKey& other) const noexcept {
        return hash_ == other.hash_ && text_ == other.text_;
    }
    bool operator!=(const ServiceKey& other) const noexcept { return !(*this == other); }

    // djb2 over the bytes taken as unsigned, in 32-bit arithmetic.
    static uint32_t Hash(const std::string& text) noexcept;

private:
    std::string text_;
    uint32_t hash_ = 5381u;
};

class IService {
public:
    virtual ~IService() = default;
    virtual ServiceKey GetServiceKey() const = 0;
    virtual bool IsOpen() const = 0;
    virtual std::string GetName() const = 0;
};

}  // namespace Services

namespace CommunicationModel {

class ICommunicationObject : public virtual Services::IService {
public:
    enum CommunicationState : int32_t {
        None = 0,        // not yet set up, or disposed
        Created = 1,     // never configured
        Configured = 2,  // a configuration was accepted
        Opened = 3,      // data flows
        Closed = 4,
    };

    ~ICommunicationObject() override = default;
    virtual CommunicationState GetState() const = 0;
    virtual bool ForceClose() = 0;
    virtual bool Close() = 0;
    virtual bool Configure(const SharedPtr<ChannelConfigurationObject>& configuration) = 0;
    virtual bool Open() = 0;

    // (old state, new state), raised before the state changes.
    Delegate2<CommunicationState, CommunicationState> StateChanged;
};

using CommunicationState = ICommunicationObject::CommunicationState;

// The one subscriber of a channel: it takes received data in place of the
// DataReceived event, and only it may send.
class IDataSink {
public:
    virtual ~IDataSink() = default;
    virtual void OnDataReceived(const SharedPtr<BytesBuffer>& data, const SharedPtr<Networking::IEndPoint>& source) = 0;
};

using BufferCollection = Collections::ICollection<SharedPtr<BytesBuffer>>;

class IChannel : public virtual ICommunicationObject {
public:
    ~IChannel() override = default;
    virtual bool IsReceiveQueued() const = 0;
    virtual int GetThreadPriority() const = 0;
    virtual int GetMessageQueueSize() const = 0;
    virtual int SetMessageQueueSize(int& size) = 0;
    virtual unsigned GetReceivedBytes() const = 0;
    virtual unsigned GetTransmittedBytes() const = 0;
    virtual bool IsSubscribed() const = 0;
    virtual int Receive(const SharedPtr<BytesBuffer>& buffer, const SharedPtr<IDataSink>& sink) = 0;
    virtual int Receive(const SharedPtr<BytesBuffer>& buffer, int count, const SharedPtr<IDataSink>& sink) = 0;
    virtual int Receive(const SharedPtr<BytesBuffer>& buffer, int offset, int count,
                        const SharedPtr<IDataSink>& sink) = 0;
    virtual bool Unsubscribe(const SharedPtr<IDataSink>& sink) = 0;
    virtual bool Subscribe(const SharedPtr<IDataSink>& sink) = 0;
    virtual void FlushMessages() = 0;
    virtual void ResetStatistics() = 0;
    virtual int Send(uint8_t value, const SharedPtr<IDataSink>& sink) = 0;
    virtual int Send(uint8_t value, int count, const SharedPtr<IDataSink>& sink) = 0;
    virtual int Send(const std::string& text, const SharedPtr<IDataSink>& sink) = 0;
    virtual int Send(const SharedPtr<BytesBuffer>& buffer, const SharedPtr<IDataSink>& sink) = 0;
    virtual int Send(const SharedPtr<BytesBuffer>& buffer, int count, const SharedPtr<IDataSink>& sink) = 0;
    virtual int Send(const SharedPtr<BytesBuffer>& buffer, int offset, int count,
                     const SharedPtr<IDataSink>& sink) = 0;
    virtual int SendMultiple(const SharedPtr<BufferCollection>& buffers, const SharedPtr<IDataSink>& sink) = 0;

    // (data, source end point), raised on the pump thread.
    Delegate2<const SharedPtr<BytesBuffer>&, const SharedPtr<Networking::IEndPoint>&> DataReceived;
};

class IChannelIO {
public:
    virtual ~IChannelIO() = default;
    virtual int GetDigitalIOStateA() const = 0;
    virtual int GetDigitalIOStateB() const = 0;
    virtual bool ActivateDigitalIO(int firstValue, int secondValue) = 0;

    Delegate2<unsigned int, unsigned int> DigitalIOChanged;
};

class Channel : public Debug::Traceable,
                public SafeObject,
                public virtual Threading::IMessageHandle,
                public virtual IChannel,
                public virtual IChannelIO,
                public virtual IDisposable {
public:
    // ---- packets and messages ----

    // A piece of data: count bytes of data from offset. Copies share the buffer.
    struct DataPacket {
        SharedPtr<BytesBuffer> data;
        int32_t offset = 0;
        int32_t count = 0;
        int32_t reserved[2] = {0, 0};

        // Same buffer object, same offset, count and reserved words.
        bool operator==(const DataPacket& other) const noexcept;
    };

    // Message kinds.
    struct Kind {
        enum : int32_t {
            Close = 0,
            Configure = 1,
            Open = 2,
            TxDataPacket = 3,
            TxDataMultiplePacket = 4,
            RxDataPacket = 5,
            ActivateDigitalIO = 6,
            DisconnectPeer = 7,  // handled by the TCP server alone
        };
    };

    class ChannelMessage : public Object {
    public:
        explicit ChannelMessage(int32_t messageKind);
        ~ChannelMessage() override;
        // Same kind.
        bool Equals(const Object* other) const override;

        const int32_t kind;
        // Signalled once the message was handled or discarded.
        Threading::Semaphore done;
        // Result for a waiting caller; false unless the operation succeeded.
        std::atomic<bool> result{false};
    };

    class ConfigureMessage : public ChannelMessage {
    public:
        explicit ConfigureMessage(const SharedPtr<ChannelConfigurationObject>& configuration);
        ~ConfigureMessage() override;
        // Same configuration object.
        bool Equals(const Object* other) const override;
        SharedPtr<ChannelConfigurationObject> configuration;
    };

    class TxDataPacketMessage : public ChannelMessage {
    public:
        TxDataPacketMessage(const DataPacket& packet, const SharedPtr<Networking::IEndPoint>& destination);
        ~TxDataPacketMessage() override;
        // Equal packets.
        bool Equals(const Object* other) const override;
        DataPacket packet;
        // Set only by SendTo.
        SharedPtr<Networking::IEndPoint> destination;
        std::string text;
    };

    class TxDataMultiplePacketMessage : public ChannelMessage {
    public:
        TxDataMultiplePacketMessage();
        ~TxDataMultiplePacketMessage() override;
        // Same length and the same message objects in order.
        bool Equals(const Object* other) const override;
        Collections::List<SharedPtr<TxDataPacketMessage>> messages;
    };

    class RxDataPacketMessage : public ChannelMessage {
    public:
        RxDataPacketMessage(const DataPacket& packet, const SharedPtr<Networking::IEndPoint>& source);
        ~RxDataPacketMessage() override;
        bool Equals(const Object* other) const override;
        DataPacket packet;
        SharedPtr<Networking::IEndPoint> source;
        // Packets read right after packet from the same source; delivered
        // after it, in order, each on its own.
        std::vector<DataPacket> more;
    };

    class ActivateDigitalIOMessage : public ChannelMessage {
    public:
        ActivateDigitalIOMessage(int32_t first, int32_t second);
        bool Equals(const Object* other) const override;
        int32_t firstValue;
        int32_t secondValue;
    };

    class DisconnectPeerMessage : public ChannelMessage {
    public:
        explicit DisconnectPeerMessage(const SharedPtr<Networking::IEndPoint>& peerEndPoint);
        ~DisconnectPeerMessage() override;
        SharedPtr<Networking::IEndPoint> peer;
    };

    // Ownership modes: which of pump and receive queue the disposal ends.
    enum Ownership : int32_t {
        OwnsNothing = 0,
        OwnsPump = 2,          // the disposal stops the pump, keeps the queue
        OwnsPumpAndQueue = 3,  // the constructor made both
    };

    static constexpr int32_t DefaultMessageQueueSize = 50;
    static constexpr int32_t ThreadStackSize = 131072;
    static constexpr int32_t ReceiveQueueSlots = 50;

    ~Channel() override;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // ---- Object ----
    // The channel name.
    std::string ToString() const override;
    // Close (waiting for the pump), stop the pump, DisposeCore. Nothing when
    // not instanced, and nothing on the pump thread, which cannot wait for itself.
    void Dispose() override;

    // ---- IService ----
    Services::ServiceKey GetServiceKey() const override;
    bool IsOpen() const override;
    std::string GetName() const override;
    std::string GetServiceName() const { return GetName(); }

    // ---- ICommunicationObject ----
    CommunicationState GetState() const override;
    // Each waits for its message; false when not instanced, when the state
    // does not allow the request, when the Do operation fails, when the
    // message was discarded, or when called on the pump thread.
    bool Open() override;
    bool Close() override;
    // As Close, but the pump first discards every message still waiting.
    bool ForceClose() override;
    bool Configure(const SharedPtr<ChannelConfigurationObject>& configuration) override;

    // ---- IChannel ----
    bool IsReceiveQueued() const override;
    int GetThreadPriority() const override;
    int GetMessageQueueSize() const override;
    // Only on a Closed channel: rebuilds the pump with size (1..10000, 0 for
    // the current size) entries per level; messages still waiting in the old
    // pump are completed with failure. Answers the size in force, -1 when not
    // instanced, -2 for a size outside 0..10000.
    int SetMessageQueueSize(int& size) override;
    unsigned GetReceivedBytes() const override;
    unsigned GetTransmittedBytes() const override;
    bool IsSubscribed() const override;
    // Copies the oldest queued packet to buffer at offset and answers its
    // length. When it does not fit, answers the length it needs and keeps the
    // packet. 0 when none is queued or for another subscriber; -1 for bad
    // arguments (a read-only buffer too), a channel that is not Opened or
    // does not queue received data.
    int Receive(const SharedPtr<BytesBuffer>& buffer, const SharedPtr<IDataSink>& sink) override;
    int Receive(const SharedPtr<BytesBuffer>& buffer, int count, const SharedPtr<IDataSink>& sink) override;
    int Receive(const SharedPtr<BytesBuffer>& buffer, int offset, int count, const SharedPtr<IDataSink>& sink) override;
    bool Unsubscribe(const SharedPtr<IDataSink>& sink) override;
    bool Subscribe(const SharedPtr<IDataSink>& sink) override;
    // Discards every message waiting in the pump; their waiters get false.
    void FlushMessages() override;
    void ResetStatistics() override;
    // The sends answer the number of bytes queued, or -1 for bad arguments, a
    // channel that is not instanced, a sink that is not the subscriber, or a
    // refused post. The caller's buffer is shared, not copied.
    int Send(uint8_t value, const SharedPtr<IDataSink>& sink) override;
    int Send(uint8_t value, int count, const SharedPtr<IDataSink>& sink) override;
    int Send(const std::string& text, const SharedPtr<IDataSink>& sink) override;
    int Send(const SharedPtr<BytesBuffer>& buffer, const SharedPtr<IDataSink>& sink) override;
    int Send(const SharedPtr<BytesBuffer>& buffer, int count, const SharedPtr<IDataSink>& sink) override;
    int Send(const SharedPtr<BytesBuffer>& buffer, int offset, int count, const SharedPtr<IDataSink>& sink) override;
    // One message for all buffers of length 1 or more; answers their sum.
    int SendMultiple(const SharedPtr<BufferCollection>& buffers, const SharedPtr<IDataSink>& sink) override;
    // The whole buffer to destination, whoever the subscriber is.
    int SendTo(const SharedPtr<BytesBuffer>& buffer, const SharedPtr<Networking::IEndPoint>& destination);

    // ---- IChannelIO ----
    int GetDigitalIOStateA() const override { return 0; }
    int GetDigitalIOStateB() const override { return 0; }
    bool ActivateDigitalIO(int firstValue, int secondValue) override;

    // Received packets that the receive queue refused since construction.
    unsigned GetDroppedPackets() const;
    int32_t GetOwnership() const noexcept { return ownership_; }

    // ---- IMessageHandle ----
    // On the pump thread: runs the message's operation if the state allows it
    // and completes the message.
    void HandleMessage(const RawPtr& message, const WeakPtr<Threading::Thread>& sender) override;

protected:
    // Builds the pump and the receive queue; not instanced when either fails.
    // The concrete constructor ends with CompleteConstruction.
    Channel(const std::string& name, int32_t priority);
    // None -> Created with StateChanged, when instanced.
    void CompleteConstruction();

    // Releases the queue (mode 3), stops and disposes the pump (modes 2 and
    // 3), then None with StateChanged and the trace entry's removal.
    virtual void DisposeCore();

    virtual bool DoClose() = 0;
    virtual bool DoConfigure(const SharedPtr<ChannelConfigurationObject>& configuration) = 0;
    virtual bool DoOpen() = 0;
    virtual bool DoTransmit(const SharedPtr<TxDataPacketMessage>& message) = 0;
    virtual bool DoActivateDigitalIO(const SharedPtr<ActivateDigitalIOMessage>& message) = 0;

    // Posts message and waits until the pump handled or discarded it; its result.
    bool SendMessageAndWait(const SharedPtr<ChannelMessage>& message, bool overwrite);
    // Posts without waiting for the handling; waits for room only when the
    // configuration asks for it. Call without the object lock.
    bool PostMessage(const SharedPtr<ChannelMessage>& message);
    bool CreateMessagePump(const std::string& name, int32_t depth, int32_t priority, int32_t stackSize);
    void StopMessagePump();

    void SetOwnership(int32_t ownership) noexcept { ownership_ = ownership; }
    // True on the pump thread, inside HandleMessage.
    bool OnPumpThread() const noexcept;
    // The configuration accepted last, read under the object lock.
    SharedPtr<ChannelConfigurationObject> GetStoredConfiguration() const;
    const SharedPtr<Collections::Queue<DataPacket>>& GetReceiveQueue() const noexcept { return receiveQueue_; }
    // The pump in service, read under the object lock.
    SharedPtr<Threading::MessagePump> GetMessagePump() const;
    // Raises StateChanged, then sets the state.
    void ChangeState(CommunicationState next);
    // For a poster that found the pump's mailbox full: announces the wait,
    // then the poster tries once more and, failing, calls WaitForRoom, which
    // returns when the pump has taken a message out (handled or discarded),
    // on WakeRoomWaiter, or after timeoutMs.
    void WantRoom() noexcept;
    void WaitForRoom(int timeoutMs);
    // Ends a WaitForRoom at once (a stop request for the waiting thread).
    void WakeRoomWaiter();
    // The contract check of the channel classes; does not return.
    [[noreturn]] static void RaiseViolation(const char* condition, int line);

private:
    void OnMessageDiscarded(const RawPtr& message, const WeakPtr<Threading::Thread>& sender);
    // A message has left the mailbox: wakes a poster waiting for room, if any.
    void SignalRoom();
    bool RequestAndWait(int32_t kind, const SharedPtr<ChannelConfigurationObject>& configuration, bool overwrite);
    // Not instanced: -1; another subscriber: -1; else 0. Under the object lock.
    int CheckSender(const SharedPtr<IDataSink>& sink) const;
    int PostTransmit(const DataPacket& packet, const SharedPtr<Networking::IEndPoint>& destination);
    void Deliver(const RxDataPacketMessage& message);
    void DeliverPacket(const DataPacket& packet, const SharedPtr<Networking::IEndPoint>& source);
    void Transmit(const SharedPtr<TxDataPacketMessage>& message);
    // A started pump with this channel's handlers, or empty.
    SharedPtr<Threading::MessagePump> MakePump(const std::string& name, int32_t depth, int32_t priority,
                                               int32_t stackSize);
    // Stops and disposes the pump (stop) and takes the handlers off it.
    void ShutDownPump(const SharedPtr<Threading::MessagePump>& pump, bool stop);

    SharedPtr<Threading::MessagePump> pump_;
    SharedPtr<Collections::Queue<DataPacket>> receiveQueue_;
    std::atomic<int32_t> state_{None};
    std::string name_;
    int32_t threadPriority_ = 0;
    int32_t threadStackSize_ = ThreadStackSize;
    SharedPtr<ChannelConfigurationObject> configuration_;
    SharedPtr<IDataSink> subscriber_;
    Services::ServiceKey serviceKey_;
    std::atomic<int32_t> messageQueueSize_{DefaultMessageQueueSize};
    std::atomic<uint32_t> receivedBytes_{0};
    std::atomic<uint32_t> transmittedBytes_{0};
    std::atomic<uint32_t> droppedPackets_{0};
    int32_t ownership_ = OwnsNothing;
    std::atomic<GosTaskHandle> pumpTask_{0};
    // Set when the disposal begins: no more posts.
    std::atomic<bool> disposing_{false};
    // Serialises flush, queue-size change and disposal; taken before the object lock.
    Threading::Mutex pumpControl_;
    // Room in the mailbox for a waiting poster; released only while one waits,
    // so that handling a message costs no semaphore call otherwise.
    Threading::Semaphore roomFreed_;
    std::atomic<bool> roomWanted_{false};
    ZIDUD_INSTANCE_DELEGATE(Channel, 2, messageHandle_, HandleMessage, const RawPtr&,
                            const WeakPtr<Threading::Thread>&);
    ZIDUD_INSTANCE_DELEGATE(Channel, 2, messageDiscarded_, OnMessageDiscarded, const RawPtr&,
                            const WeakPtr<Threading::Thread>&);
};

}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs
