// The device's multicast DNS responder: it verifies by probing that the
// device's three host names are unique on the link and then answers for them
// and for the web server's and telnet console's services, over UDP (group
// 224.0.0.251 and unicast) and over TCP (each message after its two-byte
// length), always on the mDNS port.
#pragma once

#include <cstdint>
#include <atomic>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "DNSPacket.hpp"
#include "DNSTcpStreams.hpp"
#include "IServiceComponent.hpp"
#include "NameVerification.hpp"
#include "NetworkConfiguration.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.Networking.hpp"
#include "ZIDUD.TcpServer.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.Udp.hpp"

namespace ORK710_NS {

class Supervisor;

// Installs the Supervisor's factory of the mDNS responder.
void InstallMdns();

class mDNS final : public VivedOzuzoveDezezazudNs::SafeObject, public INameResponder {
public:
    using IEndPoint = VivedOzuzoveDezezazudNs::Networking::IEndPoint;
    using IPEndPoint = VivedOzuzoveDezezazudNs::Networking::IPEndPoint;

    enum VerificationResult : int { Pending = 0, Unique = 1, NotUnique = 2, NotStarted = 3 };
    enum TransactionState : int { Created = 1, Running = 2, Answered = 4, Unanswered = 8, Cancelled = 22 };

    // The ports used when no Supervisor was built in (tests, tools); with a
    // Supervisor its command-line ports are read at every start.
    struct Settings {
        uint32_t port = 5353;
        uint32_t telnetPort = 23;
        uint32_t webServerPort = 80;
    };

    class HostServices;
    class UniquessVerification;
    class QueryTransaction;
    class StateFullClient;

    mDNS();
    ~mDNS() override;
    mDNS(const mDNS&) = delete;
    mDNS& operator=(const mDNS&) = delete;

    void Build(const SharedPtr<Supervisor>& root) override;
    // Starts on the Ethernet manager's current address.
    bool Start() override;
    bool StartResponder(const IpNodeStruct& node) override;
    // The netmask tells which senders are on the link.
    bool StartResponder(const IPAddress& address, const IPAddress& netmask = IPAddress("255.255.255.0"));
    bool Stop() override;
    bool IsStarted() override;

    void SetSettings(const Settings& settings);
    // How long a TCP peer may take for its next whole message (taken at the
    // next start).
    void SetTcpTimeout(uint32_t milliseconds);

    // The owned host names (lower case, without ".local") from the published
    // device identity, in probing order; names that cannot be a DNS name
    // (a label over 63 bytes, a name over 249 bytes, an empty label) and
    // repeats are left out.
    static std::vector<std::string> OwnedNames();

    // (local name, verification result) of every owned name of this start.
    std::vector<std::pair<std::string, int>> GetVerificationResults();

    // Appends the answers (and additional records) for the questions of a
    // query from the names whose verification found them unique; ORs
    // Authoritative into flags; sets unicastReply when a question asks for
    // it. The authority records go to the conflict check. True when an
    // answer was appended.
    bool AnswerQueries(const DNSQueries& questions, const DNSAnswers& authorities, int& flags, DNSAnswers& answers,
                       DNSAnswers& additionals, bool& unicastReply);
    // One received datagram: a response goes to its transaction (or to the
    // conflict check), a query is answered.
    void ProcessIncomingDNSPacket(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& sender);
    // Sends to 224.0.0.251 from the own address; false when not started.
    bool SendToGroup(const SharedPtr<DNSPacket>& packet);
    // Records for owned names from another host: a higher address wins the
    // name (verified: probe again at once; while probing: cancel and probe
    // again 500 ms later).
    void CheckConflicts(const DNSAnswers& records, bool verified);

    // Transaction table: a fresh non-zero id reserved with an empty entry.
    uint16_t ReserveTransactionId();
    bool RegisterTransaction(const SharedPtr<QueryTransaction>& transaction);
    void RemoveTransaction(uint16_t id);
    // Frees a reserved id whose transaction could not be made.
    void ReleaseTransactionId(uint16_t id);

    uint32_t GetPort();
    IPAddress GetOwnAddress();
    // Whether the address is on the link of the running responder.
    bool IsSenderOnLink(const IPAddress& sender);
    int32_t channelPriority = 0;

private:
    using Udp = VivedOzuzoveDezezazudNs::CommunicationModel::Channels::Udp;
    using TcpServer = VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpServer;

    void StopResponder() ZIDUD_REQUIRES(this);
    void CloseChannels();
    bool OpenChannels() ZIDUD_REQUIRES(this);
    SharedPtr<QueryTransaction> FindTransaction(uint16_t id);
    bool IsOwnEndPoint(const SharedPtr<IEndPoint>& peer);
    Settings CurrentSettings() ZIDUD_REQUIRES(this);

    void OnUdpData(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& sender);
    void OnTcpData(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& peer);
    void OnTcpConnected(const SharedPtr<IEndPoint>& peer);
    void OnTcpDisconnected(const SharedPtr<IEndPoint>& peer);
    // A whole message received over TCP; false to disconnect the peer.
    bool AnswerTcpQuery(SharedPtr<BytesBuffer> bytes, const SharedPtr<IEndPoint>& peer);

    SharedPtr<VivedOzuzoveDezezazudNs::Collections::List<IPAddress>> groupAddresses ZIDUD_GUARDED_BY(this);
    Settings settings ZIDUD_GUARDED_BY(this);

    // Guards started, port, the end points and the channel references. The
    // channel threads read them only under this mutex and never take the
    // object lock, which the start and stop hold while they wait for those
    // threads to end.
    VivedOzuzoveDezezazudNs::Threading::Mutex endPointsMutex;
    bool started ZIDUD_GUARDED_BY(endPointsMutex) = false;
    uint32_t port ZIDUD_GUARDED_BY(endPointsMutex) = 5353;
    SharedPtr<IPEndPoint> localEndPoint ZIDUD_GUARDED_BY(endPointsMutex);
    SharedPtr<IPEndPoint> groupEndPoint ZIDUD_GUARDED_BY(endPointsMutex);
    SharedPtr<IPEndPoint> unicastEndPoint ZIDUD_GUARDED_BY(endPointsMutex);
    IPAddress ownNetmask ZIDUD_GUARDED_BY(endPointsMutex);

    SharedPtr<Udp> queryChannel ZIDUD_GUARDED_BY(endPointsMutex);
    SharedPtr<Udp> responseChannel ZIDUD_GUARDED_BY(endPointsMutex);
    SharedPtr<TcpServer> tcpServer ZIDUD_GUARDED_BY(endPointsMutex);
    SharedPtr<Supervisor> supervisor ZIDUD_GUARDED_BY(this);

    VivedOzuzoveDezezazudNs::Threading::Mutex hostServicesMutex;
    std::list<SharedPtr<HostServices>> hostServices ZIDUD_GUARDED_BY(hostServicesMutex);

    VivedOzuzoveDezezazudNs::Threading::Mutex transactionsMutex;
    std::map<uint16_t, SharedPtr<QueryTransaction>> transactions ZIDUD_GUARDED_BY(transactionsMutex);

    // The peers of tcpServer with the message each is sending.
    DNSTcpConnections tcpConnections;

public:
    // Closes the TCP clients of ended transactions.
    ClientCloser clientCloser;

    ZIDUD_INSTANCE_DELEGATE(mDNS, 2, incomingUDPDataReadyHandler_, OnUdpData, const SharedPtr<BytesBuffer>&,
                            const SharedPtr<IEndPoint>&);
    ZIDUD_INSTANCE_DELEGATE(mDNS, 2, incomingTCPDataReadyHandler_, OnTcpData, const SharedPtr<BytesBuffer>&,
                            const SharedPtr<IEndPoint>&);
    ZIDUD_INSTANCE_DELEGATE(mDNS, 1, connectedHandler_, OnTcpConnected, const SharedPtr<IEndPoint>&);
    ZIDUD_INSTANCE_DELEGATE(mDNS, 1, disconnectedHandler_, OnTcpDisconnected, const SharedPtr<IEndPoint>&);
};

}  // namespace ORK710_NS
