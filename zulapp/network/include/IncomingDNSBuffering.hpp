// Incremental decoders of whole received DNS messages, for mDNS
// (DNSPacket) and LLMNR (LLMNRPacket). Bytes after the message stay unread.
#pragma once

#include <cstdint>

#include "DNSPacket.hpp"
#include "IncomingBuffering.hpp"

namespace ORK710_NS {

// Compression lets a few bytes stand for a long name. Names decoded from a
// message may take at most DecodedNameBytesPerByte bytes per byte read (plus
// DecodedNameBytesSlack), so that a small message cannot make the decoder
// build megabytes of names.
template <class P>
class DNSAbstractIncomingPacketBuffering : public IIncomingValueBuffering<P> {
public:
    static constexpr int64_t DecodedNameBytesPerByte = 16;
    static constexpr int64_t DecodedNameBytesSlack = 1024;

    int Feed(SharedPtr<BytesBuffer>& data, int32_t& position) override;
    void Reset() override;
    P GetValue() override = 0;
    // Keeps the low three bits of header byte 2.
    virtual void SetMessageFlags(uint8_t flags) { messageFlags_ = static_cast<uint8_t>(flags & 0x07); }
    // Header byte 3 carries nothing the responders use.
    virtual void SetResponseCode(uint8_t) {}

protected:
    DNSAbstractIncomingPacketBuffering() = default;
    ~DNSAbstractIncomingPacketBuffering() = default;

    uint16_t id_ = 0;
    int32_t highFlags_ = 0;
    DNSQueries queries_;
    DNSAnswers answers_;
    DNSAnswers authorities_;
    DNSAnswers additionals_;
    uint8_t messageFlags_ = 0;

private:
    int Fail();
    // Moves to the first section from `from` on that still has entries.
    int NextSection(int from);
    // Adds the names of an entry just decoded, with bytesRead bytes of the
    // message read; false past the message's bound.
    bool WithinNameBound(size_t nameBytes, int64_t bytesRead);

    IncomingU8Buffering u8_;
    IncomingU16Buffering u16_;
    IncomingQueryBuffering query_;
    IncomingAnswerBuffering answer_;
    int step_ = 0;
    uint16_t remaining_[4] = {0, 0, 0, 0};
    // Bytes of the message read so far, and bytes of names decoded from it.
    int64_t bytesRead_ = 0;
    int64_t nameBytes_ = 0;
};

class IncomingDNSPacketBuffering final : public DNSAbstractIncomingPacketBuffering<SharedPtr<DNSPacket>> {
public:
    SharedPtr<DNSPacket> GetValue() override;
};

class IncomingLLMNRPacketBuffering final : public DNSAbstractIncomingPacketBuffering<SharedPtr<LLMNRPacket>> {
public:
    SharedPtr<LLMNRPacket> GetValue() override;
};

extern template class DNSAbstractIncomingPacketBuffering<SharedPtr<DNSPacket>>;
extern template class DNSAbstractIncomingPacketBuffering<SharedPtr<LLMNRPacket>>;

}  // namespace ORK710_NS
