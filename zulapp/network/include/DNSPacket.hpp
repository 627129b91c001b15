// Whole DNS messages: the header and the four sections. DNSPacket (mDNS) and
// LLMNRPacket (LLMNR) share the layout and differ in their header flags.
#pragma once

#include <cstdint>
#include <vector>

#include "DNSSection.hpp"

namespace ORK710_NS {

using DNSQueries = std::vector<SharedPtr<DNSQuery>>;
using DNSAnswers = std::vector<SharedPtr<DNSAbstractAnswer>>;

class DNSAbstractPacket : public virtual BinaryEncodable {
public:
    // The 12-byte header, then every question and record in order. No
    // section may be an empty pointer.
    uint64_t Encode(SharedPtr<BytesBuffer>& out) const override;
    uint64_t GetEncodedSize() const override;
    // The low three bits of header byte 2.
    virtual uint8_t GetMessageFlags() const = 0;
    // Header byte 3.
    virtual uint8_t GetResponseCode() const = 0;

    // QR bit of header byte 2.
    static constexpr int32_t ResponseFlag = 0x80;

    uint16_t id = 0;
    // 0x80 for a response, 0 for a query; only the low byte is written.
    int32_t highFlags = 0;
    DNSQueries queries;
    DNSAnswers answers;
    DNSAnswers authorities;
    DNSAnswers additionals;

protected:
    // The vectors are copied: the packet shares their section objects.
    DNSAbstractPacket(uint16_t id_, int32_t highFlags_, const DNSQueries& queries_, const DNSAnswers& answers_,
                      const DNSAnswers& authorities_, const DNSAnswers& additionals_)
        : id(id_), highFlags(highFlags_), queries(queries_), answers(answers_), authorities(authorities_),
          additionals(additionals_) {}
    ~DNSAbstractPacket() = default;
};

// An mDNS message.
class DNSPacket final : public DNSAbstractPacket {
public:
    enum MessageLowFlagsEnum : uint8_t {
        None = 0,
        RecursionDesired = 1,
        Truncated = 2,
        Authoritative = 4,
    };

    DNSPacket(uint16_t id_, int32_t highFlags_, const DNSQueries& queries_, const DNSAnswers& answers_,
              const DNSAnswers& authorities_, const DNSAnswers& additionals_)
        : DNSAbstractPacket(id_, highFlags_, queries_, answers_, authorities_, additionals_) {}

    uint8_t GetMessageFlags() const override { return static_cast<uint8_t>(lowFlags); }
    uint8_t GetResponseCode() const override { return 0; }

    MessageLowFlagsEnum lowFlags = None;
};

// An LLMNR message.
class LLMNRPacket final : public DNSAbstractPacket {
public:
    enum MessageFlagsEnum : uint8_t {
        None = 0,
        Tentative = 1,
        Truncated = 2,
        Conflict = 4,
    };

    LLMNRPacket(uint16_t id_, int32_t highFlags_, const DNSQueries& queries_, const DNSAnswers& answers_,
                const DNSAnswers& authorities_, const DNSAnswers& additionals_)
        : DNSAbstractPacket(id_, highFlags_, queries_, answers_, authorities_, additionals_) {}

    uint8_t GetMessageFlags() const override { return static_cast<uint8_t>(messageFlags); }
    uint8_t GetResponseCode() const override { return 0; }

    MessageFlagsEnum messageFlags = None;
};

}  // namespace ORK710_NS
