// The mDNS responder: its channels, start and stop, the received-message
// processing and the answers for the verified names.
#include "mDNS.hpp"

#include <cstdio>
#include <random>

#include "EthernetManager.hpp"
#include "OwnedHostNames.hpp"
#include "ReservedArea.hpp"
#include "ResponderChannels.hpp"
#include "Supervisor.hpp"
#include "mDNSVerification.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::Threading::MutexHold;

namespace m_dns {
namespace {

// The group that queries arrive on and group replies go to. The start code puts it in the group
// list and in the group end point, and OpenChannels falls back to it when the list is empty.
const char* const GroupAddress = "224.0.0.251";
const char* const ServicesEnumeration = "_services._dns-sd._udp.local";
constexpr uint16_t RecordTtl = 30;
// Limit in bytes for a reply, header and questions included. A resolver on another port gets at
// most this much. For mDNS peers, passing it only marks the reply as truncated.
constexpr uint64_t MaxDatagramAnswer = 512;

// Gives null for an address without a value or a port that does not fit in 16 bits. OpenChannels
// refuses to run on a null local or unicast end point, so a bad address or port ends there.
SharedPtr<mDNS::IPEndPoint> MakeEndPoint(const IPAddress& address, uint32_t port) {
    if (!address.HasValue() || port >= 65536) {
        return SharedPtr<mDNS::IPEndPoint>();
    }
    return MakeShared<mDNS::IPEndPoint>(address, port);
}

// Midpoint of the platform's priority range with bit 24 set on top. A range of 10 to 50 would give
// 30 | 0x1000000. StartResponder stores the result for the channels and for the TCP client of a
// probe.
int32_t MiddlePriority() {
    return ((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2) | 0x1000000;
}

}  // namespace
}  // namespace m_dns

void InstallMdns() {
    Supervisor::SetMdnsFactory([](SharedPtr<INameResponder>& responder) { responder = MakeShared<mDNS>(); });
}

// endPointsMutex guards the started flag, the port, the end points, the netmask and the channel
// pointers. hostServicesMutex guards the list of names and transactionsMutex the table of ids.
// Where the list mutex and a host's lock are both needed, the list mutex comes first; taking them
// the other way round could deadlock.
mDNS::mDNS() : endPointsMutex("Mutex"), hostServicesMutex("Mutex"), transactionsMutex("Mutex") {}

// The responder is stopped while the supervisor and the group list are still there, and only then
// are the references dropped.
mDNS::~mDNS() {
    SafeObjectLock lock(*this);
    StopResponder();
    supervisor.Reset();
    groupAddresses.Reset();
}

void mDNS::Build(const SharedPtr<Supervisor>& root) {
    SafeObjectLock lock(*this);
    supervisor = root;
    clientCloser.Use(root);
    // If this allocation fails, StartResponder tries again before it needs the list.
    groupAddresses = MakeShared<VivedOzuzoveDezezazudNs::Collections::List<IPAddress>>();
    if (groupAddresses) {
        groupAddresses->Add(IPAddress(m_dns::GroupAddress));
    }
}

// These values count only while no supervisor is set, see CurrentSettings. A running responder
// does not notice a change, because StartResponder reads the settings once per start.
void mDNS::SetSettings(const Settings& value) {
    SafeObjectLock lock(*this);
    settings = value;
}

void mDNS::SetTcpTimeout(uint32_t milliseconds) { tcpConnections.SetTimeout(milliseconds); }

// The supervisor's data wins over the values from SetSettings. StartResponder calls this with the
// object's lock held, which also covers the writes to both sources in Build and SetSettings.
mDNS::Settings mDNS::CurrentSettings() {
    if (!supervisor) {
        return settings;
    }
    Settings current;
    current.port = supervisor->data.mdnsPort;
    current.telnetPort = supervisor->data.telnetPort;
    current.webServerPort = supervisor->data.webServerPort;
    return current;
}

// Takes the address and netmask from the Ethernet configuration and hands them to StartResponder.
// The supervisor pointer is copied under the lock and used after it is released, so the
// configuration is read without blocking the other methods of this object.
bool mDNS::Start() {
    IPAddress address(static_cast<uint32_t>(0));
    IPAddress netmask("255.255.255.0");
    SharedPtr<Supervisor> root;
    {
        SafeObjectLock lock(*this);
        root = supervisor;
    }
    if (root && root->ethernet) {
        const IpNodeStruct node = root->ethernet->GetCurrentConfiguration().ipNode;
        address = node.address;
        netmask = node.netmask;
    } else {
        address = IPAddress("none");  // no interface: an address without a value
    }
    return StartResponder(address, netmask);
}

// For a caller that already has the node's new addresses. A running responder refuses a second
// start, so an address change needs Stop first.
bool mDNS::StartResponder(const IpNodeStruct& node) { return StartResponder(node.address, node.netmask); }

bool mDNS::IsStarted() {
    MutexHold hold(endPointsMutex);
    return started;
}

// Gives true even when nothing was running, since StopResponder then returns without doing
// anything.
bool mDNS::Stop() {
    SafeObjectLock lock(*this);
    StopResponder();
    return true;
}

uint32_t mDNS::GetPort() {
    MutexHold hold(endPointsMutex);
    return port;
}

// StopResponder leaves the end point in place, so after a stop this still gives the address of the
// last start. Before any start it gives an address without a value.
IPAddress mDNS::GetOwnAddress() {
    MutexHold hold(endPointsMutex);
    return unicastEndPoint ? unicastEndPoint->GetAddress() : IPAddress("none");
}

// Address and netmask are stored under one hold at start, so the pair read here belongs to the
// same start. Without an own end point no sender counts as being on the link.
bool mDNS::IsSenderOnLink(const IPAddress& sender) {
    MutexHold hold(endPointsMutex);
    return unicastEndPoint && IsOnLink(sender, unicastEndPoint->GetAddress(), ownNetmask);
}

// With ".local" and a service type in front, a name of at most 200 bytes
// stays within the 255 bytes a DNS name may have.
std::vector<std::string> mDNS::OwnedNames() { return OwnedHostNames(200); }

// Brings the responder up in a fixed order: settings, end points, channels, then one probe per
// owned name. It gives false when already running or when the channels cannot open. True does not
// prove that it runs: without a usable address or port it also gives true and stays stopped, so
// ask IsStarted for the real state. Names are answered only once their probes have succeeded.
bool mDNS::StartResponder(const IPAddress& address, const IPAddress& netmask) {
    using namespace m_dns;
    SafeObjectLock lock(*this);
    if (IsStarted()) {
        return false;
    }
    const std::vector<std::string> names = OwnedNames();
    const Settings current = CurrentSettings();
    std::vector<std::pair<std::string, uint32_t>> serviceList;
    // Port 0 leaves the service out. The upper bound matters because the port is cast to 16 bits
    // for the service record further down: 65616 would be announced as 80.
    if (current.telnetPort != 0 && current.telnetPort < 65536) {
        serviceList.emplace_back("_telnet._tcp.local", current.telnetPort);
    }
    if (current.webServerPort != 0 && current.webServerPort < 65536) {
        serviceList.emplace_back("_http._tcp.local", current.webServerPort);
    }
    {
        MutexHold hold(endPointsMutex);
        // Stored before the address is checked, so GetPort gives the configured port even while
        // the responder waits for an address.
        port = current.port;
    }
    channelPriority = MiddlePriority();
    if (!groupAddresses) {
        groupAddresses = MakeShared<VivedOzuzoveDezezazudNs::Collections::List<IPAddress>>();
        if (groupAddresses) {
            groupAddresses->Add(IPAddress(GroupAddress));
        }
    }
    // Without an own address (an interface without IPv4, which reads
    // 0.0.0.0, or none) there is nothing to answer for: the responder stays
    // stopped, and the next network change starts it on the new address.
    if (!address.HasValue() || address.GetHostOrder() == 0 || current.port == 0 || current.port >= 65536 || !groupAddresses) {
        LogPrint("mDNS: no IPv4 address, waiting for a network change");
        return true;
    }
    {
        MutexHold hold(endPointsMutex);
        // Set before the channels open, for two reasons: StopResponder does nothing unless this
        // flag is set, so it could not clean up after a failed open, and messages arriving during
        // the open are dropped while it is false.
        started = true;
        // The local end point, made from a default address, serves the query channel and the TCP
        // server. The response channel uses the unicast end point with the own address.
        localEndPoint = MakeEndPoint(IPAddress(), port);
        groupEndPoint = MakeEndPoint(IPAddress(GroupAddress), port);
        unicastEndPoint = MakeEndPoint(address, port);
        ownNetmask = netmask;
    }
    if (!OpenChannels()) {
        // A start that cannot listen leaves nothing open behind it.
        StopResponder();
        return false;
    }
    // The hosts get the responder as owner but have to lock that reference before each use, so
    // they must cope with a responder that has gone.
    const SharedPtr<mDNS> self = SharedPtr<mDNS>::FromObject(this);
    for (const std::string& name : names) {
        SharedPtr<HostServices> host = MakeShared<HostServices>(name, address, self);
        if (!host) {
            continue;
        }
        {
            SafeObjectLock hostLock(*host);
            for (const auto& service : serviceList) {
                // A type is entered once per host, since both maps hold one entry per key.
                if (host->servicesByType.count(service.first) != 0) {
                    continue;
                }
                // The two maps below keep pointers to this element. Elements of the container must
                // therefore stay where they are when it grows, and none may be removed while a map
                // still points to it.
                host->services.emplace_back();
                ServiceRecords& records = host->services.back();
                records.type = service.first;
                // For a name "unit7" and the telnet service the instance is
                // "unit7._telnet._tcp.local". The pointer record leads from the type to this
                // instance, the service record from the instance to "unit7.local" and the port,
                // and the address record from there to the address.
                records.instance = name + "." + service.first;
                records.address = address;
                records.port = static_cast<int>(service.second);
                records.addressRecord = DNSAddressAnswer(host->localName, RecordTtl, address);
                records.pointerRecord = DNSPointerAnswer(records.type, RecordTtl, records.instance);
                records.serviceRecord = DNSServiceAnswer(records.instance, RecordTtl, host->localName,
                                                         static_cast<uint16_t>(service.second));
                host->servicesByType[records.type] = &records;
                host->servicesByInstance[records.instance] = &records;
            }
        }
        {
            // Listed before its probe starts, so that CheckConflicts can find the name while the
            // probe runs. Being listed does not yet make it answerable: AnswerQueries skips names
            // whose result is not Unique.
            MutexHold hold(hostServicesMutex);
            hostServices.push_back(host);
        }
        bool verifying;
        {
            SafeObjectLock hostLock(*host);
            // True means that a verification was created, not that the name is unique. The outcome
            // comes later through the host's own handler.
            verifying = host->StartVerification();
        }
        if (!verifying) {
            MutexHold hold(hostServicesMutex);
            // Without a verification the name could never become Unique, so it is taken out again.
            // The loop still holds a reference, so the host's destructor, which may wait for
            // handlers, runs after this mutex is released.
            hostServices.remove(host);
        }
    }
    return true;
}

// Opens the response channel on the own address, then the TCP server, then the query channel that
// joins the group. The chain ends at the first failure and leaves the earlier channels open; the
// caller must then run StopResponder to close them.
bool mDNS::OpenChannels() {
    SharedPtr<IPEndPoint> local;
    SharedPtr<IPEndPoint> unicast;
    {
        MutexHold hold(endPointsMutex);
        local = localEndPoint;
        unicast = unicastEndPoint;
    }
    if (!local || !unicast) {
        return false;
    }
    SharedPtr<Udp> responseChannel = MakeShared<Udp>("mDNS.Response", channelPriority);
    SharedPtr<TcpServer> tcpServer = MakeShared<TcpServer>("mDNS.TCP.Server", channelPriority);
    SharedPtr<Udp> queryChannel = MakeShared<Udp>("mDNS.Query", channelPriority);
    {
        // Published first, so that a failed open below closes them all.
        MutexHold hold(endPointsMutex);
        this->responseChannel = responseChannel;
        this->tcpServer = tcpServer;
        this->queryChannel = queryChannel;
    }
    if (!responseChannel || !tcpServer || !queryChannel) {
        return false;
    }
    // The group list holds the one mDNS group.
    const IPAddress group = groupAddresses->Count() > 0 ? groupAddresses->Get(0) : IPAddress(m_dns::GroupAddress);
    return OpenChannel(*responseChannel, incomingUDPDataReadyHandler_, *unicast, nullptr) &&
           OpenServer(tcpServer, tcpConnections, incomingTCPDataReadyHandler_, connectedHandler_, disconnectedHandler_,
                      *local) &&
           OpenChannel(*queryChannel, incomingUDPDataReadyHandler_, *local, &group);
}

// Takes the channels out under the mutex and closes them after releasing it, in the reverse order
// of opening. The data handlers take the same mutex in IsOwnEndPoint, so a close that waits for a
// running handler would otherwise block. A pointer can be null here if its allocation failed.
void mDNS::CloseChannels() {
    SharedPtr<Udp> queryChannel;
    SharedPtr<TcpServer> tcpServer;
    SharedPtr<Udp> responseChannel;
    {
        MutexHold hold(endPointsMutex);
        queryChannel = this->queryChannel;
        this->queryChannel.Reset();
        tcpServer = this->tcpServer;
        this->tcpServer.Reset();
        responseChannel = this->responseChannel;
        this->responseChannel.Reset();
    }
    CloseChannel(queryChannel, incomingUDPDataReadyHandler_);
    CloseServer(tcpServer, tcpConnections, incomingTCPDataReadyHandler_, connectedHandler_, disconnectedHandler_);
    CloseChannel(responseChannel, incomingUDPDataReadyHandler_);
}

// Clears the started flag first, so a second call returns at once and SendToGroup refuses new
// messages. Then it closes the channels, lets the names go and cancels the running transactions,
// in that order.
void mDNS::StopResponder() {
    {
        MutexHold hold(endPointsMutex);
        if (!started) {
            return;
        }
        started = false;
    }
    CloseChannels();
    std::list<SharedPtr<HostServices>> hosts;
    {
        MutexHold hold(hostServicesMutex);
        // Swapped out so that the hosts are destroyed without the mutex. Their destructors wait
        // for handlers and timer ticks, and queries and conflict checks need this mutex meanwhile.
        hosts.swap(hostServices);
    }
    // Done before the transactions are cancelled: a host destroyed here has unsubscribed from its
    // verification, so the cancellations below do not reach its handler.
    hosts.clear();
    std::map<uint16_t, SharedPtr<QueryTransaction>> running;
    {
        MutexHold hold(transactionsMutex);
        // Emptying the table also drops ids that are reserved but not yet registered.
        // RegisterTransaction then fails for them, so a probe caught halfway by a stop does not
        // enter the table.
        running.swap(transactions);
    }
    CancelTransactions(running);
}

// A snapshot of each local name with its current result. A name whose probe still runs is
// included.
std::vector<std::pair<std::string, int>> mDNS::GetVerificationResults() {
    std::vector<std::pair<std::string, int>> results;
    MutexHold hold(hostServicesMutex);
    for (const SharedPtr<HostServices>& host : hostServices) {
        SafeObjectLock hostLock(*host);
        results.emplace_back(host->localName, host->VerificationResult());
    }
    return results;
}

// ---- transactions ----

uint16_t mDNS::ReserveTransactionId() {
    // Seeded per process, so that two devices started alike do not draw the
    // same identifiers; drawn under the table's mutex.
    static std::mt19937 generator{std::random_device{}()};
    // The mutex is taken anew for each draw, so other threads get at the table between two
    // attempts.
    while (true) {
        MutexHold hold(transactionsMutex);
        const uint16_t id = static_cast<uint16_t>(generator() & 0xFFFF);
        // Multicast mDNS responses normally carry id 0. Keeping 0 out of the table means that such
        // a response finds no transaction and goes to the conflict check instead.
        if (id != 0 && transactions.count(id) == 0) {
            // An empty entry marks the id as taken until RegisterTransaction fills it in.
            // FindTransaction gives null for it, the same as for an unknown id.
            transactions[id] = SharedPtr<QueryTransaction>();
            return id;
        }
    }
}

// Fills in the entry made by ReserveTransactionId. It fails when that entry has gone, for instance
// because a stop emptied the table in between, and it does not create a new one.
bool mDNS::RegisterTransaction(const SharedPtr<QueryTransaction>& transaction) {
    MutexHold hold(transactionsMutex);
    auto found = transactions.find(transaction->id);
    if (found == transactions.end()) {
        return false;
    }
    found->second = transaction;
    return true;
}

void mDNS::RemoveTransaction(uint16_t id) {
    MutexHold hold(transactionsMutex);
    transactions.erase(id);
}

// Gives back an id that was reserved but never registered. An entry that holds a transaction is
// left alone; RemoveTransaction is the call that drops it.
void mDNS::ReleaseTransactionId(uint16_t id) {
    MutexHold hold(transactionsMutex);
    auto found = transactions.find(id);
    if (found != transactions.end() && !found->second) {
        transactions.erase(found);
    }
}

SharedPtr<mDNS::QueryTransaction> mDNS::FindTransaction(uint16_t id) {
    MutexHold hold(transactionsMutex);
    auto found = transactions.find(id);
    return found == transactions.end() ? SharedPtr<QueryTransaction>() : found->second;
}

// ---- sending ----

bool mDNS::SendToGroup(const SharedPtr<DNSPacket>& packet) {
    SharedPtr<BytesBuffer> buffer = MakeShared<BytesBuffer>();
    if (!buffer || !packet) {
        return false;
    }
    const uint64_t length = packet->Encode(buffer);
    SharedPtr<Udp> channel;
    SharedPtr<IPEndPoint> group;
    {
        // The channel and the end point are copied and used after the mutex is released. The copy
        // keeps the channel object alive if a stop runs at the same time.
        MutexHold hold(endPointsMutex);
        if (!started) {
            return false;
        }
        channel = responseChannel;
        group = groupEndPoint;
    }
    if (!channel || !group) {
        return false;
    }
    // True only when the whole encoded message was handed over. A partial send counts as a
    // failure.
    return channel->SendTo(buffer, SharedPtr<IEndPoint>(group)) == static_cast<int>(length);
}

// ---- answers ----

bool mDNS::AnswerQueries(const DNSQueries& questions, const DNSAnswers& authorities, int& flags, DNSAnswers& answers,
                         DNSAnswers& additionals, bool& unicastReply) {
    using namespace m_dns;
    // The caller's list may already hold answers, so the result tells whether this call added one.
    const size_t before = answers.size();
    if (!questions.empty()) {
        {
            MutexHold hold(endPointsMutex);
            if (!unicastEndPoint) {
                return false;
            }
        }
        for (const SharedPtr<DNSQuery>& question : questions) {
            if (!question) {
                continue;
            }
            // One such question is enough to send the whole reply to the asker alone.
            if (question->unicastResponse) {
                unicastReply = true;
            }
            const int32_t type = question->type;
            MutexHold hold(hostServicesMutex);
            for (const SharedPtr<HostServices>& host : hostServices) {
                SafeObjectLock hostLock(*host);
                // A name still being probed, or found taken, stays silent. This also silences a
                // verified name while CheckConflicts has it probed again.
                if (host->VerificationResult() != Unique) {
                    continue;
                }
                // The enumeration gives one pointer per service type of each verified name: two
                // names with telnet and web services add four pointers.
                if (question->name == ServicesEnumeration) {
                    if (type == DNSTypePTR || type == DNSTypeAny) {
                        for (const ServiceRecords& service : host->services) {
                            answers.push_back(MakeShared<DNSPointerAnswer>(ServicesEnumeration, RecordTtl, service.type));
                        }
                        flags |= DNSPacket::Authoritative;
                    }
                } else if (question->name == host->localName) {
                    if (type == DNSTypeA || type == DNSTypeAny) {
                        answers.push_back(MakeShared<DNSAddressAnswer>(host->addressRecord));
                        flags |= DNSPacket::Authoritative;
                    }
                } else if (host->servicesByType.count(question->name) != 0) {
                    // The service and address records go along as additionals, so the asker can
                    // connect without two more questions. "_http._tcp.local" is answered with the
                    // instance, and its port and address follow.
                    if (type == DNSTypePTR || type == DNSTypeAny) {
                        const ServiceRecords& service = *host->servicesByType[question->name];
                        answers.push_back(MakeShared<DNSPointerAnswer>(service.pointerRecord));
                        additionals.push_back(MakeShared<DNSServiceAnswer>(service.serviceRecord));
                        additionals.push_back(MakeShared<DNSAddressAnswer>(service.addressRecord));
                        flags |= DNSPacket::Authoritative;
                    }
                } else if (host->servicesByInstance.count(question->name) != 0) {
                    if (type == DNSTypeSRV || type == DNSTypeAny) {
                        const ServiceRecords& service = *host->servicesByInstance[question->name];
                        answers.push_back(MakeShared<DNSServiceAnswer>(service.serviceRecord));
                        additionals.push_back(MakeShared<DNSAddressAnswer>(service.addressRecord));
                        flags |= DNSPacket::Authoritative;
                    }
                }
            }
        }
    }
    // A probe from another host carries the records it wants in its authority section. They are
    // compared with the names still being probed here. This runs after the loop has released
    // hostServicesMutex, which CheckConflicts takes itself, and it has no effect on the return
    // value.
    if (!authorities.empty()) {
        CheckConflicts(authorities, false);
    }
    return answers.size() > before;
}

namespace m_dns {

// a.b.c.d read with d as the most significant byte.
static uint32_t TieBreakNumber(const IPAddress& address) {
    const std::string text = address.ToString();
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Text that is not four numbers gives 0. A record with 0 never wins the comparison in
    // CheckConflicts.
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
        return 0;
    }
    return (d << 24) | (c << 16) | (b << 8) | a;
}

}  // namespace m_dns

// Looks for address records that claim one of the own names. With verified set, the records come
// from a response and concern names already Unique, which are probed again. Without it, they come
// from another host's probe and concern names still Pending, whose probe is cancelled and
// scheduled anew after a delay. In both cases a name gives way only to a higher tie-break number.
void mDNS::CheckConflicts(const DNSAnswers& records, bool verified) {
    for (const SharedPtr<DNSAbstractAnswer>& record : records) {
        if (!record || record->type != DNSTypeA) {
            continue;
        }
        const auto* addressRecord = dynamic_cast<const DNSAddressAnswer*>(record.Get());
        if (addressRecord == nullptr || !addressRecord->address.HasValue()) {
            continue;
        }
        // The hosts are collected first and handled after the list mutex is released, because the
        // work below starts and cancels probes.
        std::vector<SharedPtr<HostServices>> matching;
        {
            MutexHold hold(hostServicesMutex);
            for (const SharedPtr<HostServices>& host : hostServices) {
                if (host->localName == record->name) {
                    matching.push_back(host);
                }
            }
        }
        // Walks its own copy: nothing done below changes it.
        for (const SharedPtr<HostServices>& host : matching) {
            SharedPtr<UniquessVerification> probing;
            {
                SafeObjectLock hostLock(*host);
                const int result = host->VerificationResult();
                if (!((result == Unique && verified) || (result == Pending && !verified))) {
                    continue;
                }
                if (!host->address.HasValue() ||
                    m_dns::TieBreakNumber(addressRecord->address) <= m_dns::TieBreakNumber(host->address)) {
                    continue;
                }
                // The new verification replaces the Unique one, so the name goes unanswered until
                // it is confirmed again.
                if (verified) {
                    (void)host->StartVerification();
                    continue;
                }
                // Held by a shared pointer, so the verification outlives the host's lock and can
                // be compared below with the one the host has by then.
                probing = host->verification;
            }
            // Cancelled with no lock held: the cancellation ends the
            // verification, whose handler takes the host's lock.
            if (probing && probing->Cancel()) {
                SafeObjectLock hostLock(*host);
                // Unless a new probe has taken its place meanwhile.
                if (host->verification.Get() == probing.Get()) {
                    (void)host->ScheduleVerification(HostServices::TieBreakDelayMs);
                }
            }
        }
    }
}

// ---- received data ----

bool mDNS::IsOwnEndPoint(const SharedPtr<IEndPoint>& peer) {
    // Recognises the device's own messages when they come back, since replies leave from the
    // unicast end point. Address and port must both match: another program on this device, using
    // another port, is still heard.
    const auto* point = dynamic_cast<const IPEndPoint*>(peer.Get());
    MutexHold hold(endPointsMutex);
    return point != nullptr && unicastEndPoint && point->GetAddress() == unicastEndPoint->GetAddress() &&
           point->GetPort() == unicastEndPoint->GetPort();
}

// Serves both the query channel and the response channel, so questions and responses can arrive on
// either.
void mDNS::OnUdpData(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& sender) {
    if (!data || data->GetLength() <= 0 || !sender || IsOwnEndPoint(sender)) {
        return;
    }
    ProcessIncomingDNSPacket(data, sender);
}

// Splits the traffic by the response flag. A response goes to the transaction with its id, or to
// the conflict check if there is none. A query is answered to the group, or to the sender alone if
// it asked for that or uses another port.
void mDNS::ProcessIncomingDNSPacket(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& sender) {
    using namespace m_dns;
    const auto* from = dynamic_cast<const IPEndPoint*>(sender.Get());
    if (!data || from == nullptr) {
        return;
    }
    IncomingDNSPacketBuffering decoder;
    SharedPtr<BytesBuffer> bytes = data;
    int32_t position = 0;
    // A datagram must hold a whole message. The decoder lives for this call only, so nothing is
    // carried over to the next one.
    if (decoder.Feed(bytes, position) != IncomingComplete) {
        return;
    }
    const SharedPtr<DNSPacket> message = decoder.GetValue();
    if (!message || !IsStarted()) {
        return;
    }
    if ((message->highFlags & DNSAbstractPacket::ResponseFlag) != 0) {
        const SharedPtr<QueryTransaction> transaction = FindTransaction(message->id);
        if (!transaction) {
            // Not an answer to a probe of this device, so it is taken as another host's claim on
            // its names.
            CheckConflicts(message->answers, true);
            return;
        }
        // A truncated answer is asked again over TCP only from a sender on
        // the link: any host could forge one to make the device connect out.
        const bool truncated = (message->lowFlags & DNSPacket::Truncated) != 0;
        if (truncated && !IsSenderOnLink(from->GetAddress())) {
            return;
        }
        bool raise = false;
        {
            SafeObjectLock lock(*transaction);
            // A response that comes after the transaction has ended is dropped.
            if (transaction->state != Running) {
                return;
            }
            if (truncated) {
                // Connected without the transaction's lock: a halt closes the
                // client whether its connection is under way or not.
                const SharedPtr<StateFullClient> client = transaction->RetryOverTcp(from->GetAddress());
                lock.Unlock();
                if (client) {
                    (void)client->Connect();
                }
                return;
            }
            if (message->answers.empty()) {
                return;
            }
            raise = transaction->AddResponse(from->GetAddress(), message->answers, message->lowFlags);
        }
        // Raised after the lock is released, so that the subscribers do not run under the
        // transaction's lock.
        if (raise) {
            transaction->answersReceived.Invoke(message->answers, message->lowFlags, from->GetAddress());
        }
        return;
    }

    int flags = 0;
    DNSAnswers answers;
    DNSAnswers additionals;
    bool unicastReply = false;
    // Without an answer there is no reply at all. The check of the authority records has been done
    // by then.
    if (!AnswerQueries(message->queries, message->authorities, flags, answers, additionals, unicastReply)) {
        return;
    }
    // A query from another port than the mDNS port comes from a plain DNS
    // resolver, which only hears a reply sent back to it. It is answered only
    // on the link, and within 512 bytes (RFC 6762 sections 6.7 and 11), so
    // that no host elsewhere can have large replies sent to another.
    const bool legacy = from->GetPort() != GetPort();
    if (legacy) {
        if (!IsSenderOnLink(from->GetAddress())) {
            return;
        }
        unicastReply = true;
    }
    // Starts with the 12 bytes of the DNS header. The questions count too, because the reply
    // repeats them.
    uint64_t estimate = 12;
    for (const auto& question : message->queries) {
        estimate += question->GetEncodedSize();
    }
    if (legacy) {
        // The answers that fit, without additionals; TC says some were left out.
        if (estimate > MaxDatagramAnswer) {
            return;
        }
        DNSAnswers fitting;
        // Stops at the first answer that does not fit, so the order is kept and later, smaller
        // ones are not tried. With 52 bytes for header and questions and three answers of 200, two
        // fit (452) and the third would make 652.
        for (const auto& answer : answers) {
            if (estimate + answer->GetEncodedSize() > MaxDatagramAnswer) {
                break;
            }
            estimate += answer->GetEncodedSize();
            fitting.push_back(answer);
        }
        if (fitting.size() < answers.size()) {
            // Not a real size: 513 is just over the limit, so that the test below sets Truncated
            // although the shortened reply itself fits.
            estimate = MaxDatagramAnswer + 1;
        }
        answers.swap(fitting);
        additionals.clear();
    } else {
        // An mDNS peer gets the full list whatever its size. Additionals are not counted in the
        // estimate.
        for (const auto& answer : answers) {
            estimate += answer->GetEncodedSize();
        }
    }
    SharedPtr<DNSPacket> reply =
        MakeShared<DNSPacket>(message->id, DNSAbstractPacket::ResponseFlag, message->queries, answers, DNSAnswers(),
                              additionals);
    if (!reply) {
        return;
    }
    reply->lowFlags = estimate <= MaxDatagramAnswer ? static_cast<DNSPacket::MessageLowFlagsEnum>(flags & 0x07)
                                                    : DNSPacket::Truncated;
    if (!unicastReply) {
        (void)SendToGroup(reply);
        return;
    }
    SharedPtr<BytesBuffer> buffer = MakeShared<BytesBuffer>();
    if (!buffer) {
        return;
    }
    (void)reply->Encode(buffer);
    SharedPtr<Udp> channel;
    {
        // The channel is picked under the mutex and used outside it. After a stop it remains null
        // and the reply is dropped.
        MutexHold hold(endPointsMutex);
        if (started) {
            channel = responseChannel;
        }
    }
    if (channel) {
        (void)channel->SendTo(buffer, sender);
    }
}

void mDNS::OnTcpConnected(const SharedPtr<IEndPoint>& peer) {
    if (dynamic_cast<const IPEndPoint*>(peer.Get()) != nullptr) {
        tcpConnections.Connected(peer);
    }
}

void mDNS::OnTcpDisconnected(const SharedPtr<IEndPoint>& peer) { tcpConnections.Disconnected(peer); }

void mDNS::OnTcpData(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& peer) {
    if (!data || data->GetLength() <= 0 || !peer || IsOwnEndPoint(peer)) {
        return;
    }
    // Each whole message of the stream is answered in turn.
    tcpConnections.Serve(peer, *data,
                         [&](const SharedPtr<BytesBuffer>& message) { return AnswerTcpQuery(message, peer); });
}

// True only when a reply was sent. A message that cannot be decoded, a response, or a query with
// nothing to answer gives false. The conflict check inside AnswerQueries applies to TCP queries as
// well.
bool mDNS::AnswerTcpQuery(SharedPtr<BytesBuffer> bytes, const SharedPtr<IEndPoint>& peer) {
    IncomingDNSPacketBuffering decoder;
    int32_t position = 0;
    if (decoder.Feed(bytes, position) != IncomingComplete) {
        return false;
    }
    const SharedPtr<DNSPacket> message = decoder.GetValue();
    if (!message || !IsStarted() || (message->highFlags & DNSAbstractPacket::ResponseFlag) != 0) {
        return false;
    }
    int flags = 0;
    DNSAnswers answers;
    DNSAnswers additionals;
    bool unicastReply = false;
    if (!AnswerQueries(message->queries, message->authorities, flags, answers, additionals, unicastReply)) {
        return false;
    }
    // No size limit and no unicast choice over TCP.
    DNSPacket reply(message->id, DNSAbstractPacket::ResponseFlag, message->queries, answers, DNSAnswers(),
                    additionals);
    reply.lowFlags = static_cast<DNSPacket::MessageLowFlagsEnum>(flags & 0x07);
    return tcpConnections.Send(peer, reply);
}

}  // namespace ORK710_NS
