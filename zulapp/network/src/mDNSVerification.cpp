// Probing of the mDNS host names: the per-name retry, what differs from the
// shared verification (the probe message with the own A record, 250 ms
// apart, and its judgement) and the TCP client.
#include "mDNSVerification.hpp"

#include <algorithm>

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpClient;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpClientConfiguration;

namespace m_dns_verification {
namespace {

// Also the lifetime in the host's own address record, which AnswerQueries sends for address
// questions. A change here therefore affects more than the probes.
constexpr uint16_t ProbeTtl = 30;

}  // namespace
}  // namespace m_dns_verification

// ---- HostServices ----

mDNS::HostServices::HostServices(const std::string& name_, const IPAddress& address_, const SharedPtr<mDNS>& owner_)
    : name(name_), localName(name_ + ".local"), address(address_), owner(owner_),
      addressRecord(localName, m_dns_verification::ProbeTtl, address_) {}

// Takes the timer and the verification out under the lock but waits for their handlers without it.
// Both handlers take the host's lock, so waiting with it held would deadlock.
mDNS::HostServices::~HostServices() {
    SharedPtr<Timer> timer;
    SharedPtr<UniquessVerification> current;
    {
        SafeObjectLock lock(*this);
        timer = retryTimer;
        retryTimer.Reset();
        current = verification;
        verification.Reset();
    }
    if (current) {
        // The handler may be running on another thread: waited for.
        current->completed.UnsubscribeAndWait(onUniquenessVerificationFinished_);
    }
    if (timer) {
        // Waits for a tick under way (unless this is its thread).
        timer->tick.Unsubscribe(startVerification_);
        timer->Dispose();
    }
}

// Replaces the current verification with a new one and starts it. The callers hold the host's
// lock. False means that the responder has gone or memory ran out; the outcome of the start itself
// is not reported.
bool mDNS::HostServices::StartVerification() {
    SharedPtr<mDNS> responder = owner.Lock();
    if (!responder) {
        return false;
    }
    // Made before the old one is touched, so a failure leaves the previous verification and its
    // result in place.
    SharedPtr<UniquessVerification> fresh = MakeShared<UniquessVerification>(responder, localName, address);
    if (!fresh) {
        return false;
    }
    // The previous verification is not cancelled: its transaction runs out
    // on its own and is no longer heard.
    if (verification) {
        verification->completed.Unsubscribe(onUniquenessVerificationFinished_);
    }
    verification = fresh;
    // Stored and subscribed before the start, so that even a probe that ends at once is heard and
    // its handler finds it in the member.
    fresh->completed.Subscribe(onUniquenessVerificationFinished_);
    (void)fresh->Start();
    return true;
}

// Arms the retry timer, which is created on first use and then used again, so a host has a single
// timer for its retries. A delay of 0 arms nothing and still gives true.
bool mDNS::HostServices::ScheduleVerification(uint32_t delayMs) {
    if (!retryTimer) {
        retryTimer = MakeShared<Timer>("ZIDUD.Timer");
        if (!retryTimer) {
            return false;
        }
        // One tick per start. Another retry has to be scheduled by the outcome of the next probe.
        retryTimer->SetAutoReset(false);
        retryTimer->tick.Subscribe(startVerification_);
    }
    if (delayMs == 0) {
        return true;
    }
    retryTimer->SetInterval(delayMs);
    (void)retryTimer->Start();
    return true;
}

int mDNS::HostServices::VerificationResult() { return verification ? verification->GetResult() : NotStarted; }

// Runs on the timer's tick and repeats the probe. StartVerification expects the host's lock, so it
// is taken here.
void mDNS::HostServices::OnRetryTick(const RawPtr&) {
    // Kept alive until the new probe has gone out.
    const SharedPtr<HostServices> self = SharedPtr<HostServices>::FromObject(this);
    if (!self) {
        return;
    }
    {
        SafeObjectLock lock(*this);
        (void)StartVerification();
    }
    // A stop may have let the host go meanwhile.
    ReleaseAfterTick(RawPtr(self));
}

// Called when a probe has ended. If the name is taken, the next probe waits as long as the other
// host's record lives, within fixed limits: a lifetime of 30 seconds asks for 30000 ms, which is
// then clamped. A unique name needs no further step here.
void mDNS::HostServices::OnVerificationFinished() {
    const SharedPtr<HostServices> self = SharedPtr<HostServices>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    if (!verification) {
        return;
    }
    uint32_t ttl = 0;
    int result;
    {
        // Result and lifetime are read under one lock, so they belong to the same judgement. The
        // order is host first, then verification; code holding a verification's lock must not go
        // on to take the host's.
        SafeObjectLock verificationLock(*verification);
        result = verification->result;
        ttl = verification->conflictTtl;
    }
    // A cancelled probe (a lost tie-break) is scheduled again by its canceller.
    if (result == NotUnique && verification->GetState() != 3) {
        (void)ScheduleVerification(std::clamp<uint32_t>(ttl * 1000, MinReprobeDelayMs, MaxReprobeDelayMs));
    }
}

// ---- UniquessVerification ----

mDNS::UniquessVerification::UniquessVerification(const SharedPtr<mDNS>& owner_, const std::string& name_,
                                                 const IPAddress& address_)
    : NameVerification(owner_, name_, NotStarted), address(address_) {}

// The probe asks for any record of the name and carries the own address record as authority.
// Another device probing the same name needs that record for its tie-break, just as CheckConflicts
// uses theirs. Null means that memory ran out.
SharedPtr<mDNS::QueryTransaction> mDNS::UniquessVerification::MakeTransaction(uint16_t id,
                                                                              const SharedPtr<mDNS>& responder) {
    SharedPtr<DNSQuery> question = MakeShared<DNSQuery>(name, DNSTypeAny, false);
    SharedPtr<DNSAbstractAnswer> record = MakeShared<DNSAddressAnswer>(name, m_dns_verification::ProbeTtl, address);
    if (!question || !record) {
        return SharedPtr<QueryTransaction>();
    }
    return MakeShared<QueryTransaction>(id, question, record, responder);
}

// Starts from Unique, so silence means that the name is free. An address record equal to the own
// address is no conflict; a different one, or a missing address on either side, is.
bool mDNS::UniquessVerification::JudgeLocked(const Responses& responses) {
    result = Unique;
    for (const auto& entry : responses) {
        for (const SharedPtr<DNSAbstractAnswer>& answer : entry.second.answers) {
            const auto* a = dynamic_cast<const DNSAddressAnswer*>(answer.Get());
            if (a == nullptr || a->type != DNSTypeA) {
                continue;
            }
            if (!a->address.HasValue() || !address.HasValue() || a->address != address) {
                result = NotUnique;
                conflictTtl = a->ttl;
                // Leaves the inner loop only, so the other responders are still looked at. If two
                // of them conflict, with lifetimes of 30 and then 120, conflictTtl ends up as 120.
                break;
            }
        }
    }
    return true;
}

// ---- QueryTransaction ----

void mDNSNaming::RemoveTransaction(mDNS& responder, mDNS::QueryTransaction& transaction) {
    // The table is keyed by id, so the id is all that is needed to drop the entry.
    responder.RemoveTransaction(transaction.id);
}

mDNS::QueryTransaction::QueryTransaction(uint16_t id_, const SharedPtr<DNSQuery>& query_,
                                         const SharedPtr<DNSAbstractAnswer>& authority, const SharedPtr<mDNS>& owner_)
    : NameQueryTransaction(id_, query_, owner_, ProbeIntervalMs), authorityRecord(authority) {}

// Builds the probe, and Connect uses the same message for the retry over TCP. The id is the one
// reserved in the responder's table, by which an incoming response finds this transaction.
SharedPtr<DNSPacket> mDNS::QueryTransaction::MakeQueryPacket() const {
    DNSAnswers authorities;
    if (authorityRecord) {
        authorities.push_back(authorityRecord);
    }
    return MakeShared<DNSPacket>(id, 0, DNSQueries{query}, DNSAnswers(), authorities, DNSAnswers());
}

// ---- StateFullClient ----

mDNS::StateFullClient::StateFullClient(const IPAddress& responder, const SharedPtr<QueryTransaction>& transaction_)
    : responderAddress(responder), transaction(transaction_) {}

// Close does nothing more to a channel that has already been taken out, so an earlier Close does
// no harm.
mDNS::StateFullClient::~StateFullClient() { Close(); }

// Prepares the message first, without its own lock, because that needs the transaction and the
// responder. If either has gone, it gives false and opens nothing.
bool mDNS::StateFullClient::Connect() {
    const SharedPtr<QueryTransaction> owning = transaction.Lock();
    const SharedPtr<mDNS> responder = owning ? owning->owner.Lock() : SharedPtr<mDNS>();
    const SharedPtr<DNSPacket> message = owning ? owning->MakeQueryPacket() : SharedPtr<DNSPacket>();
    const SharedPtr<BytesBuffer> probe = message ? EncodeFramed(*message) : SharedPtr<BytesBuffer>();
    if (!responder || !probe) {
        return false;
    }
    const uint32_t port = responder->GetPort();
    SafeObjectLock lock(*this);
    // A Close that came first has set done, and the connection is then not opened at all. An
    // existing channel means that Connect has already run.
    if (done || channel) {
        return false;
    }
    channel = MakeShared<TcpClient>("mDNS.TCP.client", responder->channelPriority);
    auto configuration = MakeShared<TcpClientConfiguration>();
    // Drops a partly read message, since a new connection starts a new stream.
    reader.Reset();
    if (!channel || !configuration) {
        channel.Reset();
        return false;
    }
    channel->DataReceived.Subscribe(incomingTCPDataReadyHandler_);
    // Local port 0 lets the system choose a free one.
    configuration->LocalEndPoint(MakeShared<IPEndPoint>(IPAddress(), 0u));
    configuration->RemoteEndPoint(MakeShared<IPEndPoint>(responderAddress, port));
    configuration->SetNoDelay(true);
    if (!channel->Configure(configuration) || !channel->Open()) {
        // Undoes the subscription, so that a failed open leaves the client as it was before the
        // call.
        channel->DataReceived.Unsubscribe(incomingTCPDataReadyHandler_);
        channel.Reset();
        return false;
    }
    // The client connects on its first send and asks the probe again.
    return channel->Send(probe, SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::IDataSink>()) ==
           probe->GetLength();
}

// Final: done is never cleared, so the client cannot connect again. The channel is taken out under
// the lock and closed without it, because OnData needs that lock while the close is waited for.
void mDNS::StateFullClient::Close() {
    SharedPtr<TcpClient> closing;
    {
        SafeObjectLock lock(*this);
        done = true;
        closing = channel;
        channel.Reset();
    }
    if (closing) {
        // Drops the probe still waiting to be sent; waits for the close.
        closing->DataReceived.Unsubscribe(incomingTCPDataReadyHandler_);
        (void)closing->ForceClose();
    }
}

// Cuts the stream into messages under the lock, then offers each one to the transaction without
// it. The first message that is not accepted ends the use of this connection.
void mDNS::StateFullClient::OnData(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>&) {
    const SharedPtr<StateFullClient> self = SharedPtr<StateFullClient>::FromObject(this);
    if (!self || !data || data->GetLength() <= 0) {
        return;
    }
    std::vector<SharedPtr<BytesBuffer>> messages;
    bool followed = false;
    {
        SafeObjectLock lock(*this);
        if (done || !channel) {
            return;
        }
        // A malformed stream makes followed false, and then even the messages cut out before the
        // bad part are not offered.
        followed = reader.Feed(data->UnderlyingBuffer(), data->GetLength(), messages) != DNSStreamReader::Malformed;
    }
    const SharedPtr<QueryTransaction> held = transaction.Lock();
    const SharedPtr<mDNS> responder = held ? held->owner.Lock() : SharedPtr<mDNS>();
    // The connection stays for each response taken while the probe runs.
    bool keep = followed;
    for (size_t i = 0; i < messages.size() && keep; ++i) {
        IncomingDNSPacketBuffering decoder;
        int32_t position = 0;
        const SharedPtr<DNSPacket> message =
            decoder.Feed(messages[i], position) == IncomingComplete ? decoder.GetValue() : SharedPtr<DNSPacket>();
        // A message must be a complete, untruncated response with answers, from a responder other
        // than this device, and the running transaction must accept it. If the second of three
        // messages is truncated, the first has been offered and the third is not looked at.
        keep = message && held && responder && (message->highFlags & DNSAbstractPacket::ResponseFlag) != 0 &&
               !message->answers.empty() && (message->lowFlags & DNSPacket::Truncated) == 0 &&
               responderAddress != responder->GetOwnAddress() &&
               held->OfferResponse(responderAddress, message->answers, message->lowFlags);
    }
    if (!keep) {
        SafeObjectLock lock(*this);
        // Only marks the client, so later data is ignored. Close waits for the channel to close,
        // and this code runs inside that channel's data handler; the channel stays until Close is
        // called from elsewhere.
        done = true;
    }
}

}  // namespace ORK710_NS
