// A stream of LoadJob calls decoded and answered, call after call: our
// processor (ZULServiceDriver's factory, the method's result set, the
// reply written and flushed) against the C++ code that `thrift --gen cpp`
// makes from the same IDL over Apache Thrift's TBinaryProtocol and
// TMemoryBuffer, side by side in this binary. Ours runs twice: the reply
// writer alone, and the processor's whole Reply with its end line (a log
// write per call, which the peer has no counterpart of); its output goes to
// standard output, so run with it sent to /dev/null.
#include <benchmark/benchmark.h>

#include <string>

#include "MemoryTransport.hpp"
#include "ScriptedTransport.hpp"
#include "ShortRun.hpp"
#include "ZULServiceDriver.hpp"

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

int32_t CallCount() { return zulbench::FullOrShort(1000000, 100); }

// LoadJob calls with banks 0 to 7 and rising sequence ids.
const std::string& LoadJobCalls() {
    static const std::string calls = [] {
        std::string all;
        for (int32_t i = 0; i < CallCount(); ++i) {
            thrifttest::ScriptedTransport out("");
            TBasicBinaryProtocol::WriteMessageBegin(true, out, TBinaryMessage{"LoadJob", 1, i});
            TBasicBinaryProtocol::WriteFieldBegin(out, TType::I16, 1);
            TBasicBinaryProtocol::WriteI16(out, static_cast<int16_t>(i % 8));
            TBasicBinaryProtocol::WriteFieldStop(out);
            all += out.written;
        }
        return all;
    }();
    return calls;
}

// A driver as the service's drivers are: it runs LoadJob on the calling
// thread (bank 7 refused) and writes replies to the stream, with the end
// line (the processor's Reply) or without it (the reply writer alone).
class BenchDriver {
public:
    using ProcessorPtr = VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Protocol::IProcessor>;

    explicit BenchDriver(thrifttest::MemoryTransport& stream, bool endLine) : stream_(stream), endLine_(endLine) {}
    const Thrift::Protocol::ThriftBinaryProtocolOptions& Options() const { return options_; }
    int32_t KeepAliveMs() { return -1; }
    ProcessorPtr CreateExceptionProcessor(const TBinaryMessage& message) {
        return Thrift::CreateExceptionProcessor(this, message, ORK710_NS::Service::InvalidArgumentsCode);
    }
    template <class M, class P>
    bool Execute(P& processor) {
        if constexpr (M::Index == ORK710_NS::Service::Method::LoadJob) {
            processor.result.returnType = processor.arguments.bankIndex == 7 ? 2 : 0;
        }
        return true;
    }
    template <class M, class P>
    bool ReplyTo(P& processor) {
        if (endLine_) {
            return ORK710_NS::ReplyToCall<M>(processor, *this);
        }
        return ORK710_NS::Service::WriteResultReplyAndFlush(options_.strictWrite, stream_, processor.message,
                                                           processor.result, nullptr);
    }
    template <class P>
    bool ProcessException(P&) {
        return true;
    }
    template <class P>
    bool ReplyException(P& processor) {
        return ORK710_NS::ReplyToException(processor, *this);
    }
    Thrift::Transport::TTransport* OutputTransport() { return &stream_; }
    WaitToken* Token() { return nullptr; }
    ORK710_NS::HierarchicalConfigurator* ServiceContext() { return nullptr; }

private:
    Thrift::Protocol::ThriftBinaryProtocolOptions options_;
    thrifttest::MemoryTransport& stream_;
    bool endLine_;
};

void Ours(benchmark::State& state, bool endLine) {
    const std::string& calls = LoadJobCalls();
    // The calls are read from the stream's window; each reply replaces the previous one.
    thrifttest::MemoryTransport stream;
    stream.clearOnFlush = true;
    stream.written.reserve(256);
    BenchDriver driver(stream, endLine);
    for (auto _ : state) {
        stream.Reset(calls);
        for (int32_t i = 0; i < CallCount(); ++i) {
            TBinaryMessage message;
            if (!TBasicBinaryProtocol::ReadMessageBegin(driver.Options(), stream, message, nullptr)) {
                state.SkipWithError("header");
                return;
            }
            auto processor = ORK710_NS::ZULServiceDriver<BenchDriver>::CreateProcessor(&driver, stream,
                                                                                      driver.Options(), message, nullptr);
            if (!processor || !processor->Process() || !processor->Reply()) {
                state.SkipWithError("call");
                return;
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * CallCount());
}

void BM_Ours_LoadJob_CallAndReplyWriter(benchmark::State& state) { Ours(state, false); }
void BM_Ours_LoadJob_CallAndWholeReply(benchmark::State& state) { Ours(state, true); }
BENCHMARK(BM_Ours_LoadJob_CallAndReplyWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_LoadJob_CallAndWholeReply)->Unit(benchmark::kMillisecond);

#ifdef ZUL_HAVE_THRIFT_CPP
void BM_Generated_LoadJob_CallAndReply(benchmark::State& state) {
    using apache::thrift::protocol::TBinaryProtocol;
    using apache::thrift::transport::TMemoryBuffer;
    const std::string& calls = LoadJobCalls();
    for (auto _ : state) {
        auto input = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(calls.data())),
                                                     static_cast<uint32_t>(calls.size()), TMemoryBuffer::OBSERVE);
        auto output = std::make_shared<TMemoryBuffer>(256);
        TBinaryProtocol in(input);
        TBinaryProtocol out(output);
        for (int32_t i = 0; i < CallCount(); ++i) {
            std::string name;
            apache::thrift::protocol::TMessageType type;
            int32_t sequenceId = 0;
            in.readMessageBegin(name, type, sequenceId);
            zulservice::ZULService_LoadJob_args args;
            args.read(&in);
            in.readMessageEnd();
            zulservice::ZULService_LoadJob_result result;
            result.success = args.bankIndex == 7 ? 2 : 0;
            result.__isset.success = true;
            output->resetBuffer();
            out.writeMessageBegin(name, apache::thrift::protocol::T_REPLY, sequenceId);
            result.write(&out);
            out.writeMessageEnd();
            output->writeEnd();
            output->flush();
            benchmark::DoNotOptimize(output->available_read());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * CallCount());
}
BENCHMARK(BM_Generated_LoadJob_CallAndReply)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
