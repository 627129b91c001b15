// The image sockets' flow control without a network: the latency models'
// arithmetic (the worked example, an interval of 0, samples before their
// send), the ACK deadline, the retire delays, and the descriptor queue under
// reports, time-outs and holds, with timers that record what is armed; the
// ACK time-out's deadline kept on the shared timer.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "ImageFlowControl.hpp"
#include "TimerBio.h"

namespace image_flow_control_test {

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;

// Deadlines after `now` are armed unless arming is made to fail.
struct RecordingTimers final : ImageFlowTimers {
    bool ArmAckTimeout(uint64_t deadline) override {
        ackDeadlines.push_back(deadline);
        armed = !failArming && deadline > now;
        return armed;
    }
    void CancelAckTimeout() override { armed = false; }
    bool AddReleaseDelay(uint64_t at) override {
        releaseDelays.push_back(at);
        return at > now;
    }
    void CancelReleaseDelays() override { ++releaseCancels; }

    uint64_t now = 0;
    bool failArming = false;
    bool armed = false;
    std::vector<uint64_t> ackDeadlines;
    std::vector<uint64_t> releaseDelays;
    int releaseCancels = 0;
};

class CountedItem final : public ImageWorkItem {
public:
    explicit CountedItem(int shares) : shares_(shares) {}
    bool ReleaseShare() override { return --shares_ == 0; }
    int Shares() const { return shares_; }

private:
    int shares_;
};

LatencyModel Model(LatencyState state, float estimate, float rate, uint64_t lastSent) {
    LatencyModel model;
    model.state = state;
    model.lastEstimationInUs = estimate;
    model.rate = rate;
    model.lastSentTime = lastSent;
    return model;
}

TEST(LatencyModel, UpdatesByTheTable) {
    const float workedRate = 500.0f / std::log(1000001.0f);
    struct Case {
        const char* name;
        LatencyModel model;
        uint64_t sent;
        uint64_t event;
        uint64_t estimate;
        float rate;
        LatencyState state;
    } cases[] = {
        {"first sample", LatencyModel{}, 5000, 17000, 12000, 0.0f, LatencyState::OneSample},
        {"worked example", Model(LatencyState::OneSample, 10000, 0, 1000), 1001000, 1021000, 10500, workedRate,
         LatencyState::Tracking},
        // Tracking, rising: 0.4 of the new rate and 0.6 of the old one.
        {"tracking rises", Model(LatencyState::Tracking, 10000, 0, 1000), 1001000, 1021000, 10500,
         0.4f * workedRate, LatencyState::Tracking},
        // Falling: 9500 from 10000 over 1 s, 0.6 of ln(0.95) / 1e6.
        {"tracking falls", Model(LatencyState::Tracking, 10000, 0, 1000), 1001000, 1001000, 9500,
         0.6f * std::log(0.95f) / 1e6f, LatencyState::Tracking},
        // An interval of 0 updates the estimate, not the rate nor the state.
        {"interval 0, one sample", Model(LatencyState::OneSample, 10000, 0, 7000), 7000, 27000, 10500, 0.0f,
         LatencyState::OneSample},
        {"interval 0, tracking", Model(LatencyState::Tracking, 10000, 5.0f, 7000), 7000, 27000, 10500, 5.0f,
         LatencyState::Tracking},
        // An image sent before the last sample's: no negative interval either.
        {"earlier image", Model(LatencyState::Tracking, 10000, 5.0f, 9000), 7000, 27000, 10500, 5.0f,
         LatencyState::Tracking},
        // An event before its send (a stepped kernel time) is a sample of 0.
        {"event before send", Model(LatencyState::OneSample, 10000, 0, 1000), 1001000, 2000, 9500,
         std::log(0.95f) / 1e6f, LatencyState::Tracking},
        {"zero to zero", Model(LatencyState::OneSample, 0, 0, 1000), 2000, 2000, 0, 0.0f, LatencyState::Tracking},
    };
    for (Case& c : cases) {
        const uint64_t estimate = UpdateLatencyModel(c.model, 42, c.sent, c.event);
        EXPECT_EQ(estimate, c.estimate) << c.name;
        EXPECT_NEAR(c.model.rate, c.rate, std::fabs(c.rate) * 1e-4f + 1e-12f) << c.name;
        EXPECT_EQ(c.model.state, c.state) << c.name;
        EXPECT_EQ(c.model.lastImageId, 42u) << c.name;
        EXPECT_EQ(c.model.lastSentTime, c.sent) << c.name;
    }
    EXPECT_NEAR(workedRate, 36.19f, 0.01f);
}

TEST(LatencyModel, EstimatesByTheTable) {
    struct Case {
        const char* name;
        float estimate, rate, elapsed, overruns, expected;
    } cases[] = {
        {"rising", 10000, 2, 1000000, 0, 10000 + 2 * std::log(1000001.0f)},
        {"rising, 4 overruns", 10000, 2, 1000000, 4, 10000 + 10 * std::log(1000001.0f)},
        {"falling", 10000, -1e-6f, 1000000, 1, 10000 * std::exp(-0.5f)},
        {"no time", 10000, 7, 0, 0, 10000},
        {"negative time", 10000, 7, -5, 0, 10000},
        {"no number", 10000, -1, NAN, NAN, 10000},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(EstimateLatency(c.estimate, c.rate, c.elapsed, c.overruns), c.expected, 0.01f) << c.name;
    }
}

TEST(ImageFlowArithmetic, AckDeadlineRetireDelayAndKernelTimes) {
    const uint64_t t = 5000000000ull;
    EXPECT_EQ(AckDeadline(Model(LatencyState::Tracking, 20000, 0, t - 1000), t, 500000, 0), t + 520000);
    // A growing model lengthens it by (overruns + 1) x rate x ln(elapsed + 1).
    EXPECT_EQ(AckDeadline(Model(LatencyState::Tracking, 20000, 100, t - 999999), t, 500000, 1),
              t + 520000 + static_cast<uint64_t>(200 * std::log(1000000.0f)));

    // What earlier holds took counts against the growth (here 0).
    struct Retire {
        float accumulator;
        int64_t excess;
        int64_t delay;
    } retires[] = {{-1001, 1001, 2000}, {-1000, 1000, 1000}, {-1, 1, 1000}, {0, 0, 0}, {3000, -3000, -2000}};
    for (const Retire& r : retires) {
        const RetireEstimate estimate = EstimateRetire(Model(LatencyState::Tracking, 8000, 0, 1), 50, r.accumulator);
        EXPECT_EQ(estimate.excessUs, r.excess) << r.accumulator;
        EXPECT_EQ(estimate.delayUs, r.delay) << r.accumulator;
    }

    struct Kernel {
        int64_t seconds, nanoseconds, offset;
        uint64_t notAfter, expected;
    } kernels[] = {
        {100, 500999, -99000000, UINT64_MAX, 1000500},
        // A real-time clock stepped back after the report: never after now.
        {100, 0, -99000000, 700000, 700000},
        // Stepped forward: before the monotonic epoch is 0, not a wrap.
        {100, 0, -200000000, UINT64_MAX, 0},
        {-1, 0, 0, UINT64_MAX, 0},
        {INT64_MAX, 0, 0, UINT64_MAX, 0},
    };
    for (const Kernel& k : kernels) {
        EXPECT_EQ(RealTimeToMonotonicUs(k.seconds, k.nanoseconds, k.offset, k.notAfter), k.expected) << k.seconds;
    }
}

// A kernel time of now converts to the monotonic now whatever the board's base time.
TEST(ImageFlowArithmetic, KernelTimesIgnoreTheBoardsBaseTime) {
    const uint64_t savedBase = TIMERBIO_GetBaseTimeNs();
    for (uint64_t base : {TIMERBIO_GetRealTimeNs(), TIMERBIO_GetRealTimeNs() - uint64_t{3600000000000}, uint64_t{0}}) {
        TIMERBIO_SetBaseTimeNs(base);
        const uint64_t real = TIMERBIO_GetRealTimeNs();
        const uint64_t converted =
            RealTimeToMonotonicUs(static_cast<int64_t>(real / 1000000000), static_cast<int64_t>(real % 1000000000),
                                  MonotonicMinusRealTimeUs(), UINT64_MAX);
        const uint64_t monotonic = TIMERBIO_GetMonotonicUs();
        EXPECT_LE(converted, monotonic + 1);
        EXPECT_LT(monotonic - converted, 1000000u * ZUL_TEST_TIME_SCALE);
    }
    TIMERBIO_SetBaseTimeNs(savedBase);
}

constexpr uint64_t Margin = 500000;

// One socket's flow control with recording timers.
struct Stream {
    // Records an image at time `at` (the timers' now follows).
    int Send(uint64_t id, uint64_t at, const SharedPtr<ImageWorkItem>& item = {}, bool flowControlled = true) {
        timers.now = at;
        return flow.Record(id, at, item, flowControlled);
    }
    std::vector<uint64_t> Ids() const {
        std::vector<uint64_t> ids;
        for (const OnFlightDescriptor& d : flow.Descriptors()) {
            ids.push_back(d.imageId);
        }
        return ids;
    }
    std::vector<AckState> States() const {
        std::vector<AckState> states;
        for (const OnFlightDescriptor& d : flow.Descriptors()) {
            states.push_back(d.ackState);
        }
        return states;
    }
    // The first image acknowledged 20000 us after its send.
    void FirstAckSample() {
        Send(1, 1000);
        ASSERT_TRUE(flow.AckReport(1, 21000));
    }

    RecordingTimers timers;
    ImageFlowControl flow{timers, Margin};
};

TEST(ImageFlow, FirstImagesAreIdleAndAViewerWithoutReportsIsDroppedPastTen) {
    Stream s;
    const auto item = MakeShared<CountedItem>(2);
    for (uint64_t id = 1; id <= 11; ++id) {
        EXPECT_EQ(s.Send(id, 1000 * id, item), 0) << id;
    }
    EXPECT_EQ(s.States(), std::vector<AckState>(11, AckState::Idle));
    EXPECT_TRUE(s.timers.ackDeadlines.empty());
    // Nothing is held without a report: the twelfth image is refused, not
    // recorded, and the sender drops the socket.
    EXPECT_EQ(s.Send(12, 12000, item), -2);
    EXPECT_EQ(s.Send(13, 13000, item, false), -2);
    EXPECT_EQ(s.flow.Descriptors().size(), 11u);
    ImageReleaseList released;
    s.flow.ReleaseAll(released);
    EXPECT_TRUE(released.empty());
    // One report keeps the stream going: past ten on flight it only holds
    // with a release delay.
    Stream reported;
    for (uint64_t id = 1; id <= 11; ++id) {
        reported.Send(id, 1000 * id, item);
    }
    reported.flow.RttReport(12000, released);
    EXPECT_GE(reported.Send(12, 12500, item), 0);
    // Without flow control: untracked.
    EXPECT_GE(reported.Send(13, 13000, item, false), 0);
    EXPECT_EQ(reported.flow.Descriptors().back().ackState, AckState::Untracked);
}

TEST(ImageFlow, AckAndRttReportsInEitherOrderCompleteADescriptorOnce) {
    Stream s;
    s.Send(1, 1000);
    s.Send(2, 2000);
    // ACK first: 1 stays until its RTT report.
    ASSERT_TRUE(s.flow.AckReport(1, 21000));
    EXPECT_EQ(s.Ids(), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(s.flow.Ack().state, LatencyState::OneSample);
    EXPECT_EQ(s.flow.Ack().lastEstimationInUs, 20000.0f);
    ImageReleaseList released;
    s.flow.RttReport(31000, released);
    EXPECT_EQ(s.Ids(), (std::vector<uint64_t>{2}));
    EXPECT_EQ(s.flow.Rtt().lastEstimationInUs, 30000.0f);
    // RTT first: 2 leaves at its ACK report.
    s.flow.RttReport(42000, released);
    EXPECT_EQ(s.Ids(), (std::vector<uint64_t>{2}));
    ASSERT_TRUE(s.flow.AckReport(1, 43000));
    EXPECT_TRUE(s.flow.Descriptors().empty());
    EXPECT_EQ(s.flow.Ack().state, LatencyState::Tracking);
    EXPECT_EQ(s.flow.Ack().lastImageId, 2u);
    EXPECT_TRUE(released.empty());
    // Reports with nothing on flight change nothing.
    s.flow.RttReport(50000, released);
    EXPECT_TRUE(s.flow.AckReport(3, 50000));
    EXPECT_EQ(s.flow.Rtt().lastImageId, 2u);
}

TEST(ImageFlow, ArmedDeadlineAndAReportCoveringMoreThanWait) {
    Stream s;
    s.FirstAckSample();
    const uint64_t t = 2000000;
    EXPECT_EQ(s.Send(2, t), 0);
    ASSERT_EQ(s.timers.ackDeadlines, (std::vector<uint64_t>{t + 520000}));
    EXPECT_EQ(s.States(), (std::vector<AckState>{AckState::Idle, AckState::Armed}));
    // The next one waits behind the armed one.
    s.Send(3, t + 10);
    EXPECT_EQ(s.flow.Descriptors().back().ackState, AckState::Idle);

    // Three acknowledged, two waiting: both get the time, the model stays.
    const LatencyModel before = s.flow.Ack();
    EXPECT_TRUE(s.flow.AckReport(3, t + 30000));
    EXPECT_FALSE(s.timers.armed);
    for (const OnFlightDescriptor& d : s.flow.Descriptors()) {
        EXPECT_EQ(d.ackTime, d.imageId == 1 ? 21000u : t + 30000) << d.imageId;
    }
    EXPECT_EQ(s.flow.Ack().lastImageId, before.lastImageId);
    EXPECT_EQ(s.flow.Ack().lastEstimationInUs, before.lastEstimationInUs);
    EXPECT_EQ(s.flow.Ack().state, before.state);
}

TEST(ImageFlow, AnAckReportRearmsTheNextWaitingImage) {
    Stream s;
    s.FirstAckSample();
    s.Send(2, 100000);  // armed
    s.Send(3, 100500);  // idle
    s.Send(4, 101000, {}, false);
    s.Send(5, 101500);
    s.timers.ackDeadlines.clear();
    // 2 acknowledged (sample 20000 again): the time-out moves to 3.
    ASSERT_TRUE(s.flow.AckReport(1, 120000));
    EXPECT_EQ(s.timers.ackDeadlines, (std::vector<uint64_t>{100500 + Margin + 20000}));
    EXPECT_EQ(s.States(), (std::vector<AckState>{AckState::Idle, AckState::Idle, AckState::Armed,
                                                 AckState::Untracked, AckState::Idle}));
    // 3 and the untracked 4 acknowledged: the next is 5, sent too long ago
    // to be armed again: ten overruns in one call, and the socket is to close.
    s.timers.now = 10000000;
    EXPECT_FALSE(s.flow.AckReport(2, 10000000));
    EXPECT_EQ(s.flow.AckOverruns(), ImageFlowControl::MaxAckOverruns);
    EXPECT_EQ(s.flow.Descriptors().back().ackState, AckState::Overrun);
    EXPECT_EQ(s.timers.ackDeadlines.size(), 11u);
}

TEST(ImageFlow, ExpiriesCountOverrunsUntilTheTenthCloses) {
    Stream s;
    s.FirstAckSample();
    // Nothing armed: an expiry changes nothing.
    EXPECT_TRUE(s.flow.AckTimeoutExpired(30000));
    EXPECT_EQ(s.flow.AckOverruns(), 0u);
    EXPECT_TRUE(s.timers.ackDeadlines.empty());

    // A rising ACK model: each overrun lengthens the next deadline.
    s.flow.Ack().rate = 1000.0f;
    s.Send(2, 100000);
    uint64_t last = s.timers.ackDeadlines.back();
    for (uint64_t expiry = 1; expiry < ImageFlowControl::MaxAckOverruns; ++expiry) {
        s.timers.now = last;
        ASSERT_TRUE(s.flow.AckTimeoutExpired(last)) << expiry;
        EXPECT_EQ(s.flow.AckOverruns(), expiry);
        EXPECT_GT(s.timers.ackDeadlines.back(), last);
        last = s.timers.ackDeadlines.back();
    }
    s.timers.now = last;
    EXPECT_FALSE(s.flow.AckTimeoutExpired(last));
    EXPECT_EQ(s.flow.AckOverruns(), ImageFlowControl::MaxAckOverruns);

    // A flat model re-arms at the same deadline, which has passed: the
    // first expiry counts up to the tenth.
    Stream flat;
    flat.FirstAckSample();
    flat.Send(2, 100000);
    flat.timers.now = flat.timers.ackDeadlines.back();
    EXPECT_FALSE(flat.flow.AckTimeoutExpired(flat.timers.now));
    EXPECT_EQ(flat.flow.AckOverruns(), ImageFlowControl::MaxAckOverruns);

    // An ACK report in between resets the count.
    Stream reset;
    reset.FirstAckSample();
    reset.flow.Ack().rate = 1000.0f;
    reset.Send(2, 100000);
    reset.timers.now = reset.timers.ackDeadlines.back();
    ASSERT_TRUE(reset.flow.AckTimeoutExpired(reset.timers.now));
    EXPECT_EQ(reset.flow.AckOverruns(), 1u);
    ASSERT_TRUE(reset.flow.AckReport(1, reset.timers.now + 5));
    EXPECT_EQ(reset.flow.AckOverruns(), 0u);
}

TEST(ImageFlow, TheTenthArmingFailureOfASendRefusesTheImage) {
    Stream s;
    s.FirstAckSample();
    s.timers.failArming = true;
    // Each send fails to arm; an over-covering report stamps it without
    // resetting the count, so the next send finds nothing waiting.
    for (uint64_t id = 2; id <= 10; ++id) {
        ASSERT_EQ(s.Send(id, id * 100000), 0) << id;
        EXPECT_EQ(s.flow.Descriptors().back().ackState, AckState::Overrun);
        EXPECT_EQ(s.flow.AckOverruns(), id - 1);
        ASSERT_TRUE(s.flow.AckReport(2, id * 100000 + 10));
    }
    const std::size_t before = s.flow.Descriptors().size();
    EXPECT_EQ(s.Send(11, 1100000, MakeShared<CountedItem>(1)), -2);
    EXPECT_EQ(s.flow.Descriptors().size(), before);
    EXPECT_EQ(s.flow.Descriptors().back().imageId, 10u);
}

TEST(ImageFlow, HeldImagesComeBackOnRttReportsAndRetireDelays) {
    Stream s;
    s.Send(1, 1000);
    ImageReleaseList released;
    s.flow.RttReport(11000, released);  // RTT estimate 10000
    // A rising model: 1000 x ln(elapsed + 1) beyond the estimate.
    s.flow.Rtt().rate = 1000.0f;
    const uint64_t t = 1000000;
    const auto a = MakeShared<CountedItem>(1);
    const auto b = MakeShared<CountedItem>(1);
    const auto c = MakeShared<CountedItem>(1);
    const auto growth = static_cast<int64_t>(1000.0f * std::log(static_cast<float>(t - 1000) + 1.0f));
    ASSERT_EQ(s.Send(2, t, a), 1);
    EXPECT_EQ(s.timers.releaseDelays, (std::vector<uint64_t>{t + static_cast<uint64_t>((growth + 999) / 1000 * 1000)}));
    EXPECT_EQ(s.flow.RetireAccumulator(), static_cast<float>(growth));
    // Behind a holder: held without a delay of their own.
    ASSERT_EQ(s.Send(3, t + 100, b), 1);
    ASSERT_EQ(s.Send(4, t + 200, c), 1);
    EXPECT_EQ(s.timers.releaseDelays.size(), 1u);

    // 2's RTT report gives a back and schedules b's retire (1 and 2 wait for their ACKs).
    s.timers.now = t + 300;
    s.flow.RttReport(t + 300, released);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].Get(), a.Get());
    EXPECT_GT(s.timers.releaseCancels, 0);
    ASSERT_EQ(s.timers.releaseDelays.size(), 2u);
    EXPECT_GT(s.timers.releaseDelays.back(), s.timers.now);
    EXPECT_TRUE(s.flow.Descriptors()[2].held);
    EXPECT_TRUE(s.flow.Descriptors()[3].held);

    // b's delay passes: b goes back, then c (its growth is covered).
    s.timers.now = s.timers.releaseDelays.back();
    s.flow.ReleaseDelayExpired(released);
    ASSERT_EQ(released.size(), 3u);
    EXPECT_EQ(released[1].Get(), b.Get());
    EXPECT_EQ(released[2].Get(), c.Get());
    EXPECT_FALSE(std::isnan(s.flow.RetireAccumulator()));
    ImageReleaseList atClose;
    s.flow.ReleaseAll(atClose);
    EXPECT_TRUE(atClose.empty());
}

// The ACK time-out's deadline on the shared timer: re-arming and cancelling
// add no delay while one is pending before the deadline, yet every armed
// deadline is reported due at its time, a cancelled one never, and an
// earlier deadline does not wait for a later pending delay.
TEST(ImageFlow, TheAckTimeoutsDeadlineFallsDueOnceWithFewTimerDelays) {
    LazyDeadline deadline;
    std::vector<uint64_t> delays;
    bool failAdding = false;
    const auto add = [&](uint64_t at) {
        delays.push_back(at);
        return !failAdding;
    };

    // Images 1 and 2: one delay, at the first deadline; the report of 1 cancels.
    ASSERT_TRUE(deadline.Arm(1000, 0, add));
    deadline.Cancel();
    ASSERT_TRUE(deadline.Arm(1100, 100, add));
    EXPECT_EQ(delays, (std::vector<uint64_t>{1000}));
    // The delay expires before the deadline: the next one is added for it.
    EXPECT_FALSE(deadline.Expired(1000, add));
    EXPECT_EQ(delays, (std::vector<uint64_t>{1000, 1100}));
    EXPECT_TRUE(deadline.Expired(1100, add));
    // Reported once: a late expiry finds nothing armed.
    EXPECT_FALSE(deadline.Expired(1150, add));

    // Cancelled: its delay expires without a report and without a new delay.
    ASSERT_TRUE(deadline.Arm(2000, 1200, add));
    deadline.Cancel();
    EXPECT_FALSE(deadline.Expired(2000, add));
    EXPECT_EQ(delays.size(), 3u);

    // An earlier deadline than the pending delay gets its own delay.
    ASSERT_TRUE(deadline.Arm(5000, 2100, add));
    ASSERT_TRUE(deadline.Arm(3000, 2200, add));
    EXPECT_EQ(delays, (std::vector<uint64_t>{1000, 1100, 2000, 5000, 3000}));
    EXPECT_TRUE(deadline.Expired(3000, add));
    EXPECT_FALSE(deadline.Expired(5000, add));
    EXPECT_EQ(delays.size(), 5u);

    // Not in the future, or no delay to be had: not armed.
    EXPECT_FALSE(deadline.Arm(6000, 6000, add));
    failAdding = true;
    EXPECT_FALSE(deadline.Arm(7000, 6000, add));
    EXPECT_EQ(deadline.Deadline(), 0u);
    EXPECT_EQ(deadline.PendingAt(), 0u);
}

}  // namespace

}  // namespace image_flow_control_test
