// A master, a slave and a monitor as separate firmware programs on one simulated bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sim_harness.hpp"

extern "C" {
#include "tavul_frame.h"
}

namespace {

using namespace tavultest;

constexpr uint8_t kBaud = 6;
constexpr uint8_t kSlave = 5;

// Positions in the list of counters that Stats() returns.
enum Stat { kFrameDrop = 1, kSendErrors = 4, kCrcErrors = 6, kFrameTooLong = 10 };

// The form in which received data reaches Linux: type 0, source, destination, length, then the
// unescaped payload. The master appears as 255. The length is one byte, so a payload may have at
// most 255 bytes.
Bytes NetData(uint8_t src, uint8_t dst, const Bytes &p)
{
    Bytes m{0, src, dst, static_cast<uint8_t>(p.size())};
    for (uint8_t b : p)
        m.push_back(b);
    return m;
}

// Tells data answers from the null answer, whose second byte is 0, and from the acknowledgement.
// The answers corrupted in these tests carry three payload bytes, so their length byte is 5 and
// differs from TAVUL_ACK (0x06).
bool IsSlaveDataAnswer(const std::vector<port_bus_byte> &b)
{
    return b.size() > 3 && b[0].byte == TAVUL_SLAVE_START && b[1].byte >= 2 && b[1].byte != TAVUL_ACK;
}

// Starts three firmware programs on one bus and configures them as master, slave 5 and monitor.
// Each test then drives them through their Linux sides and can watch or alter the traffic through
// bus_.
class Network : public ::testing::Test {
protected:
    void SetUp() override
    {
        ConfigurePort(-1, -1);
        master_ = std::make_unique<Instance>(bus_);
        slave_ = std::make_unique<Instance>(bus_);
        monitor_ = std::make_unique<Instance>(bus_);
        // The announcement has to be read first: it supplies the endpoint address that later
        // commands and data are sent to.
        for (Instance *i : {master_.get(), slave_.get(), monitor_.get()})
            ASSERT_EQ(i->Linux().ReadAnnouncement(), "rpmsg-tavul");

        // Right after start: version, nobody polled, nobody online.
        auto st = master_->Linux().Status();
        ASSERT_TRUE(st);
        EXPECT_STREQ(st->version, "3.0.2");
        EXPECT_EQ(st->polled, 0);
        for (uint8_t online : st->slave_online)
            EXPECT_EQ(online, 0);

        struct tavul_cfg s = MakeConfig(TAVUL_MODE_SLAVE, kBaud, kSlave);
        s.null_answer = 1;
        ASSERT_TRUE(slave_->Linux().Configure(s));
        ASSERT_TRUE(monitor_->Linux().Configure(MakeConfig(TAVUL_MODE_MONITOR, kBaud)));
        // The master is configured last, so the slave and the monitor are already set up when
        // polling begins.
        struct tavul_cfg m = MakeConfig(TAVUL_MODE_MASTER, kBaud);
        m.slave_enabled[kSlave] = 1;
        ASSERT_TRUE(master_->Linux().Configure(m));
    }

    // Asks the master for its status until it shows the wanted state. A status request that fails
    // counts as not there yet, and the wait goes on.
    bool SlaveOnline(uint8_t want, std::chrono::milliseconds bound = 10s)
    {
        return WaitFor(
            [&] {
                auto st = master_->Linux().Status();
                return st && st->slave_online[kSlave] == want;
            },
            bound);
    }

    // Declared before the instances, so it is destroyed after them: the programs are gone before
    // the bus thread stops and its sockets close.
    Bus bus_;
    std::unique_ptr<Instance> master_, slave_, monitor_;
};

TEST_F(Network, PollingBringsSlaveOnlineAndCarriesData)
{
    ASSERT_TRUE(SlaveOnline(1));
    ASSERT_TRUE(WaitFor([&] { return slave_->Linux().Status()->polled == 1; }));
    bus_.ClearLog();

    // Contains the escape byte and a zero, both escaped on the wire; the slave and the monitor
    // must report them in their plain form.
    Bytes down{0x10, 0x00, 'd', 'o', 'w', 'n'};
    ASSERT_TRUE(master_->Linux().SendData(1, kSlave, down));
    // Type 0xFE is the sender's receipt and carries the tag given to SendData, here 1.
    auto receipt = master_->Linux().ReceiveType(0xFE);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->data, (Bytes{0xFE, 1}));
    auto got = slave_->Linux().ReceiveType(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, NetData(255, kSlave, down));
    auto seen = monitor_->Linux().ReceiveType(0);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->data, NetData(255, kSlave, down));

    Bytes up{'u', 'p', 0x15, 0x05};
    ASSERT_TRUE(slave_->Linux().SendData(2, 0, up));
    got = master_->Linux().ReceiveType(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, NetData(kSlave, 255, up));
    seen = monitor_->Linux().ReceiveType(0);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->data, NetData(kSlave, 255, up));

    Bytes all{'a', 'l', 'l'};
    ASSERT_TRUE(master_->Linux().SendData(3, TAVUL_BROADCAST, all));
    got = slave_->Linux().ReceiveType(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, NetData(255, TAVUL_BROADCAST, all));

    EXPECT_EQ(master_->Linux().Stat(kSendErrors), 0u) << "no failed sends";

    // Nobody answers the select for slave 7: three tries, then one send error.
    bus_.ClearLog();
    // The frame counted below is the select alone: 0x47 is 0x40 + 7, and its final 0x42 is the
    // check 0x47 ^ 0x05, not the payload byte.
    ASSERT_TRUE(master_->Linux().SendData(4, 7, {0x42}));
    EXPECT_TRUE(WaitFor([&] { return master_->Linux().Stat(kSendErrors) == 1; }));
    int selects = 0;
    for (const auto &p : bus_.Log())
        if (p.Data() == Bytes{0x16, 0x47, TAVUL_SELECT, 0x42})
            selects++;
    EXPECT_EQ(selects, 3);
}

// Messages of every length the protocol allows cross the bus whole, however much of them
// needs escaping: up to 255 bytes from the master and 253 in a slave's answer.
TEST_F(Network, LongestMessagesArriveWhole)
{
    ASSERT_TRUE(SlaveOnline(1));
    // Runs from 0 to 252, which covers all five special bytes.
    Bytes every_value(253);
    for (size_t i = 0; i < every_value.size(); i++)
        every_value[i] = static_cast<uint8_t>(i);
    struct Case {
        const char *what;
        Bytes payload;
        bool from_master;
    };
    const Case cases[] = {
        {"255 x 0x41 from the master", Bytes(255, 0x41), true},
        {"125 zero bytes from the master", Bytes(125, 0x00), true},
        {"255 escaped bytes from the master", Bytes(255, 0x10), true},
        {"253 bytes in a slave answer", every_value, false},
        {"253 escaped bytes in a slave answer", Bytes(253, 0x00), false},
    };
    bus_.ClearLog();
    uint8_t tag = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Instance &from = c.from_master ? *master_ : *slave_;
        Instance &to = c.from_master ? *slave_ : *master_;
        Bytes want = c.from_master ? NetData(255, kSlave, c.payload) : NetData(kSlave, 255, c.payload);
        // The slave's data arrives addressed to 255 whatever destination it was given: 5 here, 0
        // in the test above.
        ASSERT_TRUE(from.Linux().SendData(tag, kSlave, c.payload));
        // Waiting for receipt, delivery and monitor copy in each round keeps the cases apart, so
        // no message can be taken for that of the next case.
        auto receipt = from.Linux().ReceiveType(0xFE);
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->data, (Bytes{0xFE, tag}));
        tag++;
        auto got = to.Linux().ReceiveType(0);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, want);
        auto seen = monitor_->Linux().ReceiveType(0);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->data, want);
    }

    // The fully escaped frames went out at their full length: 3 + 2 x 255 + 3 and 2 + 2 x 253 + 5 bytes.
    size_t longest[2] = {0, 0};
    // Slot 0 holds the longest packet from the master and slot 1 the longest from the slave; the
    // comparison with the slave's station picks the slot.
    for (const auto &p : bus_.Log())
        if (p.from == master_->Station() || p.from == slave_->Station())
            longest[p.from == slave_->Station()] = std::max(longest[p.from == slave_->Station()], p.bytes.size());
    EXPECT_EQ(longest[0], 516u);
    EXPECT_EQ(longest[1], 513u);
    for (Instance *i : {master_.get(), slave_.get(), monitor_.get()}) {
        auto stats = i->Linux().Stats();
        ASSERT_TRUE(stats);
        EXPECT_EQ((*stats)[kFrameDrop], 0u);
        EXPECT_EQ((*stats)[kFrameTooLong], 0u);
        EXPECT_EQ((*stats)[kSendErrors], 0u);
    }
}

TEST_F(Network, CheckErrorsAreRetriedAndCounted)
{
    ASSERT_TRUE(SlaveOnline(1));
    int slave_station = slave_->Station();
    // Installs a filter that damages the next count data answers from the slave and lets other
    // packets pass. The counter is shared because the filter lives on in the bus, and runs on its
    // thread, after this lambda has returned.
    auto corrupt_next = [&](int count) {
        auto left = std::make_shared<int>(count);
        bus_.SetFilter([=](int from, std::vector<port_bus_byte> &b, bool &) {
            if (from == slave_station && *left > 0 && IsSlaveDataAnswer(b)) {
                // Only the hash, the last byte, changes. The xor stays right, so the master has to
                // find the error through the hash alone.
                b.back().byte ^= 0x01;  // hash check
                --*left;
            }
        });
    };

    // One bad answer: the master asks for a repeat and gets the data once.
    corrupt_next(1);
    bus_.ClearLog();
    Bytes first{'o', 'n', 'e'};
    ASSERT_TRUE(slave_->Linux().SendData(1, 0, first));
    auto got = master_->Linux().ReceiveType(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, NetData(kSlave, 255, first));
    bool repeat_seen = false;
    // The repeat request for slave 5 ends in its check byte, 0x45 ^ 0x15 = 0x50.
    for (const auto &p : bus_.Log())
        if (p.Data() == Bytes{0x16, 0x45, TAVUL_REPEAT, 0x50})
            repeat_seen = true;
    EXPECT_TRUE(repeat_seen);
    // An error mended by a repeat doesn't count; the counter moves only when the whole poll fails,
    // as below.
    EXPECT_EQ(master_->Linux().Stat(kCrcErrors), 0u);
    EXPECT_FALSE(master_->Linux().ReceiveType(0, 100ms)) << "delivered once";

    // Three bad answers end the poll with a check error.
    corrupt_next(3);
    bus_.ClearLog();
    ASSERT_TRUE(slave_->Linux().SendData(2, 0, {'t', 'w', 'o'}));
    EXPECT_TRUE(WaitFor([&] { return master_->Linux().Stat(kCrcErrors) == 1; }));
    // A poll lost to check errors must not take the slave offline, since it did answer.
    EXPECT_TRUE(SlaveOnline(1));
}

TEST_F(Network, SilentSlaveGoesOfflineAndComesBack)
{
    ASSERT_TRUE(SlaveOnline(1));
    int slave_station = slave_->Station();
    // Drops everything the slave sends, while the master's polls still reach it. To the master
    // this looks like a slave that has gone silent.
    bus_.SetFilter([=](int from, std::vector<port_bus_byte> &, bool &drop) { drop = from == slave_station; });
    // Offline only once the master's back-off has doubled up to its limit: about two thousand
    // poll cycles, each a simulated frame on the bus, which on one CPU shared with other tests
    // take longer than the usual bound.
    EXPECT_TRUE(SlaveOnline(0, 60s));
    // An empty filter lets all packets through unchanged, so the slave's answers reach the master
    // again.
    bus_.SetFilter(nullptr);
    EXPECT_TRUE(SlaveOnline(1));
}

}  // namespace
