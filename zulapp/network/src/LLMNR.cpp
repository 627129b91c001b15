// The LLMNR responder: its channels, the owned names, answering queries over
// UDP and TCP, and the tables of verifications and query transactions.
#include "LLMNR.hpp"

#include <cstdlib>
#include <ctime>

#include <unistd.h>
#include <utility>

#include "EthernetManager.hpp"
#include "Gos.h"
#include "OwnedHostNames.hpp"
#include "ReservedArea.hpp"
#include "ResponderChannels.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpServer;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::Udp;
using VivedOzuzoveDezezazudNs::Threading::MutexHold;

namespace llmnr {
namespace {

const IPAddress GroupAddress("224.0.0.252");

// Yields null when the buffer cannot be created, so callers test the result before sending.
SharedPtr<BytesBuffer> Encoded(const DNSAbstractPacket& packet) {
    SharedPtr<BytesBuffer> out = MakeShared<BytesBuffer>();
    if (out) {
        (void)packet.Encode(out);
    }
    return out;
}

void MakeResponder(SharedPtr<INameResponder>& responder) { responder = MakeShared<LLMNR>(); }

}  // namespace
}  // namespace llmnr

// Registers the factory through which the supervisor can create a responder without naming the
// class. The object starts with its default port, and Build then takes the configured one.
void InstallLlmnr() { Supervisor::SetLlmnrFactory(llmnr::MakeResponder); }

// Each mutex guards its own data: transactionsMutex the query table, verificationsMutex the table
// by name, and endPointsMutex both endPoints and names. Slow work such as closing channels or
// cancelling transactions is done after the mutex in question is released.
LLMNR::LLMNR(uint32_t port_)
    : transactionsMutex("Mutex"), verificationsMutex("Mutex"), port(port_), endPointsMutex("Mutex") {}

LLMNR::~LLMNR() {
    SafeObjectLock lock(*this);
    // Does nothing if the responder was not started or has been stopped already.
    StopResponder();
    supervisor.Reset();
}

void LLMNR::Build(const SharedPtr<Supervisor>& root) {
    SafeObjectLock lock(*this);
    if (root.Get() != supervisor.Get()) {
        supervisor = root;
    }
    clientCloser.Use(root);
    if (supervisor) {
        // End points that already exist keep the old port; a new one reaches them at the next
        // StartResponder.
        port = supervisor->data.llmnrPort;
    }
}

bool LLMNR::Start() {
    IpNodeStruct node;
    SharedPtr<Supervisor> root;
    {
        // Held just long enough to copy the pointer, so the Ethernet configuration is read without
        // this object's lock. The copy keeps the supervisor alive meanwhile.
        SafeObjectLock lock(*this);
        root = supervisor;
    }
    if (root && root->ethernet) {
        node = root->ethernet->GetCurrentConfiguration().ipNode;
    } else {
        node.address = IPAddress("");
    }
    // The interface reads 0.0.0.0 while it has no IPv4 address.
    if (!node.address.HasValue() || node.address.GetHostOrder() == 0) {
        // A device (or PC) without an IPv4 address yet: nothing to answer
        // for until the next network change starts the responder again.
        LogPrint("LLMNR: no IPv4 address, waiting for a network change");
        // A missing address counts as success, but started stays false, so IsStarted tells the two
        // outcomes apart.
        return true;
    }
    return StartResponder(node.address, node.netmask);
}

bool LLMNR::StartResponder(const IpNodeStruct& node) { return StartResponder(node.address, node.netmask); }

bool LLMNR::IsStarted() { return started.load(); }

void LLMNR::SetTcpTimeout(uint32_t milliseconds) { tcpConnections.SetTimeout(milliseconds); }

bool LLMNR::Stop() {
    SafeObjectLock lock(*this);
    StopResponder();
    return true;
}

std::vector<std::string> LLMNR::GetNames() {
    // The caller gets a copy, so it can walk the names and start verifications without holding the
    // mutex.
    MutexHold hold(endPointsMutex);
    return names;
}

bool LLMNR::StartResponder(const IPAddress& ownAddress, const IPAddress& netmask) {
    SafeObjectLock lock(*this);
    // A running responder is left untouched. To move to another address, it has to be stopped
    // first.
    if (started.load()) {
        return false;
    }
    // 1. The three names from the device identity.
    const std::vector<std::string> owned = OwnedHostNames(253);
    const std::string family = ReservedArea::PublicFamilyName().GetBuffer();
    const std::string serial = ReservedArea::SerialNumber().GetBuffer();
    // A family "Abc" with serial "12" gives "abc-12", and without a family the serial stands
    // alone. Lower case is required because the name serves as a key into verifications, whose
    // keys StartVerification lowers too.
    hostName = LowerCase(family.empty() ? serial : family + "-" + serial);
    // The priority is the midpoint of the range the system reports, combined with the normal class
    // flag.
    channelPriority = static_cast<int>(GOS_PRIORITY_CLASS_NORMAL |
                                       ((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2));

    // 2. End points.
    if (port > 65535 || !ownAddress.HasValue()) {
        // The port is held in 32 bits, so values beyond the 16-bit range are possible and are
        // refused here. Nothing is open yet, so a plain return is enough.
        return false;
    }
    // The three share one port. The response channel is bound to the unicast point, the TCP server
    // and the query channel use the local one, and SendToGroup sends to the group.
    SharedPtr<IPEndPoint> local = MakeShared<IPEndPoint>(IPAddress(), port);
    SharedPtr<IPEndPoint> group = MakeShared<IPEndPoint>(llmnr::GroupAddress, port);
    SharedPtr<IPEndPoint> unicast = MakeShared<IPEndPoint>(ownAddress, port);
    if (!local || !group || !unicast) {
        return false;
    }

    // 3. Channels; a failed start closes what it opened.
    SharedPtr<Udp> response = MakeShared<Udp>("LLMNR.Response", channelPriority);
    SharedPtr<TcpServer> server = MakeShared<TcpServer>("LLMNR.TCP.Server", channelPriority);
    SharedPtr<Udp> query = MakeShared<Udp>("LLMNR.Query", channelPriority);
    // Closes in the reverse of the opening order and then withdraws the published end points and
    // names, so a failed start leaves no channel behind for CurrentEndPoints to hand out.
    auto fail = [&]() {
        CloseChannel(query, incomingUDPDataReadyHandler_);
        CloseServer(server, tcpConnections, incomingTCPDataReadyHandler_, connectedHandler_, disconnectedHandler_);
        CloseChannel(response, incomingUDPDataReadyHandler_);
        MutexHold hold(endPointsMutex);
        endPoints = EndPoints();
        names.clear();
        return false;
    };
    if (!response || !server || !query) {
        return fail();
    }
    {
        // Published before the channels open, because a handler may run as soon as its channel
        // does and reads these through CurrentEndPoints.
        MutexHold hold(endPointsMutex);
        endPoints.responseChannel = response;
        endPoints.server = server;
        endPoints.unicast = unicast;
        endPoints.group = group;
        endPoints.netmask = netmask;
        names = owned;
    }
    // The conditions are tried in order and the first failure skips the rest. The query channel
    // comes last, so questions sent to the group start arriving when the channel that carries the
    // replies is already open.
    if (!OpenChannel(*response, incomingUDPDataReadyHandler_, *unicast, nullptr) ||
        !OpenServer(server, tcpConnections, incomingTCPDataReadyHandler_, connectedHandler_, disconnectedHandler_,
                    *local) ||
        !OpenChannel(*query, incomingUDPDataReadyHandler_, *local, &llmnr::GroupAddress)) {
        return fail();
    }

    // Set only after everything has opened, since these are the members StopResponder closes.
    queryChannel = query;
    tcpServer = server;
    localEndPoint = local;

    // 4. Every start verifies all names again. Started first: a reply to a
    // first query may come back before the last name's query is sent.
    started.store(true);
    for (const std::string& name : owned) {
        (void)StartVerification(name);
    }
    return true;
}

void LLMNR::StopResponder() {
    // The exchange lets a single caller do the teardown; a second stop finds false and returns.
    if (!started.exchange(false)) {
        return;
    }
    // Channels first: after their close no handler runs any more.
    CloseChannel(queryChannel, incomingUDPDataReadyHandler_);
    CloseServer(tcpServer, tcpConnections, incomingTCPDataReadyHandler_, connectedHandler_, disconnectedHandler_);
    EndPoints released;
    {
        // A late timer tick finds no channel and sends nothing.
        MutexHold hold(endPointsMutex);
        // Taking the end points out under the mutex and closing the response channel after its
        // release matters, as that channel's handler takes the same mutex in CurrentEndPoints.
        std::swap(released, endPoints);
        names.clear();
    }
    CloseChannel(released.responseChannel, incomingUDPDataReadyHandler_);
    // The transactions are cancelled outside the table's mutex: their
    // finished handlers take the verifications' locks.
    std::map<uint16_t, SharedPtr<QueryTransaction>> running;
    {
        MutexHold hold(transactionsMutex);
        // The table is empty from here on, so late replies match nothing and RegisterTransaction
        // refuses identifiers that were reserved before the stop.
        running.swap(transactions);
    }
    CancelTransactions(running);
    std::map<std::string, SharedPtr<UniquessVerification>> dropped;
    {
        MutexHold hold(verificationsMutex);
        dropped.swap(verifications);
    }
    // The verifications are let go with verificationsMutex already released, so their destructors
    // do not run under it.
    dropped.clear();
    localEndPoint.Reset();
}

// Returns a snapshot whose shared pointers keep the channels and end points alive even if
// StopResponder swaps them out a moment later. An empty unicast pointer means there is no running
// responder, and callers check for it.
LLMNR::EndPoints LLMNR::CurrentEndPoints() {
    MutexHold hold(endPointsMutex);
    return endPoints;
}

IPAddress LLMNR::OwnAddress() {
    const EndPoints current = CurrentEndPoints();
    return current.unicast ? current.unicast->GetAddress() : IPAddress("");
}

// Without a current unicast end point no sender counts as on the link.
bool LLMNR::IsSenderOnLink(const IPAddress& sender) {
    const EndPoints current = CurrentEndPoints();
    return current.unicast && IsOnLink(sender, current.unicast->GetAddress(), current.netmask);
}

std::string LLMNR::MakeReverseName() {
    const EndPoints current = CurrentEndPoints();
    if (!current.unicast) {
        return std::string();
    }
    // a.b.c.d as d.c.b.a.in-addr.arpa.
    const uint32_t value = current.unicast->GetAddress().GetHostOrder();
    return std::to_string(value & 0xFF) + "." + std::to_string((value >> 8) & 0xFF) + "." +
           std::to_string((value >> 16) & 0xFF) + "." + std::to_string(value >> 24) + ".in-addr.arpa";
}

// Turns a question into the lower-case key used in verifications. Address questions give the asked
// name, a reverse question for our own address gives hostName, and other types give an empty
// string, meaning no answer. Whether the name is ours is not decided here; callers look it up
// afterwards.
std::string LLMNR::NameAsked(const DNSQuery& question, const std::string& reverseName) const {
    switch (question.type) {
        case DNSTypeA:
        case DNSTypeAny:
            return LowerCase(question.name);
        case DNSTypePTR:
            // Compared as received: the reverse name in another case is not ours.
            return !reverseName.empty() && question.name == reverseName ? hostName : std::string();
        default:
            return std::string();
    }
}

// Appends an answer for each question whose name has an entry in verifications and returns whether
// there was at least one. The caller's flags are only added to, never cleared.
bool LLMNR::AnswerQueries(const DNSQueries& questions, int& messageFlags, DNSAnswers& answers) {
    const EndPoints current = CurrentEndPoints();
    if (!current.unicast) {
        return false;
    }
    const IPAddress own = current.unicast->GetAddress();
    // Built before verificationsMutex is taken, because it takes endPointsMutex; this way the two
    // are not nested.
    const std::string reverseName = MakeReverseName();
    bool answered = false;
    MutexHold hold(verificationsMutex);
    for (const SharedPtr<DNSQuery>& question : questions) {
        if (!question) {
            continue;
        }
        const std::string key = NameAsked(*question, reverseName);
        if (key.empty()) {
            continue;
        }
        auto found = verifications.find(key);
        if (found == verifications.end() || !found->second) {
            continue;
        }
        SharedPtr<DNSAbstractAnswer> answer;
        if (question->type == DNSTypePTR) {
            // A reverse answer repeats the reverse name that was asked and points to hostName.
            answer = MakeShared<DNSPointerAnswer>(question->name, AnswerTtl, hostName);
        } else {
            // The name is repeated as the asker spelled it, not in the lower case used for the
            // lookup.
            answer = MakeShared<DNSAddressAnswer>(question->name, AnswerTtl, own);
        }
        if (!answer) {
            continue;
        }
        answers.push_back(answer);
        answered = true;
        // The flag belongs to the whole message, so one name not yet verified as unique marks the
        // complete response as tentative.
        if (found->second->GetResult() != Unique) {
            messageFlags |= LLMNRPacket::Tentative;
        }
    }
    return answered;
}

// Verifies the disputed names again. Without questions it restarts the verification of each owned
// name and returns -1; otherwise it returns the number of questions that led to a new
// verification. Questions for names we do not own are passed over without being counted.
int LLMNR::HandleConflictQuery(const DNSQueries& questions) {
    const std::vector<std::string> owned = GetNames();
    if (questions.empty()) {
        for (const std::string& name : owned) {
            (void)StartVerification(name);
        }
        return -1;
    }
    const std::string reverseName = MakeReverseName();
    int count = 0;
    for (const SharedPtr<DNSQuery>& question : questions) {
        if (!question) {
            continue;
        }
        const std::string name = NameAsked(*question, reverseName);
        bool isOwned = false;
        // The asked name must match one of the owned names, since StartVerification itself would
        // accept and register any name.
        for (const std::string& candidate : owned) {
            isOwned = isOwned || (!name.empty() && candidate == name);
        }
        if (isOwned && StartVerification(name)) {
            ++count;
        }
    }
    return count;
}

// Returns -1 for a name that has no verification. The pointer is copied out so that GetResult is
// called without holding the table's mutex.
int LLMNR::GetVerificationResult(const std::string& name) {
    SharedPtr<UniquessVerification> verification;
    {
        MutexHold hold(verificationsMutex);
        auto found = verifications.find(LowerCase(name));
        if (found == verifications.end() || !found->second) {
            return -1;
        }
        verification = found->second;
    }
    return verification->GetResult();
}

bool LLMNR::SendToGroup(const SharedPtr<LLMNRPacket>& packet) {
    const EndPoints current = CurrentEndPoints();
    if (!packet || !current.responseChannel || !current.group) {
        return false;
    }
    SharedPtr<BytesBuffer> bytes = llmnr::Encoded(*packet);
    if (!bytes) {
        return false;
    }
    // Success means the complete encoded message was sent; a smaller count is reported as failure.
    return current.responseChannel->SendTo(bytes, SharedPtr<IEndPoint>(current.group)) == bytes->GetLength();
}

bool LLMNR::StartVerification(std::string name) {
    name = LowerCase(std::move(name));
    SharedPtr<LLMNR> self = SharedPtr<LLMNR>::FromObject(this);
    if (!self) {
        return false;
    }
    SharedPtr<UniquessVerification> verification = MakeShared<UniquessVerification>(self, name);
    if (!verification) {
        return false;
    }
    // Keeps the previous verification alive past the swap, so that it is released after
    // verificationsMutex and not under it.
    SharedPtr<UniquessVerification> replaced;
    {
        MutexHold hold(verificationsMutex);
        SharedPtr<UniquessVerification>& slot = verifications[name];
        replaced = slot;
        slot = verification;
    }
    replaced.Reset();
    (void)verification->Start();
    // True means the new verification is in the table and was told to start. It says nothing about
    // the outcome, which GetVerificationResult reports.
    return true;
}

// First step in the life of a transaction. The identifier is entered with an empty pointer,
// RegisterTransaction fills it in, and RemoveTransaction or, if it was never filled,
// ReleaseTransactionId takes it out. Zero is never handed out.
uint16_t LLMNR::ReserveTransactionId() {
    for (;;) {
        // Identifiers need not be secret; rand_r keeps the draw thread-safe.
        static std::atomic<unsigned> seed{static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(getpid())};
        // Each draw gets its own seed, and as the step is odd the seeds do not repeat until the
        // whole range of unsigned has been used. rand_r then changes just the local copy.
        unsigned local = seed.fetch_add(0x9e3779b9u);
        const uint16_t id = static_cast<uint16_t>(rand_r(&local) & 0xFFFF);
        if (id == 0) {
            continue;
        }
        MutexHold hold(transactionsMutex);
        // The test and the insertion share one hold of the mutex, so two callers cannot reserve
        // the same identifier.
        if (transactions.find(id) == transactions.end()) {
            transactions.emplace(id, SharedPtr<QueryTransaction>());
            return id;
        }
    }
}

void LLMNR::ReleaseTransactionId(uint16_t id) {
    MutexHold hold(transactionsMutex);
    auto found = transactions.find(id);
    // Removes a bare reservation only. An entry that holds a transaction stays until
    // RemoveTransaction is called for it.
    if (found != transactions.end() && !found->second) {
        transactions.erase(found);
    }
}

bool LLMNR::RegisterTransaction(const SharedPtr<QueryTransaction>& transaction) {
    if (!transaction) {
        return false;
    }
    MutexHold hold(transactionsMutex);
    auto found = transactions.find(transaction->id);
    // The identifier must still be reserved. If StopResponder has emptied the table in the
    // meantime, the result is false and the transaction is not entered.
    if (found == transactions.end()) {
        return false;
    }
    if (found->second.Get() != transaction.Get()) {
        found->second = transaction;
    }
    return true;
}

void LLMNR::RemoveTransaction(const SharedPtr<QueryTransaction>& transaction) {
    if (!transaction) {
        return;
    }
    // Declared before the hold, so it is destroyed after the mutex is released and the erased
    // entry's reference is not dropped under the lock.
    SharedPtr<QueryTransaction> removed;
    MutexHold hold(transactionsMutex);
    auto found = transactions.find(transaction->id);
    // Comparing the pointer as well as the identifier protects a different transaction that has
    // since been given the same number.
    if (found != transactions.end() && found->second.Get() == transaction.Get()) {
        removed = found->second;
        transactions.erase(found);
    }
}

// ---- received messages ----

void LLMNR::IncomingUDPDataReady(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& sender) {
    if (!data || data->GetLength() <= 0 || !sender) {
        return;
    }
    auto* from = dynamic_cast<IPEndPoint*>(sender.Get());
    if (from == nullptr) {
        return;
    }
    const EndPoints current = CurrentEndPoints();
    // Our own transmissions come back through the group.
    if (current.unicast && from->GetAddress() == current.unicast->GetAddress() && from->GetPort() == port) {
        // Both address and port must match, so a query sent from this address but another port is
        // still processed.
        return;
    }
    ProcessIncomingLLMNRPacket(data, sender);
}

// Splits messages three ways: a response goes to the transaction with its identifier, a conflict
// notice restarts verifications, and any other query is answered if it asks for one of our names.
void LLMNR::ProcessIncomingLLMNRPacket(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& sender) {
    if (!data || !sender) {
        return;
    }
    IncomingLLMNRPacketBuffering decoder;
    SharedPtr<BytesBuffer> bytes = data;
    int32_t position = 0;
    // The decoder lives for this call only, so a datagram must hold a whole message; one that ends
    // early is dropped like a malformed one.
    if (decoder.Feed(bytes, position) != IncomingComplete) {
        return;
    }
    SharedPtr<LLMNRPacket> message = decoder.GetValue();
    if (!message || !started.load()) {
        return;
    }
    auto* from = dynamic_cast<IPEndPoint*>(sender.Get());
    if ((message->highFlags & DNSAbstractPacket::ResponseFlag) != 0) {
        SharedPtr<QueryTransaction> transaction;
        {
            MutexHold hold(transactionsMutex);
            auto found = transactions.find(message->id);
            if (found != transactions.end()) {
                // May still be empty when the identifier is reserved but not yet registered; the
                // check below drops the reply in that case.
                transaction = found->second;
            }
        }
        if (!transaction || from == nullptr) {
            return;
        }
        const IPAddress responder = from->GetAddress();
        // A truncated answer is asked again over TCP only from a sender on
        // the link: any host could forge one to make the device connect out.
        const bool truncated = (message->messageFlags & LLMNRPacket::Truncated) != 0;
        if (truncated && !IsSenderOnLink(responder)) {
            return;
        }
        // Held across the state check and the change that follows, so the transaction cannot leave
        // Running in between under the same lock.
        SafeObjectLock lock(*transaction);
        if (transaction->state != Running) {
            return;
        }
        if (truncated) {
            SharedPtr<StateFullClient> client = transaction->RetryOverTcp(responder);
            // Connecting can take time and may lead to callbacks, so it happens without the
            // transaction's lock.
            lock.Unlock();
            if (client) {
                (void)client->Connect();
            }
            return;
        }
        // A response without answers does not touch the transaction, which goes on waiting for
        // others.
        if (message->answers.empty()) {
            return;
        }
        const bool added = transaction->AddResponse(responder, message->answers, message->messageFlags);
        // The handlers of answersReceived are invoked unlocked, so they are free to use the
        // transaction or take other locks.
        lock.Unlock();
        if (added) {
            transaction->answersReceived.Invoke(message->answers, message->messageFlags, responder);
        }
        return;
    }

    // Over UDP a conflict notice gets no reply, so the returned count is not needed here.
    if ((message->messageFlags & LLMNRPacket::Conflict) != 0) {
        (void)HandleConflictQuery(message->queries);
        return;
    }
    int flags = 0;
    DNSAnswers answers;
    // Questions that are not about our names are met with silence, not with an error response.
    if (!AnswerQueries(message->queries, flags, answers)) {
        return;
    }
    // Starts with the fixed DNS header: identifier, flags and four counts, six fields of two bytes
    // each.
    uint64_t size = 12;
    for (const SharedPtr<DNSQuery>& question : message->queries) {
        // No null test is needed: the decoder fails a message that has a missing question, and
        // AnswerQueries appends only answers that exist.
        size += question->GetEncodedSize();
    }
    for (const SharedPtr<DNSAbstractAnswer>& answer : answers) {
        size += answer->GetEncodedSize();
    }
    // An oversized response is sent with the questions but without any answers, marked Truncated,
    // so that the asker can repeat the query over TCP. The collected flags, Tentative among them,
    // are left out in that case.
    const bool fits = size <= MaxUdpResponse;
    LLMNRPacket response(message->id, DNSAbstractPacket::ResponseFlag, message->queries, fits ? answers : DNSAnswers(),
                         {}, {});
    response.messageFlags =
        fits ? static_cast<LLMNRPacket::MessageFlagsEnum>(flags & 0x07) : LLMNRPacket::Truncated;
    // Read again because the responder may have stopped since; the channel is then empty and
    // nothing is sent. The reply leaves through the response channel even if the query came in
    // through the group.
    const EndPoints current = CurrentEndPoints();
    SharedPtr<BytesBuffer> out = llmnr::Encoded(response);
    if (current.responseChannel && out) {
        (void)current.responseChannel->SendTo(out, sender);
    }
}

// ---- TCP server ----

void LLMNR::Connected(const SharedPtr<IEndPoint>& peer) {
    // Peers that are not IP end points are not entered, matching the test made when their data
    // arrives.
    if (peer && dynamic_cast<IPEndPoint*>(peer.Get()) != nullptr) {
        tcpConnections.Connected(peer);
    }
}

void LLMNR::Disconnected(const SharedPtr<IEndPoint>& peer) { tcpConnections.Disconnected(peer); }

void LLMNR::IncomingTCPDataReady(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& peer) {
    if (!data || data->GetLength() <= 0 || !peer) {
        return;
    }
    auto* point = dynamic_cast<IPEndPoint*>(peer.Get());
    if (point == nullptr) {
        return;
    }
    const EndPoints current = CurrentEndPoints();
    // The same test as for UDP: data from our own address and port is ignored.
    if (current.unicast && point->GetAddress() == current.unicast->GetAddress() && point->GetPort() == port) {
        return;
    }
    // Each whole message of the stream is answered in turn.
    tcpConnections.Serve(peer, *data,
                         [&](const SharedPtr<BytesBuffer>& message) { return AnswerTcpQuery(message, peer); });
}

// Answers one complete message of a TCP stream and returns whether it was handled. The buffer
// pointer is taken by value because Feed needs one it may modify.
bool LLMNR::AnswerTcpQuery(SharedPtr<BytesBuffer> bytes, const SharedPtr<IEndPoint>& peer) {
    IncomingLLMNRPacketBuffering decoder;
    int32_t position = 0;
    if (decoder.Feed(bytes, position) != IncomingComplete) {
        return false;
    }
    const SharedPtr<LLMNRPacket> query = decoder.GetValue();
    // Only queries are served here; a message marked as a response is refused.
    if (!query || !started.load() || (query->highFlags & DNSAbstractPacket::ResponseFlag) != 0) {
        return false;
    }
    if ((query->messageFlags & LLMNRPacket::Conflict) != 0) {
        // Succeeds when each question started a verification. Two questions of which one is ours
        // give 1 against 2, hence false, and a notice without questions gives -1 against 0, also
        // false, although the names are being verified again.
        return HandleConflictQuery(query->queries) == static_cast<int>(query->queries.size());
    }
    int flags = 0;
    DNSAnswers answers;
    if (!AnswerQueries(query->queries, flags, answers)) {
        return false;
    }
    // No size limit over TCP.
    LLMNRPacket response(query->id, DNSAbstractPacket::ResponseFlag, query->queries, answers, {}, {});
    response.messageFlags = static_cast<LLMNRPacket::MessageFlagsEnum>(flags & 0x07);
    // The reply goes back over the same peer's connection, not through the UDP response channel.
    return tcpConnections.Send(peer, response);
}

}  // namespace ORK710_NS
