// Decoding a call's arguments into a processor: UploadUnstagedImage with a
// 1 MB image and NewJob1, by our factory and, side by side, by the C++ code
// generated from the same IDL over Apache Thrift's TBinaryProtocol and
// TMemoryBuffer. Both read the message header and the argument structure
// from the same bytes in memory, each through its transport's inline buffer
// window; ours also allocates the processor.
#include <benchmark/benchmark.h>

#include <string>

#include "MemoryTransport.hpp"
#include "ShortRun.hpp"
#include "SynchronousTestDriver.hpp"
#include "Thrift.Protocol.hpp"

#ifdef ZUL_HAVE_THRIFT_CPP
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "ZULService.h"
#endif

namespace {

using Thrift::Protocol::TBasicBinaryProtocol;
using Thrift::Protocol::TBinaryMessage;
using VivedOzuzoveDezezazudNs::TType;
using VivedOzuzoveDezezazudNs::WaitToken;

using thrifttest::MemoryTransport;

// Writes a struct-valued field with the given id: fields 1 to 4 are 16-bit, 100 to 400, and fields
// 5 to 8 are 32-bit, 5000 to 8000. It ends its own struct only, so the caller still has to write
// the stop of the structure around it.
void WriteShape(MemoryTransport& out, int16_t id) {
    TBasicBinaryProtocol::WriteFieldBegin(out, TType::Struct, id);
    for (int16_t f = 1; f <= 4; ++f) {
        TBasicBinaryProtocol::WriteFieldBegin(out, TType::I16, f);
        TBasicBinaryProtocol::WriteI16(out, static_cast<int16_t>(100 * f));
    }
    for (int16_t f = 5; f <= 8; ++f) {
        TBasicBinaryProtocol::WriteFieldBegin(out, TType::I32, f);
        TBasicBinaryProtocol::WriteI32(out, 1000 * f);
    }
    TBasicBinaryProtocol::WriteFieldStop(out);
}

// Builds the whole message as bytes: the header, then an argument structure whose field 1 is a
// struct holding the pixels as field 1 and the shape as field 2.
std::string UploadCall(int32_t imageBytes) {
    MemoryTransport out;
    TBasicBinaryProtocol::WriteMessageBegin(true, out, TBinaryMessage{"UploadUnstagedImage", 1, 1});
    TBasicBinaryProtocol::WriteFieldBegin(out, TType::Struct, 1);
    TBasicBinaryProtocol::WriteFieldBegin(out, TType::String, 1);
    std::string pixels(static_cast<size_t>(imageBytes), '\0');
    for (size_t i = 0; i < pixels.size(); ++i) {
        // The cast keeps the low byte, so i = 37 gives 259 and stores 3. As 7 is odd, the pattern
        // takes 256 pixels to repeat.
        pixels[i] = static_cast<char>(i * 7);
    }
    TBasicBinaryProtocol::WriteString(out, pixels);
    WriteShape(out, 2);
    // Two stops for two open levels: the first ends the struct in field 1, the second the argument
    // structure.
    TBasicBinaryProtocol::WriteFieldStop(out);
    TBasicBinaryProtocol::WriteFieldStop(out);
    return out.written;
}

std::string NewJob1Call() {
    MemoryTransport out;
    TBasicBinaryProtocol::WriteMessageBegin(true, out, TBinaryMessage{"NewJob1", 1, 1});
    TBasicBinaryProtocol::WriteFieldBegin(out, TType::I16, 1);
    TBasicBinaryProtocol::WriteI16(out, 3);
    TBasicBinaryProtocol::WriteFieldBegin(out, TType::Struct, 2);
    for (int16_t f = 1; f <= 3; ++f) {
        TBasicBinaryProtocol::WriteFieldBegin(out, TType::I32, f);
        TBasicBinaryProtocol::WriteI32(out, 50 * f);
    }
    // Ends the struct of field 2. Without this stop a reader would take the next header, field 3,
    // as one more member of that struct.
    TBasicBinaryProtocol::WriteFieldStop(out);
    TBasicBinaryProtocol::WriteFieldBegin(out, TType::I32, 3);
    TBasicBinaryProtocol::WriteI32(out, 120);
    WriteShape(out, 4);
    TBasicBinaryProtocol::WriteFieldStop(out);
    return out.written;
}

int32_t ImageBytes() { return zulbench::FullOrShort(1 << 20, 1 << 10); }

// The driver and the transport are made once and stay out of the timing; each iteration decodes
// the same bytes from the start.
void Ours(benchmark::State& state, const std::string& call) {
    rpctest::SynchronousTestDriver driver;
    MemoryTransport in;
    for (auto _ : state) {
        in.Reset(call);
        TBinaryMessage message;
        // The header has to be read first: it leaves the transport at the arguments, and the
        // factory is given the message read here.
        if (!TBasicBinaryProtocol::ReadMessageBegin(driver.options, in, message, nullptr)) {
            state.SkipWithError("header");
            return;
        }
        // The processor goes out of scope within the iteration, so letting go of it is timed along
        // with decoding into it.
        auto processor = Thrift::CreateServiceProcessor(&driver, in, message, nullptr);
        if (!processor) {
            state.SkipWithError("no processor");
            return;
        }
        benchmark::DoNotOptimize(processor.Get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(call.size()));
}

void BM_Ours_UploadUnstagedImage(benchmark::State& state) { Ours(state, UploadCall(ImageBytes())); }
void BM_Ours_NewJob1(benchmark::State& state) { Ours(state, NewJob1Call()); }
BENCHMARK(BM_Ours_UploadUnstagedImage);
BENCHMARK(BM_Ours_NewJob1);

#ifdef ZUL_HAVE_THRIFT_CPP
// Args has to be the argument type of the method in call: the name read from the header is not
// compared with it.
template <class Args>
void Generated(benchmark::State& state, const std::string& call) {
    using apache::thrift::protocol::TBinaryProtocol;
    using apache::thrift::transport::TMemoryBuffer;
    for (auto _ : state) {
        // OBSERVE makes the buffer read the caller's bytes in place without owning them, so call
        // has to outlive it. Decoding uses up the buffer, hence a new one for each iteration.
        auto buffer = std::make_shared<TMemoryBuffer>(
            reinterpret_cast<uint8_t*>(const_cast<char*>(call.data())), static_cast<uint32_t>(call.size()),
            TMemoryBuffer::OBSERVE);
        TBinaryProtocol protocol(buffer);
        std::string name;
        apache::thrift::protocol::TMessageType type;
        int32_t sequenceId = 0;
        protocol.readMessageBegin(name, type, sequenceId);
        auto args = std::make_shared<Args>();
        args->read(&protocol);
        protocol.readMessageEnd();
        benchmark::DoNotOptimize(args.get());
    }
    // Counts the whole message, header included, as Ours does, so the two byte rates compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(call.size()));
}

void BM_Generated_UploadUnstagedImage(benchmark::State& state) {
    Generated<zulservice::ZULService_UploadUnstagedImage_args>(state, UploadCall(ImageBytes()));
}
void BM_Generated_NewJob1(benchmark::State& state) {
    Generated<zulservice::ZULService_NewJob1_args>(state, NewJob1Call());
}
BENCHMARK(BM_Generated_UploadUnstagedImage);
BENCHMARK(BM_Generated_NewJob1);
#endif

}  // namespace
