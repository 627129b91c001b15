/*
 * Learns how long sent images take to get an ACK and an RTT report, then uses both models to
 * notice a peer that stopped answering and to delay images. Record appends descriptors in send
 * order; AckReport and RttReport match reports to the oldest descriptors still lacking that time,
 * so images must be recorded in the order they are sent. Samples go through UpdateLatencyModel,
 * and EstimateLatency turns the models into ACK deadlines and release delays kept by timers_.
 * Expired timers come back through AckTimeoutExpired and ReleaseDelayExpired. A result of -2 or
 * false means the connection should be given up.
 */
#include "ImageFlowControl.hpp"

#include <algorithm>
#include <cmath>

#include "LogPrint.h"
#include "TimerBio.h"

namespace ORK710_NS {

using ULong = unsigned long;

namespace image_flow_control {
namespace {

constexpr const char* FlowModule = "sources/interface/web/ImageWebSocket";

// A non-negative float of microseconds as an integer; beyond 2^62 it is cut
// (no estimate gets there, but a float that big must not become undefined).
uint64_t ToMicros(float value) {
    // The negated comparison also turns NaN into 0; a plain value <= 0 test would let NaN reach
    // the cast, which is undefined.
    if (!(value > 0.0f)) {
        return 0;
    }
    constexpr float Largest = 4.6116860184e18f;  // 2^62
    return value >= Largest ? (1ull << 62) : static_cast<uint64_t>(value);
}

}  // namespace
}  // namespace image_flow_control

// Predicts the latency elapsedUs after the last estimate. The sign of rate picks the curve, so a
// rate only has meaning together with the formula that UpdateLatencyModel inverts to learn it.
float EstimateLatency(float lastEstimationInUs, float rate, float elapsedUs, float overruns) {
    // NaN or negative arguments count as 0: no clock step reaches the checks.
    const float dt = elapsedUs > 0.0f ? elapsedUs : 0.0f;
    const float n = overruns > 0.0f ? overruns : 0.0f;
    if (rate < 0.0f) {
        // Exponential decay keeps a falling latency from going below 0, and overruns flatten it.
        // From 20000 us with rate -0.000001 and dt 100000 the result is about 18097, or 19025 with
        // one overrun.
        const float result = lastEstimationInUs * std::exp(rate * dt / (n + 1.0f));
        if (!(result <= lastEstimationInUs)) {
            RaiseConditionViolation("result <= lastEstimationInUs", image_flow_control::FlowModule, __LINE__);
        }
        return result;
    }
    // Growth is logarithmic, so a long pause does not blow up the estimate; the + 1 makes dt = 0
    // add nothing. From 20000 us with rate 100 and dt 999 the result is about 20691, or 21382 with
    // one overrun.
    const float result = lastEstimationInUs + (n + 1.0f) * rate * std::log(dt + 1.0f);
    if (!(result >= lastEstimationInUs)) {
        RaiseConditionViolation("result >= lastEstimationInUs", image_flow_control::FlowModule, __LINE__);
    }
    return result;
}

float ElapsedUs(uint64_t from, uint64_t to) {
    if (from == LatencyModel::Unknown || to <= from) {
        return 0.0f;
    }
    // Subtract as integers first: a float holds 24 significant bits, so large absolute times would
    // lose their microseconds before the difference was taken.
    return static_cast<float>(to - from);
}

// The first sample sets the estimate alone, the second with a usable interval sets the rate
// outright, and later ones blend into it. Returns the new estimate in whole microseconds. With
// smoothing 0.25, estimate 20000, rate 0 and sample 24000, the next estimate is 21000.
uint64_t UpdateLatencyModel(LatencyModel& model, uint64_t imageId, uint64_t sentTime, uint64_t eventTime) {
    using namespace image_flow_control;
    // An event before its send (a converted kernel time off by a clock step) is a sample of 0.
    const float sample = eventTime > sentTime ? static_cast<float>(eventTime - sentTime) : 0.0f;
    if (model.state == LatencyState::NoSample) {
        model.state = LatencyState::OneSample;
        model.lastEstimationInUs = sample;
    } else {
        const float estimate = model.lastEstimationInUs;
        const float dt = ElapsedUs(model.lastSentTime, sentTime);
        const float predicted = EstimateLatency(estimate, model.rate, dt, 0.0f);
        const float next = model.smoothing * sample + (1.0f - model.smoothing) * predicted;
        // Without an interval there is no rate to learn (it would divide by 0).
        if (dt > 0.0f) {
            float rate = 0.0f;
            if (next < estimate) {
                // Inverse of the decay in EstimateLatency without overruns; change both formulas
                // together.
                rate = std::log(next / estimate) / dt;
                if (!(rate <= 0.0f) && std::isfinite(rate)) {
                    RaiseConditionViolation("result <= 0.0f", FlowModule, __LINE__);
                }
            } else {
                // Inverse of the logarithmic growth: a rise of 1000 us over dt 999 gives a rate of
                // about 144.8.
                rate = (next - estimate) / std::log(dt + 1.0f);
                if (!(rate >= 0.0f) && std::isfinite(rate)) {
                    RaiseConditionViolation("result >= 0.0f", FlowModule, __LINE__);
                }
            }
            // A fall to 0 has no finite rate: the rate stays.
            if (std::isfinite(rate)) {
                if (model.state == LatencyState::OneSample) {
                    model.rate = rate;
                    model.state = LatencyState::Tracking;
                } else {
                    // The gain follows the direction of the rate, not of the latency: a decay that
                    // merely slows down counts as rising.
                    const float gain = model.rate <= rate ? model.gainRising : model.gainFalling;
                    model.rate = gain * rate + (1.0f - gain) * model.rate;
                }
            }
        }
        model.lastEstimationInUs = next;
    }
    model.lastImageId = imageId;
    model.lastSentTime = sentTime;
    return ToMicros(model.lastEstimationInUs);
}

// Absolute time by which the ACK is due, counted from the send. Sent at 1000000 with margin 10000
// and estimate 20000, it is 1030000. With a positive rate, more overruns push it later.
uint64_t AckDeadline(const LatencyModel& ack, uint64_t sentTime, uint64_t marginUs, uint64_t overruns) {
    const float estimate = EstimateLatency(ack.lastEstimationInUs, ack.rate, ElapsedUs(ack.lastSentTime, sentTime),
                                           static_cast<float>(overruns));
    return sentTime + marginUs + image_flow_control::ToMicros(estimate);
}

// Works on the predicted growth over the last estimate, less what earlier delays already absorbed,
// not on the full latency.
RetireEstimate EstimateRetire(const LatencyModel& rtt, uint64_t sentTime, float retireAccumulatorInUs) {
    const float predicted =
        EstimateLatency(rtt.lastEstimationInUs, rtt.rate, ElapsedUs(rtt.lastSentTime, sentTime), 0.0f);
    RetireEstimate result;
    const auto growth = static_cast<int64_t>(predicted - rtt.lastEstimationInUs);
    result.excessUs = static_cast<int64_t>(static_cast<float>(growth) - retireAccumulatorInUs);
    // Rounds a positive excess up to whole milliseconds: 1800 becomes 2000. A negative excess
    // gives 0 or less, which the callers treat as no delay.
    result.delayUs = (result.excessUs + 999) / 1000 * 1000;
    return result;
}

// Converts a real-time stamp using the offset from MonotonicMinusRealTimeUs. Returns 0 if it
// cannot be converted, and never a time later than notAfter.
uint64_t RealTimeToMonotonicUs(int64_t seconds, int64_t nanoseconds, int64_t monotonicMinusRealUs,
                               uint64_t notAfter) {
    // The limit on seconds keeps the product below half the int64_t range, leaving room for the
    // additions that follow.
    if (seconds < 0 || nanoseconds < 0 || seconds > INT64_MAX / 2000000) {
        return 0;
    }
    const int64_t monotonic = seconds * 1000000 + nanoseconds / 1000 + monotonicMinusRealUs;
    if (monotonic <= 0) {
        return 0;
    }
    return std::min(static_cast<uint64_t>(monotonic), notAfter);
}

// The offset holds only until the real-time clock is stepped, so it has to be taken again after
// that.
int64_t MonotonicMinusRealTimeUs() {
    const auto real = static_cast<int64_t>(TIMERBIO_GetRealTimeNs() / 1000);
    return static_cast<int64_t>(TIMERBIO_GetMonotonicUs()) - real;
}

// Returns 1 if the image is held for a later release, 0 if it is not, and -2 to give up. On -2 no
// descriptor is added.
int ImageFlowControl::Record(uint64_t imageId, uint64_t now, const SharedPtr<ImageWorkItem>& item,
                             bool flowControlled) {
    if (rtt_.state == LatencyState::NoSample && onFlightDescriptors_.size() > MaxOnFlightWithoutSample) {
        LogPrint("WebServer: No RTT report for %lu images, disconnecting",
                 static_cast<ULong>(onFlightDescriptors_.size()));
        return -2;
    }
    LogPrint("WebServer: Image %lu sent at %lu", static_cast<ULong>(imageId), static_cast<ULong>(now));
    AckState ackState = AckState::Untracked;
    if (flowControlled) {
        // Only one ACK time-out runs at a time. While an earlier image still waits, this one stays
        // Idle, and AckReport arms it when its turn comes.
        const bool waiting = std::any_of(onFlightDescriptors_.begin(), onFlightDescriptors_.end(),
                                         [](const OnFlightDescriptor& d) { return d.ackTime == d.Unknown; });
        if (ack_.state == LatencyState::NoSample || waiting) {
            ackState = AckState::Idle;
        } else {
            const uint64_t deadline = AckDeadline(ack_, now, marginUs_, ackOverruns_);
            LogPrint("WebServer: Image %lu estimated ACK within %lu", static_cast<ULong>(imageId),
                     static_cast<ULong>(deadline));
            if (timers_.ArmAckTimeout(deadline)) {
                ackState = AckState::Armed;
            } else {
                ackState = AckState::Overrun;
                if (++ackOverruns_ >= MaxAckOverruns) {
                    return -2;
                }
            }
        }
    }

    bool hold = false;
    // Behind a held image this one must be held too, or it would overtake it. It gets no timer
    // yet; RescheduleRetire works out its delay later.
    if (std::any_of(onFlightDescriptors_.begin(), onFlightDescriptors_.end(),
                    [](const OnFlightDescriptor& d) { return static_cast<bool>(d.held); })) {
        hold = true;
    } else if (rtt_.state != LatencyState::NoSample) {
        const RetireEstimate retire = EstimateRetire(rtt_, now, retireAccumulatorInUs_);
        if (retire.delayUs > 1000) {
            // The accumulator becomes the total growth already absorbed, so later images wait only
            // for what is new. Growth 2300 gives delay 3000 and accumulator 2300; growth 4500 next
            // gives excess 2200.
            retireAccumulatorInUs_ = static_cast<float>(retire.excessUs) + retireAccumulatorInUs_;
            LogPrint("WebServer: Image %lu estimated retire within %lu usec", static_cast<ULong>(imageId),
                     static_cast<ULong>(retire.delayUs));
            hold = timers_.AddReleaseDelay(now + static_cast<uint64_t>(retire.delayUs));
        }
    }
    hold = hold && static_cast<bool>(item);

    OnFlightDescriptor descriptor;
    descriptor.imageId = imageId;
    descriptor.sentTime = now;
    descriptor.ackState = ackState;
    if (hold) {
        descriptor.held = item;
    }
    onFlightDescriptors_.push_back(std::move(descriptor));
    return hold ? 1 : 0;
}

// Applies one RTT report to the oldest image without one, and releases that image if it was held.
void ImageFlowControl::RttReport(uint64_t t, ImageReleaseList& released) {
    if (onFlightDescriptors_.empty()) {
        return;
    }
    // The old delays rest on the previous estimate. A held image has no RTT time yet, so if the
    // search below finds nothing, no held image is left without a timer.
    timers_.CancelReleaseDelays();
    const auto found = std::find_if(onFlightDescriptors_.begin(), onFlightDescriptors_.end(),
                                    [](const OnFlightDescriptor& d) { return d.rttTime == d.Unknown; });
    if (found == onFlightDescriptors_.end()) {
        return;
    }
    std::size_t index = static_cast<std::size_t>(found - onFlightDescriptors_.begin());
    OnFlightDescriptor& descriptor = *found;
    descriptor.rttTime = t;
    if (descriptor.held) {
        released.push_back(std::move(descriptor.held));
        descriptor.held = SharedPtr<ImageWorkItem>();
    }
    // Growth is measured from the last estimate, which the update replaces, so the absorbed part
    // starts again from 0 before RescheduleRetire uses it.
    retireAccumulatorInUs_ = 0.0f;
    const uint64_t model = UpdateLatencyModel(rtt_, descriptor.imageId, descriptor.sentTime, t);
    LogPrint("WebServer: Received RTT Report at image %lu sent at %lu Sample RTT %lu usec, Model RTT %lu usec",
             static_cast<ULong>(descriptor.imageId), static_cast<ULong>(descriptor.sentTime),
             static_cast<ULong>(t > descriptor.sentTime ? t - descriptor.sentTime : 0), static_cast<ULong>(model));
    // Erasing invalidates found and descriptor, hence the index and the logging beforehand. If
    // index 2 is erased, its successor is now at 2; otherwise it is at 3.
    if (descriptor.ackTime != descriptor.Unknown) {
        onFlightDescriptors_.erase(found);
    } else {
        ++index;
    }
    RescheduleRetire(released, index);
}

// Marks the oldest unacknowledged images, as many as messages says, and learns from the last of
// them only. False comes only from RearmAckTimeout running out of overruns.
bool ImageFlowControl::AckReport(uint64_t messages, uint64_t t) {
    if (onFlightDescriptors_.empty() || messages == 0) {
        return true;
    }
    timers_.CancelAckTimeout();
    uint64_t stamped = 0;
    bool armedSeen = false;
    std::size_t last = 0;
    for (std::size_t i = 0; i < onFlightDescriptors_.size() && stamped < messages; ++i) {
        OnFlightDescriptor& d = onFlightDescriptors_[i];
        if (d.ackTime != d.Unknown) {
            continue;
        }
        d.ackTime = t;
        if (d.ackState == AckState::Armed) {
            armedSeen = true;
            d.ackState = AckState::Idle;
        } else if (d.ackState == AckState::Overrun) {
            d.ackState = AckState::Idle;
        }
        ++stamped;
        last = i;
    }
    // More acknowledged than waited: the times are set, the model learns nothing.
    if (stamped < messages) {
        return true;
    }
    if (!armedSeen) {
        // The time-out was cancelled: the armed image after these is idle again.
        for (std::size_t i = last + 1; i < onFlightDescriptors_.size(); ++i) {
            OnFlightDescriptor& d = onFlightDescriptors_[i];
            if (d.ackState == AckState::Overrun) {
                d.ackState = AckState::Idle;
            } else if (d.ackState == AckState::Armed) {
                d.ackState = AckState::Idle;
                break;
            }
        }
    }
    // Must come before the rearm below, so that the next deadline is not stretched by overruns
    // that this ACK has settled.
    ackOverruns_ = 0;
    const OnFlightDescriptor& acknowledged = onFlightDescriptors_[last];
    const uint64_t model = UpdateLatencyModel(ack_, acknowledged.imageId, acknowledged.sentTime, t);
    LogPrint("WebServer: Received ACK Report at image %lu sent at %lu Sample ACK %lu usec, Model ACK %lu usec",
             static_cast<ULong>(acknowledged.imageId), static_cast<ULong>(acknowledged.sentTime),
             static_cast<ULong>(t > acknowledged.sentTime ? t - acknowledged.sentTime : 0),
             static_cast<ULong>(model));

    // The next image still waiting for its ACK, found before the completed ones leave.
    std::size_t next = last + 1;
    while (next < onFlightDescriptors_.size() && (onFlightDescriptors_[next].ackTime != OnFlightDescriptor::Unknown ||
                                                  onFlightDescriptors_[next].ackState == AckState::Untracked)) {
        ++next;
    }
    const auto completedEnd = onFlightDescriptors_.begin() + static_cast<std::ptrdiff_t>(last + 1);
    // Drops images with both times known and keeps the others in order, since RttReport still has
    // to find them.
    const auto kept = std::remove_if(onFlightDescriptors_.begin(), completedEnd, [](const OnFlightDescriptor& d) {
        return d.rttTime != d.Unknown && d.ackTime != d.Unknown;
    });
    const auto removed = static_cast<std::size_t>(completedEnd - kept);
    onFlightDescriptors_.erase(kept, completedEnd);
    // Moves the index along with the erased elements: next 5 with two removed becomes 3.
    next -= removed;
    if (ack_.state == LatencyState::NoSample || next >= onFlightDescriptors_.size()) {
        return true;
    }
    return RearmAckTimeout(onFlightDescriptors_[next]);
}

// Each refused deadline counts as an overrun and the next try uses the higher count. The loop ends
// when a timer is armed or MaxAckOverruns is reached.
bool ImageFlowControl::RearmAckTimeout(OnFlightDescriptor& descriptor) {
    for (;;) {
        const uint64_t deadline = AckDeadline(ack_, descriptor.sentTime, marginUs_, ackOverruns_);
        if (timers_.ArmAckTimeout(deadline)) {
            LogPrint("WebServer: Image %lu re-estimated ACK within %lu", static_cast<ULong>(descriptor.imageId),
                     static_cast<ULong>(deadline));
            descriptor.ackState = AckState::Armed;
            return true;
        }
        descriptor.ackState = AckState::Overrun;
        if (++ackOverruns_ >= MaxAckOverruns) {
            return false;
        }
        LogPrint("WebServer: Image %lu re-estimated ACK overrun at %lu, overrun = %lu",
                 static_cast<ULong>(descriptor.imageId), static_cast<ULong>(deadline),
                 static_cast<ULong>(ackOverruns_));
    }
}

// An expiry with no armed image is ignored. Otherwise the new deadline still counts from the send
// time, not from t.
bool ImageFlowControl::AckTimeoutExpired(uint64_t t) {
    const auto armed = std::find_if(onFlightDescriptors_.begin(), onFlightDescriptors_.end(),
                                    [](const OnFlightDescriptor& d) { return d.ackState == AckState::Armed; });
    if (armed == onFlightDescriptors_.end()) {
        return true;
    }
    armed->ackState = AckState::Overrun;
    LogPrint("WebServer: Image %lu sent at %lu overrun ACK at %lu, overrun = %lu", static_cast<ULong>(armed->imageId),
             static_cast<ULong>(armed->sentTime), static_cast<ULong>(t), static_cast<ULong>(ackOverruns_));
    ++ackOverruns_;
    if (ackOverruns_ < MaxAckOverruns && RearmAckTimeout(*armed)) {
        return true;
    }
    LogPrint("WebServer: Too ACK missed disconneting");
    return false;
}

// Releases the oldest held image, then looks at those behind it; the accumulator is kept because
// the model has not changed.
void ImageFlowControl::ReleaseDelayExpired(ImageReleaseList& released) {
    const auto holder = std::find_if(onFlightDescriptors_.begin(), onFlightDescriptors_.end(),
                                     [](const OnFlightDescriptor& d) { return static_cast<bool>(d.held); });
    if (holder == onFlightDescriptors_.end()) {
        return;
    }
    released.push_back(std::move(holder->held));
    holder->held = SharedPtr<ImageWorkItem>();
    RescheduleRetire(released, static_cast<std::size_t>(holder - onFlightDescriptors_.begin()) + 1);
}

// Walks the held images in send order, releasing them until one needs a delay that the timer
// accepts. That one and those behind it stay held, which preserves the order.
void ImageFlowControl::RescheduleRetire(ImageReleaseList& released, std::size_t from) {
    if (rtt_.state == LatencyState::NoSample) {
        return;
    }
    for (std::size_t i = from; i < onFlightDescriptors_.size(); ++i) {
        OnFlightDescriptor& d = onFlightDescriptors_[i];
        if (!d.held) {
            continue;
        }
        const RetireEstimate retire = EstimateRetire(rtt_, d.sentTime, retireAccumulatorInUs_);
        if (retire.delayUs > 1000) {
            retireAccumulatorInUs_ = static_cast<float>(retire.excessUs) + retireAccumulatorInUs_;
            LogPrint("WebServer: Image %lu re-estimated retire within %lu usec", static_cast<ULong>(d.imageId),
                     static_cast<ULong>(retire.delayUs));
            if (timers_.AddReleaseDelay(d.sentTime + static_cast<uint64_t>(retire.delayUs))) {
                return;
            }
        }
        released.push_back(std::move(d.held));
        // A null held is what marks an image as not held, so it is reset explicitly after the
        // move.
        d.held = SharedPtr<ImageWorkItem>();
    }
}

// Descriptors stay in the list, so later reports still match their images. A release delay that
// expires afterwards finds no holder and does nothing.
void ImageFlowControl::ReleaseAll(ImageReleaseList& released) {
    for (OnFlightDescriptor& d : onFlightDescriptors_) {
        if (d.held) {
            released.push_back(std::move(d.held));
            d.held = SharedPtr<ImageWorkItem>();
        }
    }
}

}  // namespace ORK710_NS
