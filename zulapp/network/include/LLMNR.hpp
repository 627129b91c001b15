// The LLMNR responder (RFC 4795): it owns three names of the device, checks
// at every start that no other host on the link uses them, and answers A,
// PTR and ANY questions for them over UDP (group 224.0.0.252 and unicast)
// and over TCP (each message after its two-byte length), on the LLMNR port.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DNSPacket.hpp"
#include "DNSTcpStreams.hpp"
#include "IOperation.hpp"
#include "IServiceComponent.hpp"
#include "IncomingDNSBuffering.hpp"
#include "NameVerification.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.Networking.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.TcpClient.hpp"
#include "ZIDUD.TcpServer.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.Timer.hpp"
#include "ZIDUD.Udp.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::RawPtr;
using VivedOzuzoveDezezazudNs::SafeObject;
using VivedOzuzoveDezezazudNs::WeakPtr;
using VivedOzuzoveDezezazudNs::Networking::IEndPoint;
using VivedOzuzoveDezezazudNs::Networking::IPEndPoint;

// Installs the factory through which the Supervisor makes its LLMNR responder.
void InstallLlmnr();

class LLMNR : public SafeObject, public INameResponder {
public:
    static constexpr uint32_t DefaultPort = 5355;
    static constexpr uint16_t AnswerTtl = 30;
    static constexpr size_t MaxUdpResponse = 512;

    enum VerificationResult : int { Pending = 0, Unique = 1, NotUnique = 2 };
    enum TransactionState : int { Created = 1, Running = 2, Answered = 4, Unanswered = 8, Cancelled = 22 };

    class QueryTransaction;
    class UniquessVerification;
    class StateFullClient;
    using QueryResponse = NameQueryResponse<LLMNRPacket::MessageFlagsEnum>;

    explicit LLMNR(uint32_t port = DefaultPort);
    ~LLMNR() override;
    LLMNR(const LLMNR&) = delete;
    LLMNR& operator=(const LLMNR&) = delete;

    // IBuildableComponent / IActiveComponent / INameResponder
    void Build(const SharedPtr<Supervisor>& root) override;
    bool Start() override;
    bool StartResponder(const IpNodeStruct& node) override;
    // The netmask tells which senders are on the link.
    bool StartResponder(const IPAddress& ownAddress, const IPAddress& netmask = IPAddress("255.255.255.0"));
    bool Stop() override;
    bool IsStarted() override;
    // How long a TCP peer may take for its next whole message (taken at the
    // next start).
    void SetTcpTimeout(uint32_t milliseconds);

    // One received datagram (or message) from sender.
    void ProcessIncomingLLMNRPacket(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& sender);
    // Appends an answer per question for an owned name; ORs Tentative into
    // messageFlags while a named owner is not known to be unique.
    bool AnswerQueries(const DNSQueries& questions, int& messageFlags, DNSAnswers& answers);
    // A query with the C flag: the named names are verified again; the
    // count of such questions, -1 for an empty list (all are verified again).
    int HandleConflictQuery(const DNSQueries& questions);
    bool SendToGroup(const SharedPtr<LLMNRPacket>& packet);
    bool StartVerification(std::string name);
    uint16_t ReserveTransactionId();
    // Frees a reserved id whose transaction could not be made.
    void ReleaseTransactionId(uint16_t id);
    bool RegisterTransaction(const SharedPtr<QueryTransaction>& transaction);
    void RemoveTransaction(const SharedPtr<QueryTransaction>& transaction);
    // The own address; without a value when not started.
    IPAddress OwnAddress();
    // Whether the address is on the link of the running responder.
    bool IsSenderOnLink(const IPAddress& sender);
    // The IN-ADDR.ARPA name of the own address; empty when not started.
    std::string MakeReverseName();
    // The verification's result for an owned name; -1 when not owned.
    int GetVerificationResult(const std::string& name);
    uint32_t GetPort() const { return port; }
    // The owned names, lower case, host name first.
    std::vector<std::string> GetNames();

    int channelPriority = 0;
    std::string hostName;
    std::atomic<bool> started{false};
    VivedOzuzoveDezezazudNs::Threading::Mutex transactionsMutex;
    std::map<uint16_t, SharedPtr<QueryTransaction>> transactions ZIDUD_GUARDED_BY(transactionsMutex);
    VivedOzuzoveDezezazudNs::Threading::Mutex verificationsMutex;
    std::map<std::string, SharedPtr<UniquessVerification>> verifications ZIDUD_GUARDED_BY(verificationsMutex);
    // Closes the TCP clients of ended transactions.
    ClientCloser clientCloser;

private:
    void StopResponder() ZIDUD_REQUIRES(this);
    // The channels and end points as handlers see them.
    struct EndPoints {
        SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::Channels::Udp> responseChannel;
        SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpServer> server;
        SharedPtr<IPEndPoint> unicast;
        SharedPtr<IPEndPoint> group;
        IPAddress netmask;
    };
    EndPoints CurrentEndPoints() ZIDUD_EXCLUDES(endPointsMutex);
    // The owned name a question asks for (A, ANY: its name in lower case;
    // PTR: hostName for the own reverse name); empty for none.
    std::string NameAsked(const DNSQuery& question, const std::string& reverseName) const;

    void IncomingUDPDataReady(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& sender);
    void IncomingTCPDataReady(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& peer);
    void Connected(const SharedPtr<IEndPoint>& peer);
    void Disconnected(const SharedPtr<IEndPoint>& peer);
    // A whole message received over TCP; false to disconnect the peer.
    bool AnswerTcpQuery(SharedPtr<BytesBuffer> bytes, const SharedPtr<IEndPoint>& peer);

    // Set by Build, before the responder starts.
    uint32_t port;
    std::vector<std::string> names ZIDUD_GUARDED_BY(endPointsMutex);
    SharedPtr<Supervisor> supervisor ZIDUD_GUARDED_BY(this);
    SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::Channels::Udp> queryChannel ZIDUD_GUARDED_BY(this);
    SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpServer> tcpServer ZIDUD_GUARDED_BY(this);
    // Guards what handlers and timer ticks read of a running responder.
    VivedOzuzoveDezezazudNs::Threading::Mutex endPointsMutex;
    EndPoints endPoints ZIDUD_GUARDED_BY(endPointsMutex);
    SharedPtr<IPEndPoint> localEndPoint ZIDUD_GUARDED_BY(this);
    // The peers of tcpServer with the message each is sending.
    DNSTcpConnections tcpConnections;

public:
    ZIDUD_INSTANCE_DELEGATE(LLMNR, 2, incomingUDPDataReadyHandler_, IncomingUDPDataReady, const SharedPtr<BytesBuffer>&,
                            const SharedPtr<IEndPoint>&);
    ZIDUD_INSTANCE_DELEGATE(LLMNR, 2, incomingTCPDataReadyHandler_, IncomingTCPDataReady,
                            const SharedPtr<BytesBuffer>&, const SharedPtr<IEndPoint>&);
    ZIDUD_INSTANCE_DELEGATE(LLMNR, 1, connectedHandler_, Connected, const SharedPtr<IEndPoint>&);
    ZIDUD_INSTANCE_DELEGATE(LLMNR, 1, disconnectedHandler_, Disconnected, const SharedPtr<IEndPoint>&);
};

// The types the shared verification is made of for LLMNR.
struct LLMNRNaming {
    using Responder = LLMNR;
    using Transaction = LLMNR::QueryTransaction;
    using Client = LLMNR::StateFullClient;
    using Packet = LLMNRPacket;
    using Flags = LLMNRPacket::MessageFlagsEnum;
    using OwnerPtr = SharedPtr<LLMNR>;
    static void RemoveTransaction(LLMNR& responder, LLMNR::QueryTransaction& transaction);
};

// One query with its identifier, sent at most three times 400 ms apart.
class LLMNR::QueryTransaction final : public NameQueryTransaction<LLMNRNaming> {
public:
    static constexpr uint32_t PeriodMs = 400;

    QueryTransaction(uint16_t id, const SharedPtr<DNSQuery>& query, const SharedPtr<LLMNR>& owner);

    SharedPtr<LLMNRPacket> MakeQueryPacket() const override;
};

// One owned name's check that no other host claims it (RFC 4795 section 4).
class LLMNR::UniquessVerification final : public NameVerification<LLMNRNaming> {
public:
    UniquessVerification(const SharedPtr<LLMNR>& owner, const std::string& name);

private:
    SharedPtr<QueryTransaction> MakeTransaction(uint16_t id, const SharedPtr<LLMNR>& responder) override;
    // Tentative responders with a lower address, or one owner, make the
    // name not unique; two owners get a conflict notice and a new query.
    bool JudgeLocked(const Responses& responses) override ZIDUD_REQUIRES(this);
};

// A TCP connection to a responder whose UDP response was truncated.
class LLMNR::StateFullClient final : public SafeObject, public VivedOzuzoveDezezazudNs::IFinalizer {
public:
    StateFullClient(const IPAddress& responder, const SharedPtr<QueryTransaction>& transaction);
    ~StateFullClient() override;

    // Creates, configures and opens the channel; false when any step failed
    // or the client has been closed.
    bool Connect() ZIDUD_EXCLUDES(this);
    // Waits for the channel's connect attempt: never on the timer thread.
    void Close() ZIDUD_EXCLUDES(this);
    // Closes, on the closer's thread.
    void Finalize() override { Close(); }

    const IPAddress responderAddress;
    SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpClient> channel ZIDUD_GUARDED_BY(this);
    const WeakPtr<QueryTransaction> transaction;
    // The response's bytes as they come.
    DNSStreamReader reader ZIDUD_GUARDED_BY(this);
    // Set once the exchange is over: later data is ignored.
    bool done ZIDUD_GUARDED_BY(this) = false;

    void IncomingTCPDataReady(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& sender)
        ZIDUD_EXCLUDES(this);
    void StateChanged(const VivedOzuzoveDezezazudNs::CommunicationModel::Channels::ChannelWithThread::StateEnum& previous,
                      const VivedOzuzoveDezezazudNs::CommunicationModel::Channels::ChannelWithThread::StateEnum& next)
        ZIDUD_EXCLUDES(this);
    ZIDUD_INSTANCE_DELEGATE(StateFullClient, 2, incomingTCPDataReadyHandler_, IncomingTCPDataReady,
                            const SharedPtr<BytesBuffer>&, const SharedPtr<IEndPoint>&);
    ZIDUD_INSTANCE_DELEGATE(StateFullClient, 2, onStateChanged_, StateChanged,
                            const VivedOzuzoveDezezazudNs::CommunicationModel::Channels::ChannelWithThread::StateEnum&,
                            const VivedOzuzoveDezezazudNs::CommunicationModel::Channels::ChannelWithThread::StateEnum&);
};

// Compiled once, in NameVerification.cpp.
extern template class NameQueryTransaction<LLMNRNaming>;
extern template class NameVerification<LLMNRNaming>;

}  // namespace ORK710_NS
