// The method table, the processor factories and the reply writing over a
// scripted transport: what each call becomes, what bad input gets, and
// which results are refused before their first byte.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "BindingCalls.hpp"
#include "DescriptionWalk.hpp"
#include "ScriptedTransport.hpp"
#include "SynchronousTestDriver.hpp"

namespace {

using namespace ORK710_NS::Service;
using rpctest::SynchronousTestDriver;
using thrifttest::Bytes;
using thrifttest::I16;
using thrifttest::I32;
using thrifttest::ScriptedTransport;
using thrifttest::Str;
using Thrift::Protocol::TBasicBinaryProtocol;
using Thrift::Protocol::TBinaryMessage;
using VivedOzuzoveDezezazudNs::TType;

// The body must bring its own stop byte. Leaving it to the caller is what allows cut-short bodies
// and several calls joined into one stream.
std::string Call(const std::string& name, int32_t sequenceId, const std::string& body) {
    return rpctest::MessageHeader(name, 1, sequenceId) + body;
}

const std::string kStop = Bytes({0});

TEST(ThriftMethodTableTest, HoldsEveryMethodByItsExactName) {
    std::set<std::string> names;
    // Name and Lookup have to be inverse to each other for every index. Two methods sharing a name
    // would break the round trip for one of them and also leave the set smaller than MethodCount.
    for (int32_t i = 0; i < MethodCount; ++i) {
        ASSERT_NE(ThriftMethodTable::Name(i), nullptr);
        names.insert(ThriftMethodTable::Name(i));
        EXPECT_EQ(ThriftMethodTable::Lookup(ThriftMethodTable::Name(i)), i);
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(MethodCount));
    // Indexes just outside the table on either side give null, so a caller can pass an unchecked
    // index and test the result.
    EXPECT_EQ(ThriftMethodTable::Name(MethodCount), nullptr);
    EXPECT_EQ(ThriftMethodTable::Name(-1), nullptr);
    // Two method names begin with a small letter and have to be found just so. The loop below asks
    // for one of them with a capital, and for a prefix and a name with a trailing space, and gets
    // -1 each time.
    EXPECT_EQ(ThriftMethodTable::Lookup("copyCurrentToFactory"), Method::copyCurrentToFactory);
    EXPECT_EQ(ThriftMethodTable::Lookup("resetCurrentToFactory"), Method::resetCurrentToFactory);
    EXPECT_EQ(ThriftMethodTable::Lookup("FinalizeTrain"), Method::FinalizeTrain);
    for (const char* unknown : {"CopyCurrentToFactory", "getJobList", "GETJOBLIST", "", "GetJobList ", "Get"}) {
        EXPECT_EQ(ThriftMethodTable::Lookup(unknown), -1) << unknown;
    }
}

// Every result as the factory makes it: the fields that mean "not set" hold
// 129, every other number is 0, texts empty, binaries absent, lists empty
// with room for ten; no such result can be sent.
TEST(ProcessorFactoryTest, EveryResultStartsInItsInitialState) {
    // A bare code (field 0 "success") is marked too; the bare time stamp
    // and keep-alive time are plain values, and sendable as they start.
    const std::set<std::string> marked = {"returnType", "state", "storageState", "level", "restoredWhat",
                                          "addressingMode"};
    std::set<std::string> markedWithCode = marked;
    // In these results "success" is the bare code itself and starts at 129. For the two plain
    // methods the same field name holds an ordinary number starting at 0, hence the separate sets.
    markedWithCode.insert("success");
    SynchronousTestDriver driver;
    for (int32_t index = 0; index < MethodCount; ++index) {
        SCOPED_TRACE(ThriftMethodTable::Name(index));
        const bool plain = index == Method::GetCurrentTimeStamp || index == Method::GetKeepAliveMs;
        // The checks sit inside the callback, so without this flag a call that never ran would
        // pass unnoticed.
        bool checked = false;
        driver.onExecute = [&](int32_t, void*, void* result) {
            const rpctest::ReturnView view = rpctest::ReturnOf(index);
            // The callback sees the result before anything has filled it, which makes this the
            // state in which the factory hands it over.
            rpctest::ExpectInitial(*view.field, view.field->at(result), plain ? marked : markedWithCode);
            EXPECT_EQ(CanSend(*view.field, view.field->at(result)), plain);
            checked = true;
        };
        ScriptedTransport in(Call(ThriftMethodTable::Name(index), 7, kStop));
        ScriptedTransport out("");
        // The return value is not compared here, since it differs: the untouched result is refused
        // for all but the two plain methods. Whether the processor ran is told by checked and
        // lastMethod.
        driver.ServeOne(in, out);
        EXPECT_TRUE(checked);
        EXPECT_EQ(driver.lastMethod, index);
        if (!plain) {
            EXPECT_EQ(out.written, "") << "a result not set is sent";
        }
    }
}

TEST(ProcessorFactoryTest, ArgumentsWithoutFieldsKeepTheirDefaults) {
    SynchronousTestDriver driver;
    ScriptedTransport stage(Call("StageImage", 3, kStop));
    TBinaryMessage message;
    auto processor = driver.ReadCall(stage, message);
    ASSERT_TRUE(processor);
    driver.onExecute = [](int32_t index, void* arguments, void* result) {
        EXPECT_EQ(index, Method::StageImage);
        EXPECT_EQ(static_cast<SingleI32Args*>(arguments)->value, 0);
        EXPECT_EQ(static_cast<StageImageResult*>(result)->returnType, 129);
        EXPECT_EQ(static_cast<StageImageResult*>(result)->imageId, 0);
    };
    EXPECT_TRUE(processor->Process());

    // Field 1 is present but its structure is empty: the first 0 closes the settings and kStop
    // closes the arguments.
    ScriptedTransport network(Call("SetNetworkConfiguration", 4, Bytes({12, 0, 1, 0}) + kStop));
    processor = driver.ReadCall(network, message);
    ASSERT_TRUE(processor);
    driver.onExecute = [](int32_t, void* arguments, void*) {
        const NetworkSettings& settings = static_cast<NetworkSettingsArgs*>(arguments)->settings;
        // A marked field starts at 129 in arguments as well, so the method can tell a mode that
        // was left out from the mode 0. The other fields of the settings are texts and start
        // empty.
        EXPECT_EQ(settings.addressingMode, 129);
        EXPECT_EQ(settings.ipAddress, "");
        EXPECT_EQ(settings.netmask, "");
        EXPECT_EQ(settings.gateway, "");
    };
    EXPECT_TRUE(processor->Process());
    EXPECT_EQ(network.Remaining(), 0u);
}

TEST(ProcessorFactoryTest, ExtraAndMistypedFieldsAreSkipped) {
    SynchronousTestDriver driver;
    // Field 9 (a string) is not declared; field 1 as an i16 is not the declared
    // i32 and is skipped, then field 1 as an i32 is read; wait time in field 2.
    const std::string body = Bytes({11, 0, 9}) + Str("extra") + Bytes({6, 0, 1}) + I16(5) + Bytes({11, 0, 1}) +
                             Str("capsule-7") + Bytes({8, 0, 2}) + I32(-1) + kStop;
    // The second call stands directly behind the first, so any byte too many or too few taken
    // while skipping shows up when it is read.
    ScriptedTransport in(Call("FinalizeUploadCapsule", 9, body) + Call("GetJobList", 10, kStop));
    TBinaryMessage message;
    auto processor = driver.ReadCall(in, message);
    ASSERT_TRUE(processor);
    driver.onExecute = [](int32_t, void* arguments, void*) {
        // Two fields arrive under id 1. The i16 has the wrong wire type and is passed over without
        // using up the id, so the string after it is still read.
        EXPECT_EQ(static_cast<StringI32Args*>(arguments)->text, "capsule-7");
        EXPECT_EQ(static_cast<StringI32Args*>(arguments)->waitTimeMs, -1);
    };
    EXPECT_TRUE(processor->Process());
    // The stream stays aligned: the next call reads whole.
    auto next = driver.ReadCall(in, message);
    ASSERT_TRUE(next);
    EXPECT_EQ(message.name, "GetJobList");
    EXPECT_EQ(message.sequenceId, 10);
}

// What bad input gets: an unknown or case-variant name its arguments
// skipped and the exception 14 with its sequence id; a cut-short or
// over-limit argument structure no processor, and nothing written.
TEST(ProcessorFactoryTest, BadInput) {
    // A string and a nested structure, closed by two stop bytes: the first ends the nested
    // structure, the second the arguments. Skipping has to follow the nesting, or it would end at
    // the first of them.
    const std::string wellFormed = Bytes({11, 0, 1}) + Str("skip me") + Bytes({12, 0, 2, 8, 0, 1}) + I32(3) + kStop +
                                   kStop;
    for (const char* name : {"CopyCurrentToFactory", "NoSuchMethod"}) {
        SynchronousTestDriver driver;
        ScriptedTransport in(Call(name, 4242, wellFormed));
        ScriptedTransport out("");
        EXPECT_TRUE(driver.ServeOne(in, out));
        EXPECT_EQ(driver.lastMethod, -1);
        EXPECT_EQ(in.Remaining(), 0u);
        // The expected reply is written with the protocol's own functions: message type 3, the
        // call's name and sequence id, the code 14 as i32 field 1, and the stop.
        ScriptedTransport expected("");
        TBasicBinaryProtocol::WriteMessageBegin(true, expected, TBinaryMessage{name, 3, 4242});
        TBasicBinaryProtocol::WriteFieldBegin(expected, TType::I32, 1);
        TBasicBinaryProtocol::WriteI32(expected, 14);
        TBasicBinaryProtocol::WriteFieldStop(expected);
        EXPECT_EQ(out.written, expected.written) << name;
        EXPECT_EQ(out.flushes, 1);
    }
    SynchronousTestDriver tight;
    tight.options.limits.maxBinaryLength = 16;
    // A null driver means a new one with the default limits. Among the bodies, the first loses
    // both stop bytes, StageImage has two of the four bytes of its i32, and one binary announces
    // 100 bytes but brings 5. The 17 bytes for the tight driver are complete and exceed only its
    // limit of 16. A length of -1 and the unknown wire type 99 are refused as well.
    const struct {
        const char* name;
        std::string body;
        SynchronousTestDriver* driver;
    } cases[] = {
        {"NoSuchMethod", wellFormed.substr(0, wellFormed.size() - 2), nullptr},
        {"StageImage", Bytes({8, 0, 1, 0, 0}), nullptr},
        {"NewJob1", Bytes({6, 0, 1}) + I16(2) + Bytes({12, 0, 2, 8, 0, 1}) + I32(5), nullptr},
        {"UploadEnvironmentInfo", Bytes({11, 0, 1}) + I32(100) + "short", nullptr},
        {"UploadEnvironmentInfo", Bytes({11, 0, 1}) + I32(17) + std::string(17, 'x') + kStop, &tight},
        {"AddValue", Bytes({11, 0, 1}) + I32(-1) + kStop, nullptr},
        {"GetJobList", Bytes({99, 0, 1}) + kStop, nullptr},
    };
    for (const auto& c : cases) {
        SynchronousTestDriver plain;
        SynchronousTestDriver& driver = c.driver != nullptr ? *c.driver : plain;
        ScriptedTransport in(Call(c.name, 1, c.body));
        ScriptedTransport out("");
        EXPECT_FALSE(driver.ServeOne(in, out)) << c.name;
        EXPECT_EQ(out.written, "") << c.name;
    }
}

TEST(ProcessorFactoryTest, InvalidArgumentsGiveTheExceptionThirteen) {
    SynchronousTestDriver driver;
    TBinaryMessage message{"StageImage", 1, 77};
    // The processor is asked for directly, with a name that is in the table. The exception is then
    // 13, for arguments that are not valid, and not 14, which is for an unknown name.
    auto processor = driver.CreateExceptionProcessor(message);
    ASSERT_TRUE(processor);
    ScriptedTransport out("");
    // ServeOne is not used here, so the output has to be set by hand before Reply.
    driver.output = &out;
    EXPECT_TRUE(processor->Process());
    EXPECT_TRUE(processor->Reply());
    EXPECT_EQ(out.written, Bytes({0x80, 1, 0, 3}) + Str("StageImage") + I32(77) + Bytes({8, 0, 1}) + I32(13) + kStop);
}

TEST(ProcessorFactoryTest, TwoCallsGiveIndependentProcessors) {
    SynchronousTestDriver driver;
    ScriptedTransport in(Call("LoadJob", 1, Bytes({6, 0, 1}) + I16(3) + kStop) +
                         Call("LoadJob", 2, Bytes({6, 0, 1}) + I16(4) + kStop));
    TBinaryMessage first;
    TBinaryMessage second;
    auto a = driver.ReadCall(in, first);
    // Both calls are read before either is processed. Each processor has to own its decoded
    // arguments: with shared storage the second read would overwrite the first, and the banks
    // would come out as 4, 4 instead of 3, 4.
    auto b = driver.ReadCall(in, second);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a.Get(), b.Get());
    std::vector<int> banks;
    driver.onExecute = [&](int32_t, void* arguments, void*) {
        banks.push_back(static_cast<SingleI16Args*>(arguments)->bankIndex);
    };
    a->Process();
    b->Process();
    EXPECT_EQ(banks, (std::vector<int>{3, 4}));
}

// A result is checked whole before its first byte: 129 in a marked field
// or an absent binary anywhere writes nothing at all.
TEST(ReplyWritingTest, RefusedResultsWriteNothing) {
    // The reply writer takes the name from the message as it stands, without looking it up in the
    // table, so "X" will do.
    const TBinaryMessage call{"X", 1, 5};
    // Each result below has its code set, except the bare CodeReturn, so that what causes the
    // refusal is the one field still missing.
    auto refused = [&](const auto& result) {
        ScriptedTransport out("");
        EXPECT_FALSE(WriteResultReply(true, out, call, result));
        EXPECT_EQ(out.written, "");
    };
    KeepAliveResult keepAlive;
    keepAlive.returnType = 0;
    refused(keepAlive);  // level 129
    BinaryResult binary;
    binary.returnType = 0;
    refused(binary);  // rawData absent
    ProfileDataResult profile;
    profile.returnType = 0;
    profile.rawDatas.push_back(VivedOzuzoveDezezazudNs::MakeShared<VivedOzuzoveDezezazudNs::BytesBuffer>());
    // The first record is valid and only the second is null, so the check has to go through the
    // whole list before the first byte is written.
    profile.rawDatas.push_back(Binary());
    refused(profile);  // second record absent
    CumulativeBinaryListResult cumulative;
    cumulative.returnType = 0;
    // Here the absent binary sits in a structure inside a list, two levels below the result.
    cumulative.jobs.push_back(CumulativeBinary{1, Binary()});
    refused(cumulative);
    NetworkConfigurationResult network;
    network.returnType = 0;
    refused(network);  // addressingMode 129
    AcquiredImageResult image;
    image.returnType = 0;
    image.state = 0;
    refused(image);  // image rawData absent
    refused(CodeReturn{});
    ScriptedTransport out("");
    // Exception replies pass the same kind of check: one left as constructed is refused too. It
    // leaves out empty, which lets the whole content be compared after the next reply.
    EXPECT_FALSE(WriteExceptionReply(true, out, call, THierarchicalConfiguratorException{}));
    EXPECT_EQ(out.written, "");

    // A new empty buffer is a binary of length 0, and is sent.
    binary.rawData = VivedOzuzoveDezezazudNs::MakeShared<VivedOzuzoveDezezazudNs::BytesBuffer>();
    EXPECT_TRUE(WriteResultReply(true, out, call, binary));
    EXPECT_EQ(out.written, Bytes({0x80, 1, 0, 2}) + Str("X") + I32(5) + Bytes({12, 0, 0, 8, 0, 1}) + I32(0) +
                               Bytes({11, 0, 2}) + I32(0) + kStop + kStop);
}

// The replies of a job list and of a time stamp, byte for byte.
TEST(ReplyWritingTest, JobListAndTimeStamp) {
    JobListResult jobs;
    jobs.returnType = 0;
    jobs.jobs.push_back(Job{0, "first"});
    jobs.jobs.push_back(Job{3, "fourth"});
    ScriptedTransport out("");
    // With false as the first argument the header has no version word: it is the name, one byte
    // for the message type and the sequence id. Each job is a structure with an i16 and a string,
    // closed by its own stop byte. The three stops at the end belong to the second job, the result
    // structure and the reply.
    ASSERT_TRUE(WriteResultReply(false, out, TBinaryMessage{"GetJobList", 1, 2}, jobs));
    EXPECT_EQ(out.written, Str("GetJobList") + Bytes({2}) + I32(2) + Bytes({12, 0, 0, 8, 0, 1}) + I32(0) +
                               Bytes({15, 0, 2, 12}) + I32(2) + Bytes({6, 0, 1}) + I16(0) + Bytes({11, 0, 2}) +
                               Str("first") + kStop + Bytes({6, 0, 1}) + I16(3) + Bytes({11, 0, 2}) + Str("fourth") +
                               kStop + kStop + kStop);
    ScriptedTransport stamp("");
    // The value has eight different bytes, so the expected 1 to 8 also proves the order, highest
    // byte first. It is a bare i64 in field 0 and has no structure around it.
    ASSERT_TRUE(WriteResultReply(false, stamp, TBinaryMessage{"GetCurrentTimeStamp", 1, 2},
                                 TimeStampReturn{0x0102030405060708}));
    EXPECT_EQ(stamp.written, Str("GetCurrentTimeStamp") + Bytes({2}) + I32(2) +
                                 Bytes({10, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0}));
}

TEST(CallContextTest, NetworkResponseIsNotifiedOnce) {
    auto context = VivedOzuzoveDezezazudNs::MakeShared<ORK710_NS::SetNetworkConfigurationContext>();
    ASSERT_TRUE(context);
    // A notification without a promise gives false and uses nothing up: the one after
    // SetResponsePromise still succeeds.
    EXPECT_FALSE(context->NotifyResponseSent());  // no promise yet
    auto promise = VivedOzuzoveDezezazudNs::MakeShared<ORK710_NS::SetNetworkConfigurationContext::ResponsePromise>();
    context->SetResponsePromise(promise);
    EXPECT_FALSE(promise->IsInFinalState());
    EXPECT_TRUE(context->NotifyResponseSent());
    EXPECT_TRUE(promise->IsInFinalState());
    EXPECT_EQ(promise->value, ORK710_NS::SetNetworkConfigurationContext::Sent);
    // The promise is already in its final state, so a second notification reports false.
    EXPECT_FALSE(context->NotifyResponseSent());
}

}  // namespace
