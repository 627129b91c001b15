/*
 * Builds the bytes of one call, serves them in memory and returns the bytes of the reply.
 * ServeThroughTable joins a header of type 1, the caller's argument fields and a stop byte into a
 * scripted input. The driver then calls back with a method index, which selects the binding to run
 * on the given interface.
 */
#include "BindingCalls.hpp"

#include <gtest/gtest.h>

#include "ScriptedTransport.hpp"
#include "ServiceBindings.hpp"
#include "SynchronousTestDriver.hpp"

namespace rpctest {

std::string MessageHeader(const std::string& name, int32_t type, int32_t sequenceId) {
    thrifttest::ScriptedTransport out("");
    Thrift::Protocol::TBasicBinaryProtocol::WriteMessageBegin(true, out,
                                                              Thrift::Protocol::TBinaryMessage{name, type, sequenceId});
    return out.written;
}

std::string I64(int64_t value) {
    // High half first: 4294967298, which is 0x100000002, becomes I32(1) followed by I32(2).
    return thrifttest::I32(static_cast<int32_t>(value >> 32)) + thrifttest::I32(static_cast<int32_t>(value));
}

std::string ServeThroughTable(ORK710_NS::ConfigurationInterface& on, const std::string& name,
                              const std::string& arguments, int32_t sequenceId) {
    SynchronousTestDriver driver;
    driver.onExecute = [&](int32_t index, void* args, void* result) {
        const ORK710_NS::ServiceBindings::Binding binding = ORK710_NS::ServiceBindings::Standard().methods[index];
        EXPECT_NE(binding, nullptr) << name;
        // EXPECT_NE records a failure but carries on, so the null binding must still be skipped
        // here.
        if (binding != nullptr) {
            binding(on, args, result, nullptr);
        }
    };
    thrifttest::ScriptedTransport in(MessageHeader(name, 1, sequenceId) + arguments + thrifttest::Bytes({0}));
    thrifttest::ScriptedTransport out("");
    EXPECT_TRUE(driver.ServeOne(in, out)) << name;
    return out.written;
}

}  // namespace rpctest
