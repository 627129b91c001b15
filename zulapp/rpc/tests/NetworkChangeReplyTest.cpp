// SetNetworkConfiguration through the TCP driver, with the kernel as the
// peer in a private network namespace: the change waits for its reply's
// promise, so while the reply cannot leave (the output thread is still
// writing replies of 4 MiB that the client does not read) the interface
// keeps its address, and a second change is refused with 1. Once the client
// reads, the reply is written, then the real "ip" moves the address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ConfigurationTestSupport.hpp"
#include "EthernetManager.hpp"
#include "LinuxStack.hpp"
#include "LoopbackDriver.hpp"
#include "NalTestSupport.hpp"
#include "PrivateNetwork.hpp"
#include "ServiceBindings.hpp"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"

namespace network_change_reply_test {

using namespace ORK710_NS;
using NetworkAbstractionLayerNs::test::ChildReport;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

constexpr int BigReplies = 2;  // more than the loopback's socket buffers hold

static std::string I32(int32_t value) {
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>((static_cast<uint32_t>(value) >> shift) & 0xff));
    }
    return bytes;
}

static std::string Text(int16_t id, const std::string& text) {
    return std::string{11, 0, static_cast<char>(id)} + I32(static_cast<int32_t>(text.size())) + text;
}

// The arguments of SetNetworkConfiguration: static settings.
static std::string StaticSettings(const std::string& address) {
    return std::string{12, 0, 1} + std::string{8, 0, 1} + I32(0) + Text(2, address) + Text(3, "255.255.255.0") +
           Text(4, "0.0.0.0") + std::string(1, '\0');
}

// The code of a code-result reply's body ({8, 0, 0}, the code, stop); -1 otherwise.
static int32_t CodeOf(const std::string& body) {
    if (body.size() != 8 || body[0] != 8 || body[1] != 0 || body[2] != 0) {
        return -1;
    }
    uint32_t code = 0;
    for (int i = 3; i < 7; ++i) {
        code = (code << 8) | static_cast<uint8_t>(body[i]);
    }
    return static_cast<int32_t>(code);
}

static std::string Addresses() { return ChildReport::Output("ip -4 addr show dev zulnet0"); }

static void ReplyBeforeChange(ChildReport& report) {
    using NetworkAbstractionLayerNs::LinuxStack;
    // The device's files under a private root; its commands are the real ones.
    NetworkAbstractionLayerNs::test::TemporarySystemRoot root;
    if (!NetworkAbstractionLayerNs::test::StaticVethDevice(report, root)) {
        return;
    }
    const std::string names[3] = {"zulnet0", "", ""};
    LinuxStack stack(root.Path().string() + "/data/interfaces", root.Path().string() + "/defaults/interfaces", names);
    report.Check(stack.startIfaceMonitorTask(-1, -1), "the monitor starts");

    // The configuration tests' camera (a session needs its store and running
    // state), its Ethernet manager on the namespace's interface.
    configtest::SessionRig rig;
    if (!rig.SetUp()) {
        report.Check(false, "the camera");
        return;
    }
    const SharedPtr<Supervisor> supervisor = rig.job.supervisor;
    supervisor->ethernet = MakeShared<EthernetManager>(stack.FindInterfaceByIndex(0));
    supervisor->ethernet->Build(supervisor);
    report.Check(supervisor->ethernet->Start(), "the Ethernet manager starts");
    {
        // One worker: the calls run in the order sent.
        ServiceBindings bindings = ServiceBindings::Standard();
        constexpr int32_t hardwareInfo = Service::Method::GetHardwareInfo;
        bindings.methods[hardwareInfo] = Bind<hardwareInfo, &rpctest::BigHardwareInfo>();
        rpctest::LoopbackOptions options;
        options.bindings = &bindings;
        options.pool = rpctest::StartedPool(1);
        options.clientReceiveBuffer = 64 * 1024;
        rpctest::LoopbackDriver loop(options);
        report.Check(loop.Ready(), "the driver runs");
        if (loop.Ready()) {
            loop.configuration->Build(supervisor);
            std::string method, body;
            int32_t sequence = 0;
            report.Check(loop.Send(rpctest::LoopbackDriver::Call("StartSession", 1)) &&
                             loop.ReadReply(method, sequence, body) && CodeOf(body) == 0,
                         "a session: " + std::to_string(CodeOf(body)));
            std::string calls;
            for (int i = 0; i < BigReplies; ++i) {
                calls += rpctest::LoopbackDriver::Call("GetHardwareInfo", 10 + i);
            }
            calls += rpctest::LoopbackDriver::Call("SetNetworkConfiguration", 20, StaticSettings("10.88.0.7")) +
                     rpctest::LoopbackDriver::Call("SetNetworkConfiguration", 21, StaticSettings("10.88.0.9"));
            report.Check(loop.Send(calls), "the calls sent");

            // The manager holds a pending change once it refuses one more (a
            // probe with the present settings, which would change nothing).
            const NetworkConfiguration present = supervisor->ethernet->GetCurrentConfiguration();
            const bool pending = runtimetest::Eventually([&] {
                const auto probe = MakeShared<NetworkCfgWorkItem>(present, SharedPtr<VivedOzuzoveDezezazudNs::PromiseBase>());
                return !supervisor->ethernet->SubmitConfiguration(probe);
            });
            report.Check(pending, "the change waits for its reply");
            const std::string before = Addresses();
            report.Check(before.find("inet 10.88.0.2/24") != std::string::npos &&
                             before.find("10.88.0.7") == std::string::npos,
                         "the address is kept while the reply is not written:\n" + before);

            // The replies leave in completion order: the big ones, the accepted
            // change, the refused second one.
            int32_t codes[2] = {-1, -1};
            for (int i = 0; i < BigReplies + 2; ++i) {
                if (!loop.ReadReply(method, sequence, body)) {
                    report.Check(false, "reply " + std::to_string(i));
                    break;
                }
                if (sequence == 20 || sequence == 21) {
                    codes[sequence - 20] = CodeOf(body);
                }
            }
            report.Check(codes[0] == 0 && codes[1] == 1,
                         "the change accepted, the second refused while it is pending: " + std::to_string(codes[0]) +
                             " " + std::to_string(codes[1]));
            std::string after;
            report.Check(runtimetest::Eventually([&] {
                             after = Addresses();
                             return after.find("inet 10.88.0.7/24") != std::string::npos;
                         }),
                         "the kernel has the new address after the reply:\n" + after);
            report.Check(after.find("10.88.0.9") == std::string::npos && after.find("10.88.0.2/") == std::string::npos,
                         "only the accepted change:\n" + after);
        }
    }
    (void)supervisor->ethernet->Stop();
    supervisor->ethernet.Reset();
    rig.TearDown();
}

TEST(NetworkChangeReply, TheAddressChangesOnlyAfterTheReplyIsWritten) {
    ASSERT_TRUE(runtimetest::EnsureRuntime());
    NetworkAbstractionLayerNs::test::RunInPrivateNetwork(ReplyBeforeChange);
}

}  // namespace network_change_reply_test
