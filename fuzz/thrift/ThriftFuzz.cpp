// Reads the input as one call on the remote-call stack: a message header
// (strict read chosen by the first byte), then for the name "args" an
// argument structure of every field kind, for any other name the structure
// skipped; what follows is skipped as values of the types the input names.
// Reads go through the buffered transport over an inner transport that hands
// out the input a few bytes at a time. Whatever the input, nothing may crash,
// a read may not run past the input, and memory stays within the limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "GosDesktop.h"
#include "ScriptedTransport.hpp"
#include "Thrift.Protocol.hpp"
#include "Thrift.Transport.hpp"

using Thrift::Protocol::ReadOk;
using Thrift::Protocol::TArgumentField;
using Thrift::Protocol::TBasicBinaryProtocol;
using Thrift::Protocol::TBinaryMessage;
using Thrift::Protocol::ThriftBinaryLimits;
using Thrift::Protocol::ThriftBinaryProtocolOptions;
using Thrift::Transport::TBufferedTransport;
using Thrift::Transport::TTransport;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::ListHeader;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::TType;
using VivedOzuzoveDezezazudNs::WaitToken;
using P = TBasicBinaryProtocol;

namespace {

struct Arguments {
    bool flag = false;
    int16_t small = 0;
    int32_t number = 0;
    int64_t wide = 0;
    double real = 0;
    std::string text;
    BytesBuffer binary;
    std::vector<int32_t> numbers;
};

int32_t ReadFlag(TTransport& t, void* s, WaitToken* k, const ThriftBinaryLimits&) {
    return P::ReadBool(t, static_cast<Arguments*>(s)->flag, k);
}
int32_t ReadSmall(TTransport& t, void* s, WaitToken* k, const ThriftBinaryLimits&) {
    return P::ReadI16(t, static_cast<Arguments*>(s)->small, k);
}
int32_t ReadNumber(TTransport& t, void* s, WaitToken* k, const ThriftBinaryLimits&) {
    return P::ReadI32(t, static_cast<Arguments*>(s)->number, k);
}
int32_t ReadWide(TTransport& t, void* s, WaitToken* k, const ThriftBinaryLimits&) {
    return P::ReadI64(t, static_cast<Arguments*>(s)->wide, k);
}
int32_t ReadReal(TTransport& t, void* s, WaitToken* k, const ThriftBinaryLimits&) {
    return P::ReadDouble(t, static_cast<Arguments*>(s)->real, k);
}
int32_t ReadText(TTransport& t, void* s, WaitToken* k, const ThriftBinaryLimits& limits) {
    return P::ReadString(t, static_cast<Arguments*>(s)->text, k, limits);
}
int32_t ReadBytes(TTransport& t, void* s, WaitToken* k, const ThriftBinaryLimits& limits) {
    return P::ReadBinary(t, static_cast<Arguments*>(s)->binary, k, limits);
}
int32_t ReadNumbers(TTransport& t, void* s, WaitToken* k, const ThriftBinaryLimits& limits) {
    ListHeader header;
    if (P::ReadListBegin(t, header, k, limits) != ReadOk) {
        return Thrift::Protocol::ReadFailed;
    }
    auto& numbers = static_cast<Arguments*>(s)->numbers;
    numbers.clear();
    for (int32_t i = 0; i < header.count; ++i) {
        int32_t value = 0;
        // Elements of another type than declared are skipped.
        if (header.elementType != static_cast<int32_t>(TType::I32)) {
            if (!P::Skip(t, header.elementType, k, limits)) {
                return Thrift::Protocol::ReadFailed;
            }
            continue;
        }
        if (P::ReadI32(t, value, k) != ReadOk) {
            return Thrift::Protocol::ReadFailed;
        }
        numbers.push_back(value);
    }
    return ReadOk;
}

const TArgumentField Fields[] = {
    {1, TType::Bool, &ReadFlag},   {2, TType::I16, &ReadSmall},    {3, TType::I32, &ReadNumber},
    {4, TType::I64, &ReadWide},    {5, TType::Double, &ReadReal},  {6, TType::String, &ReadText},
    {7, TType::String, &ReadBytes}, {8, TType::List, &ReadNumbers},
};

// Limits small enough that a run stays far below the fuzzer's memory bound.
ThriftBinaryLimits Limits() {
    ThriftBinaryLimits limits;
    limits.maxBinaryLength = 1 << 20;
    limits.maxContainerCount = 1 << 16;
    return limits;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return GOSDESKTOP_InitOs(0) == GOS_OK ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    ThriftBinaryProtocolOptions options;
    options.strictRead = (data[0] & 1) != 0;
    options.limits = Limits();
    const int32_t perRead = 1 + (data[0] >> 1) % 7;
    auto inner = MakeShared<thrifttest::ScriptedTransport>(
        std::string(reinterpret_cast<const char*>(data) + 1, size - 1), perRead);
    auto transport = MakeShared<TBufferedTransport>(SharedPtr<TTransport>(inner));
    if (!inner || !transport) {
        return 0;
    }
    TBinaryMessage message;
    if (!P::ReadMessageBegin(options, *transport, message, nullptr)) {
        return 0;
    }
    if (message.name.size() > static_cast<size_t>(options.limits.maxNameLength) || message.type != 1) {
        __builtin_trap();
    }
    if (message.name == "args") {
        Arguments arguments;
        if (P::ReadArguments(*transport, Fields, static_cast<int32_t>(std::size(Fields)), &arguments, nullptr,
                             options.limits) != ReadOk) {
            return 0;
        }
    } else if (!P::SkipStruct(*transport, nullptr, options.limits)) {
        return 0;
    }
    // Then values of the types the input names, until one fails.
    uint8_t type = 0;
    while (P::ReadByte(*transport, type, nullptr) == ReadOk && P::Skip(*transport, type, nullptr, options.limits)) {
    }
    if (inner->Consumed() > inner->input.size()) {
        __builtin_trap();
    }
    return 0;
}
