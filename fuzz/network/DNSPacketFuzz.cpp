// Feeds arbitrary bytes to the DNS message decoder, as one datagram and as
// TCP pieces of one byte: it must never read outside the bytes, the
// position must stay within them, a decoded message must encode to exactly
// the size it announces, and its names must stay within the decoder's bound
// per byte read (so that work per input byte shows here).
#include <cstddef>
#include <cstdint>

#include "IncomingDNSBuffering.hpp"

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

template <class Packet>
void CheckEncoding(const Packet& packet) {
    SharedPtr<BytesBuffer> out = MakeShared<BytesBuffer>();
    const uint64_t written = packet.Encode(out);
    Check(written == packet.GetEncodedSize());
    Check(written == static_cast<uint64_t>(out->GetLength()));
}

// Bytes of the names of a decoded message, against the decoder's bound for
// the bytes it read.
template <class Packet>
void CheckNameBound(const Packet& packet, int32_t bytesRead) {
    int64_t names = 0;
    for (const auto& query : packet.queries) {
        names += static_cast<int64_t>(query->name.size());
    }
    for (const auto* section : {&packet.answers, &packet.authorities, &packet.additionals}) {
        for (const auto& record : *section) {
            names += static_cast<int64_t>(record->name.size());
            if (const auto* pointer = dynamic_cast<const DNSPointerAnswer*>(record.Get())) {
                names += static_cast<int64_t>(pointer->target.size());
            } else if (const auto* service = dynamic_cast<const DNSServiceAnswer*>(record.Get())) {
                names += static_cast<int64_t>(service->target.size());
            }
        }
    }
    using Bound = DNSAbstractIncomingPacketBuffering<SharedPtr<DNSPacket>>;
    Check(names <= Bound::DecodedNameBytesPerByte * bytesRead + Bound::DecodedNameBytesSlack);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) {
        return 0;
    }
    SharedPtr<BytesBuffer> whole = MakeShared<BytesBuffer>();
    Check(whole->Append(data, static_cast<int32_t>(size)) || size == 0);

    IncomingDNSPacketBuffering datagram;
    int32_t position = 0;
    const int result = datagram.Feed(whole, position);
    Check(result >= IncomingComplete && result <= IncomingFailed);
    Check(position >= 0 && position <= static_cast<int32_t>(size));
    if (result == IncomingComplete) {
        CheckEncoding(*datagram.GetValue());
        CheckNameBound(*datagram.GetValue(), position);
        // Finished until reset; after a reset the same bytes decode again.
        int32_t again = position;
        Check(datagram.Feed(whole, again) == IncomingFailed);
        datagram.Reset();
        again = 0;
        Check(datagram.Feed(whole, again) == IncomingComplete && again == position);
    }

    IncomingLLMNRPacketBuffering stream;
    int pieceResult = IncomingNeedMore;
    for (size_t at = 0; at < size && pieceResult == IncomingNeedMore; ++at) {
        SharedPtr<BytesBuffer> piece = MakeShared<BytesBuffer>();
        (void)piece->Append(data + at, 1);
        int32_t piecePosition = 0;
        pieceResult = stream.Feed(piece, piecePosition);
        Check(piecePosition >= 0 && piecePosition <= 1);
    }
    if (pieceResult == IncomingComplete) {
        CheckEncoding(*stream.GetValue());
    }
    return 0;
}
