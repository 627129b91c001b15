// Incremental decoders of the pieces of a received DNS message: numbers,
// raw bytes, names (with compression pointers), questions and records. Each
// reads from a caller-owned position, keeps its progress when the bytes run
// out and carries on when it is fed again.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "DNSSection.hpp"

namespace ORK710_NS {

// Results of Feed.
enum IncomingResult : int {
    IncomingComplete = 0,   // the value is read; position is just past it
    IncomingNeedMore = 1,   // the bytes ran out; feed more to go on
    IncomingFailed = 2,     // malformed, or already finished; Reset to reuse
};

class IIncomingBuffering {
protected:
    IIncomingBuffering() = default;
    ~IIncomingBuffering() = default;
};

template <class T>
class IIncomingValueBuffering : public virtual IIncomingBuffering {
public:
    // Reads from data at position on and advances position over what it
    // consumed. data must hold a buffer.
    virtual int Feed(SharedPtr<BytesBuffer>& data, int32_t& position) = 0;
    // Ready for the next value.
    virtual void Reset() = 0;
    // The value read; valid after Feed gave IncomingComplete.
    virtual T GetValue() = 0;

protected:
    IIncomingValueBuffering() = default;
    ~IIncomingValueBuffering() = default;
};

// A big-endian unsigned number of N bytes.
template <class T, int N>
class IncomingSimpleBuffering : public IIncomingValueBuffering<T> {
public:
    int Feed(SharedPtr<BytesBuffer>& data, int32_t& position) override {
        const BytesBuffer& bytes = *data;
        if (count_ >= N) {
            return IncomingFailed;
        }
        if (position < 0) {
            return IncomingFailed;
        }
        const int32_t length = bytes.GetLength();
        while (count_ < N) {
            if (position >= length) {
                return IncomingNeedMore;
            }
            value_[count_++] = bytes[position++];
        }
        return IncomingComplete;
    }
    void Reset() override { count_ = 0; }
    T GetValue() override {
        T value = 0;
        for (int i = 0; i < N; ++i) {
            value = static_cast<T>((value << 8) | value_[i]);
        }
        return value;
    }

private:
    uint8_t value_[N] = {};
    int count_ = 0;
};

class IncomingU8Buffering final : public IncomingSimpleBuffering<unsigned char, 1> {};
class IncomingU16Buffering final : public IncomingSimpleBuffering<unsigned short, 2> {};
class IncomingU32Buffering final : public IncomingSimpleBuffering<unsigned int, 4> {};

// A fixed number of raw bytes.
class IncomingRawBuffering final : public IIncomingValueBuffering<SharedPtr<BytesBuffer>> {
public:
    explicit IncomingRawBuffering(int32_t expectedLength);
    int Feed(SharedPtr<BytesBuffer>& data, int32_t& position) override;
    void Reset() override;
    // A new buffer with a copy of the bytes read.
    SharedPtr<BytesBuffer> GetValue() override;

private:
    std::string bytes_;
    int32_t remaining_;
    int32_t expectedLength_;
    bool finished_ = false;
};

// A name as dotted text. Compression pointers are indexes into the buffer
// being fed. A pointer must point before its own first byte and before every
// pointer target already followed for this name; other pointers (forward,
// self, loops), a followed name that runs past the end of the buffer and a
// name longer than a DNS name may be (255 bytes in wire form) are malformed.
class IncomingStringBuffering final : public IIncomingValueBuffering<std::string> {
public:
    int Feed(SharedPtr<BytesBuffer>& data, int32_t& position) override;
    void Reset() override;
    std::string GetValue() override { return name_; }

    // Most compression pointers followed in one name (a 255-byte name has at
    // most 127 labels).
    static constexpr int MaxPointers = 128;
    // Longest name in wire form: its labels with their length bytes and the
    // final zero byte.
    static constexpr int MaxWireLength = 255;

private:
    std::string name_;
    // -1 before a length byte, else the bytes left in the current label.
    int32_t labelState_ = -1;
    // Wire length of the labels read so far, with the final zero byte.
    int32_t wireLength_ = 1;
    int32_t lowestTarget_ = INT32_MAX;
    int pointers_ = 0;
    bool finished_ = false;
};

// One question.
class IncomingQueryBuffering final : public IIncomingValueBuffering<SharedPtr<DNSQuery>> {
public:
    int Feed(SharedPtr<BytesBuffer>& data, int32_t& position) override;
    void Reset() override;
    SharedPtr<DNSQuery> GetValue() override;
    // Bytes of the names decoded for this question.
    size_t DecodedNameBytes() const { return name_.size(); }

private:
    std::string name_;
    int32_t type_ = DNSTypeUnknown;
    uint16_t class_ = 0;
    IncomingU16Buffering u16_;
    IncomingStringBuffering nameBuffering_;
    int step_ = 0;
};

// One resource record. RDATA of A, PTR and SRV records must take exactly
// RDLENGTH bytes; AAAA and ANY records are refused.
class IncomingAnswerBuffering final : public IIncomingValueBuffering<SharedPtr<DNSAbstractAnswer>> {
public:
    int Feed(SharedPtr<BytesBuffer>& data, int32_t& position) override;
    void Reset() override;
    // Empty for a record that was not read completely.
    SharedPtr<DNSAbstractAnswer> GetValue() override;
    // Bytes of the names decoded for this record (its owner and target).
    size_t DecodedNameBytes() const { return name_.size() + target_.size(); }

    enum Step : int {
        StepName,
        StepType,
        StepClass,
        StepTtl,
        StepRdLength,
        StepAddress,
        StepPointerTarget,
        StepPriority,
        StepWeight,
        StepPort,
        StepServiceTarget,
        StepRaw,
        StepFinished,
    };

private:
    int FeedStep(SharedPtr<BytesBuffer>& data, int32_t& position);
    int Fail();

    std::string name_;
    int32_t type_ = DNSTypeUnknown;
    uint16_t class_ = 0;
    uint16_t ttl_ = 0;
    uint16_t rdLength_ = 0;
    uint16_t priority_ = 0;
    uint16_t weight_ = 0;
    uint16_t port_ = 0;
    IPAddress address_;
    std::string target_;
    SharedPtr<BytesBuffer> data_;
    IncomingU16Buffering u16_;
    IncomingU32Buffering u32_;
    IncomingStringBuffering nameBuffering_;
    SharedPtr<IncomingRawBuffering> raw_;
    int step_ = StepName;
    bool complete_ = false;
    // RDATA bytes consumed so far for A, PTR and SRV records.
    int64_t rdataConsumed_ = 0;
};

}  // namespace ORK710_NS
