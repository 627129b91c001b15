// The uniqueness verification both name responders run for their names: a
// query transaction that asks for the name up to three times and keeps the
// first response of each responder, and the verification that judges the
// transaction's end. Each responder's nested classes derive from these and
// add what differs (the query message and period, the judgement of an
// answered query, the TCP client); its traits name the types:
//   Responder     the responder (its VerificationResult and TransactionState)
//   Transaction   its QueryTransaction
//   Client        its StateFullClient (constructed from the responder's
//                 address and the transaction; an IFinalizer whose
//                 Finalize ends its connection)
//   Packet, Flags its message class and the message-flags enumeration
//   OwnerPtr      how the verification and the transaction hold the responder
// The members are compiled once, in NameVerification.cpp, for both traits.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "DNSPacket.hpp"
#include "IFinalizationQueue.hpp"
#include "IOperation.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.MessagePump.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.Timer.hpp"

namespace ORK710_NS {

// Whether a sender is on the link of the interface with the address and
// netmask (its subnet, or IPv4 link-local 169.254/16): only such a sender may
// have a truncated answer asked again over TCP or a unicast reply sent to it
// (RFC 4795 section 2.5, RFC 6762 section 11). Without an own address nothing
// is on the link.
bool IsOnLink(const IPAddress& sender, const IPAddress& own, const IPAddress& netmask);

// Drops the reference a moment later, on the system timer: an object that
// owns a Timer and may lose its last reference in that timer's tick is
// never destroyed inside the tick (the tick's delegate is still running).
void ReleaseAfterTick(const VivedOzuzoveDezezazudNs::RawPtr& object);

// Closes the TCP clients of ended transactions away from the thread that
// ends them: a close waits for the client's connect attempt, which a peer on
// the link can make hang for minutes, and transactions end on the
// process-wide timer thread or under a stop. The clients go to the
// Supervisor's finalization queue, or without one (a responder on its own)
// to a pump thread of the closer's own, made at the first close.
class ClientCloser {
public:
    ClientCloser();
    // Ends the pump thread after the closes queued on it.
    ~ClientCloser();
    ClientCloser(const ClientCloser&) = delete;
    ClientCloser& operator=(const ClientCloser&) = delete;

    void Use(const SharedPtr<IFinalizationQueue>& queue) ZIDUD_EXCLUDES(mutex);
    // The client is finalized and released on the finalization or the pump
    // thread; inline only when neither can take it.
    void CloseLater(const SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>& client) ZIDUD_EXCLUDES(mutex);

private:
    void OnClose(const VivedOzuzoveDezezazudNs::RawPtr& message,
                 const VivedOzuzoveDezezazudNs::WeakPtr<VivedOzuzoveDezezazudNs::Threading::Thread>& sender);
    ZIDUD_INSTANCE_DELEGATE(ClientCloser, 2, onClose_, OnClose, const VivedOzuzoveDezezazudNs::RawPtr&,
                            const VivedOzuzoveDezezazudNs::WeakPtr<VivedOzuzoveDezezazudNs::Threading::Thread>&);

    VivedOzuzoveDezezazudNs::Threading::Mutex mutex;
    SharedPtr<IFinalizationQueue> queue ZIDUD_GUARDED_BY(mutex);
    SharedPtr<VivedOzuzoveDezezazudNs::Threading::MessagePump> pump ZIDUD_GUARDED_BY(mutex);
};

// The first response of one responder to a query.
template <class Flags>
struct NameQueryResponse {
    DNSAnswers answers;
    Flags flags = Flags();
    IPAddress responder;
};

// One query with its identifier, sent at most three times a period apart;
// a transmission that cannot be sent counts as lost, so the timer always
// runs on to the end. Created -> Running (Start) -> Answered or Unanswered
// (a timer expiry) or Cancelled (Cancel); leaving Running halts the timer,
// hands the TCP clients to the responder's closer and raises finished once,
// with no lock of the transaction or its verification held.
template <class Traits>
class NameQueryTransaction : public VivedOzuzoveDezezazudNs::SafeObject {
public:
    using Responder = typename Traits::Responder;
    using Client = typename Traits::Client;
    using Flags = typename Traits::Flags;
    using QueryResponse = NameQueryResponse<Flags>;

    static constexpr int Transmissions = 3;

    ~NameQueryTransaction() override;

    // Created -> Running: timer and first transmission; false when the
    // timer cannot run.
    bool Start() ZIDUD_EXCLUDES(this);
    bool SendQuery();
    // Stops the timer and hands the TCP clients to the responder's closer:
    // never closed here, since this runs on the timer thread.
    void Halt() ZIDUD_EXCLUDES(this);
    // Running: stores the first response of each responder.
    bool AddResponse(const IPAddress& responder, const DNSAnswers& answers, Flags flags) ZIDUD_REQUIRES(this);
    // A response that came over TCP: stored when the transaction runs and
    // it is the responder's first, answersReceived then raised; false when
    // the transaction no longer runs.
    bool OfferResponse(const IPAddress& responder, const DNSAnswers& answers, Flags flags) ZIDUD_EXCLUDES(this);
    // Running: the client for the responder, new (to be connected by the
    // caller, without this lock), or empty when the transaction has one
    // already: one TCP retry per transaction, whoever else claims truncation.
    SharedPtr<Client> RetryOverTcp(const IPAddress& responder) ZIDUD_REQUIRES(this);
    // A transaction not yet final becomes Cancelled, is halted and raises
    // finished; false for one already final.
    bool Cancel() ZIDUD_EXCLUDES(this);
    // The message of this transaction's query.
    virtual SharedPtr<typename Traits::Packet> MakeQueryPacket() const = 0;

    const uint16_t id;
    const SharedPtr<DNSQuery> query;
    VivedOzuzoveDezezazudNs::Delegate finished;
    VivedOzuzoveDezezazudNs::Delegate3<const DNSAnswers&, const Flags, const IPAddress&> answersReceived;
    std::map<IPAddress, SharedPtr<Client>> clients ZIDUD_GUARDED_BY(this);
    int state ZIDUD_GUARDED_BY(this) = Responder::Created;
    std::map<IPAddress, QueryResponse> responses ZIDUD_GUARDED_BY(this);
    int retriesLeft ZIDUD_GUARDED_BY(this) = Transmissions;
    const typename Traits::OwnerPtr owner;
    // The handler subscribed to finished, kept alive while it may be raised.
    SharedPtr<VivedOzuzoveDezezazudNs::BaseDelegate> finishedLink;

    void OnTimeout(const VivedOzuzoveDezezazudNs::RawPtr& argument) ZIDUD_EXCLUDES(this);
    ZIDUD_INSTANCE_DELEGATE(NameQueryTransaction, 1, onTimeoutHandler_, OnTimeout,
                            const VivedOzuzoveDezezazudNs::RawPtr&);
    // Last member: destroyed first, waiting for a tick that runs.
    VivedOzuzoveDezezazudNs::Timer timer;

protected:
    NameQueryTransaction(uint16_t id, const SharedPtr<DNSQuery>& query, const SharedPtr<Responder>& owner,
                         uint32_t periodMs);

private:
    // Takes the clients out under the lock and hands them to the closer.
    void HandOverClients() ZIDUD_EXCLUDES(this);
};

// One owned name's check that no other host claims it.
template <class Traits>
class NameVerification : public VivedOzuzoveDezezazudNs::SafeObject, public IOperation {
public:
    using Responder = typename Traits::Responder;
    using Transaction = typename Traits::Transaction;
    using Responses = std::map<IPAddress, NameQueryResponse<typename Traits::Flags>>;

    ~NameVerification() override;

    // False when it has been started already (or its transaction cannot be made).
    bool Start() override ZIDUD_EXCLUDES(this);
    // Cancels the running query (the name then counts as not unique).
    bool Cancel() override ZIDUD_EXCLUDES(this);
    // 0 idle, 1 running, 2 completed, 3 cancelled.
    int GetState() override ZIDUD_EXCLUDES(this);
    int GetResult() ZIDUD_EXCLUDES(this);

    // The end of one of this verification's transactions.
    void OnQueryTransactionFinished(Transaction* which) ZIDUD_EXCLUDES(this);

    const typename Traits::OwnerPtr owner;
    int result ZIDUD_GUARDED_BY(this);
    const std::string name;
    SharedPtr<Transaction> transaction ZIDUD_GUARDED_BY(this);
    bool finished ZIDUD_GUARDED_BY(this) = false;

protected:
    NameVerification(const SharedPtr<Responder>& owner, const std::string& name, int initialResult);

    // A new transaction for the name replaces transaction and is started;
    // false when it could not be made.
    bool StartTransactionLocked() ZIDUD_REQUIRES(this);
    // The responder's transaction for the name under the reserved identifier.
    virtual SharedPtr<Transaction> MakeTransaction(uint16_t id, const SharedPtr<Responder>& responder) = 0;
    // An answered query: sets result (and what goes with it) and returns
    // true, or starts the verification over and returns false.
    virtual bool JudgeLocked(const Responses& responses) ZIDUD_REQUIRES(this) = 0;
};

}  // namespace ORK710_NS
