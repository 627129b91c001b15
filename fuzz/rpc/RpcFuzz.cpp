// Reads the input as a stream of calls of the configuration service through
// the buffered transport, a few bytes per inner read: each header goes to the
// processor factories (the first byte picks the method when it is below the
// method count, so that every argument reader is reached), each processor is run and its
// reply written. Whatever the input, nothing may crash, no read may run past
// the input, and a refused result writes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ScriptedTransport.hpp"
#include "SynchronousTestDriver.hpp"
#include "Thrift.Transport.hpp"

namespace {

using Thrift::Protocol::TBasicBinaryProtocol;
using Thrift::Protocol::TBinaryMessage;
using Thrift::Transport::TBufferedTransport;
using Thrift::Transport::TTransport;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const int32_t perRead = 1 + data[1] % 16;
    if (data[0] < ORK710_NS::Service::MethodCount) {
        // A strict header naming the method, then the input as its arguments.
        thrifttest::ScriptedTransport header("");
        TBasicBinaryProtocol::WriteMessageBegin(true, header,
                                                TBinaryMessage{ORK710_NS::Service::ThriftMethodTable::Name(data[0]), 1, 9});
        input = header.written + input;
    }
    const size_t total = input.size();
    auto inner = MakeShared<thrifttest::ScriptedTransport>(std::move(input), perRead);
    auto buffered = MakeShared<TBufferedTransport>(SharedPtr<TTransport>(inner));
    if (!inner || !buffered) {
        return 0;
    }
    rpctest::SynchronousTestDriver driver;
    driver.options.limits.maxBinaryLength = 1 << 20;
    driver.options.limits.maxContainerCount = 1 << 12;
    thrifttest::ScriptedTransport out("");
    driver.output = &out;
    for (int calls = 0; calls < 64; ++calls) {
        TBinaryMessage message;
        const auto processor = driver.ReadCall(*buffered, message);
        if (!processor) {
            break;
        }
        processor->Process();
        // Results are still in their initial state: only the time stamp, the
        // keep-alive time and the exceptions may be written.
        const size_t before = out.written.size();
        if (!processor->Reply() && out.written.size() != before) {
            __builtin_trap();
        }
    }
    if (inner->Consumed() > total) {
        __builtin_trap();
    }
    return 0;
}
