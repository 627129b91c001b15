/* Library initialisation and the process-wide lookup tables. */
#include "MvLibrary.h"

#include "MvError.h"
#include "MvInternal.h"

static MvLibraryState g_state;
static int g_tablesFilled;

void icvFillTables(void)
{
    if (g_tablesFilled) {
        return;
    }
    /* Whole degrees in single precision, scaled by 1024 and rounded to nearest (ties even). */
    const float degree = 0.017453292f;
    for (int k = 0; k < MV_TRIG_TABLE_SIZE; k++) {
        float angle = (float)k * degree;
        g_state.cosTable[k] = icvRoundToInt(icvCosf(angle) * 1024.0f);
        g_state.sinTable[k] = icvRoundToInt(icvSinf(angle) * 1024.0f);
    }
    /* Slopes k * 0.0175 accumulated in single precision; the step whose slope is not below
     * 19.9825 is the last one. */
    g_state.atanTable[0] = 0;
    int k = 1;
    float t = 0.0175f;
    for (; k < MV_ATAN_TABLE_SIZE; k++) {
        float degrees = icvAtanf(t) * 57.29578f;
        g_state.atanTable[k] = (uint8_t)(degrees + 0.5f);
        if (t >= 19.9825f) {
            break;
        }
        t += 0.0175f;
    }
    g_state.atanCount = (k < MV_ATAN_TABLE_SIZE ? k : MV_ATAN_TABLE_SIZE - 1) + 1;
    g_tablesFilled = 1;
}

int32_t MvInitLibrary(int32_t budget)
{
    g_state.initCount++;
    if (g_state.initCount > 1 && budget <= g_state.budget) {
        return MvGetErrStatus();
    }
    /* First initialisation, or a larger budget: start over with empty bookkeeping. */
    g_state.budget = budget;
    (void)MvGetErrStatus(); /* creates the error context when there is none */
    icvSetFloatMode();
    icvResetAllocator();
    icvFillTables();
    return MvGetErrStatus();
}

void MvSetFloatMode(void)
{
    icvSetFloatMode();
}

const MvLibraryState* MvGetLibraryState(void)
{
    icvFillTables();
    return &g_state;
}
