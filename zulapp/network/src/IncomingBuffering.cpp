/*
 * Reads questions and resource records from received bytes step by step, keeping the state between
 * calls so that a field may be split across them. Feed moves the caller's position forward and
 * reports complete, need more or failed; after completion a further Feed fails until Reset. The
 * question and record readers run through the fields in wire order, handing each to a name,
 * integer or raw reader, and GetValue then builds the finished object. Compressed names refer to
 * offsets in the buffer, so the buffer must begin at the start of the message.
 */
#include "IncomingBuffering.hpp"

#include <algorithm>

#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;

namespace incoming_buffering {
namespace {

// Question types kept as they are; any other is -1.
int32_t QueryType(uint16_t type) {
    switch (type) {
        case DNSTypeA:
        case DNSTypePTR:
        case DNSTypeTXT:
        case DNSTypeAAAA:
        case DNSTypeSRV:
        case DNSTypeAny:
            return type;
        default:
            return DNSTypeUnknown;
    }
}

// Record types kept as they are; any other (TXT too) is -1.
int32_t RecordType(uint16_t type) {
    // The result chooses how the record's data is read: -1 leads to a raw copy, so TXT records are
    // still taken, while AAAA and ANY keep their type and are refused at the data length.
    switch (type) {
        case DNSTypeA:
        case DNSTypePTR:
        case DNSTypeAAAA:
        case DNSTypeSRV:
        case DNSTypeAny:
            return type;
        default:
            return DNSTypeUnknown;
    }
}

}  // namespace
}  // namespace incoming_buffering

// ---- raw bytes ----

IncomingRawBuffering::IncomingRawBuffering(int32_t expectedLength)
    : remaining_(expectedLength < 0 ? 0 : expectedLength), expectedLength_(expectedLength < 0 ? 0 : expectedLength) {}

// Copies what is there, up to the expected length. With 10 bytes expected and 4 available it takes
// 4, leaves 6 and asks for more; an expected length of 0 completes at once without reading.
int IncomingRawBuffering::Feed(SharedPtr<BytesBuffer>& data, int32_t& position) {
    const BytesBuffer& bytes = *data;
    if (finished_ || position < 0) {
        return IncomingFailed;
    }
    const int32_t length = bytes.GetLength();
    if (remaining_ > 0 && position < length) {
        const int32_t take = std::min(remaining_, length - position);
        bytes_.append(reinterpret_cast<const char*>(bytes.UnderlyingBuffer() + position), static_cast<size_t>(take));
        position += take;
        remaining_ -= take;
    }
    if (remaining_ > 0) {
        return IncomingNeedMore;
    }
    finished_ = true;
    return IncomingComplete;
}

void IncomingRawBuffering::Reset() {
    bytes_.clear();
    // Back to the length given at construction, so the reader can be used again for data of the
    // same size.
    remaining_ = expectedLength_;
    finished_ = false;
}

SharedPtr<BytesBuffer> IncomingRawBuffering::GetValue() {
    // Hands over a buffer made from the bytes gathered so far, without checking that they are all
    // there.
    return MakeShared<BytesBuffer>(bytes_.data(), static_cast<int32_t>(bytes_.size()));
}

// ---- names ----

int IncomingStringBuffering::Feed(SharedPtr<BytesBuffer>& data, int32_t& position) {
    const BytesBuffer& bytes = *data;
    if (finished_ || position < 0) {
        return IncomingFailed;
    }
    const int32_t length = bytes.GetLength();
    const uint8_t* base = bytes.UnderlyingBuffer();
    // Both live for one call only, so a name has to be finished in the call that follows its first
    // pointer; that is why running out of bytes after a jump is a failure and not a request for
    // more.
    bool jumped = false;
    int32_t resume = 0;
    auto fail = [&]() {
        if (jumped) {
            // Even on failure the position returns to just behind the first pointer, not somewhere
            // inside an earlier name.
            position = resume;
        }
        finished_ = true;
        return IncomingFailed;
    };
    for (;;) {
        if (position >= length) {
            if (jumped) {
                // A followed pointer leads to a name that runs past the end
                // of the buffer: nothing fed later can complete it.
                return fail();
            }
            return IncomingNeedMore;
        }
        const uint8_t b = base[position++];
        // labelState_ counts the bytes still due in the current label; -1 means that a length, a
        // pointer or the closing zero comes next.
        if (labelState_ != -1) {
            name_.push_back(static_cast<char>(b));
            if (--labelState_ == 0) {
                labelState_ = -1;
            }
            continue;
        }
        if (b == 0) {
            if (jumped) {
                // The next field follows the first pointer, not the place where the pointed-to
                // name ended.
                position = resume;
            }
            finished_ = true;
            return IncomingComplete;
        }
        if (b < 64) {
            // Counts the expanded name with its length bytes, starting from 1 for the closing
            // zero: "a.local" gives 1 + 2 + 6 = 9. Labels reached through pointers count as well.
            wireLength_ += 1 + b;
            if (wireLength_ > MaxWireLength) {
                return fail();
            }
            // Dots go between labels only, so the text neither begins nor ends with one.
            if (!name_.empty()) {
                name_.push_back('.');
            }
            labelState_ = b;
            continue;
        }
        // Compression pointer: 14 bits of offset into the same buffer.
        const int32_t pointerAt = position - 1;
        if (position >= length) {
            // Only half of the pointer is there: step back to its first byte, so that the next
            // call reads it whole.
            position = pointerAt;
            if (jumped) {
                return fail();
            }
            return IncomingNeedMore;
        }
        const uint8_t c = base[position++];
        // The bytes C0 0C give 0xC00C & 0x3FFF = 12, the first byte after the message header.
        const int32_t target = ((static_cast<int32_t>(b) << 8) | c) & 0x3FFF;
        // A pointer must lead backwards and below all earlier targets, so the jumps cannot form a
        // loop. After a pointer at 40 to offset 12, the next one has to lead below 12. The number
        // of jumps is limited too.
        if (target >= pointerAt || target >= lowestTarget_ || ++pointers_ > MaxPointers) {
            return fail();
        }
        lowestTarget_ = target;
        // Only the first jump sets the return point; later ones happen inside the pointed-to name.
        if (!jumped) {
            resume = position;
            jumped = true;
        }
        position = target;
    }
}

void IncomingStringBuffering::Reset() {
    name_.clear();
    labelState_ = -1;
    wireLength_ = 1;
    // No target yet, so the first pointer is limited only by its own position.
    lowestTarget_ = INT32_MAX;
    pointers_ = 0;
    finished_ = false;
}

// ---- questions ----

int IncomingQueryBuffering::Feed(SharedPtr<BytesBuffer>& data, int32_t& position) {
    // Steps 0, 1 and 2 read name, type and class; 3 means finished or failed. When bytes run out
    // step_ stays, so the next call goes on in the same field.
    for (;;) {
        int result = IncomingFailed;
        switch (step_) {
            case 0:
                result = nameBuffering_.Feed(data, position);
                if (result == IncomingComplete) {
                    name_ = nameBuffering_.GetValue();
                    u16_.Reset();
                }
                break;
            case 1:
                result = u16_.Feed(data, position);
                if (result == IncomingComplete) {
                    type_ = incoming_buffering::QueryType(u16_.GetValue());
                    // The same reader takes the class next and must start afresh.
                    u16_.Reset();
                }
                break;
            case 2:
                result = u16_.Feed(data, position);
                if (result == IncomingComplete) {
                    class_ = u16_.GetValue();
                }
                break;
            default:
                return IncomingFailed;
        }
        if (result == IncomingNeedMore) {
            return IncomingNeedMore;
        }
        if (result != IncomingComplete) {
            step_ = 3;
            return IncomingFailed;
        }
        ++step_;
        if (step_ == 3) {
            return IncomingComplete;
        }
    }
}

void IncomingQueryBuffering::Reset() {
    step_ = 0;
    u16_.Reset();
    nameBuffering_.Reset();
}

SharedPtr<DNSQuery> IncomingQueryBuffering::GetValue() {
    // The top bit of the class is the wish for a unicast reply, so 0x8001 sets it and 0x0001 does
    // not; the rest of the class is not passed on.
    return MakeShared<DNSQuery>(name_, type_, (class_ & 0x8000) != 0);
}

// ---- resource records ----

int IncomingAnswerBuffering::Fail() {
    step_ = StepFinished;
    return IncomingFailed;
}

int IncomingAnswerBuffering::Feed(SharedPtr<BytesBuffer>& data, int32_t& position) {
    for (;;) {
        if (step_ == StepFinished) {
            return IncomingFailed;
        }
        // Determined before the step runs, because the step may move step_ on. The range test
        // relies on the address, pointer and service steps lying between these two values.
        const bool inRdata = step_ >= StepAddress && step_ <= StepServiceTarget;
        const int32_t before = position;
        const int result = FeedStep(data, position);
        if (inRdata) {
            // Counts bytes passed in the message, not the length of the expanded name: an SRV
            // target given as a lone pointer makes 6 + 2 = 8. Partial progress is added as well,
            // so data split over several calls still adds up.
            rdataConsumed_ += position - before;
        }
        if (result == IncomingNeedMore) {
            return IncomingNeedMore;
        }
        if (result != IncomingComplete) {
            return Fail();
        }
        if (step_ == StepFinished) {
            // A, PTR and SRV data must fill RDLENGTH exactly: otherwise the
            // following record would be read from inside this one.
            if (type_ != DNSTypeUnknown && rdataConsumed_ != rdLength_) {
                // step_ is already finished and complete_ still false, so GetValue returns null
                // for this record.
                return IncomingFailed;
            }
            complete_ = true;
            return IncomingComplete;
        }
    }
}

// Runs the current step; on completion moves step_ on.
int IncomingAnswerBuffering::FeedStep(SharedPtr<BytesBuffer>& data, int32_t& position) {
    auto read16 = [&](uint16_t& into, int next) {
        const int result = u16_.Feed(data, position);
        if (result == IncomingComplete) {
            into = u16_.GetValue();
            u16_.Reset();
            step_ = next;
        }
        return result;
    };
    auto readName = [&](std::string& into, int next) {
        const int result = nameBuffering_.Feed(data, position);
        if (result == IncomingComplete) {
            into = nameBuffering_.GetValue();
            // The reader is shared by the record's own name and the target in its data, so it is
            // cleared for the second use.
            nameBuffering_.Reset();
            step_ = next;
        }
        return result;
    };
    switch (step_) {
        case StepName:
            return readName(name_, StepType);
        case StepType: {
            uint16_t type = 0;
            const int result = read16(type, StepClass);
            if (result == IncomingComplete) {
                type_ = incoming_buffering::RecordType(type);
            }
            return result;
        }
        case StepClass:
            // The class (and mDNS's cache-flush bit in it) is not passed on.
            return read16(class_, StepTtl);
        case StepTtl: {
            const int result = u32_.Feed(data, position);
            if (result == IncomingComplete) {
                ttl_ = static_cast<uint16_t>(u32_.GetValue() & 0xFFFF);
                u32_.Reset();
                step_ = StepRdLength;
            }
            return result;
        }
        case StepRdLength: {
            // Stays on this step for the moment, since the next one depends on the record type and
            // is chosen below.
            const int result = read16(rdLength_, StepRdLength);
            if (result != IncomingComplete) {
                return result;
            }
            rdataConsumed_ = 0;
            switch (type_) {
                case DNSTypeA:
                    step_ = StepAddress;
                    return IncomingComplete;
                case DNSTypePTR:
                    step_ = StepPointerTarget;
                    return IncomingComplete;
                case DNSTypeSRV:
                    step_ = StepPriority;
                    return IncomingComplete;
                case DNSTypeUnknown:
                    // Reads exactly the announced length, so these records need no comparison with
                    // RDLENGTH at the end.
                    raw_ = MakeShared<IncomingRawBuffering>(static_cast<int32_t>(rdLength_));
                    if (!raw_) {
                        return IncomingFailed;
                    }
                    step_ = StepRaw;
                    return IncomingComplete;
                default:
                    // AAAA and ANY records are not taken.
                    return IncomingFailed;
            }
        }
        case StepAddress: {
            const int result = u32_.Feed(data, position);
            if (result == IncomingComplete) {
                address_ = IPAddress::FromHostOrder(u32_.GetValue());
                u32_.Reset();
                step_ = StepFinished;
            }
            return result;
        }
        // Priority and weight are read to reach the port and the target; GetValue does not pass
        // them on.
        case StepPriority:
            return read16(priority_, StepWeight);
        case StepWeight:
            return read16(weight_, StepPort);
        case StepPort:
            return read16(port_, StepServiceTarget);
        // PTR and SRV data both end with a name, so they share the target field and the final
        // step.
        case StepPointerTarget:
        case StepServiceTarget:
            return readName(target_, StepFinished);
        case StepRaw: {
            const int result = (*raw_).Feed(data, position);
            if (result == IncomingComplete) {
                data_ = (*raw_).GetValue();
                if (!data_) {
                    return IncomingFailed;
                }
                step_ = StepFinished;
            }
            return result;
        }
        default:
            return IncomingFailed;
    }
}

// The name, type and TTL of the previous record stay until they are overwritten; with complete_
// false, GetValue does not give them out.
void IncomingAnswerBuffering::Reset() {
    step_ = StepName;
    complete_ = false;
    rdataConsumed_ = 0;
    u16_.Reset();
    u32_.Reset();
    nameBuffering_.Reset();
    raw_.Reset();
    data_.Reset();
    address_ = IPAddress();
    target_.clear();
}

SharedPtr<DNSAbstractAnswer> IncomingAnswerBuffering::GetValue() {
    // Null until a record has been read in full and its data length has matched.
    if (!complete_) {
        return SharedPtr<DNSAbstractAnswer>();
    }
    switch (type_) {
        case DNSTypeA:
            return MakeShared<DNSAddressAnswer>(name_, ttl_, address_);
        case DNSTypePTR:
            return MakeShared<DNSPointerAnswer>(name_, ttl_, target_);
        case DNSTypeSRV:
            return MakeShared<DNSServiceAnswer>(name_, ttl_, target_, port_);
        // The original type number is not kept: a TXT record comes out as unknown, with its data
        // as raw bytes.
        case DNSTypeUnknown:
            return MakeShared<DNSOtherAnswer>(name_, DNSTypeUnknown, ttl_, data_);
        default:
            return SharedPtr<DNSAbstractAnswer>();
    }
}

}  // namespace ORK710_NS
