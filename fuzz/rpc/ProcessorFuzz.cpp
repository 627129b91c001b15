// Streams of calls as a client sends them, read through the buffered
// transport a few bytes per inner read and turned into processors by
// ZULServiceDriver::CreateProcessor of one of two driver types; each
// processor runs (its result filled for odd sequence ids, left as created
// otherwise) and replies. Nothing may crash or leak, no read may run past
// the input, a refused reply writes nothing, and every reply written is one
// whole message that the protocol reads back.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "DescriptionWalk.hpp"
#include "ScriptedTransport.hpp"
#include "SynchronousTestDriver.hpp"

namespace {

using Thrift::Protocol::TBasicBinaryProtocol;
using Thrift::Protocol::TBinaryMessage;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

// A reply's header as a client reads it: the strict version word with the
// reply's or the exception's type, the name, the sequence id.
bool ReadReplyHeader(Thrift::Transport::TTransport& reply, TBinaryMessage& header) {
    int32_t word = 0;
    int32_t length = 0;
    if (TBasicBinaryProtocol::ReadI32(reply, word, nullptr) != Thrift::Protocol::ReadOk ||
        (word != static_cast<int32_t>(0x80010002u) && word != static_cast<int32_t>(0x80010003u)) ||
        TBasicBinaryProtocol::ReadI32(reply, length, nullptr) != Thrift::Protocol::ReadOk || length < 0 ||
        length > 1024) {
        return false;
    }
    header.name.resize(static_cast<size_t>(length));
    return Thrift::Transport::TTransport::ReadAll(reply, reinterpret_cast<uint8_t*>(header.name.data()), length,
                                                  nullptr) == length &&
           TBasicBinaryProtocol::ReadI32(reply, header.sequenceId, nullptr) == Thrift::Protocol::ReadOk;
}

template <class Driver>
void Serve(const std::string& input, int32_t perRead) {
    auto inner = MakeShared<thrifttest::ScriptedTransport>(input, perRead);
    auto buffered =
        MakeShared<Thrift::Transport::TBufferedTransport>(SharedPtr<Thrift::Transport::TTransport>(inner));
    if (!inner || !buffered) {
        return;
    }
    Driver driver;
    driver.options.limits.maxBinaryLength = 1 << 20;
    driver.options.limits.maxContainerCount = 1 << 12;
    TBinaryMessage message;
    driver.onExecute = [&](int32_t index, void*, void* result) {
        if ((message.sequenceId & 1) != 0) {
            const auto& field = *rpctest::ReturnOf(index).field;
            rpctest::Fill(field, const_cast<void*>(field.at(result)), message.sequenceId & 0xffff);
        }
    };
    for (int calls = 0; calls < 64; ++calls) {
        if (!TBasicBinaryProtocol::ReadMessageBegin(driver.options, *buffered, message, nullptr)) {
            break;
        }
        const auto processor =
            ORK710_NS::ZULServiceDriver<Driver>::CreateProcessor(&driver, *buffered, driver.options, message, nullptr);
        if (!processor) {
            break;
        }
        thrifttest::ScriptedTransport out("");
        driver.output = &out;
        processor->Process();
        if (!processor->Reply()) {
            if (!out.written.empty()) {
                __builtin_trap();
            }
            continue;
        }
        thrifttest::ScriptedTransport reply(out.written);
        TBinaryMessage header;
        if (!ReadReplyHeader(reply, header) || header.name != message.name ||
            header.sequenceId != message.sequenceId ||
            !TBasicBinaryProtocol::SkipStruct(reply, nullptr, driver.options.limits) || reply.Remaining() != 0) {
            __builtin_trap();
        }
    }
    if (inner->Consumed() > input.size()) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The replies' end lines go nowhere.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // The seeds are plain call streams: the first byte of a strict header
    // (0x80) picks the connection's driver with whole reads.
    const int32_t perRead = 1 + (data[0] & 0x0f) * 3;
    const std::string input(reinterpret_cast<const char*>(data), size);
    if ((data[0] & 0x10) == 0) {
        Serve<rpctest::SynchronousTestDriver>(input, data[0] == 0x80 ? 1 << 20 : perRead);
    } else {
        Serve<rpctest::RequestTestDriver>(input, perRead);
    }
    return 0;
}
