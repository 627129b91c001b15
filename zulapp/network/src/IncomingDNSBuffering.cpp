/*
 * Decodes DNS and LLMNR messages from byte buffers that may end anywhere, keeping its place
 * between calls. Feed runs a step machine: header fields first, then the four entry counts, then
 * the entries themselves, each read by a smaller decoder that can also stop halfway. remaining_
 * holds the entries still to come in each section, and NextSection uses it to pick the next step.
 * GetValue builds the packet from the gathered members, so it is meant to be called after Feed has
 * returned IncomingComplete, and Reset must come before the next message.
 */
#include "IncomingDNSBuffering.hpp"

#include <algorithm>

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;

namespace incoming_dns_buffering {
namespace {

// The order matters: Feed subtracts StepQuestionCount or StepQuestions from the step to get a
// section index from 0 to 3, and NextSection adds that index back. The four counts and the four
// sections must stay consecutive and in the same order.
enum PacketStep : int {
    StepId,
    StepFlags,
    StepResponseCode,
    StepQuestionCount,
    StepAnswerCount,
    StepAuthorityCount,
    StepAdditionalCount,
    StepQuestions,
    StepAnswers,
    StepAuthorities,
    StepAdditionals,
    StepFinished,
};

// Smallest wire size of a question (root name, type, class) and of a record
// (root name, type, class, TTL, RDLENGTH).
constexpr int32_t MinQuestionSize = 5;
constexpr int32_t MinRecordSize = 11;

// Reserves room for the announced entries, but never more than the bytes at
// hand could hold, so that a short message cannot make the decoder allocate
// for 65535 entries.
template <class Vector>
void ReserveFor(Vector& sections, uint16_t announced, int32_t bytesLeft, int32_t minSize) {
    // With 40 bytes left and a minimum of 11, fit is 40 / 11 + 1 = 4, so an announced 65535
    // reserves 4 places. This is a hint and not a limit, as push_back still grows the vector when
    // later buffers bring more entries.
    const int32_t fit = std::max<int32_t>(bytesLeft, 0) / minSize + 1;
    sections.reserve(static_cast<size_t>(std::min<int32_t>(announced, fit)));
}

}  // namespace
}  // namespace incoming_dns_buffering

template <class P>
int DNSAbstractIncomingPacketBuffering<P>::Fail() {
    // Parking the machine in StepFinished makes later calls of Feed fail as well, until Reset
    // starts a new message.
    step_ = incoming_dns_buffering::StepFinished;
    return IncomingFailed;
}

template <class P>
int DNSAbstractIncomingPacketBuffering<P>::NextSection(int from) {
    // Sections announced as empty are skipped. With counts 1, 0, 0, 2 the call after the last
    // question starts at 1, passes two zeros and selects StepQuestions + 3, which is
    // StepAdditionals. A start at 4 skips the loop and finishes the message.
    for (int section = from; section < 4; ++section) {
        if (remaining_[section] != 0) {
            if (section > 0) {
                answer_.Reset();
            }
            step_ = incoming_dns_buffering::StepQuestions + section;
            return IncomingNeedMore;  // more to read
        }
    }
    step_ = incoming_dns_buffering::StepFinished;
    return IncomingComplete;
}

template <class P>
bool DNSAbstractIncomingPacketBuffering<P>::WithinNameBound(size_t nameBytes, int64_t bytesRead) {
    // The sum runs over the whole message, not one entry, because compression pointers let a few
    // bytes on the wire expand into long names again and again. The bound grows with the bytes
    // read so far, and the slack leaves room for names near the start.
    nameBytes_ += static_cast<int64_t>(nameBytes);
    return nameBytes_ <= DecodedNameBytesPerByte * bytesRead + DecodedNameBytesSlack;
}

template <class P>
int DNSAbstractIncomingPacketBuffering<P>::Feed(SharedPtr<BytesBuffer>& data, int32_t& position) {
    using namespace incoming_dns_buffering;
    const int32_t length = (*data).GetLength();
    // Counts the bytes this call reads, whichever way it returns.
    struct CountRead {
        int64_t& total;
        const int32_t& position;
        const int32_t start;
        ~CountRead() { total += position > start ? position - start : 0; }
    };
    // The first two members are references and the third is a copy, so the destructor sees the
    // final position. Until it runs, bytesRead_ lacks the bytes of this call, which is why the
    // name checks below add position - start themselves.
    CountRead countRead{bytesRead_, position, position};
    // Each pass handles one field or entry. A completed one moves the state on and loops; running
    // out of bytes leaves step_ and the inner decoder as they are, so the next call resumes there.
    for (;;) {
        int result = IncomingFailed;
        switch (step_) {
            case StepId:
                result = u16_.Feed(data, position);
                if (result == IncomingComplete) {
                    id_ = u16_.GetValue();
                    u16_.Reset();
                    step_ = StepFlags;
                }
                break;
            case StepFlags:
                result = u8_.Feed(data, position);
                if (result == IncomingComplete) {
                    const uint8_t flags = u8_.GetValue();
                    u8_.Reset();
                    // The top bit marks a response in the DNS header, and it alone is kept here.
                    highFlags_ = flags & 0x80;
                    SetMessageFlags(flags);
                    step_ = StepResponseCode;
                }
                break;
            case StepResponseCode:
                result = u8_.Feed(data, position);
                if (result == IncomingComplete) {
                    SetResponseCode(u8_.GetValue());
                    u8_.Reset();
                    step_ = StepQuestionCount;
                }
                break;
            case StepQuestionCount:
            case StepAnswerCount:
            case StepAuthorityCount:
            case StepAdditionalCount:
                result = u16_.Feed(data, position);
                if (result == IncomingComplete) {
                    const int section = step_ - StepQuestionCount;
                    remaining_[section] = u16_.GetValue();
                    u16_.Reset();
                    // Counts the bytes in this buffer alone; a message split over several buffers
                    // may still have more to come.
                    const int32_t left = length - position;
                    switch (section) {
                        case 0: ReserveFor(queries_, remaining_[0], left, MinQuestionSize); break;
                        case 1: ReserveFor(answers_, remaining_[1], left, MinRecordSize); break;
                        case 2: ReserveFor(authorities_, remaining_[2], left, MinRecordSize); break;
                        default: ReserveFor(additionals_, remaining_[3], left, MinRecordSize); break;
                    }
                    if (step_ == StepAdditionalCount) {
                        // NextSection has already set step_, so it must not be advanced again
                        // here. A message with four zero counts is complete at this point.
                        if (NextSection(0) == IncomingComplete) {
                            return IncomingComplete;
                        }
                    } else {
                        ++step_;
                    }
                }
                break;
            case StepQuestions:
                result = query_.Feed(data, position);
                if (result == IncomingComplete) {
                    // Measured before query_ is reset, while the decoder still knows the size of
                    // this name.
                    const bool within =
                        WithinNameBound(query_.DecodedNameBytes(), bytesRead_ + position - countRead.start);
                    SharedPtr<DNSQuery> question = query_.GetValue();
                    if (!within || !question) {
                        return Fail();
                    }
                    queries_.push_back(question);
                    query_.Reset();
                    if (--remaining_[0] == 0 && NextSection(1) == IncomingComplete) {
                        return IncomingComplete;
                    }
                }
                break;
            case StepAnswers:
            case StepAuthorities:
            case StepAdditionals:
                result = answer_.Feed(data, position);
                if (result == IncomingComplete) {
                    const bool within =
                        WithinNameBound(answer_.DecodedNameBytes(), bytesRead_ + position - countRead.start);
                    if (!within) {
                        return Fail();
                    }
                    const int section = step_ - StepQuestions;
                    SharedPtr<DNSAbstractAnswer> record = answer_.GetValue();
                    // Unlike a missing question, a missing record does not fail the message: it is
                    // left out of its list but still counted down below, so the lists may be
                    // shorter than the announced counts.
                    if (record) {
                        (section == 1 ? answers_ : section == 2 ? authorities_ : additionals_).push_back(record);
                    }
                    answer_.Reset();
                    if (--remaining_[section] == 0 && NextSection(section + 1) == IncomingComplete) {
                        return IncomingComplete;
                    }
                }
                break;
            // Reached in StepFinished, so feeding a completed message again without Reset fails.
            default:
                return IncomingFailed;
        }
        if (result == IncomingNeedMore) {
            return IncomingNeedMore;
        }
        if (result != IncomingComplete) {
            return Fail();
        }
    }
}

template <class P>
void DNSAbstractIncomingPacketBuffering<P>::Reset() {
    // id_ and highFlags_ are not cleared, as the first two steps of the next message overwrite
    // them.
    step_ = incoming_dns_buffering::StepId;
    for (uint16_t& count : remaining_) {
        count = 0;
    }
    u8_.Reset();
    u16_.Reset();
    query_.Reset();
    answer_.Reset();
    queries_.clear();
    answers_.clear();
    authorities_.clear();
    additionals_.clear();
    bytesRead_ = 0;
    nameBytes_ = 0;
}

// The member templates are defined in this source file, so other sources can link only to the
// packet types instantiated here. A further packet type needs its own line.
template class DNSAbstractIncomingPacketBuffering<SharedPtr<DNSPacket>>;
template class DNSAbstractIncomingPacketBuffering<SharedPtr<LLMNRPacket>>;

SharedPtr<DNSPacket> IncomingDNSPacketBuffering::GetValue() {
    // Each call makes a new packet from the current members, and the flags are set afterwards
    // because they are not among the constructor arguments. The result is null if the packet could
    // not be made.
    SharedPtr<DNSPacket> packet = MakeShared<DNSPacket>(id_, highFlags_, queries_, answers_, authorities_, additionals_);
    if (packet) {
        (*packet).lowFlags = static_cast<DNSPacket::MessageLowFlagsEnum>(messageFlags_);
    }
    return packet;
}

SharedPtr<LLMNRPacket> IncomingLLMNRPacketBuffering::GetValue() {
    SharedPtr<LLMNRPacket> packet =
        MakeShared<LLMNRPacket>(id_, highFlags_, queries_, answers_, authorities_, additionals_);
    if (packet) {
        (*packet).messageFlags = static_cast<LLMNRPacket::MessageFlagsEnum>(messageFlags_);
    }
    return packet;
}

}  // namespace ORK710_NS
