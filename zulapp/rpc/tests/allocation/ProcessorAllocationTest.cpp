// Allocations of the processor factories, counted: one allocation per call
// for the counter block and the whole processor, plus the array of each list
// in the result. Its own program, as it replaces the allocation functions.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "ScriptedTransport.hpp"
#include "SynchronousTestDriver.hpp"

namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};

void* Counted(std::size_t size) {
    if (counting.load()) {
        allocations.fetch_add(1);
    }
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(std::size_t size) {
    void* p = Counted(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
// Every form of new above allocates with malloc, so free is the match; the
// compiler cannot see that inside the replacements themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// The shared objects' aligned allocations.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
    if (counting.load()) {
        allocations.fetch_add(1);
    }
    return memalign(alignment, size);
}

namespace {

using thrifttest::Bytes;
using thrifttest::I16;
using thrifttest::I32;
using thrifttest::ScriptedTransport;
using Thrift::Protocol::TBasicBinaryProtocol;
using Thrift::Protocol::TBinaryMessage;

int CountCall(const std::string& name, const std::string& body, bool expectProcessor) {
    ScriptedTransport in("");
    TBasicBinaryProtocol::WriteMessageBegin(true, in, TBinaryMessage{name, 1, 1});
    in.input = in.written + body;
    // The scripted transport records each read; room made before counting.
    in.reads.reserve(256);
    rpctest::SynchronousTestDriver driver;
    TBinaryMessage message;
    EXPECT_TRUE(TBasicBinaryProtocol::ReadMessageBegin(driver.options, in, message, nullptr));
    allocations = 0;
    counting = true;
    {
        auto processor = Thrift::CreateServiceProcessor(&driver, in, message, nullptr);
        EXPECT_EQ(static_cast<bool>(processor), expectProcessor) << name;
    }
    counting = false;
    return allocations.load();
}

// The second of two equal calls: the first makes the processor type's
// destroyer and the block deallocator, once per program.
int AllocationsOfCall(const std::string& name, const std::string& body, bool expectProcessor = true) {
    CountCall(name, body, expectProcessor);
    return CountCall(name, body, expectProcessor);
}

TEST(ProcessorAllocationTest, OneAllocationPerCallBesidesTheResultLists) {
    const std::string stop = Bytes({0});
    EXPECT_EQ(AllocationsOfCall("StageImage", Bytes({8, 0, 1}) + I32(4) + stop), 1);
    EXPECT_EQ(AllocationsOfCall("LoadJob", Bytes({6, 0, 1}) + I16(2) + stop), 1);
    EXPECT_EQ(AllocationsOfCall("KeepAlive", stop), 1);
    EXPECT_EQ(AllocationsOfCall("GetKeepAliveMs", stop), 1);
    EXPECT_EQ(AllocationsOfCall("EndSession", stop), 1);
    EXPECT_EQ(AllocationsOfCall("NewJob1", stop), 1);
    // A name longer than the string's inline room is copied into its own allocation.
    EXPECT_EQ(AllocationsOfCall("SetNetworkConfiguration", stop), 2);
    EXPECT_EQ(AllocationsOfCall("CheckStorageValidity", stop), 2);
    EXPECT_EQ(AllocationsOfCall("GetImageX", stop), 1);  // the exception 14
    EXPECT_EQ(AllocationsOfCall("GetJobList", stop), 2);
    EXPECT_EQ(AllocationsOfCall("ListKeys", stop), 2);
    EXPECT_EQ(AllocationsOfCall("DumpProfileData", stop), 2);
    // A binary the call leaves out is made present and empty: one allocation
    // more (the buffer refers to its printable set, it copies nothing).
    EXPECT_EQ(AllocationsOfCall("UploadJobInfo", stop), 2);
    // A cut-short call: the processor is made, then destroyed.
    EXPECT_EQ(AllocationsOfCall("StageImage", Bytes({8, 0, 1, 0}), false), 1);
}

}  // namespace
