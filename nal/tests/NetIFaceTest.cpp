// One interface read from the system files under a temporary root, its
// stored copy, its handlers, its refusals, and the stack's slots. The names
// are of interfaces this machine does not have, so the kernel requests fail
// and the files decide.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "LinuxStack.hpp"
#include "NalTestSupport.hpp"

namespace NetworkAbstractionLayerNs {
namespace net_i_face_test {
namespace {

using test::TemporarySystemRoot;

// The second and third columns are IPv4 addresses as eight hexadecimal digits, which a
// little-endian kernel prints with the bytes reversed: 0102A8C0 read from its end is C0.A8.02.01,
// so 192.168.2.1.
constexpr const char* RouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Reads through a fresh object, so nothing stored by an earlier read can show up in the result. A
// TemporarySystemRoot must be alive in the calling test, or the layer would look at the machine's
// own files.
NetIFaceConfiguration ReadLive(const std::string& name) {
    LinuxNetIFace iface(0, name);
    NetIFaceConfiguration configuration;
    EXPECT_TRUE(iface.GetHWConfiguration(configuration));
    return configuration;
}

struct RouteCase {
    const char* what;
    std::string routeFile;  // empty: no file
    const char* gateway;
};

TEST(NetIFaceFiles, GatewayIsTheFirstDefaultRouteOfTheInterface) {
    // A full line of the kernel's file: 127 characters and the newline.
    const auto kernelLine = [](const std::string& start) {
        // A start with a five-character name is 23 characters and these fields add 28, so 76
        // spaces fill the line to 127.
        std::string line = start + "\t0003\t0\t0\t100\t00000000\t0\t0\t0";
        line.resize(127, ' ');
        return line + "\n";
    };
    const std::string longOtherLine =
        std::string("nalt9\t00000000\t0101A8C0").append(99 - 23, ' ') + "nalt0\t00000000\t0109A8C0\n";
    const std::vector<RouteCase> cases = {
        {"another interface's default route first",
         std::string(RouteHeader) + kernelLine("nalt1\t00000000\t0101A8C0") + kernelLine("nalt0\t00000000\t0102A8C0"),
         "192.168.2.1"},
        {"a network route of the interface does not count",
         std::string(RouteHeader) + kernelLine("nalt0\t0000A8C0\t0105A8C0") + kernelLine("nalt0\t00000000\t0106A8C0"),
         "192.168.6.1"},
        {"only the first default route counts",
         std::string(RouteHeader) + kernelLine("nalt0\t00000000\t0107A8C0") + kernelLine("nalt0\t00000000\t0108A8C0"),
         "192.168.7.1"},
        {"a longer name is another interface", std::string(RouteHeader) + kernelLine("nalt00\t00000000\t0101A8C0"),
         "0.0.0.0"},
        {"the rest of a long line is not a line", std::string(RouteHeader) + longOtherLine, "0.0.0.0"},
        {"a gateway that is not hexadecimal", std::string(RouteHeader) + "nalt0\t00000000\tnothex\n", "0.0.0.0"},
        {"a line with two fields", "nalt0\t00000000\n", "0.0.0.0"},
        {"no route of the interface", std::string(RouteHeader), "0.0.0.0"},
        {"no route file", "", "0.0.0.0"},
    };
    for (const RouteCase& c : cases) {
        // Made anew for each case, so that a route file of the case before cannot answer for a
        // case that writes none.
        TemporarySystemRoot root;
        if (!c.routeFile.empty()) {
            root.Write("/proc/net/route", c.routeFile);
        }
        const NetIFaceConfiguration configuration = ReadLive("nalt0");
        EXPECT_TRUE(configuration.gateway.HasValue()) << c.what;
        EXPECT_EQ(configuration.gateway.ToString(), c.gateway) << c.what;
    }
}

TEST(NetIFaceFiles, DhcpFollowsThePidFileAndUpFollowsTheStateFile) {
    TemporarySystemRoot root;
    root.Write("/var/run/dhcpcd/nalt0.pid", "123\n");
    // A folder at the pid path shows that the path's mere existence does not count as DHCP.
    root.MakeFolder("/var/run/dhcpcd/nalt1.pid");
    // The entries after the first try ways to match a name wrongly: nalt10 begins with nalt1,
    // nalt3 has no "=", and xnalt4=xnalt4 contains the text nalt4=, which a plain substring search
    // would accept.
    root.Write("/var/run/ifstate", "nalt0=nalt0\nnalt10=nalt10\nnalt3\nxnalt4=xnalt4\n");

    const NetIFaceConfiguration first = ReadLive("nalt0");
    EXPECT_EQ(first.dhcp, 1u);
    EXPECT_TRUE(first.isUp);
    EXPECT_EQ(first.name, "nalt0");
    EXPECT_EQ(first.productName, "ORK-710");

    const NetIFaceConfiguration second = ReadLive("nalt1");  // pid path is a folder; only nalt10 is up
    EXPECT_EQ(second.dhcp, 0u);
    EXPECT_FALSE(second.isUp);

    EXPECT_FALSE(ReadLive("nalt3").isUp);  // a line without "="
    EXPECT_FALSE(ReadLive("nalt4").isUp);  // only a longer name
    EXPECT_EQ(ReadLive("nalt2").dhcp, 0u);  // no pid file
}

TEST(NetIFaceFiles, UnknownInterfaceKeepsTheFreshAddresses) {
    TemporarySystemRoot root;
    const NetIFaceConfiguration configuration = ReadLive("nalt0");
    EXPECT_EQ(configuration.index, 0);
    EXPECT_FALSE(configuration.macAddress.hasValue);
    for (const IPAddress* address : {&configuration.address, &configuration.netmask, &configuration.gateway}) {
        EXPECT_TRUE(address->HasValue());
        EXPECT_EQ(address->ToString(), "0.0.0.0");
    }
}

TEST(LinuxStackSlots, EmptyOrImpossibleNamesLeaveTheirSlotsOut) {
    TemporarySystemRoot root;
    // Written before the stack is made, because each interface's stored copy is read at its
    // creation; written later, stored.isUp below would be false.
    root.Write("/var/run/ifstate", "nalt2=nalt2\n");
    // A slot keeps its number when an earlier one is left out: nalt2 stays at index 2 and does not
    // move up to 1.
    const std::string names[3] = {"nalt0", "", "nalt2"};
    LinuxStack stack("/data/interfaces", "/defaults/interfaces", names);

    ASSERT_NE(stack.FindInterfaceByIndex(0), nullptr);
    EXPECT_STREQ(stack.FindInterfaceByIndex(0)->GetName(), "nalt0");
    EXPECT_EQ(stack.FindInterfaceByIndex(1), nullptr);
    INetIFace* third = stack.FindInterfaceByIndex(2);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->GetIndex(), 2);
    EXPECT_EQ(stack.FindInterface("nalt2"), third);
    EXPECT_EQ(stack.FindInterface("nalt"), nullptr);
    EXPECT_EQ(stack.FindInterface(nullptr), nullptr);

    // The stored copy is the read made at creation.
    auto* built = dynamic_cast<LinuxNetIFace*>(third);
    ASSERT_NE(built, nullptr);
    EXPECT_TRUE(built->built);
    EXPECT_EQ(built->files.dataInterfacesPath, "/data/interfaces");
    EXPECT_EQ(built->files.defaultsInterfacesPath, "/defaults/interfaces");
    NetIFaceConfiguration stored;
    EXPECT_TRUE(third->GetStoredHWConfiguration(stored));
    EXPECT_TRUE(stored.isUp);
    EXPECT_EQ(stored.name, "nalt2");

    // A name the kernel cannot have never reaches a request or a path.
    const std::string impossible[3] = {"../../etc", "nalt1", "abcdefghijklmnopq"};
    // The first name holds slashes and the last has 17 characters, while Linux allows 15 besides
    // the terminator. The valid name between them shows that a refusal costs only its own slot.
    LinuxStack other("/data/interfaces", "/defaults/interfaces", impossible);
    EXPECT_EQ(other.FindInterfaceByIndex(0), nullptr);
    EXPECT_NE(other.FindInterfaceByIndex(1), nullptr);
    EXPECT_EQ(other.FindInterfaceByIndex(2), nullptr);
}

TEST(LinuxStackSlots, StoredAddressWithoutValueIsCopiedWithoutValue) {
    LinuxNetIFace iface(1, "nalt1");
    iface.storedConfiguration.address = IPAddress("not an address");
    iface.storedConfiguration.netmask = IPAddress("255.255.255.0");
    NetIFaceConfiguration copy;
    copy.address = IPAddress("10.0.0.1");
    EXPECT_TRUE(iface.GetStoredHWConfiguration(copy));
    EXPECT_FALSE(copy.address.HasValue());
    EXPECT_EQ(copy.address.ToString(), "0.0.0.0");
    EXPECT_EQ(copy.netmask.ToString(), "255.255.255.0");
}

struct Delivery {
    int calls = 0;
    int32_t slot = -1;
    int32_t event = 0;
};

void Record(int32_t slot, int32_t event, void* context) {
    auto* delivery = static_cast<Delivery*>(context);
    ++delivery->calls;
    delivery->slot = slot;
    delivery->event = event;
}

TEST(NetIFaceHandlers, OneHandlerPerEvent) {
    LinuxNetIFace iface(2, "nalt2");
    Delivery first;
    Delivery second;
    EXPECT_FALSE(iface.Subscribe(AddressChanged, nullptr, &first));
    EXPECT_FALSE(iface.Subscribe(AddressChanged, &Record, nullptr));
    EXPECT_FALSE(iface.Unsubscribe(AddressChanged));
    EXPECT_TRUE(iface.Subscribe(AddressChanged, &Record, &first));
    // The event already has a handler, so the second is refused and the first stays in place; the
    // delivery below reaches first alone.
    EXPECT_FALSE(iface.Subscribe(AddressChanged, &Record, &second));

    iface.Deliver(AddressChanged);
    iface.Deliver(7);  // no handler
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.slot, 2);
    EXPECT_EQ(first.event, AddressChanged);
    EXPECT_EQ(second.calls, 0);

    EXPECT_TRUE(iface.Unsubscribe(AddressChanged));
    EXPECT_FALSE(iface.Unsubscribe(AddressChanged));
    iface.Deliver(AddressChanged);
    EXPECT_EQ(first.calls, 1);
}

// The handler's owner unsubscribes on another thread while the handler runs
// (it holds its own lock there and the handler waits for it): the interface's
// mutex must not be held during the call.
TEST(NetIFaceHandlers, HandlerMayWaitForAnUnsubscribe) {
    struct Context {
        LinuxNetIFace* iface;
        bool unsubscribed = false;
    };
    LinuxNetIFace iface(0, "nalt0");
    Context context{&iface};
    const NetIFaceEventCallback handler = [](int32_t, int32_t, void* raw) {
        auto* c = static_cast<Context*>(raw);
        // Unsubscribe runs to its end on the other thread before the handler returns. If Deliver
        // held the mutex here, the two would wait for each other, and the test would hang instead
        // of failing. The join also orders the write of the flag before the read that follows
        // Deliver.
        std::thread owner([c] { c->unsubscribed = c->iface->Unsubscribe(AddressChanged); });
        owner.join();
    };
    ASSERT_TRUE(iface.Subscribe(AddressChanged, handler, &context));
    iface.Deliver(AddressChanged);
    EXPECT_TRUE(context.unsubscribed);
}

class RefusingNetIFace : public LinuxNetIFace {
public:
    using LinuxNetIFace::LinuxNetIFace;
    bool CheckHWConfiguration(const NetIFaceConfiguration&) override { return false; }
};

TEST(NetIFaceRefusals, NotBuiltOrRefusedConfigurationTouchesNothing) {
    TemporarySystemRoot root;
    const std::string data = root.Path().string() + "/data/interfaces";
    const std::string defaults = root.Path().string() + "/defaults/interfaces";
    root.Write("/defaults/interfaces", "iface nalt0 inet dhcp\n");
    NetIFaceConfiguration wanted;
    wanted.isUp = true;
    wanted.address = IPAddress("10.1.2.3");
    wanted.netmask = IPAddress("255.255.255.0");

    LinuxNetIFace notBuilt(0, "nalt0");
    notBuilt.files = {data, defaults};
    EXPECT_FALSE(notBuilt.SetHWConfiguration(wanted));
    EXPECT_EQ(notBuilt.DeleteArpEntry(IPAddress("10.1.2.4")), 0);

    RefusingNetIFace refusing(0, "nalt0");
    refusing.files = {data, defaults};
    // Set by hand to get past the not-built refusal, so that the check is what stops the call.
    refusing.built = true;
    EXPECT_FALSE(refusing.SetHWConfiguration(wanted));

    // The test itself creates none of these three, so finding one would mean that a refused call
    // had written it.
    EXPECT_FALSE(std::filesystem::exists(data));
    EXPECT_FALSE(std::filesystem::exists(data + ".new"));
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "var/run/ifstate"));
}

TEST(ProcessStack, MadeOnceAndKeptUntilExit) {
    TemporarySystemRoot root;
    // Holds only while nothing in this process has made the stack before. The test does not take
    // it down again, so a second run in the same process would fail at this line.
    EXPECT_EQ(LinuxStack::Instance(), nullptr);
    const std::string names[3] = {"nalt0", "", ""};
    LinuxStack* stack = LinuxStack::CreateProcessStack("/data/interfaces", "/defaults/interfaces", names);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(LinuxStack::Instance(), stack);
    const std::string others[3] = {"", "nalt1", ""};
    // Once the stack exists the arguments are ignored: slot 0 keeps nalt0 and slot 1 stays empty,
    // although the second names ask for the reverse.
    EXPECT_EQ(LinuxStack::CreateProcessStack("/x", "/y", others), stack);
    EXPECT_NE(stack->FindInterfaceByIndex(0), nullptr);
    EXPECT_EQ(stack->FindInterfaceByIndex(1), nullptr);
}

}  // namespace
}  // namespace net_i_face_test
}  // namespace NetworkAbstractionLayerNs
