// The flow control of one live image socket: the images sent and not yet
// completed (one descriptor each, oldest first), and two latency models fed
// by the two reports an image gets: the RTT report (the browser's data frame
// after it) and the ACK report (the kernel's report that the browser's TCP
// stack acknowledged its last byte). The ACK model predicts when an image
// should be acknowledged: an image not acknowledged in time is an overrun,
// ten in a row end the socket. The RTT model predicts the time from sending
// to the RTT report: while the prediction grows beyond the estimate the
// socket holds the image's work item (and its buffer) and gives it back at
// the RTT report or when the predicted extra delay has passed.
//
// All times are microseconds of the monotonic clock (TIMERBIO_GetMonotonicUs):
// a step of the wall clock or a new base time of the board clock moves no
// estimate and no deadline. Differences are taken in 64-bit integers before
// they become floats, and a difference that would be negative counts as 0.
//
// ImageFlowControl is not locked: its owner (the image socket) calls it under
// its own lock and gives the released work items back after unlocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SharedPtr;

// A web server work item as the image sockets see it: each socket that
// holds it is one share; the image buffer goes back once every share has.
class ImageWorkItem {
public:
    virtual ~ImageWorkItem() = default;
    // One holder gives its share back: true when it was the last one.
    virtual bool ReleaseShare() = 0;

protected:
    ImageWorkItem() = default;
};
using ImageReleaseList = std::vector<SharedPtr<ImageWorkItem>>;

enum class LatencyState : uint64_t { Tracking = 0, OneSample = 1, NoSample = 2 };

struct LatencyModel {
    static constexpr uint64_t Unknown = UINT64_MAX;
    LatencyState state = LatencyState::NoSample;
    uint64_t lastImageId = 0;
    uint64_t lastSentTime = Unknown;  // sent time of the last sample's image
    float lastEstimationInUs = 0.0f;
    float rate = 0.0f;
    float smoothing = 0.05f;
    float gainRising = 0.4f;
    float gainFalling = 0.6f;
};

// The latency predicted elapsedUs after the last sample's image with
// overruns missed deadlines: a falling rate decays the estimate, a rising
// one adds (overruns + 1) x rate x ln(elapsed + 1).
float EstimateLatency(float lastEstimationInUs, float rate, float elapsedUs, float overruns);
// One sample (event time - sent time) of the image imageId; returns the new
// estimate. An image sent at the same time as the last sample's updates the
// estimate but not the rate.
uint64_t UpdateLatencyModel(LatencyModel& model, uint64_t imageId, uint64_t sentTime, uint64_t eventTime);
// to - from as a float, from 64-bit integers; 0 when to is not later or
// from is unknown.
float ElapsedUs(uint64_t from, uint64_t to);
// When the image sent at sentTime should be acknowledged: the margin plus the
// ACK model's estimate for it.
uint64_t AckDeadline(const LatencyModel& ack, uint64_t sentTime, uint64_t marginUs, uint64_t overruns);
// How much longer than its estimate the RTT model predicts for the image
// sent at sentTime, beyond what earlier holds already account for, and the
// release delay that covers it in whole milliseconds (holds only above 1000).
struct RetireEstimate {
    int64_t excessUs = 0;
    int64_t delayUs = 0;
};
RetireEstimate EstimateRetire(const LatencyModel& rtt, uint64_t sentTime, float retireAccumulatorInUs);
// A kernel time stamp of the real-time clock on the monotonic clock, given
// monotonic minus real time in microseconds; never later than notAfter.
uint64_t RealTimeToMonotonicUs(int64_t seconds, int64_t nanoseconds, int64_t monotonicMinusRealUs,
                               uint64_t notAfter);
// Monotonic minus real-time microseconds now.
int64_t MonotonicMinusRealTimeUs();

enum class AckState : uint32_t { Untracked = 0, Idle = 1, Armed = 2, Overrun = 3 };

struct OnFlightDescriptor {
    static constexpr uint64_t Unknown = UINT64_MAX;
    uint64_t imageId = 0;
    uint64_t sentTime = 0;
    uint64_t rttTime = Unknown;
    uint64_t ackTime = Unknown;
    AckState ackState = AckState::Untracked;
    SharedPtr<ImageWorkItem> held;
};

// The delays of one socket, deadlines on the monotonic clock. The socket has
// at most one ACK time-out; arming replaces nothing (the flow control
// cancels first where it must).
class ImageFlowTimers {
public:
    // False when the deadline is not in the future (or no timer runs).
    virtual bool ArmAckTimeout(uint64_t deadline) = 0;
    virtual void CancelAckTimeout() = 0;
    virtual bool AddReleaseDelay(uint64_t at) = 0;
    virtual void CancelReleaseDelays() = 0;

protected:
    ~ImageFlowTimers() = default;
};

// One time-out on a shared timer that is re-armed and cancelled far more
// often than it expires (the ACK time-out: once per image each): at most
// one timer delay is kept pending for it, and arming or cancelling only
// notes the deadline. A pending delay due before the deadline adds the next
// at its expiry; an arming earlier than the pending delay adds an earlier
// one (the later one then finds nothing due). Not locked: its owner's lock.
class LazyDeadline {
public:
    // addDelay(at) adds a timer delay at at: false when it cannot. False
    // when the deadline is not after now or cannot be armed.
    template <class AddDelay>
    bool Arm(uint64_t deadline, uint64_t now, AddDelay&& addDelay) {
        if (deadline <= now) {
            return false;
        }
        if (pendingAt_ == 0 || pendingAt_ > deadline) {
            if (!addDelay(deadline)) {
                return false;
            }
            pendingAt_ = deadline;
        }
        deadline_ = deadline;
        return true;
    }
    void Cancel() noexcept { deadline_ = 0; }
    // A delay expired at now: true when the deadline has come (it is then
    // cleared); else a delay for it is added unless one is pending.
    template <class AddDelay>
    bool Expired(uint64_t now, AddDelay&& addDelay) {
        if (pendingAt_ != 0 && pendingAt_ <= now) {
            pendingAt_ = 0;
        }
        if (deadline_ == 0) {
            return false;
        }
        if (now < deadline_) {
            if (pendingAt_ == 0 || pendingAt_ > deadline_) {
                pendingAt_ = addDelay(deadline_) ? deadline_ : 0;
            }
            return false;
        }
        deadline_ = 0;
        return true;
    }
    // The timer's delays were cancelled.
    void Forget() noexcept { deadline_ = pendingAt_ = 0; }
    uint64_t Deadline() const noexcept { return deadline_; }
    uint64_t PendingAt() const noexcept { return pendingAt_; }

private:
    uint64_t deadline_ = 0;   // 0: none armed
    uint64_t pendingAt_ = 0;  // expiry of the pending timer delay; 0: none
};

class ImageFlowControl {
public:
    static constexpr uint64_t MaxAckOverruns = 10;
    // Without any RTT report, more images than this on flight drop the
    // socket: a viewer that reports nothing would otherwise hold the images
    // it is sent, with no delay that releases them, and starve the camera's
    // acquisitions of buffers until it closes.
    static constexpr std::size_t MaxOnFlightWithoutSample = 10;

    ImageFlowControl(ImageFlowTimers& timers, uint64_t ackMarginUs) : timers_(timers), marginUs_(ackMarginUs) {}

    // An image about to be written at now: 1 recorded and its work item
    // held, 0 recorded and not held, -2 refused without a record (the tenth
    // ACK overrun in a row, or more images on flight than a viewer without
    // any RTT report may have).
    int Record(uint64_t imageId, uint64_t now, const SharedPtr<ImageWorkItem>& item, bool flowControlled);
    // The RTT report of the oldest image without one, at t.
    void RttReport(uint64_t t, ImageReleaseList& released);
    // The kernel acknowledged the next `messages` images at t: false when
    // the socket is to close (the next deadline cannot be armed).
    bool AckReport(uint64_t messages, uint64_t t);
    // The ACK time-out passed at t: false when the socket is to close.
    bool AckTimeoutExpired(uint64_t t);
    // A release delay passed: the oldest held work item goes back.
    void ReleaseDelayExpired(ImageReleaseList& released);
    // At close: every held work item goes back.
    void ReleaseAll(ImageReleaseList& released);

    const LatencyModel& Rtt() const noexcept { return rtt_; }
    const LatencyModel& Ack() const noexcept { return ack_; }
    LatencyModel& Rtt() noexcept { return rtt_; }
    LatencyModel& Ack() noexcept { return ack_; }
    const std::deque<OnFlightDescriptor>& Descriptors() const noexcept { return onFlightDescriptors_; }
    uint64_t AckOverruns() const noexcept { return ackOverruns_; }
    float RetireAccumulator() const noexcept { return retireAccumulatorInUs_; }

private:
    bool RearmAckTimeout(OnFlightDescriptor& descriptor);
    void RescheduleRetire(ImageReleaseList& released, std::size_t from);

    ImageFlowTimers& timers_;
    const uint64_t marginUs_;
    LatencyModel rtt_;
    float retireAccumulatorInUs_ = 0.0f;
    LatencyModel ack_;
    uint64_t ackOverruns_ = 0;
    std::deque<OnFlightDescriptor> onFlightDescriptors_;
};

}  // namespace ORK710_NS
