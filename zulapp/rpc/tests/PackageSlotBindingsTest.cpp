// The package-transfer bindings over a session while the device's one
// transfer slot belongs to another holder: both start methods answer 2 on
// the wire and the session keeps no transfer, and once the other transfer
// has ended the session takes the slot.
#include <gtest/gtest.h>

#include <string>

#include "BindingCalls.hpp"
#include "ConfigurationTestSupport.hpp"
#include "LoopbackDriver.hpp"
#include "PackageWorkItems.hpp"
#include "ScriptedTransport.hpp"

namespace package_slot_bindings_test {

using namespace configtest;

static std::string CodeReply(const std::string& name, int32_t code) {
    return rpctest::MessageHeader(name, 2, 5) + thrifttest::Bytes({8, 0, 0}) + thrifttest::I32(code) +
           thrifttest::Bytes({0});
}

TEST(PackageSlotBindings, AnotherHoldersTransferRefusesBothStartsUntilItEnds) {
    SessionRig rig;
    ASSERT_TRUE(rig.SetUp());
    const SharedPtr<ConfigurationInterface> client = rig.Client();
    ASSERT_TRUE(client);
    ASSERT_EQ(StartSession(*client), Code::Done);

    const auto other = MakeShared<DownloadPackageWorkItem>();
    ASSERT_TRUE(other->Register(*rig.job.supervisor, rpctest::StartedPool(1)));
    for (const char* start : {"StartUploadPackage", "StartDownloadPackage"}) {
        EXPECT_EQ(rpctest::ServeThroughTable(*client, start, ""), CodeReply(start, 2)) << start;
    }
    EXPECT_FALSE(Locked(*client, [&] { return client->HasPendingWorkItem(); }));
    (void)other->Cancel();
    EXPECT_EQ(rpctest::ServeThroughTable(*client, "StartUploadPackage", ""), CodeReply("StartUploadPackage", 0));
    EXPECT_EQ(rpctest::ServeThroughTable(*client, "StartDownloadPackage", ""), CodeReply("StartDownloadPackage", 6))
        << "the session's own transfer";

    EXPECT_EQ(CancelSession(*client), Code::Done);
    rig.TearDown();
}

}  // namespace package_slot_bindings_test
