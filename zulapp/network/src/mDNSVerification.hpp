// The per-name objects of the mDNS responder: the records answered for a
// host name, the probe that verifies the name, and the query transaction
// with its timer and its TCP clients.
#pragma once

#include <list>
#include <map>
#include <string>
#include <unordered_map>

#include "IOperation.hpp"
#include "IncomingDNSBuffering.hpp"
#include "ZIDUD.TcpClient.hpp"
#include "ZIDUD.Timer.hpp"
#include "mDNS.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::RawPtr;
using VivedOzuzoveDezezazudNs::SafeObject;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::Timer;
using VivedOzuzoveDezezazudNs::WeakPtr;

// A handler of an event without arguments that calls a member of its owner.
template <class Owner, void (Owner::*Member)()>
class MemberHandler final : public VivedOzuzoveDezezazudNs::BaseDelegate {
public:
    explicit MemberHandler(Owner* owner_) : owner(owner_) {}
    void Invoke() override { (owner->*Member)(); }
    int Count() const override { return 1; }
    bool Equals(const BaseDelegate& other) const override { return &other == this; }

private:
    Owner* owner;
};

// One announced service of one host name.
struct ServiceRecords {
    std::string type;
    std::string instance;
    IPAddress address;
    int port = 0;
    DNSAddressAnswer addressRecord;
    DNSPointerAnswer pointerRecord;
    DNSServiceAnswer serviceRecord;
};

struct QueryResponse {
    DNSAnswers answers;
    DNSPacket::MessageLowFlagsEnum flags = DNSPacket::None;
    IPAddress address;
};

class mDNS::HostServices final : public SafeObject {
public:
    HostServices(const std::string& name_, const IPAddress& address_, const SharedPtr<mDNS>& owner_);
    ~HostServices() override;

    // Caller holds this object's lock.
    bool StartVerification();
    bool ScheduleVerification(uint16_t delayMs);
    int VerificationResult();
    bool CancelVerification();

    std::string name;
    std::string localName;
    IPAddress address;
    WeakPtr<mDNS> owner;
    std::list<ServiceRecords> services;
    SharedPtr<UniquessVerification> verification;
    std::unordered_map<std::string, ServiceRecords*> servicesByType;
    std::unordered_map<std::string, ServiceRecords*> servicesByInstance;
    DNSAddressAnswer addressRecord;
    SharedPtr<Timer> retryTimer;

    void OnVerificationFinished();
    void OnRetryTick(const RawPtr& argument);
    MemberHandler<HostServices, &HostServices::OnVerificationFinished> onUniquenessVerificationFinished_{this};
    ZIDUD_INSTANCE_DELEGATE(HostServices, 1, startVerification_, OnRetryTick, const RawPtr&);
};

class mDNS::UniquessVerification final : public SafeObject, public IOperation {
public:
    UniquessVerification(const SharedPtr<mDNS>& owner_, const std::string& name_, const IPAddress& address_);
    ~UniquessVerification() override;

    bool Start() override;
    bool Cancel() override;
    int GetState() override;
    int Result();

    WeakPtr<mDNS> owner;
    int result = NotStarted;
    std::string name;
    IPAddress address;
    bool finished = false;
    uint16_t conflictTtl = 0;
    SharedPtr<QueryTransaction> transaction;

    void OnQueryTransactionFinished();
    MemberHandler<UniquessVerification, &UniquessVerification::OnQueryTransactionFinished> onQueryTransactionFinished_{
        this};
};

class mDNS::StateFullClient final : public SafeObject {
public:
    StateFullClient(const IPAddress& responder, const SharedPtr<QueryTransaction>& transaction_);
    ~StateFullClient() override;
    // Connects to the responder at the mDNS port and asks the probe again.
    bool Connect(uint32_t port, int32_t priority, const SharedPtr<BytesBuffer>& probe);
    void Close();

    IPAddress responderAddress;
    SharedPtr<VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpClient> channel;
    WeakPtr<QueryTransaction> transaction;
    SharedPtr<BytesBuffer> pending;
    // Set when the exchange is over; the connection itself is closed by the
    // transaction's Halt (a channel cannot close itself from its own thread).
    bool done = false;

    void OnData(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& source);
    ZIDUD_INSTANCE_DELEGATE(StateFullClient, 2, incomingTCPDataReadyHandler_, OnData, const SharedPtr<BytesBuffer>&,
                            const SharedPtr<IEndPoint>&);
};

class mDNS::QueryTransaction final : public SafeObject {
public:
    QueryTransaction(uint16_t id_, const SharedPtr<DNSQuery>& query_, const SharedPtr<DNSAbstractAnswer>& authority,
                     const SharedPtr<mDNS>& owner_);
    ~QueryTransaction() override;

    // Caller holds this object's lock.
    bool Start();
    bool SendQuery();
    void Halt();
    bool AddResponse(const IPAddress& responder, const DNSAnswers& answers, DNSPacket::MessageLowFlagsEnum flags);
    void RetryOverTcp(const IPAddress& responder);
    // Created or Running: Cancelled, halted, finished raised. Takes the lock.
    bool Cancel();
    SharedPtr<DNSPacket> ProbeMessage() const;

    uint16_t id;
    SharedPtr<DNSQuery> query;
    VivedOzuzoveDezezazudNs::Delegate finished;
    VivedOzuzoveDezezazudNs::Delegate3<const DNSAnswers&, const DNSPacket::MessageLowFlagsEnum,
                                       const IPAddress&>
        answersReceived;
    SharedPtr<DNSAbstractAnswer> authorityRecord;
    std::map<IPAddress, SharedPtr<StateFullClient>> clients;
    int state = Created;
    std::map<IPAddress, QueryResponse> responses;
    SharedPtr<Timer> timer;
    int retriesLeft = 3;
    WeakPtr<mDNS> owner;

    void OnTimeout(const RawPtr& argument);
    ZIDUD_INSTANCE_DELEGATE(QueryTransaction, 1, onTimeoutHandler_, OnTimeout, const RawPtr&);
};

}  // namespace ORK710_NS
