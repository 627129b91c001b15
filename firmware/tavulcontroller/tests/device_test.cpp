// One firmware instance in the test process: the test plays Linux and the other bus stations.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "sim_harness.hpp"

extern "C" {
#include "app.h"
#include "board.h"
#include "commands.h"
#include "mailbox.h"
#include "tavul.h"
#include "tavul_frame.h"
#include "uart.h"
}

namespace {

using namespace tavultest;

constexpr uint8_t kBaud = 6;  // 1 Mbit/s
constexpr uint64_t kCharNs = 10000;

Bytes Poll(uint8_t a, uint8_t control = TAVUL_POLL)
{
    uint8_t f[4];
    tavul_build_poll(f, a, control);
    return Bytes(f, f + 4);
}

Bytes MasterData(uint8_t a, const Bytes &p)
{
    uint8_t f[TAVUL_FRAME_MAX];
    return Bytes(f, f + tavul_build_master_data(f, sizeof f, a, p.data(), p.size()));
}

Bytes SlaveData(const Bytes &p, uint8_t seq)
{
    uint8_t f[TAVUL_FRAME_MAX];
    return Bytes(f, f + tavul_build_slave_data(f, sizeof f, p.data(), p.size(), seq));
}

// Expected form of a data message on the Linux side: a type byte of 0, source, destination, the
// payload length in one byte, then the payload.
Bytes NetData(uint8_t src, uint8_t dst, const Bytes &p)
{
    Bytes m{0, src, dst, static_cast<uint8_t>(p.size())};
    for (uint8_t b : p)
        m.push_back(b);
    return m;
}

// The values index the list of counters, so their order must follow the fields of struct
// tavul_stats; a counter inserted there but not here would shift the later checks.
enum Stat { kUartOverflow, kFrameDrop, kMessageDrop, kWaitRecvSlot, kSendErrors, kRecvErrors, kCrcErrors,
            kUnexpected, kDropOutgoing, kFrameBusy, kFrameTooLong };

// Joins the firmware to the test by two socket pairs, one for the Linux link and one for the bus.
// The firmware keeps its state in globals that outlive a test, so TearDown has to stop and reset
// it. Tests either run it in a thread with StartTask or call its functions themselves, and are
// then the one reader of the frame ring.
class Device : public ::testing::Test {
protected:
    // Lets a test choose its transmit buffers and time scale. The sequenced packet sockets keep
    // message boundaries, so one receive gives one whole message or frame.
    void Start(uint32_t tx_buffers = 256, uint32_t scale = kTimeScale)
    {
        int rp[2], bus[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, rp), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, bus), 0);
        linux_fd_ = rp[0];
        fw_rpmsg_fd_ = rp[1];
        wire_fd_ = bus[0];
        fw_bus_fd_ = bus[1];
        linux_ = std::make_unique<LinuxSide>(linux_fd_);
        ConfigurePort(fw_rpmsg_fd_, fw_bus_fd_, tx_buffers, scale);
        ASSERT_EQ(init(), 0);
        reset_tavul_stats();
        ASSERT_EQ(linux_->ReadAnnouncement(), "rpmsg-tavul");
    }

    void TearDown() override
    {
        // The thread must be gone first, because the configuration written below would otherwise
        // change under a running step.
        StopTask();
        if (linux_) {
            // The firmware's message holders go back to the link before the link goes away,
            // so that the next test in this process does not touch its buffers.
            struct tavul_cfg off{};
            TAVUL_init(reinterpret_cast<const uint8_t *>(&off));
        }
        port_host_shutdown();
        for (int fd : {linux_fd_, fw_rpmsg_fd_, wire_fd_, fw_bus_fd_})
            if (fd >= 0)
                close(fd);
    }

    void StartTask()
    {
        running_ = true;
        task_ = std::thread([this] {
            while (running_)
                tavul_step();
        });
    }

    void StopTask()
    {
        running_ = false;
        if (task_.joinable())
            task_.join();
    }

    void ConfigureDirect(const struct tavul_cfg &c)
    {
        ASSERT_EQ(TAVUL_init(reinterpret_cast<const uint8_t *>(&c)), 0);
    }

    // Puts a frame on the wire after a gap the receiver sees as the end of the previous one.
    void Wire(const Bytes &frame, int error_at = -1, uint8_t errors = 0)
    {
        // Each byte is stamped with the end of its character. After a last byte at 100 us the next
        // frame's first byte comes no earlier than 100 + 40 + 10 = 150 us, well past the 20 us of
        // silence that end a frame at 1 Mbit/s.
        uint64_t t = std::max(port_host_sim_now_ns(), last_wire_ns_ + 4 * kCharNs);
        std::vector<port_bus_byte> v;
        for (size_t i = 0; i < frame.size(); i++) {
            port_bus_byte b{};
            b.t_ns = t + (i + 1) * kCharNs;
            b.byte = frame[i];
            b.errors = static_cast<int>(i) == error_at ? errors : 0;
            v.push_back(b);
        }
        last_wire_ns_ = v.empty() ? t : v.back().t_ns;
        ASSERT_GT(send(wire_fd_, v.data(), v.size() * sizeof v[0], MSG_NOSIGNAL), 0);
    }

    // The next frame the device sends (the device sends each frame in one piece).
    std::optional<Bytes> ReadWire(std::chrono::milliseconds timeout = 2s)
    {
        pollfd pfd{wire_fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0)
            return std::nullopt;
        port_bus_byte buf[PORT_BUS_PACKET_MAX];
        ssize_t n = recv(wire_fd_, buf, sizeof buf, 0);
        Bytes out;
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof buf[0]); i++)
            out.push_back(buf[i].byte);
        // Moves the line's time past the device's own frame, so that the next call of Wire starts
        // after it and not on top of it.
        last_wire_ns_ = std::max(last_wire_ns_, n > 0 ? buf[n / sizeof buf[0] - 1].t_ns : 0);
        return out;
    }

    std::vector<uint32_t> StatsNow()
    {
        std::vector<uint32_t> v(TAVUL_STATS_COUNT);
        uint8_t raw[44];
        get_tavul_stats(raw);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = read_u32_le(raw + 4 * i);
        return v;
    }

    std::unique_ptr<LinuxSide> linux_;
    int linux_fd_ = -1, fw_rpmsg_fd_ = -1, wire_fd_ = -1, fw_bus_fd_ = -1;
    uint64_t last_wire_ns_ = 0;
    // Written by the test thread and read by the firmware thread between steps, hence atomic; a
    // step under way is finished before the thread ends.
    std::atomic<bool> running_{false};
    std::thread task_;
};


TEST_F(Device, CommandsAndRemoteAddress)
{
    Start();
    // Before any command, messages go to the any-address.
    linux_->SetAddress(0x2000);
    // The firmware thread is not running yet, so the queued message stays held until the test
    // drops it by hand. Its receipt carries 0xFE and the tag given on sending.
    ASSERT_TRUE(linux_->SendData(0x33, 4, {1, 2, 3}));
    ASSERT_TRUE(WaitFor([] { return port_host_rpmsg_rx_held() == 1; }));
    drop_outgoing_message();
    auto receipt = linux_->Receive();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->data, (Bytes{0xFE, 0x33}));
    EXPECT_EQ(receipt->dst, RL_ADDR_ANY);
    EXPECT_EQ(port_host_rpmsg_rx_held(), 0u);

    StartTask();
    linux_->SetAddress(0x1000);
    auto st = linux_->Command(TAVUL_CMD_GET_STATUS);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->result, 0u);
    EXPECT_EQ(st->dst, 0x1000u);
    EXPECT_STREQ(reinterpret_cast<const char *>(st->data.data()), "3.0.2");
    // The version field has 32 bytes: 5 characters and 27 zeros. The 36 bytes after it are polled,
    // 32 online flags and 3 bytes that pad the 65-byte record to 68.
    EXPECT_EQ(Bytes(st->data.begin() + 5, st->data.begin() + 32), Bytes(27, 0));
    EXPECT_EQ(Bytes(st->data.begin() + 32, st->data.end()), Bytes(36, 0)) << "polled, slaves online, padding";

    auto stats = linux_->Stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)[kDropOutgoing], 1u);

    auto unknown = linux_->Command(7);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->result, 1u);
    EXPECT_EQ(unknown->data, Bytes(68, 0));

    // A refused configuration still clears the statistics.
    struct tavul_cfg bad = MakeConfig(TAVUL_MODE_SLAVE, 8, 5);
    uint32_t result = 0;
    ASSERT_TRUE(linux_->Configure(bad, &result));
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(*linux_->Stats(), std::vector<uint32_t>(TAVUL_STATS_COUNT, 0));

    // Results follow the address of the latest command.
    linux_->SetAddress(0x3000);
    auto reset = linux_->Command(TAVUL_CMD_RESET_STATS);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->result, 0u);
    EXPECT_EQ(reset->dst, 0x3000u);
}

TEST_F(Device, MalformedLinkMessagesAreRefused)
{
    Start();
    StartTask();
    Bytes too_long(46, 0);
    too_long[0] = 1;
    too_long[1] = TAVUL_CMD_GET_STATUS;
    ASSERT_TRUE(linux_->Send(too_long));
    ASSERT_TRUE(linux_->Send({1, 3, 0}));                 // command shorter than its code
    ASSERT_TRUE(linux_->Send({0, 7}));                    // data shorter than its header
    ASSERT_TRUE(linux_->Send({}));                        // empty
    ASSERT_TRUE(linux_->Send({9, 1, 2, 3, 4}));           // unknown type
    Bytes short_cfg(5 + 10, 0);
    short_cfg[0] = 1;
    ASSERT_TRUE(linux_->Send(short_cfg));                 // configure shorter than its record
    // The first result to arrive must belong to the short configure. Had the overlong status
    // request been answered, its result 0 would come first and fail the check.
    auto r = linux_->ReceiveType(1, 2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[1], 1u) << "short configure refused";
    EXPECT_EQ(tavul_cfg.enable, 0);
    auto st = linux_->Status();
    ASSERT_TRUE(st);
    EXPECT_FALSE(linux_->ReceiveType(0xFE, 100ms)) << "no receipt for a header-less data message";
    EXPECT_TRUE(WaitFor([] { return port_host_rpmsg_rx_held() == 0; }));
}

// Runs the firmware as slave 5 at 1 Mbit/s with null answers on, so a poll that finds nothing to
// send is answered by 02 00 03 and the tests can tell an idle slave from a deaf one.
class SlaveDevice : public Device {
protected:
    void SetUp() override
    {
        Start();
        // A failed ASSERT inside Start returns only from Start, so SetUp has to look for the
        // failure itself before it goes on.
        if (HasFatalFailure())
            return;
        StartTask();
        struct tavul_cfg c = MakeConfig(TAVUL_MODE_SLAVE, kBaud, 5);
        c.null_answer = 1;
        ASSERT_TRUE(linux_->Configure(c));
    }
};

TEST_F(SlaveDevice, AnswersPollsAndRepeats)
{
    Wire(Poll(5));
    EXPECT_EQ(ReadWire(), (Bytes{0x02, 0x00, 0x03}));
    EXPECT_EQ(linux_->Status()->polled, 1);

    Bytes payload{0x41, 0x10, 0x00, 0x42};
    ASSERT_TRUE(linux_->SendData(9, 0, payload));
    ASSERT_TRUE(WaitFor([] { return port_host_rpmsg_rx_held() == 1; }));
    Wire(Poll(5));
    auto first = ReadWire();
    ASSERT_TRUE(first);
    ASSERT_GE(first->size(), 5u);
    // The device sets the sequence byte, so it is taken from the answer, where it stands fourth
    // from the end, and the expected frame is built around it.
    uint8_t seq = (*first)[first->size() - 4];
    EXPECT_EQ(*first, SlaveData(payload, seq));
    auto receipt = linux_->ReceiveType(0xFE);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->data, (Bytes{0xFE, 9}));

    // A repeat request brings the same payload again under the next sequence number, which is
    // possible because the buffer is still held.
    Wire(Poll(5, TAVUL_REPEAT));
    EXPECT_EQ(ReadWire(), SlaveData(payload, static_cast<uint8_t>(seq + 1)));

    // The next poll acknowledges the answer: the buffer goes back to the link.
    Wire(Poll(5));
    EXPECT_EQ(ReadWire(), (Bytes{0x02, 0x00, 0x03}));
    EXPECT_TRUE(WaitFor([] { return port_host_rpmsg_rx_held() == 0; }));

    // A wrong check byte is counted and not answered.
    Bytes bad = Poll(5);
    bad[3] ^= 0x01;
    Wire(bad);
    EXPECT_FALSE(ReadWire(200ms));
    EXPECT_EQ(linux_->Stat(kCrcErrors), 1u);
}

TEST_F(SlaveDevice, MessagesTooLongForAnAnswerAreRefused)
{
    // 254 bytes do not fit an answer's length byte: the message is dropped and the next one goes out.
    Wire(Poll(5));
    EXPECT_EQ(ReadWire(), (Bytes{0x02, 0x00, 0x03})) << "polled: messages from Linux are kept";
    // The length byte holds n + 2: 253 gives 255 and fits, 254 would give 256. Zeros are sent
    // escaped, so this payload also makes the longest answer, 2 + 506 + 5 = 513 bytes.
    Bytes fits(253, 0x00);
    ASSERT_TRUE(linux_->SendData(1, 0, Bytes(254, 0x41)));
    ASSERT_TRUE(linux_->SendData(2, 0, fits));
    ASSERT_TRUE(WaitFor([] { return port_host_rpmsg_rx_held() == 2; }));
    Wire(Poll(5));
    auto answer = ReadWire();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 2u + 2u * 253u + 5u);
    EXPECT_EQ(*answer, SlaveData(fits, (*answer)[answer->size() - 4]));
    auto stats = *linux_->Stats();
    EXPECT_EQ(stats[kFrameTooLong], 1u);
    EXPECT_EQ(stats[kDropOutgoing], 0u);
    for (uint8_t tag : {1, 2}) {
        auto receipt = linux_->ReceiveType(0xFE);
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->data, (Bytes{0xFE, tag}));
    }
}

TEST_F(Device, MasterRefusesAddressesAboveBroadcast)
{
    Start();
    // Configured without the thread, so each call of TAVUL_loop below finds the one message that
    // was just queued.
    ConfigureDirect(MakeConfig(TAVUL_MODE_MASTER, kBaud));
    // 224 would go on the wire as the broadcast address 0x20.
    for (uint8_t destination : {33, 224, 255}) {
        ASSERT_TRUE(linux_->SendData(destination, destination, {0x42}));
        ASSERT_TRUE(WaitFor([] { return port_host_rpmsg_rx_held() == 1; }));
        TAVUL_loop();
        auto receipt = linux_->ReceiveType(0xFE);
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->data, (Bytes{0xFE, destination}));
    }
    EXPECT_FALSE(ReadWire(100ms)) << "nothing selected";
    EXPECT_EQ(StatsNow()[kSendErrors], 3u);
    EXPECT_EQ(port_host_rpmsg_rx_held(), 0u);
}

TEST_F(SlaveDevice, TakesMasterDataAndBroadcasts)
{
    // The last byte is the XOR of the two before it: 0x45 ^ 0x05 = 0x40. Address 5 is 0x45 in the
    // master's frames and broadcast is 0x20, which makes the check byte 0x25 further down.
    Bytes select{0x16, 0x45, 0x05, 0x40};
    Wire(select);
    EXPECT_EQ(ReadWire(), (Bytes{0x02, 0x06}));
    Wire(MasterData(5, {0x01, 0x02, 0x10}));
    EXPECT_EQ(ReadWire(), (Bytes{0x02, 0x06}));
    auto m = linux_->ReceiveType(0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, NetData(255, 5, {0x01, 0x02, 0x10}));

    Wire({0x16, 0x20, 0x05, 0x25});
    Wire(MasterData(32, {0x77}));
    EXPECT_FALSE(ReadWire(200ms)) << "broadcasts are not acknowledged";
    m = linux_->ReceiveType(0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, NetData(255, 32, {0x77}));

    // Data for another slave is not reported; its acknowledge is expected.
    Wire({0x16, 0x43, 0x05, 0x46});
    // Here the test speaks for slave 3 and acknowledges the select, then the data. The device has
    // to follow this exchange between others; the later poll shows that it listens for its own
    // address again.
    Wire({0x02, 0x06});
    Wire(MasterData(3, {0x55}));
    Wire({0x02, 0x06});
    Wire(Poll(5));
    EXPECT_EQ(ReadWire(), (Bytes{0x02, 0x00, 0x03}));
    EXPECT_FALSE(linux_->ReceiveType(0, 100ms));
    auto stats = *linux_->Stats();
    EXPECT_EQ(stats[kUnexpected], 0u);
    EXPECT_EQ(stats[kRecvErrors], 0u);
}

TEST_F(Device, SilentSlaveDropsUnpolledMessages)
{
    Start();
    StartTask();
    struct tavul_cfg c = MakeConfig(TAVUL_MODE_SLAVE, kBaud, 5);
    ASSERT_TRUE(linux_->Configure(c));
    // Not polled yet, the slave drops the message but still sends the receipt, so Linux gets its
    // tag back.
    ASSERT_TRUE(linux_->SendData(4, 0, {0x99}));
    auto receipt = linux_->ReceiveType(0xFE);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->data, (Bytes{0xFE, 4}));
    EXPECT_EQ(linux_->Stat(kDropOutgoing), 1u);
    Wire(Poll(5));
    EXPECT_FALSE(ReadWire(200ms)) << "no null answer configured";
    EXPECT_EQ(linux_->Status()->polled, 1);
}

TEST_F(Device, MonitorReportsBothDirectionsAndNeverSends)
{
    Start();
    StartTask();
    ASSERT_TRUE(linux_->Configure(MakeConfig(TAVUL_MODE_MONITOR, kBaud, 5)));
    Wire(Poll(5));
    // A slave answer carries no address: the monitor takes the source, 5, from the poll just
    // before it, and reports 255, the master, as destination.
    Wire(SlaveData({0x61, 0x62}, 3));
    auto m = linux_->ReceiveType(0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, NetData(5, 255, {0x61, 0x62}));

    Wire({0x16, 0x43, 0x05, 0x46});
    Wire({0x02, 0x06});
    Wire(MasterData(3, {0x15, 0x00}));
    Wire({0x02, 0x06});
    m = linux_->ReceiveType(0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, NetData(255, 3, {0x15, 0x00}));

    // Polls and selects for its own placeholder address stay unanswered.
    Wire({0x16, 0x3E, 0x01, 0x3F});
    Wire({0x16, 0x3E, 0x05, 0x3B});
    EXPECT_FALSE(ReadWire(200ms));
}

TEST_F(Device, FrameRingOverflowIsCounted)
{
    Start();
    // Without the thread nothing empties the ring, so five frames fill its five slots and the
    // sixth finds the first slot still ready.
    ConfigureDirect(MakeConfig(TAVUL_MODE_SLAVE, kBaud, 5));
    for (int i = 0; i < 5; i++)
        Wire({0x16, static_cast<uint8_t>(0x40 + i), 0x01, static_cast<uint8_t>(0x41 + i)});
    Wire({0xAA, 0xBB, 0xCC});
    ASSERT_TRUE(WaitFor([this] { return StatsNow()[kFrameDrop] == 1; }));
    // frame_busy counts bytes and frame_drop counts frames: the three bytes of the sixth frame
    // give 3 and 1. The drop appears only after the gap that ends the frame, which is why it is
    // the one waited for.
    EXPECT_EQ(StatsNow()[kFrameBusy], 3u);
    for (int i = 0; i < 5; i++) {
        uart_frame *f = nullptr;
        ASSERT_EQ(UART_read_frame(0, &f), 0);
        EXPECT_EQ(f->length, 4);
        EXPECT_EQ(f->data[1], 0x40 + i);
        UART_release_frame(f);
    }
    uart_frame *f = nullptr;
    EXPECT_EQ(UART_read_frame(0, &f), -2);
    // The ring works again after being emptied.
    Wire({0x01, 0x02});
    EXPECT_EQ(UART_read_frame(100000, &f), 0);
    EXPECT_EQ(f->length, 2);
    UART_release_frame(f);
}

TEST_F(Device, LongFramesAndLineErrorsAreDropped)
{
    Start();
    ConfigureDirect(MakeConfig(TAVUL_MODE_SLAVE, kBaud, 5));
    // A slot holds the longest valid frame (a fully escaped master data frame), not one byte more.
    Wire(Bytes(TAVUL_FRAME_MAX + 1, 0x41));
    // The frame of 517 bytes is one too long: its last byte finds 516 stored, the slot is emptied
    // and the drop is counted at the gap.
    ASSERT_TRUE(WaitFor([this] { return StatsNow()[kFrameDrop] == 1; }));
    EXPECT_EQ(StatsNow()[kFrameTooLong], 1u);
    Bytes longest(TAVUL_FRAME_MAX);
    // A running pattern, wrapping after 255, shows lost or shifted bytes that a constant fill
    // would hide.
    for (size_t i = 0; i < longest.size(); i++)
        longest[i] = static_cast<uint8_t>(i);
    Wire(longest);
    uart_frame *f = nullptr;
    ASSERT_EQ(UART_read_frame(100000, &f), 0);
    ASSERT_EQ(f->length, TAVUL_FRAME_MAX);
    EXPECT_EQ(Bytes(f->data, f->data + f->length), longest);
    UART_release_frame(f);

    Wire({0x16, 0x45, 0x01, 0x44}, 1, PORT_UART_ERR_FRAMING);
    Wire({0x16, 0x45, 0x01, 0x44}, 2, PORT_UART_ERR_OVERRUN);
    // One error spoils the whole frame, including the good bytes before and after it. Both frames
    // add a drop to the earlier one, but the overrun alone counts as overflow.
    ASSERT_TRUE(WaitFor([this] { return StatsNow()[kFrameDrop] == 3; }));
    EXPECT_EQ(StatsNow()[kUartOverflow], 1u);
    EXPECT_EQ(UART_read_frame(0, &f), -2);
}

TEST_F(Device, BabblingLineDoesNotHoldTheReader)
{
    Start();
    ConfigureDirect(MakeConfig(TAVUL_MODE_SLAVE, kBaud, 5));
    Wire(Bytes(1000, 0x55));  // 10 ms of simulated time without a gap
    uint64_t stream_end = last_wire_ns_;
    uart_frame *f = nullptr;
    // Waits until the stream has reached the first slot. Both conditions are needed: after 516
    // bytes the slot is emptied and looks free again, and then the counter shows that the stream
    // was there.
    ASSERT_TRUE(WaitFor([this] {
        port_enter_critical();
        bool receiving = frames[0].state != FRAME_FREE;
        port_exit_critical();
        return receiving || StatsNow()[kFrameTooLong];
    }));
    // With a time-out of 0 the reader may wait 5190 us for a slot that is receiving, and it
    // returns sooner once the overlong frame is dropped; both come before the end of the 10 ms
    // stream.
    EXPECT_EQ(UART_read_frame(0, &f), -2);
    EXPECT_LT(port_host_sim_now_ns(), stream_end) << "the reader returned while the line still babbles";
    ASSERT_TRUE(WaitFor([this] { return StatsNow()[kFrameDrop] == 1; }));
    EXPECT_EQ(StatsNow()[kFrameTooLong], 1u);
}

TEST_F(Device, TransmitBufferWaitIsBounded)
{
    Start(3, 2);
    ASSERT_TRUE(WaitFor([] { return port_host_rpmsg_tx_free() == 3; })) << "announcement sent";
    tavul_message held[3] = {};
    for (auto &h : held)
        ASSERT_EQ(MAILBOX_alloc_message(&h), 0);
    tavul_message more{};
    EXPECT_EQ(MAILBOX_alloc_message(&more), -1);
    EXPECT_EQ(StatsNow()[kWaitRecvSlot], 1u);

    // A receipt that finds no buffer is a wait that failed, not a network message lost.
    ASSERT_TRUE(linux_->SendData(0x44, 2, {1}));
    ASSERT_TRUE(WaitFor([] { return port_host_rpmsg_rx_held() == 1; }));
    // The receive thread counts the buffer as held just before the device's callback queues
    // it; an empty queue leaves everything as it was, so wait until the message is there.
    uint8_t destination = 0;
    ASSERT_TRUE(WaitFor([&] { return MAILBOX_get_message(&destination, &more) == 0; }));
    EXPECT_EQ(destination, 2);
    // Freeing a received message also tries to send its receipt, and no transmit buffer is left
    // for that; hence the second failed wait.
    MAILBOX_free_message(&more);
    EXPECT_EQ(StatsNow()[kWaitRecvSlot], 2u);
    EXPECT_EQ(StatsNow()[kMessageDrop], 0u);

    // A command whose result cannot be sent is dropped; the task goes on.
    ASSERT_TRUE(linux_->SendCommand(TAVUL_CMD_GET_STATUS));
    ASSERT_TRUE(WaitFor([] { return port_host_rpmsg_rx_held() == 1; }));
    hanlde_hps_commands();
    EXPECT_FALSE(linux_->Receive(100ms));

    for (auto &h : held)
        ASSERT_EQ(MAILBOX_release_alloc(&h), 0);
    EXPECT_EQ(port_host_rpmsg_tx_free(), 3u);
    ASSERT_TRUE(linux_->SendCommand(TAVUL_CMD_GET_STATUS));
    ASSERT_TRUE(WaitFor([] { return port_host_rpmsg_rx_held() == 1; }));
    hanlde_hps_commands();
    auto r = linux_->ReceiveType(1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[1], 0);
}

TEST_F(Device, MasterBacksOffFromSilentSlave)
{
    Start();
    struct tavul_cfg c = MakeConfig(TAVUL_MODE_MASTER, kBaud);
    c.slave_enabled[3] = 1;
    c.skip_silent = 1;
    ConfigureDirect(c);
    // Each time-out doubles the back-off (from 1) and skips twice the old back-off in turns.
    std::vector<int> polled;
    // Polls go out at steps 0, 1, 4 and 9, so 0, 2 and then 4 turns are skipped between them.
    for (int step = 0; step < 10; step++) {
        TAVUL_loop();
        polled.push_back(ReadWire(0ms) == Poll(3) ? 1 : 0);
    }
    EXPECT_EQ(polled, (std::vector<int>{1, 1, 0, 0, 1, 0, 0, 0, 0, 1}));

    // Without skipping, the eleventh time-out in a row reports the slave offline.
    c.skip_silent = 0;
    ConfigureDirect(c);
    // Set by hand, since no slave answers in this test; without it the change to offline could not
    // be seen. Ten time-outs leave it at 1 and the eleventh clears it.
    tavul_status.slave_online[3] = 1;
    for (int step = 0; step < 10; step++)
        TAVUL_loop();
    EXPECT_EQ(tavul_status.slave_online[3], 1);
    TAVUL_loop();
    EXPECT_EQ(tavul_status.slave_online[3], 0);
    EXPECT_EQ(slaves_data[3].backoff, TAVUL_BACKOFF_LIMIT);
}

TEST(Timing, TableAndIdleGap)
{
    struct Row {
        uint32_t ct, idle, poll, data;
    };
    // In row 0, 1000000 / 19200 is 52, so a character takes 520 us and the idle gap is 1040. In
    // these rows poll equals 500 + 6 * ct; the last row has ct 0 and therefore 500, while its idle
    // gap comes from the rounded 5 us.
    const Row rows[8] = {{520, 1040, 3620, 10240}, {260, 520, 2060, 10240}, {170, 340, 1520, 10240},
                         {80, 160, 980, 10240},    {40, 80, 740, 5120},     {20, 40, 620, 5120},
                         {10, 20, 560, 5120},      {0, 10, 500, 5120}};
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    ConfigurePort(-1, sv[0]);
    for (uint8_t i = 0; i < 8; i++) {
        struct tavul_cfg c = MakeConfig(TAVUL_MODE_SLAVE, i, 1);
        // The times are set even with the device disabled, which lets the table be checked without
        // starting the bus.
        c.enable = 0;
        ASSERT_EQ(TAVUL_init(reinterpret_cast<const uint8_t *>(&c)), 0);
        EXPECT_EQ(UART_char_tx_time(i), rows[i].ct) << int(i);
        EXPECT_EQ(interchar_timeout_us, rows[i].idle) << int(i);
        EXPECT_EQ(polling_timeout_us, rows[i].poll) << int(i);
        EXPECT_EQ(answer_timeout_us, rows[i].data) << int(i);
        // The gap that ends a frame is never shorter than one character on the wire.
        EXPECT_GE(uint64_t{interchar_timeout_us} * 1000, 10ull * 1000000000ull / baudrate_enum_to_bps[i]);
    }
    struct tavul_cfg bad = MakeConfig(TAVUL_MODE_MASTER, 8);
    EXPECT_EQ(TAVUL_init(reinterpret_cast<const uint8_t *>(&bad)), 1);
    EXPECT_EQ(tavul_cfg.mode, TAVUL_MODE_SLAVE) << "a refused configuration changes nothing";
    port_host_shutdown();
    close(sv[0]);
    close(sv[1]);
}

TEST(Board, BringUpWritesTheRegisters)
{
    struct Expect {
        uint32_t addr, value;
    };
    // Both states of the memory bit start from a reset register log, so a write in the first round
    // cannot satisfy the second.
    for (bool memory_bit_set : {false, true}) {
        port_host_reg_reset();
        port_host_reg_preset(RDC_STAT, RDC_STAT_DID_VALID);
        port_host_reg_preset(SRC_M4_STATUS, memory_bit_set ? 4u : 0u);
        port_host_reg_preset(M4_MEMORY_CTRL, 0x10);
        BOARD_RdcInit();
        BOARD_InitBootPins();
        BOARD_BootClockRUN();
        BOARD_InitMemory();
        const port_reg_write *log = nullptr;
        size_t n = port_host_reg_log(&log);
        // Scans the whole log, so a later write overrides an earlier one; an empty result means
        // the register was not written.
        auto last = [&](uint32_t addr) -> std::optional<uint32_t> {
            std::optional<uint32_t> v;
            for (size_t i = 0; i < n; i++)
                if (log[i].addr == addr)
                    v = log[i].value;
            return v;
        };
        const Expect expect[] = {
            {RDC_MDA(1), 1},
            {0x30330204, 1}, {0x30330208, 1}, {0x3033020C, 1}, {0x30330210, 1},
            {0x30330508, 1}, {0x3033050C, 0},
            {CCM_PLL_CTRL(16), 0x3333}, {CCM_PLL_CTRL(25), 0x3333}, {CCM_PLL_CTRL(37), 0x3333},
            {CCM_TARGET_ROOT(CCM_ROOT_M4), 0x14000001},
            {CCM_TARGET_ROOT(CCM_ROOT_UART4), 0x11000000},
            {CCM_TARGET_ROOT(CCM_ROOT_GPT2), 0x12000003},
            {PLL_FDIV_CTL0(AUDIO_PLL1_GEN_CTRL), (262u << 12) | (2u << 4) | 3u},
            {PLL_FDIV_CTL1(AUDIO_PLL2_GEN_CTRL), 17511},
            {MPU_CTRL, 5},
        };
        for (const auto &e : expect)
            EXPECT_EQ(last(e.addr), std::optional<uint32_t>(e.value)) << std::hex << e.addr;
        // With the bit already set the control register must not be written at all. Otherwise the
        // preset 0x10 has to survive and gain 0x02, giving 0x12.
        EXPECT_EQ(last(M4_MEMORY_CTRL), memory_bit_set ? std::nullopt : std::optional<uint32_t>(0x12));
    }
}

}  // namespace
