#include "Thrift.Protocol.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace Thrift {
namespace Protocol {

using VivedOzuzoveDezezazudNs::MakeShared;

namespace protocol {
namespace {

// Growth step of strings and binaries: the first step, and the least one after it.
constexpr int32_t GrowthStep = 1024 * 1024;

// BytesBuffer ownership: the memory is handed over, freed with free.
constexpr int32_t HandOver = 1;

constexpr uint32_t StrictVersionMask = 0xFFFF0000u;
constexpr uint32_t StrictVersion1 = 0x80010000u;

// A big-endian integer of its type's width, read until complete.
template <class T>
T DecodeBigEndian(const uint8_t* bytes) {
    std::make_unsigned_t<T> bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        bits = static_cast<std::make_unsigned_t<T>>((bits << 8) | bytes[i]);
    }
    return static_cast<T>(bits);
}

template <class T>
int32_t ReadInteger(TTransport& transport, T& value, WaitToken* token) {
    constexpr auto width = static_cast<int32_t>(sizeof(T));
    // Mostly in the transport's window already.
    if (const uint8_t* window = transport.Borrow(width)) {
        value = DecodeBigEndian<T>(window);
        transport.Consume(width);
        return ReadOk;
    }
    uint8_t bytes[sizeof(T)];
    // Mostly one read gives them all; a short one is completed.
    const int32_t got = transport.ReadBytes(bytes, width, token);
    if (got != width && (got <= 0 || TTransport::ReadAll(transport, bytes + got, width - got, token) != width - got)) {
        return ReadFailed;
    }
    value = DecodeBigEndian<T>(bytes);
    return ReadOk;
}

// Staged in a local buffer and handed to the transport in one write.
template <class T>
void EncodeBigEndian(T value, uint8_t* bytes) {
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
        bytes[i] = static_cast<uint8_t>(bits);
        bits = static_cast<std::make_unsigned_t<T>>(bits >> 8);
    }
}

// Into the transport's write window when it has room; else staged in a
// local buffer and handed to the transport in one write.
template <class T>
bool WriteInteger(TTransport& transport, T value) {
    constexpr auto width = static_cast<int32_t>(sizeof(T));
    if (uint8_t* window = transport.BorrowWrite(width)) {
        EncodeBigEndian(value, window);
        transport.CommitWrite(width);
        return true;
    }
    uint8_t bytes[sizeof(T)];
    EncodeBigEndian(value, bytes);
    return transport.WriteBytes(bytes, width, nullptr) == width;
}

// What a server takes: a call or a one-way message. A reply and an exception
// only ever go to a client.
bool IsRequestType(uint32_t type) {
    return type == static_cast<uint32_t>(TMessageType::Call) || type == static_cast<uint32_t>(TMessageType::Oneway);
}

// Reads count bytes to place, charging what each read brings to the
// limits' account as it arrives: a value whose bytes would pass the budget
// fails at the read that would pass it.
int32_t ReadCharged(TTransport& transport, uint8_t* place, int32_t count, WaitToken* token,
                    const ThriftBinaryLimits& limits) {
    for (int32_t filled = 0; filled < count;) {
        const int32_t wanted = count - filled;
        int32_t got = wanted;
        if (const uint8_t* window = transport.Borrow(wanted)) {
            std::memcpy(place + filled, window, static_cast<size_t>(wanted));
            transport.Consume(wanted);
        } else {
            got = transport.ReadBytes(place + filled, wanted, token);
            if (got <= 0) {
                return ReadFailed;
            }
        }
        if (limits.account != nullptr && !limits.account->Take(got)) {
            return ReadFailed;
        }
        filled += got;
    }
    return ReadOk;
}

// Reads a value of length bytes (> 0) straight into its own memory, in
// which place(size) makes room for at least size bytes keeping those read
// (null on failure): asked a growth step beyond the bytes arrived at a time,
// so that a declared length need hold nothing ahead of them. A good call's value lands in memory that the
// heap hands from call to call, already faulted in; a value whose read
// fails is given back by GiveBackFailedValue as its caller frees it.
// (A mapping of the value's own would give a failed value back by itself,
// but would fault in fresh pages for the whole of every good one, and then
// copy it: ten times the cost of a large call.)
template <class Place>
int32_t ReadValue(TTransport& transport, int32_t length, WaitToken* token, const ThriftBinaryLimits& limits,
                  Place place) {
    for (int32_t filled = 0; filled < length;) {
        const int32_t room = length - filled <= GrowthStep ? length : filled + GrowthStep;
        uint8_t* start = place(room);
        if (start == nullptr || ReadCharged(transport, start + filled, room - filled, token, limits) != ReadOk) {
            return ReadFailed;
        }
        filled = room;
    }
    return ReadOk;
}

// After the read of a value of length bytes failed (its call refused or
// abandoned), before its memory (capacity bytes at memory, or none: a
// buffer that may not own its bytes, freed first) is freed: when it
// was longer than a growth step, its pages go back to the system at once,
// and so do the heaps' free pages, those it grew through among them, instead
// of staying with the heap of the thread that read it (a client that sends
// most of a large value and connects again would otherwise raise the
// resident memory round after round). The value's own pages are dropped
// here, as their owner may: the end of a thread's heap, where a large value
// often lies once freed, is not given back by malloc_trim.
void GiveBackFailedValue(int32_t length, void* memory, size_t capacity) {
    if (length <= GrowthStep) {
        return;
    }
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(memory) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + capacity) / page * page;
    if (memory != nullptr && end > start) {
        (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    }
#ifdef __GLIBC__
    (void)malloc_trim(0);
#endif
}

}  // namespace
}  // namespace protocol

// ---- budget ----

bool TReadBudget::Take(int64_t bytes) noexcept {
    int64_t held = held_.load(std::memory_order_relaxed);
    do {
        if (bytes > capacity_ - held) {
            return false;
        }
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

bool TReadAccount::Take(int64_t bytes) noexcept {
    if (!budget_) {
        return true;
    }
    if (refused_ || !budget_->Take(bytes)) {
        refused_ = true;
        return false;
    }
    held_ += bytes;
    return true;
}

bool TReadAccount::EndMessage(TReadCharge* kept) noexcept {
    if (kept != nullptr) {
        *kept = TReadCharge(budget_, held_);
    } else if (budget_ && held_ > 0) {
        budget_->Give(held_);
    }
    held_ = 0;
    const bool refused = refused_;
    refused_ = false;
    return refused;
}

const ThriftBinaryLimits& TBasicBinaryProtocol::DefaultLimits() {
    static const ThriftBinaryLimits limits;
    return limits;
}

// ---- readers ----

int32_t TBasicBinaryProtocol::ReadByte(TTransport& transport, uint8_t& value, WaitToken* token) {
    if (const uint8_t* window = transport.Borrow(1)) {
        value = *window;
        transport.Consume(1);
        return ReadOk;
    }
    uint8_t byte = 0;
    if (transport.ReadBytes(&byte, 1, token) != 1) {
        return ReadFailed;
    }
    value = byte;
    return ReadOk;
}

int32_t TBasicBinaryProtocol::ReadBool(TTransport& transport, bool& value, WaitToken* token) {
    uint8_t byte = 0;
    if (ReadByte(transport, byte, token) != ReadOk) {
        return ReadFailed;
    }
    value = byte != 0;
    return ReadOk;
}

int32_t TBasicBinaryProtocol::ReadI16(TTransport& transport, int16_t& value, WaitToken* token) {
    return protocol::ReadInteger(transport, value, token);
}

int32_t TBasicBinaryProtocol::ReadI32(TTransport& transport, int32_t& value, WaitToken* token) {
    return protocol::ReadInteger(transport, value, token);
}

int32_t TBasicBinaryProtocol::ReadI64(TTransport& transport, int64_t& value, WaitToken* token) {
    return protocol::ReadInteger(transport, value, token);
}

int32_t TBasicBinaryProtocol::ReadDouble(TTransport& transport, double& value, WaitToken* token) {
    int64_t bits = 0;
    if (ReadI64(transport, bits, token) != ReadOk) {
        return ReadFailed;
    }
    std::memcpy(&value, &bits, sizeof value);
    return ReadOk;
}

int32_t TBasicBinaryProtocol::ReadFloat(TTransport& transport, float& value, WaitToken* token) {
    int32_t bits = 0;
    if (ReadI32(transport, bits, token) != ReadOk) {
        return ReadFailed;
    }
    std::memcpy(&value, &bits, sizeof value);
    return ReadOk;
}

int32_t TBasicBinaryProtocol::ReadBinary(TTransport& transport, BytesBuffer& value, WaitToken* token,
                                         const ThriftBinaryLimits& limits) {
    int32_t length = 0;
    if (!value.IsInstanced() || ReadI32(transport, length, token) != ReadOk || length < 0 ||
        length > limits.maxBinaryLength) {
        return ReadFailed;
    }
    if (!value.Resize(0)) {
        return ReadFailed;
    }
    // Grown without zero-filling what the read overwrites at once; a failed
    // read leaves the value empty, so no unread byte is ever counted.
    const int32_t result =
        length == 0 ? ReadOk : protocol::ReadValue(transport, length, token, limits, [&value](int32_t size) {
            return value.EnsureCapacity(size) && value.EnlargeToCapacity(size) ? value.GetBuffer() : nullptr;
        });
    if (result != ReadOk) {
        // Emptied, and freed down to its first room.
        (void)value.Clear();
        protocol::GiveBackFailedValue(length, nullptr, 0);
    }
    return result;
}

int32_t TBasicBinaryProtocol::ReadBinary(TTransport& transport, SharedPtr<BytesBuffer>& value, WaitToken* token,
                                         const ThriftBinaryLimits& limits) {
    int32_t length = 0;
    if (ReadI32(transport, length, token) != ReadOk || length < 0 || length > limits.maxBinaryLength) {
        return ReadFailed;
    }
    // Plain heap memory of the whole length, handed to the buffer, which
    // frees it with free. Taken once, so that it never moves: its pages are
    // touched only as the bytes arrive (a declared length holds none ahead
    // of them), and a failed read leaves no earlier room behind in the heap.
    uint8_t* storage = nullptr;
    const int32_t result =
        length == 0 ? ReadOk : protocol::ReadValue(transport, length, token, limits, [&storage, length](int32_t) {
            if (storage == nullptr) {
                storage = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
            }
            return storage;
        });
    if (result != ReadOk) {
        protocol::GiveBackFailedValue(length, storage, static_cast<size_t>(length));
        std::free(storage);
        return ReadFailed;
    }
    SharedPtr<BytesBuffer> read =
        length == 0 ? MakeShared<BytesBuffer>() : MakeShared<BytesBuffer>(storage, length, protocol::HandOver, false);
    if (!read) {
        // Not taken over: an empty pointer leaves the memory ours.
        std::free(storage);
        return ReadFailed;
    }
    value = read;
    return ReadOk;
}

int32_t TBasicBinaryProtocol::ReadString(TTransport& transport, std::string& value, WaitToken* token,
                                         const ThriftBinaryLimits& limits) {
    int32_t length = 0;
    if (ReadI32(transport, length, token) != ReadOk || length < 0 || length > limits.maxBinaryLength) {
        return ReadFailed;
    }
    // The bytes the value holds already are overwritten in place, not
    // zero-filled first (a string kept from call to call grows once); room
    // beyond them is added a growth step at a time (the string's capacity
    // doubles on its own). The value is cut to the length read, or emptied
    // and freed when the read fails.
    const int32_t result =
        length == 0 ? ReadOk : protocol::ReadValue(transport, length, token, limits, [&value](int32_t size) {
            if (value.size() < static_cast<size_t>(size)) {
                value.resize(static_cast<size_t>(size));
            }
            return reinterpret_cast<uint8_t*>(value.data());
        });
    if (result != ReadOk) {
        protocol::GiveBackFailedValue(length, value.data(), value.capacity());
        std::string().swap(value);
        return result;
    }
    value.resize(static_cast<size_t>(length));
    return ReadOk;
}

int32_t TBasicBinaryProtocol::ReadFieldBegin(TTransport& transport, FieldHeader& header, WaitToken* token) {
    uint8_t type = 0;
    if (ReadByte(transport, type, token) != ReadOk) {
        return ReadFailed;
    }
    header.type = type;
    header.id = 0;
    if (type == static_cast<uint8_t>(TType::Stop)) {
        return ReadOk;
    }
    return ReadI16(transport, header.id, token);
}

int32_t TBasicBinaryProtocol::ReadListBegin(TTransport& transport, ListHeader& header, WaitToken* token,
                                            const ThriftBinaryLimits& limits) {
    uint8_t type = 0;
    int32_t count = 0;
    if (ReadByte(transport, type, token) != ReadOk || ReadI32(transport, count, token) != ReadOk || count < 0 ||
        count > limits.maxContainerCount) {
        return ReadFailed;
    }
    header.elementType = type;
    header.count = count;
    return ReadOk;
}

int32_t TBasicBinaryProtocol::ReadSetBegin(TTransport& transport, ListHeader& header, WaitToken* token,
                                           const ThriftBinaryLimits& limits) {
    return ReadListBegin(transport, header, token, limits);
}

int32_t TBasicBinaryProtocol::ReadMapBegin(TTransport& transport, MapHeader& header, WaitToken* token,
                                           const ThriftBinaryLimits& limits) {
    uint8_t keyType = 0;
    uint8_t valueType = 0;
    int32_t count = 0;
    if (ReadByte(transport, keyType, token) != ReadOk || ReadByte(transport, valueType, token) != ReadOk ||
        ReadI32(transport, count, token) != ReadOk || count < 0 || count > limits.maxContainerCount) {
        return ReadFailed;
    }
    header.keyType = keyType;
    header.valueType = valueType;
    header.count = count;
    return ReadOk;
}

bool TBasicBinaryProtocol::ReadMessageBegin(const ThriftBinaryProtocolOptions& options, TTransport& transport,
                                            TBinaryMessage& message, WaitToken* token) {
    using namespace protocol;
    int32_t word = 0;
    if (ReadI32(transport, word, token) != ReadOk) {
        return false;
    }
    int32_t nameLength = 0;
    if (word < 0) {
        const auto version = static_cast<uint32_t>(word);
        if ((version & StrictVersionMask) != StrictVersion1 || !IsRequestType(version & 0xFFu)) {
            return false;
        }
        if (ReadI32(transport, nameLength, token) != ReadOk) {
            return false;
        }
    } else {
        if (options.strictRead) {
            return false;
        }
        nameLength = word;
    }
    if (nameLength < 0 || nameLength > options.limits.maxNameLength) {
        return false;
    }
    message.name.resize(static_cast<size_t>(nameLength));
    if (nameLength > 0 &&
        TTransport::ReadAll(transport, reinterpret_cast<uint8_t*>(message.name.data()), nameLength, token) !=
            nameLength) {
        return false;
    }
    if (word >= 0) {
        uint8_t type = 0;
        if (ReadByte(transport, type, token) != ReadOk || !IsRequestType(type)) {
            return false;
        }
    }
    // Every accepted message runs as a call and is answered, a oneway one too.
    message.type = static_cast<int32_t>(TMessageType::Call);
    return ReadI32(transport, message.sequenceId, token) == ReadOk;
}

bool TBasicBinaryProtocol::Skip(TTransport& transport, int32_t type, WaitToken* token,
                                const ThriftBinaryLimits& limits) {
    return SkipValue(transport, type, token, limits, 0);
}

bool TBasicBinaryProtocol::SkipStruct(TTransport& transport, WaitToken* token, const ThriftBinaryLimits& limits) {
    return SkipFields(transport, token, limits, 0);
}

bool TBasicBinaryProtocol::SkipFields(TTransport& transport, WaitToken* token, const ThriftBinaryLimits& limits,
                                      int depth) {
    for (;;) {
        FieldHeader header;
        if (ReadFieldBegin(transport, header, token) != ReadOk) {
            return false;
        }
        if (header.type == static_cast<int32_t>(TType::Stop)) {
            return true;
        }
        if (!SkipValue(transport, header.type, token, limits, depth + 1)) {
            return false;
        }
    }
}

bool TBasicBinaryProtocol::SkipValue(TTransport& transport, int32_t type, WaitToken* token,
                                     const ThriftBinaryLimits& limits, int depth) {
    uint8_t scratch[8];
    switch (type) {
    case 2:
    case 3:
        return TTransport::ReadAll(transport, scratch, 1, token) == 1;
    case 6:
        return TTransport::ReadAll(transport, scratch, 2, token) == 2;
    case 5:
    case 8:
        return TTransport::ReadAll(transport, scratch, 4, token) == 4;
    case 4:
    case 10:
        return TTransport::ReadAll(transport, scratch, 8, token) == 8;
    case 11: {
        int32_t length = 0;
        if (ReadI32(transport, length, token) != ReadOk || length < 0 || length > limits.maxBinaryLength) {
            return false;
        }
        // Discarded through a small buffer: nothing is held for a skipped value.
        uint8_t sink[512];
        while (length > 0) {
            const int32_t n = std::min<int32_t>(length, sizeof sink);
            if (TTransport::ReadAll(transport, sink, n, token) != n) {
                return false;
            }
            length -= n;
        }
        return true;
    }
    default:
        break;
    }
    if (type < 12 || type > 15 || depth >= limits.maxSkipDepth) {
        return false;
    }
    if (type == 12) {
        return SkipFields(transport, token, limits, depth);
    }
    int32_t count = 0;
    uint8_t keyType = 0;
    uint8_t valueType = 0;
    if (type == 13) {
        if (ReadByte(transport, keyType, token) != ReadOk || ReadByte(transport, valueType, token) != ReadOk) {
            return false;
        }
    } else if (ReadByte(transport, valueType, token) != ReadOk) {
        return false;
    }
    if (ReadI32(transport, count, token) != ReadOk || count < 0 || count > limits.maxContainerCount) {
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (type == 13 && !SkipValue(transport, keyType, token, limits, depth + 1)) {
            return false;
        }
        if (!SkipValue(transport, valueType, token, limits, depth + 1)) {
            return false;
        }
    }
    return true;
}

int32_t TBasicBinaryProtocol::ReadEmptyStruct(TTransport& transport, WaitToken* token,
                                              const ThriftBinaryLimits& limits) {
    return ReadArguments(transport, nullptr, 0, nullptr, token, limits);
}

int32_t TBasicBinaryProtocol::ReadArguments(TTransport& transport, const TArgumentField* fields,
                                            int32_t fieldCount, void* structure, WaitToken* token,
                                            const ThriftBinaryLimits& limits) {
    for (;;) {
        FieldHeader header;
        const int32_t result = ReadFieldBegin(transport, header, token);
        if (result != ReadOk) {
            return result;
        }
        if (header.type == static_cast<int32_t>(TType::Stop)) {
            return ReadOk;
        }
        const TArgumentField* declared = nullptr;
        for (int32_t i = 0; i < fieldCount; ++i) {
            if (fields[i].id == header.id && static_cast<int32_t>(fields[i].type) == header.type) {
                declared = &fields[i];
                break;
            }
        }
        if (declared != nullptr) {
            const int32_t read = declared->read(transport, structure, token, limits);
            if (read != ReadOk) {
                return read;
            }
        } else if (!SkipValue(transport, header.type, token, limits, 1)) {
            return ReadFailed;
        }
    }
}

// ---- writers ----

bool TBasicBinaryProtocol::WriteByte(TTransport& transport, uint8_t value) {
    if (uint8_t* window = transport.BorrowWrite(1)) {
        *window = value;
        transport.CommitWrite(1);
        return true;
    }
    return transport.WriteBytes(&value, 1, nullptr) == 1;
}

bool TBasicBinaryProtocol::WriteBool(TTransport& transport, bool value) { return WriteByte(transport, value ? 1 : 0); }

bool TBasicBinaryProtocol::WriteI16(TTransport& transport, int16_t value) {
    return protocol::WriteInteger(transport, value);
}

bool TBasicBinaryProtocol::WriteI32(TTransport& transport, int32_t value) {
    return protocol::WriteInteger(transport, value);
}

bool TBasicBinaryProtocol::WriteI64(TTransport& transport, int64_t value) {
    return protocol::WriteInteger(transport, value);
}

bool TBasicBinaryProtocol::WriteDouble(TTransport& transport, double value) {
    int64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return WriteI64(transport, bits);
}

bool TBasicBinaryProtocol::WriteFloat(TTransport& transport, float value) {
    int32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return WriteI32(transport, bits);
}

bool TBasicBinaryProtocol::WriteFieldBegin(TTransport& transport, TType type, int16_t id) {
    return WriteByte(transport, static_cast<uint8_t>(type)) && WriteI16(transport, id);
}

bool TBasicBinaryProtocol::WriteFieldStop(TTransport& transport) { return WriteByte(transport, 0); }

bool TBasicBinaryProtocol::WriteFieldStop(TTransport& transport, WaitToken*) { return WriteByte(transport, 0); }

bool TBasicBinaryProtocol::WriteString(TTransport& transport, const std::string& value) {
    return WriteBinary(transport, reinterpret_cast<const uint8_t*>(value.data()), static_cast<int32_t>(value.size()));
}

bool TBasicBinaryProtocol::WriteBinary(TTransport& transport, const BytesBuffer& value) {
    if (!value.IsInstanced()) {
        return false;
    }
    return WriteBinary(transport, value.GetBuffer(), value.Count());
}

bool TBasicBinaryProtocol::WriteBinary(TTransport& transport, const uint8_t* bytes, int32_t count) {
    if (count < 0 || !WriteI32(transport, count)) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    if (uint8_t* window = transport.BorrowWrite(count)) {
        std::memcpy(window, bytes, static_cast<size_t>(count));
        transport.CommitWrite(count);
        return true;
    }
    return transport.WriteBytes(bytes, count, nullptr) == count;
}

bool TBasicBinaryProtocol::WriteListBegin(TTransport& transport, TType elementType, int32_t count) {
    return WriteByte(transport, static_cast<uint8_t>(elementType)) && WriteI32(transport, count);
}

bool TBasicBinaryProtocol::WriteMapBegin(TTransport& transport, TType keyType, TType valueType, int32_t count) {
    return WriteByte(transport, static_cast<uint8_t>(keyType)) && WriteByte(transport, static_cast<uint8_t>(valueType)) &&
           WriteI32(transport, count);
}

bool TBasicBinaryProtocol::WriteMessageBegin(bool strictWrite, TTransport& transport, const TBinaryMessage& message) {
    return WriteMessageBegin(strictWrite, transport, message.name, message.type, message.sequenceId);
}

bool TBasicBinaryProtocol::WriteMessageBegin(bool strictWrite, TTransport& transport, std::string_view name,
                                             int32_t type, int32_t sequenceId) {
    if (name.size() > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(name.size());
    if (strictWrite) {
        if (!WriteI32(transport, static_cast<int32_t>(protocol::StrictVersion1 | static_cast<uint32_t>(type))) ||
            !WriteBinary(transport, bytes, length)) {
            return false;
        }
    } else if (!WriteBinary(transport, bytes, length) || !WriteByte(transport, static_cast<uint8_t>(type))) {
        return false;
    }
    return WriteI32(transport, sequenceId);
}

}  // namespace Protocol
}  // namespace Thrift
