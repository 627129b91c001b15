// MessagePump: one worker thread behind a bounded, prioritised Gos mailbox.
// Posted payloads are handed to HandleMessage one at a time, in order, on the
// pump's thread; start, stop, flush and exit requests overtake them. Messages
// live in a preallocated Gos pool, so posting allocates nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Gos.h"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {

// Result codes of the message pump.
enum : int32_t {
    ResultError_PumpNotRunning = -60,
    ResultError_PumpPostFailed = -62,
};

namespace Threading {

class IMessageHandle {
public:
    virtual ~IMessageHandle() = default;
    virtual void HandleMessage(const RawPtr& message, const WeakPtr<Thread>& sender) = 0;
};

class MessagePump : public SafeObject, public virtual IMessageHandle, public virtual IDisposable {
public:
    enum MessageKind : int32_t {
        Cleared = 0,
        StartRequest = 1,
        StopRequest = 2,
        FlushRequest = 3,
        ExitRequest = 4,
        UserMessage = 5,
    };

    enum PumpState : int32_t { Idle = 0, Running = 1, Stopped = 2, Disposed = 3 };

    // One pool buffer: a posted payload with its sender, or a control request.
    class Message {
    public:
        Message() noexcept = default;
        Message(const Message&) = delete;
        Message& operator=(const Message&) = delete;
        virtual ~Message() = default;
        // Kind 0, payload and sender released.
        void Clear() noexcept;

        int32_t kind = Cleared;
        RawPtr payload;
        WeakPtr<Thread> sender;
    };

    static constexpr int32_t MaxQueueDepth = 10000;
    static constexpr int32_t MailboxLevels = 2;

    // Runs a thread named name with the Gos priority word and stack size; the
    // mailbox holds queueDepth (1..10000) entries per level. Not instanced
    // when anything cannot be made.
    MessagePump(const std::string& name, int32_t queueDepth, int32_t priority, int32_t stackSize,
                bool threadOption);
    ~MessagePump() override;
    MessagePump(const MessagePump&) = delete;
    MessagePump& operator=(const MessagePump&) = delete;

    // Ends the thread, releases every message still waiting, frees mailbox and pool.
    void Dispose() override;
    // The pump thread's name; empty when not instanced.
    virtual std::string GetName() const;
    // Applies a Gos priority word to the running pump thread.
    virtual bool SetPriority(int32_t priority);

    // Queue a user message, waiting for room in its level: 0, -1, -2, -60, -62.
    // Overwrite first discards every user message still waiting.
    virtual int32_t Post(const RawPtr& payload, bool overwrite);
    virtual int32_t Post(const RawPtr& payload, int32_t priority, bool overwrite);
    virtual int32_t Post(const RawPtr& payload, const WeakPtr<Thread>& sender, bool overwrite);
    virtual int32_t Post(const RawPtr& payload, const WeakPtr<Thread>& sender, int32_t priority, bool overwrite);
    // Idle or Stopped -> Running, after the thread carried it out.
    virtual int32_t Start();
    // Running -> Stopped, after the thread carried it out.
    virtual int32_t Stop();
    // As Post, but a full level fails at once with -62.
    virtual int32_t TryPost(const RawPtr& payload, bool overwrite);
    virtual int32_t TryPost(const RawPtr& payload, int32_t priority, bool overwrite);
    virtual int32_t TryPost(const RawPtr& payload, const WeakPtr<Thread>& sender, bool overwrite);
    virtual int32_t TryPost(const RawPtr& payload, const WeakPtr<Thread>& sender, int32_t priority,
                            bool overwrite);
    // Entered with the object lock held; lets it go while it waits for the
    // thread and releases the waiting messages.
    virtual void DisposeCore() ZIDUD_REQUIRES(this);
    // On the pump thread, for each delivered user message: raises MessageReceived.
    void HandleMessage(const RawPtr& payload, const WeakPtr<Thread>& sender) override;
    // For each user message that is released without delivery (flushed,
    // overwritten, posted before a stop took effect, left at disposal): raises
    // MessageDiscarded, so that whoever waits for the message can be released.
    // Runs on the thread that discards (the pump thread, an overwriting poster
    // or the disposer), never under the pump's lock.
    virtual void DiscardMessage(const RawPtr& payload, const WeakPtr<Thread>& sender);

    std::string ToString() const override { return GetName(); }

    // Discards every waiting user message (not on an Idle pump).
    void Flush();
    // Posts a control request and waits for the thread to carry it out; call
    // holding the pump's control lock, never on the pump thread. 0 or -62.
    int32_t SendMessage(int32_t kind);

    int32_t GetState() const noexcept { return state_.load(std::memory_order_acquire); }
    int32_t GetQueueDepth() const noexcept { return queueDepth_; }
    // Entries waiting in a mailbox level (0 control requests, 1 user
    // messages); -1 when there is no mailbox or no such level.
    int32_t GetWaitingCount(int32_t level) const noexcept;
    // Free pool buffers; -1 when there is no pool.
    int32_t GetFreeMessageCount() const noexcept;
    // The option given at construction for the pump thread.
    bool GetThreadOption() const noexcept { return threadOption_; }

    Delegate2<const RawPtr&, const WeakPtr<Thread>&> MessageReceived;
    Delegate2<const RawPtr&, const WeakPtr<Thread>&> MessageDiscarded;

private:
    int32_t PostCore(const RawPtr& payload, const WeakPtr<Thread>& sender, int32_t priority, bool overwrite,
                     bool wait);
    void ThreadBody(const RawPtr& argument);
    Message* TakeBuffer() noexcept;
    void GiveBack(Message* message) noexcept;
    // Takes every entry out of the mailbox: user messages are discarded,
    // control requests are put back (keepControls) or dropped.
    void DrainMailbox(bool keepControls);
    void DiscardEntry(Message* message);
    void DestroyQueues() noexcept;
    bool OnPumpThread() const noexcept;

    SharedPtr<Thread> thread_;
    Semaphore syncSemaphore_;
    GosPrioritizedMailbox* mailbox_ = nullptr;
    GosPool* pool_ = nullptr;
    std::atomic<int32_t> state_{Disposed};
    int32_t queueDepth_ = 0;
    int32_t priorityLevels_ = 0;
    bool threadOption_ = false;
    std::atomic<GosTaskHandle> pumpTask_{0};
    // Posters past the state check that have not yet queued or given up.
    std::atomic<int32_t> postsInFlight_{0};
    // Set by the disposal: no further post is accepted.
    std::atomic<bool> closing_{false};
    // Keeps at most one control request outstanding; held while the requester
    // waits, so that the object lock stays free for posts made by handlers.
    GosMutex controlMutex_;
    bool controlMutexCreated_ = false;
    ZIDUD_INSTANCE_DELEGATE(MessagePump, 1, threadEntryPoint_, ThreadBody, const RawPtr&);
};

}  // namespace Threading
}  // namespace VivedOzuzoveDezezazudNs
