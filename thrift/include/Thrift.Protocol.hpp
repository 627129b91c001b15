// The binary protocol of the remote-call service: big-endian integers, field
// headers of a type byte and a 16-bit id, length-prefixed strings and a stop
// byte that ends each structure. The type codes and header records are the
// class library's record encoding (ZIDUD.RecordEncoding.hpp); this is the
// stream form over a transport. Stateless: every operation takes the
// transport, readers also an optional wait token handed to every read.
//
// Value readers answer ReadOk (0) or ReadFailed (2): the transport failed or
// ended, a length, count or nesting broke a limit, or an unknown field could
// not be skipped. After a failure the position in the stream is lost and the
// caller abandons the message. Writers answer true when the transport took
// every byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Thrift.Transport.hpp"
#include "ZIDUD.RecordEncoding.hpp"

namespace Thrift {
namespace Protocol {

using Transport::TTransport;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::FieldHeader;
using VivedOzuzoveDezezazudNs::ListHeader;
using VivedOzuzoveDezezazudNs::MapHeader;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::TType;
using VivedOzuzoveDezezazudNs::WaitToken;

inline constexpr int32_t ReadOk = 0;
inline constexpr int32_t ReadFailed = 2;

enum class TMessageType : int32_t { Call = 1, Reply = 2, Exception = 3, Oneway = 4 };

struct TBinaryMessage {
    std::string name;
    int32_t type = 0;
    int32_t sequenceId = 0;
};

// The bytes that messages still arriving may hold together, shared by every
// connection that reads with it (through a TReadAccount each, or a
// transport's own share of the bytes it holds unread). Bytes are taken as
// they arrive, never for a length only declared, and given back when their
// message's read has ended.
class TReadBudget {
public:
    explicit TReadBudget(int64_t capacity) noexcept : capacity_(capacity) {}

    // True when bytes more fit under the capacity; they are held then.
    bool Take(int64_t bytes) noexcept;
    // Holds bytes that exist already, whether they fit or not (a reply made).
    void Hold(int64_t bytes) noexcept { held_.fetch_add(bytes, std::memory_order_relaxed); }
    void Give(int64_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }
    // Whether the held bytes have reached the capacity.
    bool Full() const noexcept { return Held() >= capacity_; }
    int64_t Held() const noexcept { return held_.load(std::memory_order_relaxed); }
    int64_t Capacity() const noexcept { return capacity_; }

private:
    const int64_t capacity_;
    std::atomic<int64_t> held_{0};
};

// Bytes held in a TReadBudget on behalf of something that outlives its read
// (a call waiting to run): given back when the charge goes.
class TReadCharge {
public:
    TReadCharge() noexcept = default;
    TReadCharge(std::shared_ptr<TReadBudget> budget, int64_t bytes) noexcept
        : budget_(std::move(budget)), bytes_(budget_ ? bytes : 0) {}
    ~TReadCharge() { Reset(); }
    TReadCharge(TReadCharge&& other) noexcept : budget_(std::move(other.budget_)), bytes_(other.bytes_) {
        other.bytes_ = 0;
    }
    TReadCharge& operator=(TReadCharge&& other) noexcept {
        if (this != &other) {
            Reset();
            budget_ = std::move(other.budget_);
            bytes_ = other.bytes_;
            other.bytes_ = 0;
        }
        return *this;
    }
    TReadCharge(const TReadCharge&) = delete;
    TReadCharge& operator=(const TReadCharge&) = delete;
    // bytes that exist already held in budget (TReadBudget::Hold) until the
    // charge goes.
    static TReadCharge Held(std::shared_ptr<TReadBudget> budget, int64_t bytes) noexcept {
        if (budget) {
            budget->Hold(bytes);
        }
        return TReadCharge(std::move(budget), bytes);
    }

    int64_t Bytes() const noexcept { return bytes_; }
    // Gives the bytes back now.
    void Reset() noexcept {
        if (budget_ && bytes_ > 0) {
            budget_->Give(bytes_);
        }
        bytes_ = 0;
        budget_.reset();
    }

private:
    std::shared_ptr<TReadBudget> budget_;
    int64_t bytes_ = 0;
};

// One connection's share of a TReadBudget: what the message being read
// holds. Used by the connection's one reading thread.
class TReadAccount {
public:
    explicit TReadAccount(std::shared_ptr<TReadBudget> budget) noexcept : budget_(std::move(budget)) {}
    ~TReadAccount() { EndMessage(); }
    TReadAccount(const TReadAccount&) = delete;
    TReadAccount& operator=(const TReadAccount&) = delete;

    // True when the budget takes bytes more for the message (always without
    // a budget); false marks the message refused (the bytes are not taken).
    bool Take(int64_t bytes) noexcept;
    // The message's read has ended: what it held is given back, or handed
    // to *kept when that is given (the message's bytes live on until it has
    // been acted on). True when the budget refused it.
    bool EndMessage(TReadCharge* kept = nullptr) noexcept;
    const TReadBudget* Budget() const noexcept { return budget_.get(); }

private:
    const std::shared_ptr<TReadBudget> budget_;
    int64_t held_ = 0;
    bool refused_ = false;
};

// What a peer can make the device hold or follow; a breach fails the read.
// The service has no login, so these bound every connection.
struct ThriftBinaryLimits {
    int32_t maxBinaryLength = 64 * 1024 * 1024;  // strings and binaries
    int32_t maxNameLength = 1024;                // message (method) names
    int32_t maxContainerCount = 1024 * 1024;     // elements of a list or set, pairs of a map
    int32_t maxSkipDepth = VivedOzuzoveDezezazudNs::RecordMaxSkipDepth;
    // The bytes of strings and binaries are charged to this connection's
    // share of a budget as they arrive; a value whose bytes would pass the
    // budget fails (none: only the length limit bounds them).
    TReadAccount* account = nullptr;
};

// Per connection or request. The drivers use strict read off, strict write on.
struct ThriftBinaryProtocolOptions {
    bool strictRead = false;
    bool strictWrite = true;
    // Carried along, never consulted by the protocol.
    bool reserved = false;
    ThriftBinaryLimits limits;
};

// One declared field of an argument structure: its id, its declared wire
// type, and the reader that stores the value into the structure.
struct TArgumentField {
    using Reader = int32_t (*)(TTransport& transport, void* structure, WaitToken* token,
                               const ThriftBinaryLimits& limits);
    int16_t id;
    TType type;
    Reader read;
};

class TBasicBinaryProtocol {
public:
    static const ThriftBinaryLimits& DefaultLimits();

    // ---- readers ----
    // From the read window, or one transport read of one byte.
    static int32_t ReadByte(TTransport& transport, uint8_t& value, WaitToken* token);
    static int32_t ReadBool(TTransport& transport, bool& value, WaitToken* token);
    static int32_t ReadI16(TTransport& transport, int16_t& value, WaitToken* token);
    static int32_t ReadI32(TTransport& transport, int32_t& value, WaitToken* token);
    static int32_t ReadI64(TTransport& transport, int64_t& value, WaitToken* token);
    static int32_t ReadDouble(TTransport& transport, double& value, WaitToken* token);
    static int32_t ReadFloat(TTransport& transport, float& value, WaitToken* token);
    // The i32 length and the bytes; the buffer grows as bytes arrive, never
    // to an announced length ahead of them. A negative length or one above
    // the limit fails.
    static int32_t ReadBinary(TTransport& transport, BytesBuffer& value, WaitToken* token,
                              const ThriftBinaryLimits& limits = DefaultLimits());
    // As above, into a new buffer of exactly the bytes read, which replaces
    // value only when the read succeeds. Its memory is never zero-filled: the
    // bytes are copied once, from the transport into their final place.
    static int32_t ReadBinary(TTransport& transport, SharedPtr<BytesBuffer>& value, WaitToken* token,
                              const ThriftBinaryLimits& limits = DefaultLimits());
    static int32_t ReadString(TTransport& transport, std::string& value, WaitToken* token,
                              const ThriftBinaryLimits& limits = DefaultLimits());
    // Type byte (taken unsigned) and, unless it is the stop byte, the i16 id.
    static int32_t ReadFieldBegin(TTransport& transport, FieldHeader& header, WaitToken* token);
    // Container headers; a negative count or one above the limit fails (in a skip too).
    static int32_t ReadListBegin(TTransport& transport, ListHeader& header, WaitToken* token,
                                 const ThriftBinaryLimits& limits = DefaultLimits());
    static int32_t ReadSetBegin(TTransport& transport, ListHeader& header, WaitToken* token,
                                const ThriftBinaryLimits& limits = DefaultLimits());
    static int32_t ReadMapBegin(TTransport& transport, MapHeader& header, WaitToken* token,
                                const ThriftBinaryLimits& limits = DefaultLimits());

    // A request's header: strict (0x8001 version word) or old form (name
    // first, old form refused under strict read). A call or a one-way
    // message, and every accepted one is taken as a call; any other type (a
    // reply, an exception) is refused.
    static bool ReadMessageBegin(const ThriftBinaryProtocolOptions& options, TTransport& transport,
                                 TBinaryMessage& message, WaitToken* token);
    // One value of the wire type, discarded; unknown types, a count above the
    // limit or nesting deeper than the skip depth fail.
    static bool Skip(TTransport& transport, int32_t type, WaitToken* token,
                     const ThriftBinaryLimits& limits = DefaultLimits());
    // The fields of a structure up to its stop byte.
    static bool SkipStruct(TTransport& transport, WaitToken* token,
                           const ThriftBinaryLimits& limits = DefaultLimits());
    // The arguments of a method without any: every field is skipped.
    static int32_t ReadEmptyStruct(TTransport& transport, WaitToken* token,
                                   const ThriftBinaryLimits& limits = DefaultLimits());
    // The argument pattern: fields in any order up to the stop byte; a
    // declared field with its declared wire type is read with its reader,
    // every other field (an unknown id, or a declared id with another wire
    // type, as generated Thrift readers do) is skipped. A field not sent
    // keeps its value; one sent twice keeps the last.
    static int32_t ReadArguments(TTransport& transport, const TArgumentField* fields, int32_t fieldCount,
                                 void* structure, WaitToken* token,
                                 const ThriftBinaryLimits& limits = DefaultLimits());

    // ---- writers ----
    static bool WriteByte(TTransport& transport, uint8_t value);
    static bool WriteBool(TTransport& transport, bool value);
    static bool WriteI16(TTransport& transport, int16_t value);
    static bool WriteI32(TTransport& transport, int32_t value);
    static bool WriteI64(TTransport& transport, int64_t value);
    static bool WriteDouble(TTransport& transport, double value);
    static bool WriteFloat(TTransport& transport, float value);
    static bool WriteFieldBegin(TTransport& transport, TType type, int16_t id);
    static bool WriteFieldStop(TTransport& transport);
    static bool WriteFieldStop(TTransport& transport, WaitToken* token);
    static bool WriteString(TTransport& transport, const std::string& value);
    static bool WriteBinary(TTransport& transport, const BytesBuffer& value);
    static bool WriteBinary(TTransport& transport, const uint8_t* bytes, int32_t count);
    static bool WriteListBegin(TTransport& transport, TType elementType, int32_t count);
    static bool WriteMapBegin(TTransport& transport, TType keyType, TType valueType, int32_t count);
    static bool WriteMessageBegin(bool strictWrite, TTransport& transport, const TBinaryMessage& message);
    // The same header from its parts: a reply names its call without copying the name.
    static bool WriteMessageBegin(bool strictWrite, TTransport& transport, std::string_view name, int32_t type,
                                  int32_t sequenceId);

private:
    static bool SkipValue(TTransport& transport, int32_t type, WaitToken* token, const ThriftBinaryLimits& limits,
                          int depth);
    static bool SkipFields(TTransport& transport, WaitToken* token, const ThriftBinaryLimits& limits, int depth);
};

}  // namespace Protocol
}  // namespace Thrift
