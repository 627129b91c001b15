// The per-name objects of the mDNS responder: the records answered for a
// host name, the probe that verifies the name, and the query transaction
// with its timer and its TCP clients.
#pragma once

#include <list>
#include <map>
#include <string>
#include <unordered_map>

#include "DNSTcpStreams.hpp"
#include "IOperation.hpp"
#include "IncomingDNSBuffering.hpp"
#include "NameVerification.hpp"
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

// The types the shared verification is made of for mDNS.
struct mDNSNaming {
    using Responder = mDNS;
    using Transaction = mDNS::QueryTransaction;
    using Client = mDNS::StateFullClient;
    using Packet = DNSPacket;
    using Flags = DNSPacket::MessageLowFlagsEnum;
    using OwnerPtr = WeakPtr<mDNS>;
    static void RemoveTransaction(mDNS& responder, mDNS::QueryTransaction& transaction);
};

class mDNS::HostServices final : public SafeObject {
public:
    HostServices(const std::string& name_, const IPAddress& address_, const SharedPtr<mDNS>& owner_);
    ~HostServices() override;

    // A probe lost to a host with a higher address starts again this late.
    static constexpr uint32_t TieBreakDelayMs = 500;
    // A name found in use is probed again after the TTL of the other host's
    // record, within these bounds: a TTL of 0 still gets its probe.
    static constexpr uint32_t MinReprobeDelayMs = 1000;
    static constexpr uint32_t MaxReprobeDelayMs = 30000;

    bool StartVerification() ZIDUD_REQUIRES(this);
    // A new verification after the delay (none for 0).
    bool ScheduleVerification(uint32_t delayMs) ZIDUD_REQUIRES(this);
    int VerificationResult() ZIDUD_REQUIRES(this);

    const std::string name;
    const std::string localName;
    const IPAddress address;
    const WeakPtr<mDNS> owner;
    std::list<ServiceRecords> services ZIDUD_GUARDED_BY(this);
    SharedPtr<UniquessVerification> verification ZIDUD_GUARDED_BY(this);
    std::unordered_map<std::string, ServiceRecords*> servicesByType ZIDUD_GUARDED_BY(this);
    std::unordered_map<std::string, ServiceRecords*> servicesByInstance ZIDUD_GUARDED_BY(this);
    const DNSAddressAnswer addressRecord;
    SharedPtr<Timer> retryTimer ZIDUD_GUARDED_BY(this);

    void OnVerificationFinished() ZIDUD_EXCLUDES(this);
    void OnRetryTick(const RawPtr& argument) ZIDUD_EXCLUDES(this);
    MemberHandler<HostServices, &HostServices::OnVerificationFinished> onUniquenessVerificationFinished_{this};
    ZIDUD_INSTANCE_DELEGATE(HostServices, 1, startVerification_, OnRetryTick, const RawPtr&);
};

// The probe of one host name: any A answer with another address is a
// conflict.
class mDNS::UniquessVerification final : public NameVerification<mDNSNaming> {
public:
    UniquessVerification(const SharedPtr<mDNS>& owner_, const std::string& name_, const IPAddress& address_);

    const IPAddress address;
    // TTL of the conflicting record last found.
    uint16_t conflictTtl ZIDUD_GUARDED_BY(this) = 0;

private:
    SharedPtr<QueryTransaction> MakeTransaction(uint16_t id, const SharedPtr<mDNS>& responder) override;
    bool JudgeLocked(const Responses& responses) override ZIDUD_REQUIRES(this);
};

class mDNS::StateFullClient final : public SafeObject, public VivedOzuzoveDezezazudNs::IFinalizer {
public:
    StateFullClient(const IPAddress& responder, const SharedPtr<QueryTransaction>& transaction_);
    ~StateFullClient() override;
    // Connects to the responder at the mDNS port and asks the probe again;
    // false once closed.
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
    // Set when the exchange is over or the client closed; the connection
    // itself is closed by the closer the transaction's Halt hands it to (a
    // channel cannot close itself from its own thread).
    bool done ZIDUD_GUARDED_BY(this) = false;

    void OnData(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& source) ZIDUD_EXCLUDES(this);
    ZIDUD_INSTANCE_DELEGATE(StateFullClient, 2, incomingTCPDataReadyHandler_, OnData, const SharedPtr<BytesBuffer>&,
                            const SharedPtr<IEndPoint>&);
};

// One probe with its identifier: three transmissions 250 ms apart, the own
// A record in the authority section.
class mDNS::QueryTransaction final : public NameQueryTransaction<mDNSNaming> {
public:
    static constexpr uint32_t ProbeIntervalMs = 250;

    QueryTransaction(uint16_t id_, const SharedPtr<DNSQuery>& query_, const SharedPtr<DNSAbstractAnswer>& authority,
                     const SharedPtr<mDNS>& owner_);

    SharedPtr<DNSPacket> MakeQueryPacket() const override;

    const SharedPtr<DNSAbstractAnswer> authorityRecord;
};

// Compiled once, in NameVerification.cpp.
extern template class NameQueryTransaction<mDNSNaming>;
extern template class NameVerification<mDNSNaming>;

}  // namespace ORK710_NS
