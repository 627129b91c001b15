// LLMNR name verification: one query transaction per owned name, sent three
// times 400 ms apart, judged by the responses (RFC 4795 section 4), with a
// TCP retry towards a responder whose UDP response was truncated.
#include <utility>

#include "LLMNR.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::ChannelWithThread;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpClient;

namespace {

// The finished handler of a verification, kept alive by the transaction it
// listens to, so that a verification released meanwhile is never called.
class FinishedLink final : public VivedOzuzoveDezezazudNs::BaseDelegate {
public:
    FinishedLink(const SharedPtr<LLMNR::UniquessVerification>& verification, LLMNR::QueryTransaction* transaction)
        : target(verification), source(transaction) {}
    void Invoke() override;
    int Count() const override { return 1; }
    bool Equals(const BaseDelegate& other) const override { return &other == this; }

    WeakPtr<LLMNR::UniquessVerification> target;
    LLMNR::QueryTransaction* source;
};

void FinishedLink::Invoke() {
    SharedPtr<LLMNR::UniquessVerification> verification = target.Lock();
    if (verification) {
        verification->OnQueryTransactionFinished(source);
    }
}

}  // namespace

// ---- QueryTransaction ----

LLMNR::QueryTransaction::QueryTransaction(uint16_t id_, const SharedPtr<DNSQuery>& query_,
                                          const SharedPtr<LLMNR>& owner_)
    : id(id_), query(query_), owner(owner_), timer("ZIDUD.Timer") {
    timer.SetAutoReset(false);
    timer.tick.Subscribe(onTimeoutHandler_);
    timer.SetInterval(PeriodMs);
}

LLMNR::QueryTransaction::~QueryTransaction() {
    timer.Stop();
    for (auto& entry : clients) {
        if (entry.second) {
            entry.second->Close();
        }
    }
    timer.tick.Unsubscribe(onTimeoutHandler_);
}

SharedPtr<LLMNRPacket> LLMNR::QueryTransaction::MakeQueryPacket() const {
    return MakeShared<LLMNRPacket>(id, 0, DNSQueries{query}, DNSAnswers(), DNSAnswers(), DNSAnswers());
}

bool LLMNR::QueryTransaction::Start() {
    SafeObjectLock lock(*this);
    if (state != Created || !SendQuery()) {
        return false;
    }
    if (!timer.Start()) {
        return false;
    }
    state = Running;
    return true;
}

bool LLMNR::QueryTransaction::SendQuery() { return owner && owner->SendToGroup(MakeQueryPacket()); }

void LLMNR::QueryTransaction::Halt() {
    timer.Stop();
    std::vector<SharedPtr<StateFullClient>> open;
    {
        SafeObjectLock lock(*this);
        for (auto& entry : clients) {
            open.push_back(entry.second);
        }
    }
    for (SharedPtr<StateFullClient>& client : open) {
        if (client) {
            client->Close();
        }
    }
}

bool LLMNR::QueryTransaction::AddResponse(const IPAddress& responder, const DNSAnswers& answers,
                                          LLMNRPacket::MessageFlagsEnum flags) {
    QueryResponse response;
    response.answers = answers;
    response.flags = flags;
    response.responder = responder;
    return responses.emplace(responder, std::move(response)).second;
}

SharedPtr<LLMNR::StateFullClient> LLMNR::QueryTransaction::RetryOverTcp(const IPAddress& responder) {
    if (clients.find(responder) != clients.end()) {
        return SharedPtr<StateFullClient>();
    }
    SharedPtr<QueryTransaction> self = SharedPtr<QueryTransaction>::FromObject(this);
    SharedPtr<StateFullClient> client = MakeShared<StateFullClient>(responder, self);
    if (!client) {
        return client;
    }
    clients.emplace(responder, client);
    return client;
}

bool LLMNR::QueryTransaction::Cancel() {
    {
        SafeObjectLock lock(*this);
        if (state != Created && state != Running) {
            return false;
        }
        state = Cancelled;
    }
    Halt();
    finished.Invoke();
    return true;
}

void LLMNR::QueryTransaction::OnTimeout(const RawPtr&) {
    // Kept alive until the tick has been handled.
    SharedPtr<QueryTransaction> self = SharedPtr<QueryTransaction>::FromObject(this);
    if (!self) {
        return;
    }
    {
        SafeObjectLock lock(*this);
        if (state != Running) {
            return;
        }
        if (responses.empty()) {
            if (--retriesLeft > 0) {
                if (SendQuery()) {
                    (void)timer.Start();
                }
                return;
            }
            state = Unanswered;
        } else {
            state = Answered;
        }
    }
    Halt();
    if (owner) {
        owner->RemoveTransaction(self);
    }
    finished.Invoke();
}

// ---- StateFullClient ----

LLMNR::StateFullClient::StateFullClient(const IPAddress& responder, const SharedPtr<QueryTransaction>& transaction_)
    : responderAddress(responder), transaction(transaction_), pending(MakeShared<BytesBuffer>()) {}

LLMNR::StateFullClient::~StateFullClient() { Close(); }

bool LLMNR::StateFullClient::Connect() {
    SharedPtr<QueryTransaction> owning = transaction.Lock();
    if (!owning || !owning->owner) {
        return false;
    }
    SafeObjectLock lock(*this);
    if (channel) {
        return true;
    }
    const uint32_t port = owning->owner->GetPort();
    auto local = MakeShared<IPEndPoint>(IPAddress(), 0u);
    auto remote = MakeShared<IPEndPoint>(responderAddress, port);
    auto created = MakeShared<TcpClient>("LLMNR.TCP.client", owning->owner->channelPriority);
    auto configuration = MakeShared<TcpClient::Configuration>();
    if (!local || !remote || !created || !configuration) {
        return false;
    }
    created->DataReceived.Subscribe(incomingTCPDataReadyHandler_);
    configuration->LocalEndPoint(local);
    configuration->RemoteEndPoint(remote);
    configuration->SetKeepAlive(false);
    configuration->SetAutoConnect(true);
    configuration->SetNoDelay(true);
    if (!created->Configure(configuration)) {
        created->DataReceived.Unsubscribe(incomingTCPDataReadyHandler_);
        return false;
    }
    created->ThreadStateChanged.Subscribe(onStateChanged_);
    // Kept before the open: the connection may come up before Open returns.
    channel = created;
    // Opened without this lock: the channel's threads may call back.
    lock.Unlock();
    if (created->Open()) {
        return true;
    }
    created->ThreadStateChanged.Unsubscribe(onStateChanged_);
    created->DataReceived.Unsubscribe(incomingTCPDataReadyHandler_);
    lock.Relock();
    if (channel.Get() == created.Get()) {
        channel.Reset();
    }
    return false;
}

void LLMNR::StateFullClient::Close() {
    SharedPtr<TcpClient> closing;
    {
        SafeObjectLock lock(*this);
        done = true;
        closing = channel;
        channel.Reset();
    }
    if (closing) {
        (void)closing->Close();
        closing->ThreadStateChanged.Unsubscribe(onStateChanged_);
        closing->DataReceived.Unsubscribe(incomingTCPDataReadyHandler_);
    }
}

void LLMNR::StateFullClient::StateChanged(const ChannelWithThread::StateEnum& previous,
                                          const ChannelWithThread::StateEnum& next) {
    if (previous != ChannelWithThread::Running || next != TcpClient::ClientConnected) {
        return;
    }
    SharedPtr<StateFullClient> self = SharedPtr<StateFullClient>::FromObject(this);
    SharedPtr<QueryTransaction> owning = transaction.Lock();
    if (!self || !owning) {
        return;
    }
    SharedPtr<LLMNRPacket> packet = owning->MakeQueryPacket();
    SharedPtr<BytesBuffer> bytes = MakeShared<BytesBuffer>();
    SharedPtr<TcpClient> current;
    {
        SafeObjectLock lock(*this);
        current = channel;
    }
    if (!current) {
        return;
    }
    if (packet && bytes && packet->Encode(bytes) > 0) {
        (void)current->Send(bytes, SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::IDataSink>());
    }
}

void LLMNR::StateFullClient::IncomingTCPDataReady(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>&) {
    SharedPtr<StateFullClient> self = SharedPtr<StateFullClient>::FromObject(this);
    SharedPtr<QueryTransaction> owning = transaction.Lock();
    if (!self || !owning || !data || data->GetLength() <= 0) {
        return;
    }
    SafeObjectLock lock(*this);
    if (done) {
        return;
    }
    // The message is decoded whole (compression pointers may reach back
    // into earlier chunks).
    if (pending->GetLength() + data->GetLength() > MaxTcpMessage ||
        !pending->Append(data->UnderlyingBuffer(), data->GetLength())) {
        done = true;
        return;
    }
    IncomingLLMNRPacketBuffering decoder;
    int32_t position = 0;
    const int result = decoder.Feed(pending, position);
    if (result == IncomingNeedMore) {
        return;
    }
    // The exchange is over whatever came: one response is all it wants.
    // The channel itself is closed when the transaction halts (a channel
    // cannot be closed from its own pump thread).
    done = true;
    if (result != IncomingComplete) {
        return;
    }
    SharedPtr<LLMNRPacket> message = decoder.GetValue();
    const SharedPtr<LLMNR> owner = owning->owner;
    lock.Unlock();
    if (!message || (message->highFlags & DNSAbstractPacket::ResponseFlag) == 0 || message->answers.empty() ||
        (message->messageFlags & LLMNRPacket::Truncated) != 0 || !owner) {
        return;
    }
    // Our own answer does not count.
    if (!(responderAddress != owner->OwnAddress())) {
        return;
    }
    bool added = false;
    {
        SafeObjectLock transactionLock(*owning);
        if (owning->state == Running) {
            added = owning->AddResponse(responderAddress, message->answers, message->messageFlags);
        }
    }
    if (added) {
        owning->answersReceived.Invoke(message->answers, message->messageFlags, responderAddress);
    }
}

// ---- UniquessVerification ----

LLMNR::UniquessVerification::UniquessVerification(const SharedPtr<LLMNR>& owner_, const std::string& name_)
    : owner(owner_), name(name_) {}

LLMNR::UniquessVerification::~UniquessVerification() {
    SafeObjectLock lock(*this);
    transaction.Reset();
    owner.Reset();
}

int LLMNR::UniquessVerification::GetResult() {
    SafeObjectLock lock(*this);
    return result;
}

bool LLMNR::UniquessVerification::Start() {
    SafeObjectLock lock(*this);
    if (transaction) {
        return false;
    }
    StartTransactionLocked();
    return true;
}

void LLMNR::UniquessVerification::StartTransactionLocked() {
    SharedPtr<UniquessVerification> self = SharedPtr<UniquessVerification>::FromObject(this);
    SharedPtr<DNSQuery> query = MakeShared<DNSQuery>(name, DNSTypeAny, false);
    if (!self || !query || !owner) {
        return;
    }
    const uint16_t id = owner->ReserveTransactionId();
    SharedPtr<QueryTransaction> created = MakeShared<QueryTransaction>(id, query, owner);
    if (!created) {
        return;
    }
    SharedPtr<FinishedLink> link = MakeShared<FinishedLink>(self, created.Get());
    if (!link) {
        return;
    }
    created->finished.Subscribe(*link);
    created->finishedLink = link;
    transaction = created;
    (void)owner->RegisterTransaction(created);
    (void)created->Start();
}

void LLMNR::UniquessVerification::OnQueryTransactionFinished(QueryTransaction* which) {
    SharedPtr<UniquessVerification> self = SharedPtr<UniquessVerification>::FromObject(this);
    if (!self) {
        return;
    }
    bool raise = false;
    {
        SafeObjectLock lock(*this);
        if (!transaction || transaction.Get() != which) {
            return;
        }
        int state = 0;
        std::map<IPAddress, QueryResponse> responses;
        {
            SafeObjectLock transactionLock(*transaction);
            state = transaction->state;
            responses = transaction->responses;
        }
        if (state == Unanswered) {
            result = Unique;
            finished = true;
        } else if (state == Cancelled) {
            result = NotUnique;
            finished = true;
        } else if (state == Answered) {
            const IPAddress own = owner ? owner->OwnAddress() : IPAddress("");
            int judged = Unique;
            int owners = 0;
            for (const auto& entry : responses) {
                if ((entry.second.flags & LLMNRPacket::Tentative) != 0) {
                    // Another host verifying the same name: the lower address keeps it.
                    if (entry.first < own) {
                        judged = NotUnique;
                    }
                } else if (++owners == 1) {
                    judged = NotUnique;
                } else {
                    break;
                }
            }
            if (owners >= 2) {
                // More than one host claims the name: tell them (RFC 4795
                // section 4.2) and verify again.
                SharedPtr<DNSQuery> question = MakeShared<DNSQuery>(name, DNSTypeAny, false);
                SharedPtr<LLMNRPacket> notice = MakeShared<LLMNRPacket>(0, 0, DNSQueries{question}, DNSAnswers(),
                                                                        DNSAnswers(), DNSAnswers());
                if (notice && question && owner) {
                    notice->messageFlags = LLMNRPacket::Conflict;
                    (void)owner->SendToGroup(notice);
                }
                StartTransactionLocked();
            } else {
                result = judged;
                finished = true;
            }
        }
        raise = finished;
    }
    if (raise) {
        completed.Invoke();
    }
}

bool LLMNR::UniquessVerification::Cancel() {
    SharedPtr<QueryTransaction> current;
    {
        SafeObjectLock lock(*this);
        current = transaction;
    }
    // Raised finished takes this verification's lock again: not held here.
    return current && current->Cancel();
}

int LLMNR::UniquessVerification::GetState() {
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

}  // namespace ORK710_NS
