// The web server as the Supervisor hands it out, through the tests' fake:
// found only when the service is a web server, and its owner rule.
#include <gtest/gtest.h>

#include "FakeWebServer.h"
#include "RuntimeFakeDevices.h"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"

namespace web_server_interface_test {

using namespace runtimetest;
using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace {

TEST(WebServerInterfaceTest, SupervisorFindsTheWebServerAndItsOwnerRuleHolds) {
    ASSERT_TRUE(EnsureRuntime());
    FakeContext context;
    SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
    ASSERT_TRUE(supervisor);
    EXPECT_FALSE(supervisor->GetWebServer());

    SharedPtr<FakeWebServer> fake = MakeShared<FakeWebServer>();
    supervisor->webServer = fake;
    const SharedPtr<IWebServer> web = supervisor->GetWebServer();
    ASSERT_TRUE(web);
    EXPECT_EQ(static_cast<IWebServer*>(fake.Get()), web.Get());

    const SharedPtr<OwnerToken> a = MakeShared<OwnerToken>();
    const SharedPtr<OwnerToken> b = MakeShared<OwnerToken>();
    fake->Connect("guid-a");
    // Not started: a push is refused.
    EXPECT_FALSE(web->PushContainer({}, false, "guid-a", a));
    ASSERT_TRUE(web->Start());
    ASSERT_TRUE(a->TryOwn(SharedPtr<IOwningInitiziator>(web)));
    EXPECT_FALSE(web->SetImageSocketPriority("guid-a", 12, b));
    EXPECT_TRUE(web->SetImageSocketPriority("guid-a", 12, a));
    ASSERT_EQ(web->ListImageSockets().size(), 1u);
    EXPECT_EQ(web->ListImageSockets()[0].priority, std::optional<uint32_t>(12));
    EXPECT_TRUE(web->RestoreImageSocketPriority("guid-a", a));
    EXPECT_FALSE(web->ListImageSockets()[0].priority.has_value());
    a->ReleaseAll();
    EXPECT_TRUE(web->SetImageSocketPriority("guid-a", 13, b));
    supervisor->webServer.Reset();
}

}  // namespace

}  // namespace web_server_interface_test
