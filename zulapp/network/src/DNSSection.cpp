/*
 * Turns questions and resource records into their wire form, appended to the end of the caller's
 * buffer in network byte order. Records start with a common head, followed by a 16-bit data length
 * and the data of their kind. Names are written in full, without compression, so that lengths
 * follow from the text alone. The returned counts and the size methods use the same arithmetic and
 * have to change together with the layout.
 */
#include "DNSSection.hpp"

namespace ORK710_NS {

namespace dns_section {
namespace {

// Class IN; with the question's unicast-response bit.
constexpr uint16_t ClassIN = 0x0001;
constexpr uint16_t UnicastResponseBit = 0x8000;

void AppendByte(BytesBuffer& buffer, uint8_t value) {
    // A refused append (read-only buffer, no memory) is not reported here:
    // the sender compares the count with what it sent.
    (void)buffer.Insert(buffer.GetLength(), value);
}

// Name, type, class IN and TTL: the start of every record.
uint64_t WriteRecordHead(const DNSAbstractAnswer& record, SharedPtr<BytesBuffer>& out) {
    uint64_t written = DNSSection::WriteDNSName(record.name, out);
    written += DNSSection::WriteUInt16(static_cast<uint16_t>(record.type), out);
    written += DNSSection::WriteUInt16(ClassIN, out);
    written += DNSSection::WriteUInt32(record.ttl, out);
    return written;
}

// The name takes size + 2 bytes, then type 2, class 2 and TTL 4: size + 10.
constexpr uint64_t RecordHeadSize(const std::string& name) { return name.size() + 10; }

}  // namespace
}  // namespace dns_section

uint64_t DNSSection::WriteUInt16(uint16_t value, SharedPtr<BytesBuffer>& out) {
    BytesBuffer& buffer = *out;
    dns_section::AppendByte(buffer, static_cast<uint8_t>(value >> 8));
    dns_section::AppendByte(buffer, static_cast<uint8_t>(value));
    return 2;
}

uint64_t DNSSection::WriteUInt32(uint32_t value, SharedPtr<BytesBuffer>& out) {
    BytesBuffer& buffer = *out;
    // Shifts of 24, 16, 8 and 0 put the most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) {
        dns_section::AppendByte(buffer, static_cast<uint8_t>(value >> shift));
    }
    return 4;
}

// Writes a zero as a placeholder before each label and fills in the length once the label has
// ended. Each dot gives way to a length byte, so only the first length and the closing zero are
// extra: "a.local" (7 characters) becomes 1 a 5 local 0, which is 9 bytes.
uint64_t DNSSection::WriteDNSName(const std::string& name, SharedPtr<BytesBuffer>& out) {
    using namespace dns_section;
    BytesBuffer& buffer = *out;
    int32_t lengthAt = buffer.GetLength();
    AppendByte(buffer, 0);
    uint32_t count = 0;
    auto storeCount = [&]() {
        // The placeholder may be missing if its append was refused, so the index is checked before
        // it is written through.
        if (lengthAt >= 0 && lengthAt < buffer.GetLength() && !buffer.IsReadOnly()) {
            buffer[lengthAt] = static_cast<uint8_t>(count);
        }
    };
    for (char c : name) {
        if (c == '.') {
            storeCount();
            lengthAt = buffer.GetLength();
            AppendByte(buffer, 0);
            count = 0;
        } else {
            AppendByte(buffer, static_cast<uint8_t>(c));
            ++count;
        }
    }
    storeCount();
    AppendByte(buffer, 0);
    return name.size() + 2;
}

uint64_t DNSQuery::Encode(SharedPtr<BytesBuffer>& out) const {
    using namespace dns_section;
    uint64_t written = WriteDNSName(name, out);
    written += WriteUInt16(static_cast<uint16_t>(type), out);
    // The top bit of the class asks for a unicast reply: 0x8001 instead of 0x0001.
    written += WriteUInt16(unicastResponse ? (UnicastResponseBit | ClassIN) : ClassIN, out);
    return written;
}

uint64_t DNSQuery::GetEncodedSize() const { return name.size() + 6; }

// Only the common head, with no data length and no data; the kinds of record below write the same
// head and add their own.
uint64_t DNSAbstractAnswer::Encode(SharedPtr<BytesBuffer>& out) const {
    return dns_section::WriteRecordHead(*this, out);
}

uint64_t DNSAbstractAnswer::GetEncodedSize() const { return dns_section::RecordHeadSize(name); }

uint64_t DNSAddressAnswer::Encode(SharedPtr<BytesBuffer>& out) const {
    uint64_t written = dns_section::WriteRecordHead(*this, out);
    written += WriteUInt16(4, out);
    written += WriteUInt32(address.HasValue() ? address.GetHostOrder() : 0u, out);
    return written;
}

uint64_t DNSAddressAnswer::GetEncodedSize() const { return dns_section::RecordHeadSize(name) + 6; }

uint64_t DNSPointerAnswer::Encode(SharedPtr<BytesBuffer>& out) const {
    uint64_t written = dns_section::WriteRecordHead(*this, out);
    // The length precedes the name, so it is worked out beforehand: 9 for the target "a.local".
    written += WriteUInt16(static_cast<uint16_t>(target.size() + 2), out);
    written += WriteDNSName(target, out);
    return written;
}

uint64_t DNSPointerAnswer::GetEncodedSize() const { return dns_section::RecordHeadSize(name) + 2 + target.size() + 2; }

uint64_t DNSServiceAnswer::Encode(SharedPtr<BytesBuffer>& out) const {
    uint64_t written = dns_section::WriteRecordHead(*this, out);
    // 6 bytes for priority, weight and port, plus the target name's size + 2: 15 for "a.local".
    written += WriteUInt16(static_cast<uint16_t>(target.size() + 8), out);
    written += WriteUInt16(0, out);  // priority
    written += WriteUInt16(0, out);  // weight
    written += WriteUInt16(port, out);
    written += WriteDNSName(target, out);
    return written;
}

uint64_t DNSServiceAnswer::GetEncodedSize() const {
    return dns_section::RecordHeadSize(name) + 2 + 6 + target.size() + 2;
}

// Copies the data unchanged behind its length. The data reference must be set, as it is used
// without a check; a negative length counts as no data.
uint64_t DNSOtherAnswer::Encode(SharedPtr<BytesBuffer>& out) const {
    const BytesBuffer& bytes = *data;
    uint64_t written = dns_section::WriteRecordHead(*this, out);
    const int32_t count = bytes.GetLength() < 0 ? 0 : bytes.GetLength();
    written += WriteUInt16(static_cast<uint16_t>(count), out);
    BytesBuffer& buffer = *out;
    if (count > 0) {
        (void)buffer.Insert(buffer.GetLength(), bytes.UnderlyingBuffer(), count);
    }
    return written + static_cast<uint64_t>(count);
}

uint64_t DNSOtherAnswer::GetEncodedSize() const {
    const int32_t count = (*data).GetLength();
    return dns_section::RecordHeadSize(name) + 2 + static_cast<uint64_t>(count < 0 ? 0 : count);
}

}  // namespace ORK710_NS
