// Probing of the mDNS host names: the per-name retry, the verification, the
// query transaction (three probes 250 ms apart) and its TCP client.
#include "mDNSVerification.hpp"

#include <algorithm>

namespace ORK710_NS {

namespace {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpClient;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpClientConfiguration;

constexpr uint16_t ProbeTtl = 30;
constexpr uint32_t ProbeIntervalMs = 250;

}  // namespace

// ---- HostServices ----

mDNS::HostServices::HostServices(const std::string& name_, const IPAddress& address_, const SharedPtr<mDNS>& owner_)
    : name(name_), localName(name_ + ".local"), address(address_), owner(owner_),
      addressRecord(localName, ProbeTtl, address_) {}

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
        current->completed.Unsubscribe(onUniquenessVerificationFinished_);
    }
    if (timer) {
        // Waits for a tick under way (unless this is its thread).
        timer->tick.Unsubscribe(startVerification_);
        timer->Dispose();
    }
}

bool mDNS::HostServices::StartVerification() {
    SharedPtr<mDNS> responder = owner.Lock();
    if (!responder) {
        return false;
    }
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
    fresh->completed.Subscribe(onUniquenessVerificationFinished_);
    (void)fresh->Start();
    return true;
}

bool mDNS::HostServices::ScheduleVerification(uint16_t delayMs) {
    if (!retryTimer) {
        retryTimer = MakeShared<Timer>("ZIDUD.Timer");
        if (!retryTimer) {
            return false;
        }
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

int mDNS::HostServices::VerificationResult() { return verification ? verification->Result() : NotStarted; }

bool mDNS::HostServices::CancelVerification() { return verification && verification->Cancel(); }

void mDNS::HostServices::OnRetryTick(const RawPtr&) {
    // Kept alive until the new probe has gone out.
    const SharedPtr<HostServices> self = SharedPtr<HostServices>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    (void)StartVerification();
}

void mDNS::HostServices::OnVerificationFinished() {
    const SharedPtr<HostServices> self = SharedPtr<HostServices>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    if (!verification) {
        return;
    }
    uint16_t ttl = 0;
    int result;
    {
        SafeObjectLock verificationLock(*verification);
        result = verification->result;
        ttl = verification->conflictTtl;
    }
    if (result == NotUnique) {
        (void)ScheduleVerification(static_cast<uint16_t>(std::min<uint16_t>(ttl, 30) * 1000));
    }
}

// ---- UniquessVerification ----

mDNS::UniquessVerification::UniquessVerification(const SharedPtr<mDNS>& owner_, const std::string& name_,
                                                 const IPAddress& address_)
    : owner(owner_), name(name_), address(address_) {}

mDNS::UniquessVerification::~UniquessVerification() {
    SharedPtr<QueryTransaction> current;
    {
        SafeObjectLock lock(*this);
        current = transaction;
        transaction.Reset();
    }
    if (current) {
        current->finished.Unsubscribe(onQueryTransactionFinished_);
    }
}

int mDNS::UniquessVerification::Result() {
    SafeObjectLock lock(*this);
    return result;
}

bool mDNS::UniquessVerification::Start() {
    SafeObjectLock lock(*this);
    if (transaction) {
        return false;
    }
    SharedPtr<mDNS> responder = owner.Lock();
    if (!responder) {
        return false;
    }
    result = Pending;
    SharedPtr<DNSQuery> question = MakeShared<DNSQuery>(name, DNSTypeAny, false);
    SharedPtr<DNSAbstractAnswer> record = MakeShared<DNSAddressAnswer>(name, ProbeTtl, address);
    const uint16_t id = responder->ReserveTransactionId();
    SharedPtr<QueryTransaction> made;
    if (question && record) {
        made = MakeShared<QueryTransaction>(id, question, record, responder);
    }
    if (!made) {
        responder->ReleaseTransactionId(id);
        return false;
    }
    transaction = made;
    made->finished.Subscribe(onQueryTransactionFinished_);
    (void)responder->RegisterTransaction(made);
    SafeObjectLock transactionLock(*made);
    (void)made->Start();
    return true;
}

bool mDNS::UniquessVerification::Cancel() {
    SafeObjectLock lock(*this);
    if (!transaction) {
        return false;
    }
    const SharedPtr<QueryTransaction> current = transaction;
    return current->Cancel();
}

int mDNS::UniquessVerification::GetState() {
    SafeObjectLock lock(*this);
    if (!transaction) {
        return 0;
    }
    if (!finished) {
        return 1;
    }
    SafeObjectLock transactionLock(*transaction);
    switch (transaction->state) {
        case Running:
            return 1;
        case Answered:
        case Unanswered:
            return 2;
        case Cancelled:
            return 3;
        default:
            return 0;
    }
}

void mDNS::UniquessVerification::OnQueryTransactionFinished() {
    const SharedPtr<UniquessVerification> self = SharedPtr<UniquessVerification>::FromObject(this);
    if (!self) {
        return;
    }
    {
        SafeObjectLock lock(*this);
        if (!transaction) {
            return;
        }
        int state;
        std::map<IPAddress, QueryResponse> responses;
        {
            SafeObjectLock transactionLock(*transaction);
            state = transaction->state;
            responses = transaction->responses;
        }
        if (state == Unanswered) {
            result = Unique;
        } else if (state == Cancelled) {
            result = NotUnique;
        } else {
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
                        break;
                    }
                }
            }
        }
        finished = true;
    }
    completed.Invoke();
}

// ---- QueryTransaction ----

mDNS::QueryTransaction::QueryTransaction(uint16_t id_, const SharedPtr<DNSQuery>& query_,
                                         const SharedPtr<DNSAbstractAnswer>& authority, const SharedPtr<mDNS>& owner_)
    : id(id_), query(query_), authorityRecord(authority), timer(MakeShared<Timer>("ZIDUD.Timer")), owner(owner_) {
    if (!timer) {
        Dispose();
        return;
    }
    timer->SetAutoReset(false);
    timer->SetInterval(ProbeIntervalMs);
    timer->tick.Subscribe(onTimeoutHandler_);
}

mDNS::QueryTransaction::~QueryTransaction() {
    std::map<IPAddress, SharedPtr<StateFullClient>> closing;
    SharedPtr<Timer> stopping;
    {
        SafeObjectLock lock(*this);
        closing.swap(clients);
        stopping = timer;
        timer.Reset();
    }
    for (auto& entry : closing) {
        entry.second->Close();
    }
    if (stopping) {
        stopping->tick.Unsubscribe(onTimeoutHandler_);
        stopping->Dispose();
    }
}

SharedPtr<DNSPacket> mDNS::QueryTransaction::ProbeMessage() const {
    DNSAnswers authorities;
    if (authorityRecord) {
        authorities.push_back(authorityRecord);
    }
    return MakeShared<DNSPacket>(id, 0, DNSQueries{query}, DNSAnswers(), authorities, DNSAnswers());
}

bool mDNS::QueryTransaction::Start() {
    if (state != Created) {
        return false;
    }
    if (SendQuery() && timer && timer->Start()) {
        state = Running;
        return true;
    }
    return false;
}

bool mDNS::QueryTransaction::SendQuery() {
    SharedPtr<mDNS> responder = owner.Lock();
    return responder && responder->SendToGroup(ProbeMessage());
}

void mDNS::QueryTransaction::Halt() {
    if (timer) {
        timer->Stop();
    }
    for (auto& entry : clients) {
        entry.second->Close();
    }
}

bool mDNS::QueryTransaction::AddResponse(const IPAddress& responder, const DNSAnswers& answers,
                                         DNSPacket::MessageLowFlagsEnum flags) {
    if (responses.count(responder) != 0) {
        return false;
    }
    QueryResponse response;
    response.answers = answers;
    response.flags = flags;
    response.address = responder;
    responses[responder] = response;
    return true;
}

void mDNS::QueryTransaction::RetryOverTcp(const IPAddress& responder) {
    if (clients.count(responder) != 0) {
        return;
    }
    SharedPtr<mDNS> self = owner.Lock();
    SharedPtr<StateFullClient> client =
        MakeShared<StateFullClient>(responder, SharedPtr<QueryTransaction>::FromObject(this));
    SharedPtr<BytesBuffer> probe = MakeShared<BytesBuffer>();
    SharedPtr<DNSPacket> message = ProbeMessage();
    if (!self || !client || !probe || !message) {
        return;
    }
    clients[responder] = client;
    (void)message->Encode(probe);
    (void)client->Connect(self->GetPort(), self->channelPriority, probe);
}

bool mDNS::QueryTransaction::Cancel() {
    {
        SafeObjectLock lock(*this);
        if (state != Created && state != Running) {
            return false;
        }
        state = Cancelled;
        Halt();
    }
    finished.Invoke();
    return true;
}

void mDNS::QueryTransaction::OnTimeout(const RawPtr&) {
    const SharedPtr<QueryTransaction> self = SharedPtr<QueryTransaction>::FromObject(this);
    const SharedPtr<mDNS> responder = owner.Lock();
    if (!self || !responder) {
        return;
    }
    {
        SafeObjectLock lock(*this);
        if (state != Running) {
            return;
        }
        if (!responses.empty()) {
            state = Answered;
        } else {
            const int taken = retriesLeft--;
            if (taken != 1) {
                if (SendQuery()) {
                    (void)timer->Start();
                }
                return;
            }
            state = Unanswered;
        }
        Halt();
    }
    // Removed after the lock is released: the table's mutex is never taken
    // inside a transaction's lock while another thread holds it the other way.
    responder->RemoveTransaction(id);
    finished.Invoke();
}

// ---- StateFullClient ----

mDNS::StateFullClient::StateFullClient(const IPAddress& responder, const SharedPtr<QueryTransaction>& transaction_)
    : responderAddress(responder), transaction(transaction_) {}

mDNS::StateFullClient::~StateFullClient() { Close(); }

bool mDNS::StateFullClient::Connect(uint32_t port, int32_t priority, const SharedPtr<BytesBuffer>& probe) {
    SafeObjectLock lock(*this);
    channel = MakeShared<TcpClient>("mDNS.TCP.client", priority);
    auto configuration = MakeShared<TcpClientConfiguration>();
    pending = MakeShared<BytesBuffer>();
    if (!channel || !configuration || !pending) {
        channel.Reset();
        return false;
    }
    channel->DataReceived.Subscribe(incomingTCPDataReadyHandler_);
    configuration->LocalEndPoint(MakeShared<IPEndPoint>(IPAddress(), 0u));
    configuration->RemoteEndPoint(MakeShared<IPEndPoint>(responderAddress, port));
    configuration->SetNoDelay(true);
    if (!channel->Configure(configuration) || !channel->Open()) {
        channel->DataReceived.Unsubscribe(incomingTCPDataReadyHandler_);
        channel.Reset();
        return false;
    }
    // The client connects on its first send and asks the probe again.
    return channel->Send(probe, SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::IDataSink>()) ==
           probe->GetLength();
}

void mDNS::StateFullClient::Close() {
    SharedPtr<TcpClient> closing;
    {
        SafeObjectLock lock(*this);
        closing = channel;
        channel.Reset();
    }
    if (closing) {
        // Posted, not waited for: this may run on the client's own thread.
        closing->DataReceived.Unsubscribe(incomingTCPDataReadyHandler_);
        (void)closing->ForceClose();
    }
}

void mDNS::StateFullClient::OnData(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>&) {
    const SharedPtr<StateFullClient> self = SharedPtr<StateFullClient>::FromObject(this);
    if (!self || !data || data->GetLength() <= 0) {
        return;
    }
    SharedPtr<DNSPacket> message;
    {
        SafeObjectLock lock(*this);
        if (done || !channel || !pending || !pending->Append(data->UnderlyingBuffer(), data->GetLength())) {
            return;
        }
        IncomingDNSPacketBuffering decoder;
        int32_t position = 0;
        const int result = decoder.Feed(pending, position);
        if (result == IncomingNeedMore) {
            return;
        }
        if (result == IncomingComplete) {
            message = decoder.GetValue();
        }
        pending = MakeShared<BytesBuffer>();
    }
    bool keep = false;
    bool raise = false;
    SharedPtr<QueryTransaction> held = transaction.Lock();
    SharedPtr<mDNS> responder = held ? held->owner.Lock() : SharedPtr<mDNS>();
    if (message && held && responder && (message->highFlags & DNSAbstractPacket::ResponseFlag) != 0 &&
        !message->answers.empty() && (message->lowFlags & DNSPacket::Truncated) == 0 &&
        responderAddress != responder->GetOwnAddress()) {
        SafeObjectLock lock(*held);
        if (held->state == Running) {
            raise = held->AddResponse(responderAddress, message->answers, message->lowFlags);
            keep = true;
        }
    }
    if (raise) {
        held->answersReceived.Invoke(message->answers, message->lowFlags, responderAddress);
    }
    if (!keep) {
        SafeObjectLock lock(*this);
        done = true;
    }
}

}  // namespace ORK710_NS
