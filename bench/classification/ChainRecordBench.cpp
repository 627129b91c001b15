// Reading a stored trained model of about 1.25, 2.5 and 5 MB (two labels, a
// 240 x 320 shape, so 1344 features per support vector): the time per byte
// stays the same, the reading is linear in the record's size.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ChainRecord.hpp"

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;

std::unique_ptr<BytesBuffer> MakeRecord(uint64_t supportVectors) {
    const uint64_t d = 6 * 8 * 28;
    AlignedFloats rows(supportVectors * d);
    for (uint64_t i = 0; i < rows.Count(); ++i) {
        rows.Data()[i] = static_cast<float>(i % 977) * 0.001f;
    }
    const uint64_t stride = ModelParameters::CoefficientStrideFor(supportVectors);
    AlignedFloats coefficients(stride / 4);
    ModelParameters model(TrainParameters(), {0, 1}, supportVectors, std::move(rows), d * 4, std::move(coefficients),
                          AlignedFloats(), stride, 0.5f, {0.25f}, {}, {supportVectors / 2, supportVectors - supportVectors / 2},
                          240, 320);
    auto buffer = std::make_unique<BytesBuffer>();
    if (!ChainRecord::Write(model, *buffer)) {
        return nullptr;
    }
    return buffer;
}

void BM_ReadChainRecord(benchmark::State& state) {
    std::unique_ptr<BytesBuffer> record = MakeRecord(static_cast<uint64_t>(state.range(0)));
    if (record == nullptr) {
        state.SkipWithError("record not written");
        return;
    }
    std::string error;
    for (auto _ : state) {
        auto model = ChainRecord::Read(*record, TrainParameters(), error);
        if (!model) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(model.Get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * record->Count());
    state.SetComplexityN(record->Count());
    state.counters["MB"] = record->Count() / 1e6;
}
// 233, 466 and 932 support vectors of 1344 floats: 1.25, 2.5 and 5 MB.
BENCHMARK(BM_ReadChainRecord)->Arg(233)->Arg(466)->Arg(932)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
