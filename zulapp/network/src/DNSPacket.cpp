/*
 * Writes a DNS message at the end of a byte buffer: a 12-byte header, then questions, answers,
 * authorities and additionals in that order. The header carries the number of entries per section,
 * and the sections then encode themselves. The size can also be summed from the sections without
 * writing anything.
 */
#include "DNSPacket.hpp"

namespace ORK710_NS {

namespace dns_packet {
namespace {

// Six 16-bit fields: id, flags with response code, and the four section counts.
constexpr uint64_t HeaderSize = 12;

template <class Section>
uint64_t EncodeAll(const std::vector<SharedPtr<Section>>& sections, SharedPtr<BytesBuffer>& out) {
    uint64_t written = 0;
    for (const SharedPtr<Section>& section : sections) {
        written += (*section).Encode(out);
    }
    return written;
}

template <class Section>
uint64_t SizeOfAll(const std::vector<SharedPtr<Section>>& sections) {
    uint64_t size = 0;
    for (const SharedPtr<Section>& section : sections) {
        size += (*section).GetEncodedSize();
    }
    return size;
}

}  // namespace
}  // namespace dns_packet

uint64_t DNSAbstractPacket::Encode(SharedPtr<BytesBuffer>& out) const {
    using namespace dns_packet;
    BytesBuffer& buffer = *out;
    uint64_t written = DNSSection::WriteUInt16(id, out);
    // High byte of the flags word; the response code follows as its low byte, hence the 2 counted
    // below.
    const uint8_t flags = static_cast<uint8_t>(static_cast<uint8_t>(highFlags) | GetMessageFlags());
    (void)buffer.Insert(buffer.GetLength(), flags);
    const uint8_t responseCode = GetResponseCode();
    (void)buffer.Insert(buffer.GetLength(), responseCode);
    written += 2;
    written += DNSSection::WriteUInt16(static_cast<uint16_t>(queries.size()), out);
    written += DNSSection::WriteUInt16(static_cast<uint16_t>(answers.size()), out);
    written += DNSSection::WriteUInt16(static_cast<uint16_t>(authorities.size()), out);
    written += DNSSection::WriteUInt16(static_cast<uint16_t>(additionals.size()), out);
    // Same order as the counts above, since a reader tells the sections apart by those counts
    // alone.
    written += EncodeAll(queries, out);
    written += EncodeAll(answers, out);
    written += EncodeAll(authorities, out);
    written += EncodeAll(additionals, out);
    return written;
}

uint64_t DNSAbstractPacket::GetEncodedSize() const {
    using namespace dns_packet;
    return HeaderSize + SizeOfAll(queries) + SizeOfAll(answers) + SizeOfAll(authorities) + SizeOfAll(additionals);
}

}  // namespace ORK710_NS
