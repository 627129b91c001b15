// The bindings of the package-transfer, factory-copy and network methods on
// a client's interface without a session: every method answers 1 with a
// complete reply (state 128, empty buffers and lists) that the reply writer
// takes, and SetNetworkConfiguration keeps no context unless the change was
// accepted; settings without an addressing mode are refused with 8.
#include <gtest/gtest.h>

#include <string>

#include "BindingCalls.hpp"
#include "ConfigurationInterface.hpp"
#include "DescriptionWalk.hpp"
#include "RuntimeFakeDevices.h"
#include "ScriptedTransport.hpp"
#include "ServiceBindings.hpp"
#include "ServiceContexts.hpp"
#include "StorelessBindingTest.hpp"
#include "SynchronousTestDriver.hpp"
#include "ThreadPoolTestSupport.h"

namespace package_bindings_test {

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
namespace Method = ORK710_NS::Service::Method;

// Type 1 marks a Thrift call (a reply carries 2); 7 is just the sequence number the request goes
// out with.
std::string Header(const std::string& name) { return rpctest::MessageHeader(name, 1, 7); }

// Reaches the bindings in two ways: Call picks one from the standard table and runs it directly on
// the fixture's configuration, while the last test goes through a driver and real message bytes.
class PackageBindingsTest : public rpctest::StorelessBindingTest {
protected:
    // The binding takes its arguments and result as untyped pointers, so nothing checks that
    // Result and Args fit the method. The caller must name the pair that belongs to it, or the
    // binding writes into an object of the wrong layout. Only SetNetworkConfiguration is given a
    // context here; the other calls pass null.
    template <class Result, class Args = Service::EmptyArgs>
    Result Call(int32_t method, const Args& args = Args{}, void* context = nullptr) {
        Result result;
        const ServiceBindings::Binding binding = ServiceBindings::Standard().methods[method];
        // EXPECT, since ASSERT returns without a value and cannot stand in a function that returns
        // one. The test below then keeps a method with no binding from crashing the run, and the
        // loops go on to the next method.
        EXPECT_NE(binding, nullptr) << method;
        if (binding != nullptr) {
            binding(*configuration, &args, &result, context);
        }
        return result;
    }

};

TEST_F(PackageBindingsTest, WithoutASessionEveryMethodAnswersOneWithACompleteResult) {
    // The length is given by hand and leaves out the terminator: "<Package/>" is 10 characters.
    const auto manifest = MakeShared<BytesBuffer>("<Package/>", 10);
    // The code-result methods, with arguments where they take some.
    using Service::CodeReturn;
    EXPECT_EQ((Call<CodeReturn>(Method::StartUploadManifest, Service::SingleBinaryArgs{manifest}).returnType), 1);
    EXPECT_EQ((Call<CodeReturn>(Method::StartUploadCapsule, Service::StringBinaryArgs{"app", manifest}).returnType), 1);
    EXPECT_EQ((Call<CodeReturn>(Method::StartDownloadCapsule, Service::SingleStringArgs{"app"}).returnType), 1);
    for (int32_t method :
         {Method::StartUploadPackage, Method::StartCommit, Method::StopUploadPackage, Method::StartDownloadPackage,
          Method::StartDownloadManifest, Method::StopDownloadPackage, Method::copyCurrentToFactory,
          Method::resetCurrentToFactory}) {
        EXPECT_EQ(Call<CodeReturn>(method).returnType, 1) << Service::ThriftMethodTable::Name(method);
    }
    // The state results, a time-out of 0 and one without limit alike.
    for (int32_t timeout : {0, -1}) {
        // With -1 a binding that began to wait would hang the test, so reaching the checks also
        // shows that the answer comes without waiting.
        for (int32_t method :
             {Method::FinalizeCommit, Method::FinalizeUploadPackage, Method::FinalizeDownloadPackage}) {
            const auto state = Call<Service::StateResult>(method, Service::SingleI32Args{timeout});
            EXPECT_EQ(state.returnType, 1) << Service::ThriftMethodTable::Name(method);
            EXPECT_EQ(state.state, 128) << Service::ThriftMethodTable::Name(method);
        }
        const auto capsule =
            Call<Service::StateResult>(Method::FinalizeUploadCapsule, Service::StringI32Args{"app", timeout});
        EXPECT_EQ(capsule.returnType, 1);
        EXPECT_EQ(capsule.state, 128);

        const auto upload =
            Call<Service::UploadManifestResult>(Method::FinalizeUploadManifest, Service::SingleI32Args{timeout});
        EXPECT_EQ(upload.returnType, 1);
        EXPECT_EQ(upload.state, 128);
        EXPECT_TRUE(upload.capsuleIds.empty());

        const auto download =
            Call<Service::DownloadManifestResult>(Method::FinalizeDownloadManifest, Service::SingleI32Args{timeout});
        EXPECT_EQ(download.returnType, 1);
        EXPECT_EQ(download.state, 128);
        // ASSERT, because the next line dereferences the buffer. An empty buffer and a missing one
        // are different answers here: length 0 is expected, null is a failure.
        ASSERT_TRUE(download.manifestInstance) << "the reply writer refuses a binary field without a buffer";
        EXPECT_EQ(download.manifestInstance->GetLength(), 0);
        EXPECT_TRUE(download.capsuleIds.empty());

        const auto bytes = Call<Service::DownloadCapsuleResult>(Method::FinalizeDownloadCapsule,
                                                                Service::StringI32Args{"app", timeout});
        EXPECT_EQ(bytes.returnType, 1);
        EXPECT_EQ(bytes.state, 128);
        ASSERT_TRUE(bytes.capsuleInstance);
        EXPECT_EQ(bytes.capsuleInstance->GetLength(), 0);
    }
}

TEST_F(PackageBindingsTest, ANetworkChangeKeepsItsContextOnlyWhenAccepted) {
    struct Case {
        const char* what;
        Service::NetworkSettings settings;
        int32_t code;
    };
    // The first case has no session either, yet expects 8 and not 1: the mode has to be checked
    // before the session. Modes 0 and 3 both pass that check and then get 1.
    const Case cases[] = {
        // Taking an absent mode for DHCP would switch the camera's addressing silently.
        {"mode missing", {Service::NotSet, "10.0.0.7", "255.255.255.0", "0.0.0.0"}, 8},
        {"static, no session", {0, "10.0.0.7", "255.255.255.0", "0.0.0.0"}, 1},
        {"DHCP, no session", {3, "", "", ""}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A context left from an earlier call is dropped.
        auto held = MakeShared<SetNetworkConfigurationContext>();
        // The context is the address of the shared pointer itself, not of the object it holds, so
        // the binding can clear the caller's pointer. It starts out filled on purpose: with an
        // empty one the check below would pass even if the binding never touched it.
        const auto result =
            Call<Service::CodeReturn>(Method::SetNetworkConfiguration, Service::NetworkSettingsArgs{c.settings}, &held);
        EXPECT_EQ(result.returnType, c.code);
        EXPECT_FALSE(held) << "a refused change leaves nothing for the step after the reply";
    }
}

// The bound results through the factory's processors and their reply
// writers: none is refused, so every call gets a complete answer.
TEST_F(PackageBindingsTest, EveryBoundResultIsWrittenInFull) {
    // These are the methods of the two tests above, so a method added there belongs in this list
    // too.
    for (int32_t method :
         {Method::StartUploadPackage, Method::StartUploadManifest, Method::FinalizeUploadManifest,
          Method::StartUploadCapsule, Method::FinalizeUploadCapsule, Method::StartCommit, Method::FinalizeCommit,
          Method::StopUploadPackage, Method::FinalizeUploadPackage, Method::StartDownloadPackage,
          Method::StartDownloadManifest, Method::FinalizeDownloadManifest, Method::StartDownloadCapsule,
          Method::FinalizeDownloadCapsule, Method::StopDownloadPackage, Method::FinalizeDownloadPackage,
          Method::copyCurrentToFactory, Method::resetCurrentToFactory, Method::SetNetworkConfiguration}) {
        SCOPED_TRACE(Service::ThriftMethodTable::Name(method));
        // A new driver for each method, so lastMethod cannot be left over from the previous round.
        rpctest::SynchronousTestDriver driver;
        // Here the processor supplies the argument and result objects, so their types come from
        // the factory and not from the test, as they do in Call.
        driver.onExecute = [&](int32_t index, void* arguments, void* result) {
            if (index == Method::SetNetworkConfiguration) {
                // The test driver has no context path: the binding gets one of its own.
                SharedPtr<SetNetworkConfigurationContext> held;
                // The request carries no fields, so the mode would be absent and the answer 8.
                // Setting it to 0 (static) lets the call reach the session check and answer 1 like
                // the others.
                static_cast<Service::NetworkSettingsArgs*>(arguments)->settings.addressingMode = 0;
                ServiceBindings::Standard().methods[index](*configuration, arguments, result, &held);
                return;
            }
            ServiceBindings::Standard().methods[index](*configuration, arguments, result, nullptr);
        };
        const std::string name = Service::ThriftMethodTable::Name(method);
        // The single 0 byte is the Thrift stop marker: an argument structure with no fields set.
        thrifttest::ScriptedTransport in(Header(name) + thrifttest::Bytes({0}));
        thrifttest::ScriptedTransport out("");
        EXPECT_TRUE(driver.ServeOne(in, out)) << name;
        EXPECT_EQ(driver.lastMethod, method);
        // The code, or the structure's returnType, is 1 (no session).
        const std::string code = thrifttest::I32(1);
        // A structure opens as field 0 of type 12, then its own field 1 of type 8 (i32); a bare
        // code is field 0 of type 8. With the code 1 appended, FinalizeCommit must contain 12 0 0
        // 8 0 1 0 0 0 1 and StartCommit 8 0 0 0 0 0 1.
        const std::string start = rpctest::ReturnOf(method).field->type == VivedOzuzoveDezezazudNs::TType::Struct
                                      ? thrifttest::Bytes({12, 0, 0, 8, 0, 1})
                                      : thrifttest::Bytes({8, 0, 0});
        // A search, not a comparison, as the message header comes before these bytes and further
        // fields or the stop marker after them.
        EXPECT_NE(out.written.find(start + code), std::string::npos) << name;
    }
}

}  // namespace

}  // namespace package_bindings_test
