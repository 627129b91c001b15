// Encode and decode of a 1 MB record with the record encoding on BytesBuffer,
// against Apache Thrift's C++ TBinaryProtocol over TMemoryBuffer. Part of the
// encode cost is the buffer's design: each typed writer grows the buffer to
// exactly the size it needs (no doubling), so that stored records take no slack;
// TMemoryBuffer doubles its capacity.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "ZIDUD.BytesBuffer.hpp"

#ifdef ZUL_HAVE_THRIFT_CPP
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#endif

namespace record_bench {

namespace {

using namespace VivedOzuzoveDezezazudNs;

// The record: field 1 a list of Count structures {1: i32, 2: i64, 3: 16-byte string},
// field 2 a 256 kB binary; about 1 MB in all.
constexpr int32_t Count = 24000;
// Built once, so that encoding measures copying the 16 bytes and not constructing a string.
const std::string& Label() {
    static const std::string label(16, 'q');
    return label;
}
const std::string& Blob() {
    static const std::string blob(256 * 1024, '\x5a');
    return blob;
}

// Must stay in step with EncodeThrift in ids, order and values, and with the layout that
// BM_RecordDecode_ThriftCpp reads, because that benchmark parses these bytes.
void EncodeOurs(BytesBuffer& b) {
    b.WriteFieldBegin<TType::List>(FieldHeader{0, 1});
    b.WriteListBegin(Count);
    for (int32_t i = 0; i < Count; ++i) {
        b.WriteFieldBegin<TType::I32>(FieldHeader{0, 1});
        b.WriteI32(i);
        b.WriteFieldBegin<TType::I64>(FieldHeader{0, 2});
        // Widened before the shift: from i = 2048 on, the result no longer fits in 32 signed bits,
        // and the last item gives 23999 * 1048576 = 25,164,775,424.
        b.WriteI64(int64_t{i} << 20);
        b.WriteFieldBegin<TType::String>(FieldHeader{0, 3});
        b.WriteBinary(Label());
        // Items have no length or start marker. This stop is what separates one item from the
        // next.
        b.WriteFieldStop();
    }
    b.WriteFieldBegin<TType::String>(FieldHeader{0, 2});
    b.WriteBinary(Blob());
    b.WriteFieldStop();
}

// Reads every value; returns a sum so nothing is optimised away.
int64_t DecodeOurs(const BytesBuffer& b) {
    // The read position, passed to every read call and carried through both loop levels.
    uint64_t p = 0;
    int64_t sum = 0;
    FieldHeader field;
    std::string text;
    // Ends at the stop field, whose type is 0, or when a header cannot be read.
    while (b.ReadFieldBegin(p, field) && field.type != 0) {
        if (field.id == 1) {
            ListHeader list;
            b.ReadListBegin(p, list);
            for (int32_t i = 0; i < list.count; ++i) {
                FieldHeader inner;
                // One run of this loop consumes one list item, up to and including its stop field.
                while (b.ReadFieldBegin(p, inner) && inner.type != 0) {
                    if (inner.id == 1) {
                        int32_t v = 0;
                        b.ReadI32(p, v);
                        sum += v;
                    } else if (inner.id == 2) {
                        int64_t v = 0;
                        b.ReadI64(p, v);
                        sum += v;
                    } else {
                        // The same string takes every label and finally the blob, so its storage
                        // can be reused between reads.
                        b.ReadBinary(p, text);
                        sum += static_cast<int64_t>(text.size());
                    }
                }
            }
        } else {
            b.ReadBinary(p, text);
            sum += static_cast<int64_t>(text.size());
        }
    }
    // For the full record the i32 values add 287,988,000, the labels 24000 * 16 = 384,000 and the
    // blob 262,144, besides the i64 values.
    return sum;
}

void BM_RecordEncode_BytesBuffer(benchmark::State& state) {
    const bool reserve = state.range(0) != 0;
    for (auto _ : state) {
        // A fresh buffer per pass, so that each iteration pays for growth from the start.
        BytesBuffer b;
        if (reserve) {
            // Large enough for the whole item list, so the many small writes in the loop do not
            // have to grow the buffer. Comparing the two arguments shows what that growth costs.
            b.SetCapacity(1200000);
        }
        EncodeOurs(b);
        benchmark::DoNotOptimize(b.UnderlyingBuffer());
        // The total is built up inside the loop because the buffer, and with it the encoded size,
        // exists only there.
        state.SetBytesProcessed(state.bytes_processed() + b.Count());
    }
}
BENCHMARK(BM_RecordEncode_BytesBuffer)->Arg(0)->Arg(1)->ArgName("reserved");

void BM_RecordDecode_BytesBuffer(benchmark::State& state) {
    BytesBuffer b;
    // Encoded once before the loop, so only reading is timed.
    EncodeOurs(b);
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeOurs(b));
        state.SetBytesProcessed(state.bytes_processed() + b.Count());
    }
}
BENCHMARK(BM_RecordDecode_BytesBuffer);

void BM_RecordSkip_BytesBuffer(benchmark::State& state) {
    BytesBuffer b;
    EncodeOurs(b);
    for (auto _ : state) {
        // Back to the start on each pass, as Skip moves the position over the record.
        uint64_t p = 0;
        benchmark::DoNotOptimize(b.Skip(p, 12));
        state.SetBytesProcessed(state.bytes_processed() + b.Count());
    }
}
BENCHMARK(BM_RecordSkip_BytesBuffer);

#ifdef ZUL_HAVE_THRIFT_CPP
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// The binary protocol writes no names and nothing for struct begin or field and list ends, so
// those calls can be left out. An item takes 7 + 11 + 23 + 1 = 42 bytes: two numbers and a
// length-prefixed label, each behind a 3-byte field header, then the stop byte.
void EncodeThrift(TBinaryProtocol& p) {
    p.writeFieldBegin("items", apache::thrift::protocol::T_LIST, 1);
    p.writeListBegin(apache::thrift::protocol::T_STRUCT, Count);
    for (int32_t i = 0; i < Count; ++i) {
        p.writeFieldBegin("a", apache::thrift::protocol::T_I32, 1);
        p.writeI32(i);
        p.writeFieldBegin("b", apache::thrift::protocol::T_I64, 2);
        p.writeI64(int64_t{i} << 20);
        p.writeFieldBegin("c", apache::thrift::protocol::T_STRING, 3);
        p.writeBinary(Label());
        p.writeFieldStop();
    }
    p.writeFieldBegin("blob", apache::thrift::protocol::T_STRING, 2);
    p.writeBinary(Blob());
    p.writeFieldStop();
}

void BM_RecordEncode_ThriftCpp(benchmark::State& state) {
    for (auto _ : state) {
        // A new transport per pass starts from its default capacity, so its doubling is timed as
        // well.
        auto buffer = std::make_shared<TMemoryBuffer>();
        TBinaryProtocol protocol(buffer);
        EncodeThrift(protocol);
        // Nothing has been read yet, so this is the size of the whole encoded record.
        benchmark::DoNotOptimize(buffer->available_read());
        state.SetBytesProcessed(state.bytes_processed() + buffer->available_read());
    }
}
BENCHMARK(BM_RecordEncode_ThriftCpp);

void BM_RecordDecode_ThriftCpp(benchmark::State& state) {
    BytesBuffer encoded;
    // Both decoders get the same bytes, so their times differ by the reader and not by the input.
    EncodeOurs(encoded);
    for (auto _ : state) {
        // OBSERVE reads the memory in place, without copying or owning it, so encoded has to
        // outlive the transport. A new transport each pass also puts the read position back to the
        // start.
        auto buffer = std::make_shared<TMemoryBuffer>(encoded.UnderlyingBuffer(), static_cast<uint32_t>(encoded.Count()),
                                                      TMemoryBuffer::OBSERVE);
        TBinaryProtocol p(buffer);
        int64_t sum = 0;
        std::string name;
        std::string text;
        TType type;
        int16_t id = 0;
        for (;;) {
            p.readFieldBegin(name, type, id);
            if (type == apache::thrift::protocol::T_STOP) {
                break;
            }
            // The inner loop overwrites id and type. That does no harm, because the outer loop
            // reads a new header before testing them again.
            if (id == 1) {
                TType element;
                uint32_t size = 0;
                p.readListBegin(element, size);
                for (uint32_t i = 0; i < size; ++i) {
                    // As in DecodeOurs, an item is just its fields up to a stop, so no struct
                    // begin is read.
                    for (;;) {
                        p.readFieldBegin(name, type, id);
                        if (type == apache::thrift::protocol::T_STOP) {
                            break;
                        }
                        if (id == 1) {
                            int32_t v = 0;
                            p.readI32(v);
                            sum += v;
                        } else if (id == 2) {
                            int64_t v = 0;
                            p.readI64(v);
                            sum += v;
                        } else {
                            p.readBinary(text);
                            sum += static_cast<int64_t>(text.size());
                        }
                    }
                }
            } else {
                p.readBinary(text);
                sum += static_cast<int64_t>(text.size());
            }
        }
        // Adds up the same values as DecodeOurs, so both decoders have to produce every one of
        // them.
        benchmark::DoNotOptimize(sum);
        state.SetBytesProcessed(state.bytes_processed() + encoded.Count());
    }
}
BENCHMARK(BM_RecordDecode_ThriftCpp);
#endif

}  // namespace

}  // namespace record_bench
