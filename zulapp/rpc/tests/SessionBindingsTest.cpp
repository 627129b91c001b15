// The bindings of the session and device-descriptor methods on a client's
// interface whose Supervisor holds a fake web server: the documents as the
// web server holds them, and the session methods without a session.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ConfigurationInterface.hpp"
#include "FakeWebServer.h"
#include "RuntimeFakeDevices.h"
#include "ServiceBindings.hpp"
#include "ServiceContexts.hpp"
#include "ThreadPoolTestSupport.h"

namespace session_bindings_test {

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
namespace Method = ORK710_NS::Service::Method;

// Members are released in reverse order of declaration: the configuration first, then the web
// server and the Supervisor, and last the context that the Supervisor was made with. Keep that
// order when adding members.
class SessionBindingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        web = MakeShared<runtimetest::FakeWebServer>();
        ASSERT_TRUE(supervisor && web);
        supervisor->webServer = web;
        configuration = MakeShared<ConfigurationInterface>(ConfigurationInterface::Options{},
                                                           SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>());
        ASSERT_TRUE(configuration);
        // The Supervisor only: the interface's own Build needs the acquisition.
        configuration->HierarchicalConfigurator::Build(supervisor);
    }

    // Runs a binding straight from the standard table, with no driver or wire format between.
    // Result must be the structure that the method's binding fills, since nothing here checks the
    // pair.
    template <class Result>
    Result Call(int32_t method, void* context = nullptr) {
        Result result;
        const ServiceBindings::Binding binding = ServiceBindings::Standard().methods[method];
        // EXPECT and not ASSERT, because a fatal assertion cannot return from a function with a
        // value. A missing binding is therefore reported, skipped, and answered with a default
        // Result.
        EXPECT_NE(binding, nullptr) << method;
        if (binding != nullptr) {
            binding(*configuration, nullptr, &result, context);
        }
        return result;
    }

    runtimetest::FakeContext context;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<runtimetest::FakeWebServer> web;
    SharedPtr<ConfigurationInterface> configuration;
};

TEST_F(SessionBindingsTest, DocumentsAreTheWebServersOrCodeTwoWithAnEmptyBuffer) {
    // Local int32_t copies give the braced list and the conditional expression below a single
    // type.
    constexpr int32_t hardwareInfo = Method::GetHardwareInfo;
    constexpr int32_t defaultEnvironment = Method::GetDefaultEnvironment;
    for (int32_t method : {hardwareInfo, defaultEnvironment}) {
        SCOPED_TRACE(Service::ThriftMethodTable::Name(method));
        // The web server holds no documents yet. The buffer must exist even so, with length 0,
        // next to the code 2.
        const auto none = Call<Service::BinaryResult>(method);
        EXPECT_EQ(none.returnType, 2);
        ASSERT_TRUE(none.rawData) << "the reply writer refuses a binary field without a buffer";
        EXPECT_EQ(none.rawData->GetLength(), 0);
    }
    const std::string texts[2] = {"<HardwareInfo/>", "<Environment/>"};
    {
        // The documents are set under the web server's lock, and the inner scope releases it
        // before the bindings are called below.
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*web);
        // The length leaves out the terminating zero, so "<HardwareInfo/>" is stored as 15 bytes.
        // The comparison below is by length as well and would show an extra byte.
        web->hardwareInfo = MakeShared<BytesBuffer>(texts[0].data(), static_cast<int32_t>(texts[0].size()));
        web->defaultEnvironment = MakeShared<BytesBuffer>(texts[1].data(), static_cast<int32_t>(texts[1].size()));
    }
    // The two texts differ, so a binding that returned the other method's document would fail
    // here.
    for (int32_t i = 0; i < 2; ++i) {
        const auto held = Call<Service::BinaryResult>(i == 0 ? hardwareInfo : defaultEnvironment);
        EXPECT_EQ(held.returnType, 0);
        ASSERT_TRUE(held.rawData);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.rawData->GetBuffer()),
                              static_cast<std::size_t>(held.rawData->GetLength())),
                  texts[i]);
    }
}

TEST_F(SessionBindingsTest, WithoutASessionTheSessionMethodsAnswerOneAndChangeNothing) {
    // EndSession is the one call here that is given a context. Its flag must stay false, which
    // shows that a refused end does not ask for a reset.
    EndSessionContext ending;
    EXPECT_EQ(Call<Service::CodeReturn>(Method::EndSession, &ending).returnType, HierarchicalConfigurator::NoSession);
    EXPECT_FALSE(ending.resetRequested);
    EXPECT_EQ(Call<Service::CodeReturn>(Method::CancelSession).returnType, HierarchicalConfigurator::NoSession);
    EXPECT_EQ(Call<Service::CodeReturn>(Method::Reset).returnType, HierarchicalConfigurator::NoSession);
    // Unlike the three methods above, KeepAlive answers 0 without a session, and the level is then
    // 0.
    const auto alive = Call<Service::KeepAliveResult>(Method::KeepAlive);
    EXPECT_EQ(alive.returnType, 0);
    EXPECT_EQ(alive.level, 0);
}

}  // namespace

}  // namespace session_bindings_test
