// The query transaction and the uniqueness verification shared by the LLMNR
// and mDNS responders, compiled here once for each of them.
#include "NameVerification.hpp"

#include <utility>
#include <vector>

#include "LLMNR.hpp"
#include "Supervisor.hpp"
#include "mDNSVerification.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawPtr;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::WeakPtr;

namespace name_verification {
namespace {

// The responder behind a strong or a weak reference.
template <class T>
SharedPtr<T> Held(const SharedPtr<T>& owner) {
    return owner;
}
template <class T>
SharedPtr<T> Held(const WeakPtr<T>& owner) {
    return owner.Lock();
}

// The finished handler of a verification, kept alive by the transaction it
// listens to, so that a verification released meanwhile is never called.
template <class Traits>
class FinishedLink final : public VivedOzuzoveDezezazudNs::BaseDelegate {
public:
    using Verification = NameVerification<Traits>;
    using Transaction = typename Traits::Transaction;

    FinishedLink(const SharedPtr<Verification>& verification, Transaction* transaction)
        : target(verification), source(transaction) {}
    void Invoke() override {
        SharedPtr<Verification> verification = target.Lock();
        if (verification) {
            verification->OnQueryTransactionFinished(source);
        }
    }
    int Count() const override { return 1; }
    bool Equals(const BaseDelegate& other) const override { return &other == this; }

    WeakPtr<Verification> target;
    Transaction* source;
};

// A delay that only carries the reference it was given.
class KeepUntilDue final : public VivedOzuzoveDezezazudNs::BaseDelegate2<const RawPtr&, unsigned long> {
public:
    void Invoke(const RawPtr&, unsigned long) override {}
    int Count() const override { return 1; }
    bool Equals(const BaseDelegate2& other) const override { return &other == this; }
};

}  // namespace
}  // namespace name_verification

bool IsOnLink(const IPAddress& sender, const IPAddress& own, const IPAddress& netmask) {
    if (!sender.HasValue() || !own.HasValue() || own.GetHostOrder() == 0) {
        return false;
    }
    const uint32_t address = sender.GetHostOrder();
    if ((address & 0xFFFF0000u) == 0xA9FE0000u) {
        return true;
    }
    const uint32_t mask = netmask.HasValue() ? netmask.GetHostOrder() : 0xFFFFFFFFu;
    return (address & mask) == (own.GetHostOrder() & mask);
}

void ReleaseAfterTick(const RawPtr& object) {
    static name_verification::KeepUntilDue keeper;
    constexpr uint32_t DelayUs = 1000;
    const SharedPtr<VivedOzuzoveDezezazudNs::MultiDelaysTimer> system = VivedOzuzoveDezezazudNs::GetSystemTimer();
    if (system && object) {
        system->AddDelay(DelayUs, keeper, object);
    }
}

// ---- ClientCloser ----

ClientCloser::ClientCloser() : mutex("Mutex") {}

ClientCloser::~ClientCloser() {
    SharedPtr<VivedOzuzoveDezezazudNs::Threading::MessagePump> ending;
    {
        VivedOzuzoveDezezazudNs::Threading::MutexHold hold(mutex);
        ending = std::move(pump);
        queue.Reset();
    }
    if (ending) {
        // Closes still waiting are released here, which closes them.
        ending->Dispose();
        ending->MessageReceived.Unsubscribe(onClose_);
    }
}

void ClientCloser::Use(const SharedPtr<IFinalizationQueue>& finalization) {
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(mutex);
    queue = finalization;
}

void ClientCloser::CloseLater(const SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>& client) {
    if (!client) {
        return;
    }
    SharedPtr<IFinalizationQueue> finalization;
    SharedPtr<VivedOzuzoveDezezazudNs::Threading::MessagePump> thread;
    {
        VivedOzuzoveDezezazudNs::Threading::MutexHold hold(mutex);
        finalization = queue;
        if (!finalization && !pump) {
            constexpr int32_t Depth = 64;
            constexpr int32_t StackSize = 65536;
            // It stands in for the finalization thread, at its priority.
            const auto priority = static_cast<int32_t>(Supervisor::FinalizationPriority());
            pump = MakeShared<VivedOzuzoveDezezazudNs::Threading::MessagePump>("NameClientCloser", Depth, priority,
                                                                               StackSize, true);
            if (pump) {
                pump->MessageReceived.Subscribe(onClose_);
                if (pump->Start() != VivedOzuzoveDezezazudNs::ResultOk) {
                    pump->MessageReceived.Unsubscribe(onClose_);
                    pump->Dispose();
                    pump.Reset();
                }
            }
        }
        thread = pump;
    }
    if (finalization && finalization->PushFinalization(client) >= 0) {
        return;
    }
    // Never waits for room; only a full mailbox (64 closes waiting, one per
    // ended transaction) is closed inline.
    if (!finalization && thread && thread->TryPost(RawPtr(client), false) == VivedOzuzoveDezezazudNs::ResultOk) {
        return;
    }
    client->Finalize();
}

void ClientCloser::OnClose(const RawPtr& message,
                           const WeakPtr<VivedOzuzoveDezezazudNs::Threading::Thread>&) {
    VivedOzuzoveDezezazudNs::IFinalizer* client = message.CastTo<VivedOzuzoveDezezazudNs::IFinalizer>();
    if (client != nullptr) {
        client->Finalize();
    }
}

// ---- NameQueryTransaction ----

template <class Traits>
NameQueryTransaction<Traits>::NameQueryTransaction(uint16_t id_, const SharedPtr<DNSQuery>& query_,
                                                   const SharedPtr<Responder>& owner_, uint32_t periodMs)
    : id(id_), query(query_), owner(owner_), timer("ZIDUD.Timer") {
    timer.SetAutoReset(false);
    timer.tick.Subscribe(onTimeoutHandler_);
    timer.SetInterval(periodMs);
}

template <class Traits>
NameQueryTransaction<Traits>::~NameQueryTransaction() {
    timer.Stop();
    // The last reference may go on the timer thread: nothing is closed here.
    HandOverClients();
    timer.tick.Unsubscribe(onTimeoutHandler_);
}

template <class Traits>
bool NameQueryTransaction<Traits>::Start() {
    SafeObjectLock lock(*this);
    if (state != Responder::Created) {
        return false;
    }
    // A transmission that cannot be sent counts as a lost datagram: the
    // timer goes on to the next one all the same.
    (void)SendQuery();
    if (!timer.Start()) {
        return false;
    }
    state = Responder::Running;
    return true;
}

template <class Traits>
bool NameQueryTransaction<Traits>::SendQuery() {
    const SharedPtr<Responder> responder = name_verification::Held(owner);
    return responder && responder->SendToGroup(MakeQueryPacket());
}

template <class Traits>
void NameQueryTransaction<Traits>::Halt() {
    timer.Stop();
    HandOverClients();
}

template <class Traits>
void NameQueryTransaction<Traits>::HandOverClients() {
    std::map<IPAddress, SharedPtr<Client>> closing;
    {
        SafeObjectLock lock(*this);
        closing.swap(clients);
    }
    // A closer of the responder, which takes no lock of it: a stop holds the
    // responder's lock while it cancels, and a cancel waits for a tick.
    const SharedPtr<Responder> responder = name_verification::Held(owner);
    for (auto& entry : closing) {
        if (!entry.second) {
            continue;
        }
        if (responder) {
            responder->clientCloser.CloseLater(SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>(entry.second));
        } else {
            // The responder has gone, and its stop has halted its transactions.
            entry.second->Finalize();
        }
    }
}

template <class Traits>
bool NameQueryTransaction<Traits>::AddResponse(const IPAddress& responder, const DNSAnswers& answers, Flags flags) {
    QueryResponse response;
    response.answers = answers;
    response.flags = flags;
    response.responder = responder;
    return responses.emplace(responder, std::move(response)).second;
}

template <class Traits>
bool NameQueryTransaction<Traits>::OfferResponse(const IPAddress& responder, const DNSAnswers& answers, Flags flags) {
    bool added = false;
    {
        SafeObjectLock lock(*this);
        if (state != Responder::Running) {
            return false;
        }
        added = AddResponse(responder, answers, flags);
    }
    if (added) {
        answersReceived.Invoke(answers, flags, responder);
    }
    return true;
}

template <class Traits>
SharedPtr<typename Traits::Client> NameQueryTransaction<Traits>::RetryOverTcp(const IPAddress& responder) {
    if (!clients.empty()) {
        return SharedPtr<Client>();
    }
    const SharedPtr<typename Traits::Transaction> self =
        SharedPtr<typename Traits::Transaction>::FromObject(static_cast<typename Traits::Transaction*>(this));
    SharedPtr<Client> client = MakeShared<Client>(responder, self);
    if (client) {
        clients.emplace(responder, client);
    }
    return client;
}

template <class Traits>
bool NameQueryTransaction<Traits>::Cancel() {
    {
        SafeObjectLock lock(*this);
        if (state != Responder::Created && state != Responder::Running) {
            return false;
        }
        state = Responder::Cancelled;
    }
    Halt();
    finished.Invoke();
    return true;
}

template <class Traits>
void NameQueryTransaction<Traits>::OnTimeout(const RawPtr&) {
    // Kept alive until the tick has been handled.
    const SharedPtr<NameQueryTransaction> self = SharedPtr<NameQueryTransaction>::FromObject(this);
    // The table, the verification and a stop may all let it go meanwhile.
    ReleaseAfterTick(RawPtr(self));
    const SharedPtr<Responder> responder = name_verification::Held(owner);
    if (!self || !responder) {
        return;
    }
    {
        SafeObjectLock lock(*this);
        if (state != Responder::Running) {
            return;
        }
        if (!responses.empty()) {
            state = Responder::Answered;
        } else if (--retriesLeft > 0) {
            // Sent or not (a lost datagram), the next period follows.
            (void)SendQuery();
            (void)timer.Start();
            return;
        } else {
            state = Responder::Unanswered;
        }
    }
    // The table's mutex is taken after the lock is released: the table is
    // emptied under its mutex before its transactions' locks are taken.
    Halt();
    Traits::RemoveTransaction(*responder, *static_cast<typename Traits::Transaction*>(this));
    finished.Invoke();
}

// ---- NameVerification ----

template <class Traits>
NameVerification<Traits>::NameVerification(const SharedPtr<Responder>& owner_, const std::string& name_,
                                           int initialResult)
    : owner(owner_), result(initialResult), name(name_) {}

template <class Traits>
NameVerification<Traits>::~NameVerification() {
    // Released after the lock: the transaction's end hands its clients to the closer.
    SharedPtr<Transaction> released;
    {
        SafeObjectLock lock(*this);
        released = transaction;
        transaction.Reset();
    }
}

template <class Traits>
int NameVerification<Traits>::GetResult() {
    SafeObjectLock lock(*this);
    return result;
}

template <class Traits>
bool NameVerification<Traits>::Start() {
    SafeObjectLock lock(*this);
    if (transaction || !name_verification::Held(owner)) {
        return false;
    }
    result = Responder::Pending;
    return StartTransactionLocked();
}

template <class Traits>
bool NameVerification<Traits>::StartTransactionLocked() {
    using namespace name_verification;
    const SharedPtr<NameVerification> self = SharedPtr<NameVerification>::FromObject(this);
    const SharedPtr<Responder> responder = Held(owner);
    if (!self || !responder) {
        return false;
    }
    const uint16_t id = responder->ReserveTransactionId();
    const SharedPtr<Transaction> made = MakeTransaction(id, responder);
    SharedPtr<FinishedLink<Traits>> link;
    if (made) {
        link = MakeShared<FinishedLink<Traits>>(self, made.Get());
    }
    if (!made || !link) {
        responder->ReleaseTransactionId(id);
        return false;
    }
    made->finished.Subscribe(*link);
    made->finishedLink = link;
    transaction = made;
    (void)responder->RegisterTransaction(made);
    (void)made->Start();
    return true;
}

template <class Traits>
void NameVerification<Traits>::OnQueryTransactionFinished(Transaction* which) {
    const SharedPtr<NameVerification> self = SharedPtr<NameVerification>::FromObject(this);
    if (!self) {
        return;
    }
    {
        SafeObjectLock lock(*this);
        if (!transaction || transaction.Get() != which) {
            return;
        }
        int state = 0;
        Responses responses;
        {
            SafeObjectLock transactionLock(*transaction);
            state = transaction->state;
            responses = transaction->responses;
        }
        if (state == Responder::Unanswered) {
            result = Responder::Unique;
            finished = true;
        } else if (state == Responder::Cancelled) {
            result = Responder::NotUnique;
            finished = true;
        } else if (state == Responder::Answered && JudgeLocked(responses)) {
            finished = true;
        }
        if (!finished) {
            return;
        }
    }
    completed.Invoke();
}

template <class Traits>
bool NameVerification<Traits>::Cancel() {
    SharedPtr<Transaction> current;
    {
        SafeObjectLock lock(*this);
        current = transaction;
    }
    // The raised finished takes this verification's lock again: not held here.
    return current && current->Cancel();
}

template <class Traits>
int NameVerification<Traits>::GetState() {
    SafeObjectLock lock(*this);
    if (!transaction) {
        return 0;
    }
    if (!finished) {
        return 1;
    }
    SafeObjectLock transactionLock(*transaction);
    switch (transaction->state) {
        case Responder::Running:
            return 1;
        case Responder::Answered:
        case Responder::Unanswered:
            return 2;
        case Responder::Cancelled:
            return 3;
        default:
            return 0;
    }
}

template class NameQueryTransaction<LLMNRNaming>;
template class NameVerification<LLMNRNaming>;
template class NameQueryTransaction<mDNSNaming>;
template class NameVerification<mDNSNaming>;

}  // namespace ORK710_NS
