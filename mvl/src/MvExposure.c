/* Exposure step from a 32-bin grey-level histogram. */
#include <string.h>

#include "MvError.h"
#include "MvFocus.h"
#include "MvInternal.h"

#define ICV_EXPOSURE_BINS 32

float icvEvalExposureStep(const void* bins, int32_t pixelCount)
{
    static const char func[] = "icvEvalExposureStep";
    const MvMatND* mat = bins;
    if (!MV_ASSERT(MV_IS_MATND(mat), func) ||
        !MV_ASSERT(mat->dims == 1 && mat->dim[0].size == ICV_EXPOSURE_BINS, func) ||
        !MV_ASSERT(MV_MAT_TYPE(mat->type) == MV_32SC1, func)) {
        return 0.0f;
    }
    int32_t c[ICV_EXPOSURE_BINS];
    for (int32_t i = 0; i < ICV_EXPOSURE_BINS; i++) {
        memcpy(&c[i], mat->data.ptr + (ptrdiff_t)i * mat->dim[0].step, sizeof c[i]);
    }
    const double n = pixelCount;
    int32_t first = 0;
    /* Finds the darkest bin holding more than 0.2% of the pixels; with 1000 pixels it needs at
       least 3. */
    while (first < ICV_EXPOSURE_BINS && !((double)c[first] > 0.002 * n)) {
        first++;
    }
    if (first == ICV_EXPOSURE_BINS) {
        /* The same value the formula below would give for first = 32: 28 steps of 0.037037. */
        return -1.0370370f;
    }
    if (first > 5) {
        /* The step grows with the empty dark range: first = 10 gives about -0.222. */
        return -0.037037037f * (float)(first - 4);
    }
    const double top = (double)c[29] + (double)c[30] + (double)c[31];
    if (top <= 0.01 * n) {
        return 0.0f;
    }
    /* A small isolated peak in the last bin is tolerated: of 1000 pixels, 40 in bin 31 against 5
       in bin 30 gives 0. */
    if ((double)c[31] <= 0.05 * n && (double)c[31] > 5.0 * (double)c[30]) {
        return 0.0f;
    }
    if (top <= 0.3 * n) {
        return -0.25f;
    }
    if (top <= 0.5 * n) {
        return -0.5f;
    }
    return -0.7f;
}
