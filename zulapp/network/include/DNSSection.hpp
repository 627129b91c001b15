// The sections of a DNS message (questions and resource records) and their
// wire encoding, shared by the mDNS and LLMNR responders.
#pragma once

#include <cstdint>
#include <string>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.Networking.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::Networking::IPAddress;

// Something that appends its wire form to a buffer.
class BinaryEncodable {
public:
    // Appends the wire form at the end of out's buffer; the number of bytes
    // appended. out must hold a buffer.
    virtual uint64_t Encode(SharedPtr<BytesBuffer>& out) const = 0;
    // The number of bytes Encode appends, without writing.
    virtual uint64_t GetEncodedSize() const = 0;

protected:
    BinaryEncodable() noexcept = default;
    BinaryEncodable(const BinaryEncodable&) noexcept = default;
    BinaryEncodable& operator=(const BinaryEncodable&) noexcept = default;
    ~BinaryEncodable() = default;
};

// Record and question types the responders deal with.
enum DNSType : int32_t {
    DNSTypeUnknown = -1,
    DNSTypeA = 1,
    DNSTypePTR = 12,
    DNSTypeTXT = 16,
    DNSTypeAAAA = 28,
    DNSTypeSRV = 33,
    DNSTypeAny = 255,
};

class DNSSection : public virtual BinaryEncodable {
public:
    uint64_t Encode(SharedPtr<BytesBuffer>& out) const override = 0;
    uint64_t GetEncodedSize() const override = 0;

    // Big-endian 16 bits; 2.
    static uint64_t WriteUInt16(uint16_t value, SharedPtr<BytesBuffer>& out);
    // Big-endian 32 bits; 4.
    static uint64_t WriteUInt32(uint32_t value, SharedPtr<BytesBuffer>& out);
    // A dotted name as labels, uncompressed; name length + 2. Each label's
    // length byte holds its length modulo 256: keeping labels at most 63 and
    // names at most 255 bytes is the caller's duty.
    static uint64_t WriteDNSName(const std::string& name, SharedPtr<BytesBuffer>& out);

    // Owner name, dotted, without a trailing dot.
    std::string name;

protected:
    DNSSection() = default;
    explicit DNSSection(std::string name_) : name(std::move(name_)) {}
    ~DNSSection() = default;
};

class DNSQuery final : public DNSSection {
public:
    DNSQuery() = default;
    DNSQuery(std::string name_, int32_t type_, bool unicastResponse_)
        : DNSSection(std::move(name_)), type(type_), unicastResponse(unicastResponse_) {}

    uint64_t Encode(SharedPtr<BytesBuffer>& out) const override;
    uint64_t GetEncodedSize() const override;

    // 1, 12, 16, 28, 33, 255; -1 for any other decoded type.
    int32_t type = DNSTypeUnknown;
    // Class bit 0x8000: the asker wants a unicast reply.
    bool unicastResponse = false;
};

// The part common to every record: name, type, class IN and TTL.
class DNSAbstractAnswer : public DNSSection {
public:
    DNSAbstractAnswer() = default;
    DNSAbstractAnswer(std::string name_, int32_t type_, uint16_t ttl_)
        : DNSSection(std::move(name_)), type(type_), ttl(ttl_) {}
    ~DNSAbstractAnswer() = default;

    uint64_t Encode(SharedPtr<BytesBuffer>& out) const override;
    uint64_t GetEncodedSize() const override;

    int32_t type = DNSTypeUnknown;
    // Seconds; the 32-bit wire field carries it with its upper half zero.
    uint16_t ttl = 0;
};

class DNSAddressAnswer final : public DNSAbstractAnswer {
public:
    DNSAddressAnswer() : DNSAbstractAnswer(std::string(), DNSTypeA, 0) {}
    DNSAddressAnswer(std::string name_, uint16_t ttl_, const IPAddress& address_)
        : DNSAbstractAnswer(std::move(name_), DNSTypeA, ttl_), address(address_) {}

    uint64_t Encode(SharedPtr<BytesBuffer>& out) const override;
    uint64_t GetEncodedSize() const override;

    // Written as four zero bytes when it has no value.
    IPAddress address;
};

class DNSPointerAnswer final : public DNSAbstractAnswer {
public:
    DNSPointerAnswer() : DNSAbstractAnswer(std::string(), DNSTypePTR, 0) {}
    DNSPointerAnswer(std::string name_, uint16_t ttl_, std::string target_)
        : DNSAbstractAnswer(std::move(name_), DNSTypePTR, ttl_), target(std::move(target_)) {}

    uint64_t Encode(SharedPtr<BytesBuffer>& out) const override;
    uint64_t GetEncodedSize() const override;

    std::string target;
};

class DNSServiceAnswer final : public DNSAbstractAnswer {
public:
    DNSServiceAnswer() : DNSAbstractAnswer(std::string(), DNSTypeSRV, 0) {}
    DNSServiceAnswer(std::string name_, uint16_t ttl_, std::string target_, uint16_t port_)
        : DNSAbstractAnswer(std::move(name_), DNSTypeSRV, ttl_), target(std::move(target_)), port(port_) {}

    // Priority and weight are always written as 0.
    uint64_t Encode(SharedPtr<BytesBuffer>& out) const override;
    uint64_t GetEncodedSize() const override;

    std::string target;
    uint16_t port = 0;
};

// A record of a type not interpreted here, with its raw RDATA.
class DNSOtherAnswer final : public DNSAbstractAnswer {
public:
    DNSOtherAnswer() = default;
    DNSOtherAnswer(std::string name_, int32_t type_, uint16_t ttl_, SharedPtr<BytesBuffer> data_)
        : DNSAbstractAnswer(std::move(name_), type_, ttl_), data(std::move(data_)) {}

    // data must hold a buffer.
    uint64_t Encode(SharedPtr<BytesBuffer>& out) const override;
    uint64_t GetEncodedSize() const override;

    SharedPtr<BytesBuffer> data;
};

}  // namespace ORK710_NS
