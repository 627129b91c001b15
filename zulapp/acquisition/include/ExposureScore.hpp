// Exposure score of an acquired image and the exposure and gain search that
// the photometry set-up drives with it. The score is signed: 0 for a well
// exposed image, positive for an over-exposed and negative for an
// under-exposed one; it is computed over a 32-bin grey-level histogram of
// the central half of the image.
#pragma once

#include <cstdint>

#include "AcquisitionWorkItem.hpp"
#include "MvArray.h"

namespace ORK710_NS {

inline constexpr int32_t ExposureBins = 32;
// Scores that mark an image the measure could not look at; both count as
// over-exposed, so that the search moves on.
inline constexpr int32_t ExposureScoreNoImage = 100;
inline constexpr int32_t ExposureScoreRegionFailed = 1000000000;

// The decision over the bins of a 32-bin histogram of pixelCount pixels.
int32_t ExposureScoreOfHistogram(const int32_t (&bins)[ExposureBins], int32_t pixelCount);

// The score of the central half of an 8-bit one-channel image. Another depth
// sets depthUnsupported (score 0): the search must end with what it has.
int32_t ExposureScoreOfImage(const MvImage* image, bool& depthUnsupported);

// The same over an acquired image (packed first when its rows have margins);
// an empty or unusable image scores ExposureScoreNoImage.
int32_t ExposureScoreOfAcquiredImage(const AcquisitionImagePtr& image, bool& depthUnsupported);

// A setting of the search: an exposure time and an index into the gain table.
struct PhotometrySetting {
    int32_t exposure = 0;
    int32_t gainIndex = 0;

    bool operator==(const PhotometrySetting&) const = default;
};

// The bisection over exposure time and gain index. Each score moves the
// setting for the next image, or ends the search with its result in
// `exposure` and `gainIndex`.
class PhotometrySearch {
public:
    // Images after which the search takes the best setting seen, whatever
    // the bisections still want: 33 halvings close any 32-bit exposure
    // range, 12 any gain table the sensors list, twice over for the
    // switches between the two.
    static constexpr int32_t MaxImages = 96;

    enum Phase : int32_t { FirstImage = 0, ExposureBisection = 1, GainBisection = 2 };

    // gainCount must be at least 1 (the caller refuses an empty table).
    PhotometrySearch(int32_t exposureMin, int32_t exposureStart, int32_t gainCount) noexcept;

    // Applies the score of the image taken at the present setting; true when
    // the search has ended (the result is the present setting).
    bool Step(int32_t score);

    PhotometrySetting Setting() const noexcept { return {exposure, gainIndex}; }

    int32_t exposureLow;
    int32_t exposureHigh;
    int32_t gainLow = 0;
    int32_t gainHigh;
    int32_t exposure;
    int32_t gainIndex = 0;
    int32_t bestUnderScore = INT32_MIN;
    PhotometrySetting bestUnder;
    int32_t bestOverScore = INT32_MAX;
    PhotometrySetting bestOver;
    int32_t phase = FirstImage;
    // Set once a bisection has run out; re-entering it would only swing
    // back and forth between the two, so the search then decides.
    bool exposureExhausted = false;
    bool gainExhausted = false;
    int32_t images = 0;

private:
    bool exposureEnd();
    bool gainEnd();
    bool finalChoice();
    bool take(const PhotometrySetting& setting);
};

}  // namespace ORK710_NS
