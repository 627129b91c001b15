// LLMNR name verification: what differs from the shared verification (the
// query, its 400 ms period, the judgement by the responses of RFC 4795
// section 4) and the TCP retry towards a responder whose UDP response was
// truncated.
#include "LLMNR.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::ChannelWithThread;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpClient;

// ---- QueryTransaction ----

void LLMNRNaming::RemoveTransaction(LLMNR& responder, LLMNR::QueryTransaction& transaction) {
    // The timeout path of the shared transaction calls this after Halt, with the transaction's
    // lock released. FromObject makes a counted reference from the bare one, so the transaction
    // stays alive during the call.
    responder.RemoveTransaction(SharedPtr<LLMNR::QueryTransaction>::FromObject(&transaction));
}

LLMNR::QueryTransaction::QueryTransaction(uint16_t id_, const SharedPtr<DNSQuery>& query_,
                                          const SharedPtr<LLMNR>& owner_)
    : NameQueryTransaction(id_, query_, owner_, PeriodMs) {}

// Each multicast transmission and the TCP retry build their packet here, so all of them carry the
// same id and the same single question.
SharedPtr<LLMNRPacket> LLMNR::QueryTransaction::MakeQueryPacket() const {
    return MakeShared<LLMNRPacket>(id, 0, DNSQueries{query}, DNSAnswers(), DNSAnswers(), DNSAnswers());
}

// ---- StateFullClient ----

LLMNR::StateFullClient::StateFullClient(const IPAddress& responder, const SharedPtr<QueryTransaction>& transaction_)
    : responderAddress(responder), transaction(transaction_) {}

// The subscribed handlers belong to this object, so Close must detach them before it goes. After
// an earlier Close this finds no channel and does nothing more.
LLMNR::StateFullClient::~StateFullClient() { Close(); }

// Returns true when a channel exists, whether opened now or by an earlier call. After Close it
// returns false for good, since nothing here clears done.
bool LLMNR::StateFullClient::Connect() {
    SharedPtr<QueryTransaction> owning = transaction.Lock();
    if (!owning || !owning->owner) {
        return false;
    }
    SafeObjectLock lock(*this);
    if (channel || done) {
        return static_cast<bool>(channel);
    }
    const uint32_t port = owning->owner->GetPort();
    // Port 0 leaves the choice of the local port to the network stack.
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
    // Must come before Open: reaching the connected state is what makes StateChanged send the
    // query, and a missed change would leave the connection idle.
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
    // Close may have taken the channel out while the lock was free, so the member is cleared only
    // if it still holds the channel created here.
    lock.Relock();
    if (channel.Get() == created.Get()) {
        channel.Reset();
    }
    return false;
}

// The channel is taken out under the lock but closed without it, because the channel's handlers
// take the same lock. With two callers at once, only the first finds a channel to close.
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
    // Only the step from Running to ClientConnected sends the query; other state changes, such as
    // a disconnect, are ignored.
    if (previous != ChannelWithThread::Running || next != TcpClient::ClientConnected) {
        return;
    }
    // Both references are held to the end of the handler, so neither this client nor its
    // transaction can be destroyed while the query is built and sent.
    SharedPtr<StateFullClient> self = SharedPtr<StateFullClient>::FromObject(this);
    SharedPtr<QueryTransaction> owning = transaction.Lock();
    if (!self || !owning) {
        return;
    }
    const SharedPtr<LLMNRPacket> packet = owning->MakeQueryPacket();
    const SharedPtr<BytesBuffer> bytes = packet ? EncodeFramed(*packet) : SharedPtr<BytesBuffer>();
    SharedPtr<TcpClient> current;
    {
        // Close may empty the member at any moment. The copy keeps the channel alive for Send,
        // which then runs without the lock.
        SafeObjectLock lock(*this);
        current = channel;
    }
    if (!current) {
        return;
    }
    if (bytes) {
        (void)current->Send(bytes, SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::IDataSink>());
    }
}

// Collects stream data until one whole message is there, then offers its answers to the
// transaction as if they had come by UDP.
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
    std::vector<SharedPtr<BytesBuffer>> messages;
    // TCP may split a message anywhere. The reader is a member and keeps the part received so far,
    // so an empty list without a Malformed outcome means waiting for the next call.
    const int outcome = reader.Feed(data->UnderlyingBuffer(), data->GetLength(), messages);
    if (outcome != DNSStreamReader::Malformed && messages.empty()) {
        return;
    }
    // The exchange is over whatever came: one response is all it wants.
    // The channel itself is closed when the transaction halts (a channel
    // cannot be closed from its own pump thread).
    done = true;
    // Empty at this point means the stream was malformed before a first message was complete. With
    // done set, later data is ignored.
    if (messages.empty()) {
        return;
    }
    IncomingLLMNRPacketBuffering decoder;
    int32_t position = 0;
    if (decoder.Feed(messages.front(), position) != IncomingComplete) {
        return;
    }
    SharedPtr<LLMNRPacket> message = decoder.GetValue();
    const SharedPtr<LLMNR> owner = owning->owner;
    // OfferResponse takes the transaction's lock and then raises answersReceived, so this client's
    // lock is not held across it.
    lock.Unlock();
    // Only a response with at least one answer counts. One that is truncated even over TCP is
    // dropped, with no further retry from here.
    if (!message || (message->highFlags & DNSAbstractPacket::ResponseFlag) == 0 || message->answers.empty() ||
        (message->messageFlags & LLMNRPacket::Truncated) != 0 || !owner) {
        return;
    }
    // Our own answer does not count.
    if (!(responderAddress != owner->OwnAddress())) {
        return;
    }
    (void)owning->OfferResponse(responderAddress, message->answers, message->messageFlags);
}

// ---- UniquessVerification ----

LLMNR::UniquessVerification::UniquessVerification(const SharedPtr<LLMNR>& owner_, const std::string& name_)
    : NameVerification(owner_, name_, Pending) {}

SharedPtr<LLMNR::QueryTransaction> LLMNR::UniquessVerification::MakeTransaction(uint16_t id,
                                                                                const SharedPtr<LLMNR>& responder) {
    // Type ANY makes the question cover whatever records another host holds for the name, not just
    // addresses.
    SharedPtr<DNSQuery> query = MakeShared<DNSQuery>(name, DNSTypeAny, false);
    return query ? MakeShared<QueryTransaction>(id, query, responder) : SharedPtr<QueryTransaction>();
}

// Called with the verification's lock held, once a transaction ended with responses. True means
// result is decided; false means a new round was requested and result is left as it was.
bool LLMNR::UniquessVerification::JudgeLocked(const Responses& responses) {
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
            // One established owner is enough to lose the name. The second one ends the loop,
            // since further responses cannot change the outcome.
            judged = NotUnique;
        } else {
            break;
        }
    }
    // Reached with owners at 0, 1 or 2. With 0, the tentative responses alone decided; with 1,
    // judged is NotUnique.
    if (owners < 2) {
        result = judged;
        return true;
    }
    // More than one host claims the name: tell them (RFC 4795 section 4.2)
    // and verify again.
    SharedPtr<DNSQuery> question = MakeShared<DNSQuery>(name, DNSTypeAny, false);
    SharedPtr<LLMNRPacket> notice =
        MakeShared<LLMNRPacket>(0, 0, DNSQueries{question}, DNSAnswers(), DNSAnswers(), DNSAnswers());
    // The notice is best effort: if it cannot be built or sent, the new round is started all the
    // same.
    if (notice && question && owner) {
        notice->messageFlags = LLMNRPacket::Conflict;
        (void)owner->SendToGroup(notice);
    }
    (void)StartTransactionLocked();
    // The caller then leaves finished unset and does not raise completed, so listeners hear
    // nothing of this round.
    return false;
}

}  // namespace ORK710_NS
