// ZULServiceDriver's processors per driver type, and the reply every
// processor writes: the method table over every call with its argument
// values and unknown fields of every wire type, the names that are not
// methods, calls cut short or beyond the protocol's limits, the bytes of
// the replies, refused replies, and the step after the reply of the
// context methods with the end line.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "BindingCalls.hpp"
#include "DescriptionWalk.hpp"
#include "ScriptedTransport.hpp"
#include "SynchronousTestDriver.hpp"

namespace {

using namespace ORK710_NS::Service;
using thrifttest::Bytes;
using thrifttest::I16;
using thrifttest::I32;
using thrifttest::ScriptedTransport;
using thrifttest::Str;
using Thrift::Protocol::IProcessor;
using Thrift::Protocol::TBinaryMessage;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::TType;

// A field header of type 0 ends a structure. An argument structure without fields is just this one
// byte, so a header followed by kStop is already a whole call.
const std::string kStop = Bytes({0});

// Message type 1 is a Thrift call. The bytes expected further down carry type 2 for a reply and
// type 3 for an exception, with the call's sequence id repeated.
std::string Header(const std::string& name, int32_t sequenceId) { return rpctest::MessageHeader(name, 1, sequenceId); }

// Fields no argument structure has (ids 20 on), one of every wire type,
// containers and a nested structure included.
const std::string kUnknownFields =
    Bytes({2, 0, 20, 1}) + Bytes({3, 0, 21, 0x7f}) + Bytes({4, 0, 22, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}) +
    Bytes({6, 0, 23}) + I16(-2) + Bytes({8, 0, 24}) + I32(99) + Bytes({10, 0, 25, 0, 0, 0, 0, 0, 0, 0, 1}) +
    Bytes({11, 0, 26}) + Str("unknown") + Bytes({12, 0, 27, 8, 0, 1}) + I32(5) + Bytes({15, 0, 2, 11}) + I32(1) +
    Str("x") + kStop + Bytes({13, 0, 28, 11, 8}) + I32(1) + Str("k") + I32(1) + Bytes({14, 0, 29, 6}) + I32(2) +
    I16(1) + I16(2) + Bytes({15, 0, 30, 12}) + I32(1) + Bytes({3, 0, 1, 9}) + kStop;

// The argument structure of method I filled with distinct values: its
// fields on the wire (without the stop byte) and its flat text.
template <int32_t I>
std::pair<std::string, std::string> FilledArguments() {
    typename ServiceMethod<I>::Args arguments;
    const StructDescription& description = DescriptionOf<typename ServiceMethod<I>::Args>();
    for (int32_t f = 0; f < description.fieldCount; ++f) {
        const FieldDescription& field = description.fields[f];
        // The seed changes from field to field, so a mix-up of two arguments can show in the flat
        // text: method 4 fills its fields from 12, 13, 14 and so on. The const_cast only undoes
        // the const of the accessor's pointer; the object itself is not const.
        rpctest::Fill(field, const_cast<void*>(field.at(&arguments)), I * 3 + f);
    }
    // Written as field 0 of a reply: header (3 bytes), the fields, the
    // structure's stop byte, the reply's stop byte.
    const FieldDescription asField{0,       TType::Struct, "arguments", ValueKind::Struct, false, ValueKind::Bool,
                                   &description, nullptr, nullptr,    nullptr,           nullptr};
    // The substr below keeps only the fields. For a single i16 argument, 10 bytes are written: 3
    // of header, 5 for the field (type, two of id, two of value) and 2 stop bytes; substr(3, 5)
    // leaves the 5. A method without arguments writes 5 bytes and leaves an empty string.
    ScriptedTransport out("");
    EXPECT_TRUE(WriteReturn(out, asField, &arguments));
    return {out.written.substr(3, out.written.size() - 5), rpctest::Flatten(description, &arguments)};
}

// True when the processor is the method's own class for the driver.
template <class Driver, int32_t I>
bool IsProcessorOf(IProcessor* processor) {
    using Method = ServiceMethod<I>;
    // The context tag decides which of the two processor templates a method uses. The driver and
    // the method are both template arguments, so the dynamic_cast also gives null for the right
    // method on another driver, or for another method on the same driver.
    if constexpr (std::is_same_v<typename Method::ContextTag, NoContext>) {
        return dynamic_cast<Thrift::TKnownMethodProcessor<Driver, TBinaryMessage, Method>*>(processor) != nullptr;
    } else {
        return dynamic_cast<Thrift::TKnownMethodWithContextProcessor<Driver, TBinaryMessage, Method>*>(processor) !=
               nullptr;
    }
}

// One row of a table that can be indexed at run time. Method numbers are template arguments in
// ServiceMethod<I>, so a loop over an int32_t index reaches the matching instantiations through
// these pointers.
template <class Driver>
struct MethodCase {
    // Kept as a function, so a method's arguments are built and flattened only when a test asks
    // for them.
    std::pair<std::string, std::string> (*arguments)();
    bool (*isProcessorOf)(IProcessor*);
    bool withContext;
};

template <class Driver, std::size_t... I>
std::array<MethodCase<Driver>, sizeof...(I)> MethodCases(std::index_sequence<I...>) {
    return {MethodCase<Driver>{&FilledArguments<static_cast<int32_t>(I)>,
                               &IsProcessorOf<Driver, static_cast<int32_t>(I)>,
                               !std::is_same_v<typename ServiceMethod<static_cast<int32_t>(I)>::ContextTag,
                                               NoContext>}...};
}

template <class Driver>
class ServiceDriverTest : public testing::Test {};
using Drivers = testing::Types<rpctest::SynchronousTestDriver, rpctest::RequestTestDriver>;
// Each TYPED_TEST below runs once for every driver in the list, with TypeParam naming it. Adding a
// driver type to Drivers puts it through all of them.
TYPED_TEST_SUITE(ServiceDriverTest, Drivers);

TYPED_TEST(ServiceDriverTest, EveryMethodGetsItsProcessorWithItsArguments) {
    using Driver = TypeParam;
    const auto cases = MethodCases<Driver>(std::make_index_sequence<MethodCount>());
    int withContext = 0;
    for (int32_t index = 0; index < MethodCount; ++index) {
        const std::string name = ThriftMethodTable::Name(index);
        SCOPED_TRACE(name);
        // The fields come without a stop byte, which is why they can stand between two runs of
        // unknown fields with a single kStop closing the whole argument structure.
        const auto [fields, flat] = cases[static_cast<std::size_t>(index)].arguments();
        // Unknown fields before and after the method's own; then a second
        // call, which must read whole.
        ScriptedTransport in(Header(name, 1000 + index) + kUnknownFields + fields + kUnknownFields + kStop +
                                 Header("GetJobList", 5) + kStop,
                             3);
        Driver driver;
        TBinaryMessage message;
        auto processor = driver.ReadCall(in, message);
        ASSERT_TRUE(processor);
        // Checked before Process, since a processor of the wrong class would make the argument
        // pointer handed to onExecute point to a different structure than the description used
        // there.
        EXPECT_TRUE(cases[static_cast<std::size_t>(index)].isProcessorOf(processor.Get()));
        withContext += cases[static_cast<std::size_t>(index)].withContext ? 1 : 0;
        // The flat text is made of id=value pairs, so a processor that never reaches onExecute
        // leaves "-" here and fails the comparison below.
        std::string received = "-";
        driver.onExecute = [&](int32_t, void* arguments, void*) {
            // ReturnOf also carries the description of the arguments. The pointer is untyped, so
            // the description has to be that of the same method index, or the fields are read at
            // the wrong places.
            received = rpctest::Flatten(*rpctest::ReturnOf(index).arguments, arguments);
        };
        EXPECT_TRUE(processor->Process());
        EXPECT_EQ(driver.lastMethod, index);
        EXPECT_EQ(received, flat);
        // This reads the GetJobList call that follows in the same stream. If the first call
        // stopped a byte early or late, its header would not decode to sequence id 5, and bytes
        // would be left over or missing.
        EXPECT_TRUE(driver.ReadCall(in, message));
        EXPECT_EQ(message.sequenceId, 5);
        EXPECT_EQ(in.Remaining(), 0u);
    }
    // Counted from the context tags, once per driver type. Giving a method a context, or taking
    // one away, changes this number.
    EXPECT_EQ(withContext, 4);
}

// Not method names: the exception 14 with the name and sequence id as
// received; the next call decodes.
TYPED_TEST(ServiceDriverTest, NamesNotOfTheServiceGetTheExceptionFourteen) {
    // The last name has 8 bytes, LoadJob and a NUL, and keeps its NUL thanks to the explicit
    // length. Compared as a C string it would end at the NUL and match the real method, so the
    // lookup must take the length into account.
    for (const std::string& name : {std::string("loadjob"), std::string("LoadJob "), std::string(),
                                    std::string("LoadJob\0", 8)}) {
        TypeParam driver;
        // The LoadJob call behind the unknown one is readable only if the unknown call's arguments
        // were skipped up to and including their stop byte.
        ScriptedTransport in(Header(name, -77) + kUnknownFields + kStop + Header("LoadJob", 8) + Bytes({6, 0, 1}) +
                             I16(3) + kStop);
        ScriptedTransport out("");
        ASSERT_TRUE(driver.ServeOne(in, out)) << name;
        // Here -1 shows that a processor ran for a name outside the table; -2, checked in the next
        // test, is what stays when no processor ran at all.
        EXPECT_EQ(driver.lastMethod, -1);
        // An exception reply has message type 3 and holds the code as i32 field 1, then the stop
        // byte. The name goes back with its exact bytes, an empty one as length 0, and the
        // sequence id -77 as ff ff ff b3.
        EXPECT_EQ(out.written, Bytes({0x80, 1, 0, 3}) + Str(name) + I32(-77) + Bytes({8, 0, 1}) + I32(14) + kStop);
        EXPECT_EQ(out.flushes, 1);
        TBinaryMessage message;
        auto next = driver.ReadCall(in, message);
        ASSERT_TRUE(next);
        EXPECT_EQ(message.name, "LoadJob");
        EXPECT_TRUE((IsProcessorOf<TypeParam, Method::LoadJob>(next.Get())));
    }
}

// A call cut at any byte of its arguments, or beyond the protocol's size
// or depth limits, gives no processor and runs nothing.
TYPED_TEST(ServiceDriverTest, CutOrOverLimitArgumentsGiveNoProcessor) {
    const auto cases = MethodCases<TypeParam>(std::make_index_sequence<MethodCount>());
    for (int32_t index : {Method::RegisterToLive, Method::SetNetworkConfiguration, Method::NewJob, Method::NewJob1,
                          Method::UploadUnstagedImage, Method::StartPhotometry}) {
        const std::string name = ThriftMethodTable::Name(index);
        const std::string body = kUnknownFields + cases[static_cast<std::size_t>(index)].arguments().first + kStop;
        // The loop ends at body.size() - 1, so every prefix lacks at least the final stop byte.
        // With cut 0 only the header arrives; with the last cut all fields are there and only the
        // end of the structure is missing, and that call is refused too.
        for (size_t cut = 0; cut < body.size(); ++cut) {
            // A new driver for each cut, so that lastMethod speaks for this cut alone.
            TypeParam driver;
            ScriptedTransport in(Header(name, 1) + body.substr(0, cut));
            ScriptedTransport out("");
            EXPECT_FALSE(driver.ServeOne(in, out)) << name << " cut at " << cut;
            EXPECT_EQ(driver.lastMethod, -2);
            EXPECT_EQ(out.written, "");
        }
    }
    // One driver serves all the calls below. As none of them may run, a single look at lastMethod
    // after the loop covers them together.
    TypeParam tight;
    tight.options.limits.maxBinaryLength = 8;
    tight.options.limits.maxContainerCount = 2;
    std::string deep;
    for (int depth = 0; depth < tight.options.limits.maxSkipDepth + 1; ++depth) {
        deep += Bytes({12, 0, 40});
    }
    // One stop byte for each opened structure and one for the arguments, so the nesting is well
    // formed and only its depth is at fault. With a maxSkipDepth of 3, 4 structures are opened and
    // 5 stop bytes follow.
    deep += std::string(static_cast<size_t>(tight.options.limits.maxSkipDepth) + 2, '\0');
    // Each size goes one past its limit: 9 bytes against 8, 3 elements against 2. The limits also
    // hold while the arguments of an unknown name are skipped, so NoSuchMethod gets no exception
    // 14 here, only false and an empty output.
    for (const std::string& call :
         {Header("UploadJobInfo", 1) + Bytes({11, 0, 1}) + I32(9) + std::string(9, 'x') + kStop,
          Header("CheckDeviceCompatibility", 1) + Bytes({11, 0, 1}) + I32(9) + std::string(9, 'x') + kStop,
          Header("KeepAlive", 1) + Bytes({15, 0, 9, 8}) + I32(3) + I32(1) + I32(2) + I32(3) + kStop,
          Header("NoSuchMethod", 1) + Bytes({15, 0, 9, 8}) + I32(3) + I32(1) + I32(2) + I32(3) + kStop,
          Header("StageImage", 1) + deep, Header("NoSuchMethod", 1) + deep}) {
        ScriptedTransport in(call);
        ScriptedTransport out("");
        EXPECT_FALSE(tight.ServeOne(in, out)) << rpctest::Hex(call);
        EXPECT_EQ(out.written, "");
    }
    EXPECT_EQ(tight.lastMethod, -2);
}

// Arguments left out: numbers 0, texts empty, binaries present and empty,
// so a Finalize without a time-out only looks.
TEST(ServiceDriverArgumentsTest, LeftOutArgumentsTakeTheirDefaults) {
    rpctest::SynchronousTestDriver driver;
    struct Seen {
        int32_t index = -1;
        std::string flat;
    } seen;
    driver.onExecute = [&](int32_t index, void* arguments, void*) {
        seen.index = index;
        seen.flat = rpctest::Flatten(*rpctest::ReturnOf(index).arguments, arguments);
    };
    // In the flat text '' is an empty string, x a binary without bytes, and parentheses hold a
    // nested structure. StartPhotometry shows that a nested structure left out as a whole still
    // has all its numbers at 0.
    const struct {
        const char* name;
        std::string flat;
    } cases[] = {
        {"AddValue", "1='';2=x"},
        {"UploadEnvironmentInfo", "1=x"},
        {"StartPhotometry", "1=0;2=(1=0;2=0;3=0;4=0;5=0;6=0;7=0;8=0);3=x"},
        {"UploadUnstagedImage", "1=(1=x;2=(1=0;2=0;3=0;4=0;5=0;6=0;7=0;8=0))"},
        {"FinalizeUploadCapsule", "1='';2=0"},
        {"FinalizeTrain", "1=0"},
    };
    for (const auto& c : cases) {
        ScriptedTransport in(Header(c.name, 1) + kStop);
        TBinaryMessage message;
        auto processor = driver.ReadCall(in, message);
        ASSERT_TRUE(processor) << c.name;
        processor->Process();
        EXPECT_EQ(seen.flat, c.flat) << c.name;
    }
    // The binaries are there, of length 0.
    driver.onExecute = [](int32_t, void* arguments, void*) {
        // The cast holds only because the call below is AddValue, whose arguments are a
        // StringBinaryArgs; nothing checks the type behind the void pointer.
        const auto& args = *static_cast<StringBinaryArgs*>(arguments);
        // A failed ASSERT leaves only this lambda, which is enough to keep the next line from
        // following a null pointer.
        ASSERT_TRUE(args.value);
        EXPECT_EQ(args.value->GetLength(), 0);
    };
    ScriptedTransport in(Header("AddValue", 1) + Bytes({11, 0, 1}) + Str("key") + kStop);
    TBinaryMessage message;
    auto processor = driver.ReadCall(in, message);
    ASSERT_TRUE(processor);
    processor->Process();
}

// Replies through the processors, byte for byte.
TEST(ServiceReplyTest, GoldenBytes) {
    // Runs one call without arguments through a new driver and returns the bytes of its reply. The
    // fill callback has to set every field that starts at 129, or the reply is refused and the
    // result is an empty string.
    const auto reply = [](const std::string& name, int32_t sequenceId, auto fill, int32_t keepAliveMs = -1) {
        rpctest::SynchronousTestDriver driver;
        // GetKeepAliveMs takes its value from the driver and not from fill, which is why its two
        // cases below pass an empty callback: the default -1 comes out as ff ff ff ff, and 129 as
        // 129.
        driver.keepAliveFallback = keepAliveMs;
        driver.onExecute = [&](int32_t, void*, void* result) { fill(result); };
        ScriptedTransport in(Header(name, sequenceId) + kStop);
        ScriptedTransport out("");
        EXPECT_TRUE(driver.ServeOne(in, out)) << name;
        EXPECT_EQ(out.flushes, 1);
        return out.written;
    };
    // The header is the version word with type 2, the name's length 5, the name and the sequence
    // id 7. The bare code follows directly as i32 field 0, with no structure around it, and one
    // stop byte ends the reply.
    EXPECT_EQ(reply("Clear", 7, [](void* r) { static_cast<CodeReturn*>(r)->returnType = 0; }),
              Bytes({0x80, 1, 0, 2, 0, 0, 0, 5}) + "Clear" + Bytes({0, 0, 0, 7, 8, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(reply("GetKeepAliveMs", 2, [](void*) {}),
              Bytes({0x80, 1, 0, 2}) + Str("GetKeepAliveMs") + I32(2) + Bytes({8, 0, 0, 0xff, 0xff, 0xff, 0xff, 0}));
    // 129 is a plain value here.
    EXPECT_EQ(reply("GetKeepAliveMs", 2, [](void*) {}, 129),
              Bytes({0x80, 1, 0, 2}) + Str("GetKeepAliveMs") + I32(2) + Bytes({8, 0, 0}) + I32(129) + kStop);
    // Empty string, list and binary.
    EXPECT_EQ(reply("GetJobName", 3, [](void* r) { static_cast<JobNameResult*>(r)->returnType = 0; }),
              Bytes({0x80, 1, 0, 2}) + Str("GetJobName") + I32(3) + Bytes({12, 0, 0, 8, 0, 1}) + I32(0) +
                  Bytes({6, 0, 2, 0, 0, 11, 0, 3}) + I32(0) + kStop + kStop);
    // The code 1 is sent like 0; only 129 holds a reply back. An empty list still writes its field
    // header, element type and a count of 0. The two stop bytes close the result structure and the
    // reply.
    EXPECT_EQ(reply("ListKeys", 4, [](void* r) { static_cast<KeyListResult*>(r)->returnType = 1; }),
              Bytes({0x80, 1, 0, 2}) + Str("ListKeys") + I32(4) + Bytes({12, 0, 0, 8, 0, 1}) + I32(1) +
                  Bytes({15, 0, 2, 11}) + I32(0) + kStop + kStop);
    EXPECT_EQ(reply("GetHardwareInfo", 5,
                    [](void* r) {
                        static_cast<BinaryResult*>(r)->returnType = 0;
                        // Without this buffer the pointer is null, which counts as an absent
                        // binary and refuses the whole reply. A buffer of length 0 is a value and
                        // is sent.
                        static_cast<BinaryResult*>(r)->rawData = MakeShared<BytesBuffer>();
                    }),
              Bytes({0x80, 1, 0, 2}) + Str("GetHardwareInfo") + I32(5) + Bytes({12, 0, 0, 8, 0, 1}) + I32(0) +
                  Bytes({11, 0, 2}) + I32(0) + kStop + kStop);
}

// A refused or failed reply: no byte of a refused one, false, and the step
// after the reply and the end line all the same, in that order.
TEST(ServiceReplyTest, RefusedAndFailedRepliesStillRunTheirStepAndEndLine) {
    using Promise = ORK710_NS::SetNetworkConfigurationContext::ResponsePromise;
    const struct {
        const char* name;
        int32_t code;
        bool transportFails;
        bool written;
    } cases[] = {
        {"SetNetworkConfiguration", 129, false, false},  // not set
        {"SetNetworkConfiguration", 0, true, false},     // the flush fails
        {"SetNetworkConfiguration", 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        rpctest::SynchronousTestDriver driver;
        auto promise = MakeShared<Promise>();
        driver.onExecute = [&](int32_t, void*, void* result) {
            static_cast<CodeReturn*>(result)->returnType = c.code;
        };
        ScriptedTransport in(Header(c.name, 1) + kStop);
        TBinaryMessage message;
        auto processor = driver.ReadCall(in, message);
        ASSERT_TRUE(processor);
        using NetworkChange = ServiceMethod<Method::SetNetworkConfiguration>;
        // ReadCall returns the processor by its base type, so the context is reached through the
        // method's own class.
        auto* own = dynamic_cast<
            Thrift::TKnownMethodWithContextProcessor<rpctest::SynchronousTestDriver, TBinaryMessage, NetworkChange>*>(
            processor.Get());
        ASSERT_NE(own, nullptr);
        // The context with the promise has to be in place before Reply, because the step after the
        // reply is what completes the promise.
        own->context = MakeShared<ORK710_NS::SetNetworkConfigurationContext>();
        own->context->SetResponsePromise(promise);
        processor->Process();

        // The buffered transport holds the reply back until it is flushed, so the scripted one
        // beneath sees the bytes, or fails, only at the flush. With failWritesAfter at 0 its first
        // write fails; SIZE_MAX amounts to no limit.
        auto inner = MakeShared<ScriptedTransport>("");
        inner->failWritesAfter = c.transportFails ? 0 : SIZE_MAX;
        auto buffered = MakeShared<Thrift::Transport::TBufferedTransport>(
            VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TTransport>(inner));
        // The driver gets a plain pointer, so the buffered transport must live until Reply has
        // returned.
        driver.output = buffered.Get();
        // Capturing covers Reply alone. Each start has to be paired with one GetCapturedStdout
        // before the next round begins.
        testing::internal::CaptureStdout();
        EXPECT_EQ(processor->Reply(), c.written);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("Configuration Interface: End call to SetNetworkConfiguration\n"), std::string::npos);
        // The promise is completed in all three cases. Whoever waits on it is released even when
        // the reply was refused or the flush failed.
        EXPECT_TRUE(promise->IsInFinalState());
        EXPECT_EQ(inner->written.empty(), !c.written);
    }

    // EndSession's step (a reset asked for, no supervisor to carry it out)
    // runs for the code 0 only, before the end line.
    for (const int32_t code : {0, 2, 129}) {
        rpctest::SynchronousTestDriver driver;
        driver.onExecute = [&](int32_t, void*, void* result) { static_cast<CodeReturn*>(result)->returnType = code; };
        ScriptedTransport in(Header("EndSession", 1) + kStop);
        TBinaryMessage message;
        auto processor = driver.ReadCall(in, message);
        ASSERT_TRUE(processor);
        // A cast to a reference throws std::bad_cast if the processor is of another class, so no
        // null check is needed. The request must be set before Reply, where the step reads it.
        dynamic_cast<Thrift::TKnownMethodWithContextProcessor<rpctest::SynchronousTestDriver, TBinaryMessage,
                                                              ServiceMethod<Method::EndSession>>&>(*processor)
            .context.resetRequested = true;
        processor->Process();
        ScriptedTransport out("");
        driver.output = &out;
        testing::internal::CaptureStdout();
        // The code 2 reports a failure of the call but is still a valid reply, so Reply gives true
        // for it; 129 alone makes it false.
        EXPECT_EQ(processor->Reply(), code != 129);
        const std::string log = testing::internal::GetCapturedStdout();
        // With no supervisor the reset cannot be carried out, and the message about that is the
        // visible trace that the step ran at all.
        const size_t step = log.find("the reset requested at the session's end failed");
        const size_t end = log.find("Configuration Interface: End call to EndSession");
        ASSERT_NE(end, std::string::npos) << code;
        EXPECT_EQ(step != std::string::npos, code == 0) << code;
        if (step != std::string::npos) {
            EXPECT_LT(step, end);
        }
        EXPECT_EQ(out.written.empty(), code == 129);
    }
}

// A list longer than an i32 count can say is not a valid list: the
// result is refused, never written with a negative count.
TEST(ServiceReplyTest, AnInvalidListIsRefused) {
    const FieldDescription& jobs = DescriptionOf<KeyListResult>().fields[1];
    // A copy is changed, because the description itself is shared by all users of KeyListResult.
    FieldDescription overlong = jobs;
    overlong.listCount = [](const void*) { return int32_t{-1}; };
    // The StructDescription below points into this array, so the array has to outlive it.
    const FieldDescription fields[] = {DescriptionOf<KeyListResult>().fields[0], overlong};
    const StructDescription description{"KeyListResult", fields, 2, nullptr};
    KeyListResult result;
    // With the code set, the list is the only possible reason for a refusal. The second check
    // proves it: the same object passes with the unchanged description.
    result.returnType = 0;
    EXPECT_FALSE(CanSendStructure(description, &result));
    EXPECT_TRUE(CanSendStructure(DescriptionOf<KeyListResult>(), &result));
}

// GetKeepAliveMs per driver: the connection's socket time-out (-1 once it
// is closed), the configured time-out of the request driver.
TEST(ServiceDriverKeepAliveTest, EachDriverReportsItsTime) {
    CommandLineSettings settings;
    settings.timeoutMs = 10000;
    rpctest::RequestTestDriver request;
    // The driver keeps only a pointer to the settings, so they must outlive the call.
    request.settings = &settings;
    ScriptedTransport in(Header("GetKeepAliveMs", 1) + kStop);
    ScriptedTransport out("");
    ASSERT_TRUE(request.ServeOne(in, out));
    EXPECT_EQ(request.lastKeepAliveMs, 10000);

    auto listener = MakeShared<Thrift::Transport::TServerSocket>();
    ASSERT_TRUE(listener);
    // Port 0 lets the system pick a free port, which the client then takes from Port(). This keeps
    // the test independent of ports already in use.
    ASSERT_TRUE(listener->Listen("127.0.0.1", 0));
    namespace Net = VivedOzuzoveDezezazudNs::Networking;
    auto client = MakeShared<Net::Sockets::Socket>(Net::AddressFamily::InterNetwork, Net::Sockets::SocketType::Stream,
                                                   Net::Sockets::ProtocolType::Tcp);
    auto point = MakeShared<Net::IPEndPoint>(Net::IPAddress("127.0.0.1"), listener->Port());
    ASSERT_TRUE(client->Connect(VivedOzuzoveDezezazudNs::SharedPtr<Net::IEndPoint>(point)));
    // Connecting and accepting on one thread works because the system completes the connection in
    // the listener's queue before Accept is called.
    auto accepted = listener->Accept(nullptr);
    ASSERT_TRUE(accepted);
    accepted->GetSocket()->RecevingTimeout(5000);
    auto buffered = MakeShared<Thrift::Transport::TBufferedTransport>(
        VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TTransport>(accepted));
    // The time-out is set on the accepted socket, but the question goes to the buffered transport
    // around it, so KeepAliveMsOf has to reach through the wrapper.
    EXPECT_EQ(KeepAliveMsOf(*buffered), 5000);
    accepted->GetSocket()->Dispose();
    EXPECT_EQ(KeepAliveMsOf(*buffered), -1);
    client->Dispose();
    listener->Close();
}

}  // namespace
