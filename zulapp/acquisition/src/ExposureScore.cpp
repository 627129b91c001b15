/*
 * Turns the centre of an 8-bit grey image into a histogram, and the histogram into a signed score:
 * negative for too dark, positive for too bright, zero for nothing to correct. The shape of the
 * histogram decides which of two rules computes the number. PhotometrySearch consumes such scores,
 * one per Step call, keeps the best setting seen on either side of zero and bisects exposure and
 * gain. After Step returns false the next image must be taken at the setting it left behind; after
 * true that setting is the final choice.
 */
#include "ExposureScore.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ImageSetupSteps.hpp"
#include "MvFocus.h"
#include "MvHistogram.h"
#include "MvRoi.h"

namespace ORK710_NS {

namespace exposure_score {
namespace {

constexpr int32_t TailLimit = 4;

// Bins 8 grey levels wide over [0, 256).
MvHistogram* createExposureHistogram() {
    const int32_t bins[1] = {ExposureBins};
    float range[2] = {0.0f, 256.0f};
    float* ranges[1] = {range};
    return MvCreateHistWDataType(bins, ranges);
}

// The bytes are copied without conversion, so the histogram must hold 32-bit integers. The step of
// dimension 0 gives the distance from one bin to the next.
void readBins(const MvHistogram* hist, int32_t (&bins)[ExposureBins]) {
    const MvMatND& mat = hist->mat;
    for (int32_t i = 0; i < ExposureBins; ++i) {
        std::memcpy(&bins[i], mat.data.ptr + static_cast<ptrdiff_t>(i) * mat.dim[0].step, sizeof bins[i]);
    }
}

int32_t sign(int64_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// The first and the last local minimum of the bins, (0, 31) when there is none.
void firstAndLastMinimum(const int32_t (&h)[ExposureBins], int32_t& first, int32_t& last) {
    first = 0;
    last = ExposureBins - 1;
    int32_t s[ExposureBins - 1];
    for (int32_t i = 0; i < ExposureBins - 1; ++i) {
        // The difference is taken in 64 bits, so two extreme counts cannot overflow it.
        s[i] = sign(static_cast<int64_t>(h[i + 1]) - h[i]);
    }
    int32_t k = 0;
    while (k < ExposureBins - 1 && s[k] == 0) {
        ++k;
    }
    if (k >= ExposureBins - 1) {
        return;
    }
    int32_t previous = s[k];
    bool found = false;
    for (int32_t j = k + 1; j < ExposureBins - 1; ++j) {
        if (s[j] == 0 || s[j] == previous) {
            continue;
        }
        // A fall followed by a rise makes a minimum. Flat stretches are skipped, so the last bin
        // of a flat floor is reported: bins 5, 3, 3, 7 have the signs -1, 0, 1 and give 2. A fall
        // that runs to the last bin without a rise does not count.
        if (previous < 0) {
            if (!found) {
                first = j;
                found = true;
            }
            last = j;
        }
        previous = s[j];
    }
}

// The step of the darkest populated bin and of the top bins.
int32_t stepRule(const int32_t (&h)[ExposureBins], int32_t n) {
    int32_t bins[ExposureBins];
    // The data pointer of the header is writable, so it gets a local copy and the caller's bins
    // stay untouched.
    std::memcpy(bins, h, sizeof bins);
    MvMatND mat{};
    const int32_t sizes[1] = {ExposureBins};
    if (MvInitMatNDHeader(&mat, 1, sizes, MV_32SC1) == nullptr) {
        return 0;
    }
    mat.data.ptr = reinterpret_cast<uint8_t*>(bins);
    const float step = icvEvalExposureStep(&mat, n);
    // The sign is turned and the fraction cut off: a step of 0.25 scores -25, and a step smaller
    // than 0.01 in size scores 0.
    return static_cast<int32_t>(step * -100.0f);
}

// Finds the brightest bin with more than 0.2 % of the pixels and scores its distance from bin 26,
// where the score is 0. Bin 31 gives 19, bin 20 gives -23 and bin 0 gives -100. When no bin
// qualifies the result is -103, darker than a real bin can score.
int32_t brightestBinRule(const int32_t (&h)[ExposureBins], int32_t n) {
    for (int32_t i = ExposureBins - 1; i >= 0; --i) {
        if (static_cast<double>(h[i]) > 0.002 * n) {
            return static_cast<int32_t>(static_cast<float>(26 - i) * -3.846154f);
        }
    }
    return -103;
}

}  // namespace
}  // namespace exposure_score

int32_t ExposureScoreOfHistogram(const int32_t (&h)[ExposureBins], int32_t n) {
    using namespace exposure_score;
    int64_t c[ExposureBins];
    int64_t sum = 0;
    for (int32_t i = 0; i < ExposureBins; ++i) {
        sum += h[i];
        c[i] = sum;
    }
    // The tails are the bins at either end with fewer than q pixels. For 307200 pixels q is 614;
    // below 500 pixels q is 0 and both tails are empty. The loops stop at 31, so the index stays
    // inside the array.
    const auto q = static_cast<int64_t>(std::floor(0.002 * n));
    int32_t dark = 0;
    while (dark < ExposureBins - 1 && h[dark] < q) {
        ++dark;
    }
    int32_t bright = 0;
    while (bright < ExposureBins - 1 && h[ExposureBins - 1 - bright] < q) {
        ++bright;
    }
    int32_t first = 0;
    int32_t last = 0;
    firstAndLastMinimum(h, first, last);
    // A minimum that was found lies at bin 1 or higher, so first == 0 means that there is none.
    const bool balanced = first == 0 && last == ExposureBins - 1 && std::abs(dark - bright) <= TailLimit;
    const auto a75 = static_cast<int64_t>(0.75f * static_cast<float>(n));

    enum class Rule { Step, Brightest, Tail };
    Rule rule = Rule::Tail;
    if (c[first] < a75) {
        // Pixels darker than the first minimum. The test below asks that about three quarters of
        // the image lie at or above that minimum.
        const int64_t before = first == 0 ? 0 : c[first - 1];
        if (bright == 0 && n - before >= a75) {
            rule = Rule::Step;
        } else if (dark > TailLimit && bright <= 1 && !balanced) {
            rule = Rule::Step;
        }
    } else if (bright > 24) {
        rule = Rule::Brightest;
    } else if (bright == 0 || dark > TailLimit) {
        rule = Rule::Step;
    }
    if (rule == Rule::Tail) {
        // Counts the bins between the two tails: dark 6 and bright 12 leave 14 of 32, a narrow
        // histogram, which is scored by its brightest bin.
        if (ExposureBins - dark - bright <= 16) {
            rule = Rule::Brightest;
        } else if (dark > bright + TailLimit) {
            rule = Rule::Step;
        } else if (bright > dark + TailLimit) {
            rule = Rule::Brightest;
        } else if (static_cast<double>(c[31]) <= static_cast<double>(c[30]) + 0.01 * n) {
            return 0;  // the top bin holds almost nothing
        } else {
            rule = Rule::Step;
        }
    }
    return rule == Rule::Brightest ? brightestBinRule(h, n) : stepRule(h, n);
}

int32_t ExposureScoreOfImage(const MvImage* image, bool& depthUnsupported) {
    depthUnsupported = false;
    if (image == nullptr) {
        return ExposureScoreNoImage;
    }
    if (image->depth != MV_DEPTH_8U || image->nChannels != 1) {
        // The 0 returned here is no verdict on the exposure, so the caller must look at the flag
        // before the score.
        depthUnsupported = true;
        return 0;
    }
    MvRoi* roi = MvCreateRoi();
    if (roi == nullptr) {
        return ExposureScoreRegionFailed;
    }
    // Half the width and half the height around the centre: 1280 by 960 gives 640 by 480 around
    // (640, 480). A side of one pixel halves to 0, no region is created and the score stays
    // ExposureScoreRegionFailed.
    roi->x = image->width >> 1;
    roi->y = image->height >> 1;
    roi->width = image->width >> 1;
    roi->height = image->height >> 1;
    roi->angle = 0.0f;
    roi->originMode = MV_ROI_ORIGIN_CENTER;
    roi->regionType = MV_ROI_RECTANGLE;
    int32_t score = ExposureScoreRegionFailed;
    MvImage* region = nullptr;
    MvHistogram* hist = nullptr;
    if (roi->width > 0 && roi->height > 0) {
        region = MvCreateImage(MvSize{roi->width, roi->height}, MV_DEPTH_8U, 1);
    }
    if (region != nullptr && icvExtractRoiRightAngle(image, roi, region, 0) == 0 &&
        (hist = exposure_score::createExposureHistogram()) != nullptr) {
        void* planes[1] = {region};
        MvCalcArrHist(planes, hist);
        int32_t bins[ExposureBins];
        exposure_score::readBins(hist, bins);
        score = ExposureScoreOfHistogram(bins, roi->width * roi->height);
    }
    // Success and failure both come through here once the region of interest exists, so a new
    // early return above would leak.
    MvReleaseHist(&hist);
    MvReleaseImage(&region);
    MvReleaseRoi(&roi);
    return score;
}

int32_t ExposureScoreOfAcquiredImage(const AcquisitionImagePtr& image, bool& depthUnsupported) {
    depthUnsupported = false;
    const ImageSetup::AcquiredMvImage view(image);
    if (view.Get() == nullptr) {
        return ExposureScoreNoImage;
    }
    return ExposureScoreOfImage(view.Get(), depthUnsupported);
}

// ---------------------------------------------------------------- search

PhotometrySearch::PhotometrySearch(int32_t exposureMin, int32_t exposureStart, int32_t gainCount) noexcept
    : exposureLow(exposureMin),
      exposureHigh(exposureStart),
      // The last index of the table: a bisection bounded by the count could
      // name the step one past the end.
      gainHigh(gainCount > 0 ? gainCount - 1 : 0),
      exposure(exposureStart) {}

// Returns true so that callers can pass it straight on as the end of the search.
bool PhotometrySearch::take(const PhotometrySetting& setting) {
    exposure = setting.exposure;
    gainIndex = setting.gainIndex;
    return true;
}

// Picks the recorded setting whose score is closer to zero: -20 against 30 takes the dark one,
// while -30 against 30 is a tie and takes the bright one. The magnitudes are compared in 64 bits
// because that of INT32_MIN does not fit in 32.
bool PhotometrySearch::finalChoice() {
    const bool underSeen = bestUnderScore != INT32_MIN;
    if (underSeen && std::abs(static_cast<int64_t>(bestUnderScore)) < std::abs(static_cast<int64_t>(bestOverScore))) {
        return take(bestUnder);
    }
    return take(bestOver);
}

// Called when the exposure interval is used up. Without a dark image there is nothing to brighten,
// so the best bright one wins. Otherwise the exposure is fixed at the best dark setting and the
// gain continues from its own interval, unless that is used up too.
bool PhotometrySearch::exposureEnd() {
    exposureExhausted = true;
    if (bestUnderScore == INT32_MIN) {
        return take(bestOver);
    }
    if (gainExhausted) {
        return finalChoice();
    }
    exposure = bestUnder.exposure;
    phase = GainBisection;
    gainIndex = (gainLow + gainHigh) / 2;
    return false;
}

// The counterpart for the gain: it is fixed at the best bright setting and the exposure is
// bisected, provided that a bright image was seen and the exposure still has room.
bool PhotometrySearch::gainEnd() {
    gainExhausted = true;
    if (bestOverScore == INT32_MAX || exposureExhausted) {
        return finalChoice();
    }
    gainIndex = bestOver.gainIndex;
    phase = ExposureBisection;
    exposure = (exposureLow + exposureHigh) / 2;
    return false;
}

bool PhotometrySearch::Step(int32_t m) {
    ++images;
    if (m == 0) {
        return true;
    }
    const PhotometrySetting present = Setting();
    if (m < 0) {
        if (m > bestUnderScore) {
            bestUnderScore = m;
            bestUnder = present;
        }
    } else if (m < bestOverScore) {
        bestOverScore = m;
        bestOver = present;
    }
    // Checked after the score has been recorded, so the last permitted image still competes in the
    // final choice.
    if (images >= MaxImages) {
        return finalChoice();
    }
    if (m < 0) {
        switch (phase) {
        case FirstImage:
            // The first image is taken at the upper exposure limit, so a dark one leaves the gain
            // to be raised.
            phase = GainBisection;
            gainIndex = (gainLow + gainHigh) / 2;
            return false;
        case ExposureBisection:
            if (exposure >= exposureHigh) {
                return exposureEnd();
            }
            // With 7 and 8 the midpoint rounds down to 7 and the interval would stop shrinking, so
            // the lower limit jumps to 8. A dark image at 8 then ends the interval.
            exposureLow = exposureHigh - exposureLow < 2 ? exposureHigh : (exposureLow + exposureHigh) / 2;
            exposure = (exposureHigh + exposureLow) / 2;
            return false;
        default:
            if (gainIndex >= gainHigh) {
                return gainEnd();
            }
            gainLow = gainHigh - gainLow < 2 ? gainHigh : (gainLow + gainHigh) / 2;
            gainIndex = (gainHigh + gainLow) / 2;
            return false;
        }
    }
    switch (phase) {
    case FirstImage:
        phase = ExposureBisection;
        exposure = (exposureLow + exposureHigh) / 2;
        return false;
    case ExposureBisection:
        if (exposureLow >= exposure) {
            return exposureEnd();
        }
        // With limits 100 and 1000 the first bright image moves the exposure to 550. A second one
        // sets the upper limit to 550 and the exposure to 325.
        exposureHigh = (exposureLow + exposureHigh) / 2;
        exposure = (exposureLow + exposureHigh) / 2;
        return false;
    default:
        if (gainLow >= gainIndex) {
            return gainEnd();
        }
        gainHigh = (gainLow + gainHigh) / 2;
        gainIndex = (gainLow + gainHigh) / 2;
        return false;
    }
}

}  // namespace ORK710_NS
