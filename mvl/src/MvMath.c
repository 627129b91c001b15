/* Floating-point mode, reproducible trigonometry and rounding of the library. */
#include <fenv.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>

#include "MvInternal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

void icvPrint(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
}

void icvSetFloatMode(void)
{
    fesetround(FE_TONEAREST);
#if defined(__x86_64__) || defined(__i386__)
    /* MXCSR: FTZ (bit 15) flushes subnormal results, DAZ (bit 6) subnormal inputs. */
    _mm_setcsr(_mm_getcsr() | 0x8040u);
#elif defined(__aarch64__)
    /* FPCR.FZ (bit 24) flushes subnormal inputs and results to zero. */
    uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    fpcr |= (uint64_t)1 << 24;
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#endif
}

/* The functions below use only IEEE-754 basic double operations (the library is built with
 * -ffp-contract=off), which every target rounds alike; the double result is accurate far
 * beyond single precision before its one rounding to float. */

static const double icvPiOver2Hi = 1.57079632673412561417e+00;  /* 33 leading bits */
static const double icvPiOver2Lo = 6.07710050650619224932e-11;  /* pi/2 - icvPiOver2Hi */
static const double icvTwoOverPi = 6.36619772367581382433e-01;

/* sin and cos of r, |r| <= pi/4: Taylor series, the first omitted term below 1e-19. */
static double icvSinPoly(double r)
{
    double r2 = r * r;
    double p = 1.0 / 355687428096000.0; /* 1/17! */
    p = p * r2 - 1.0 / 1307674368000.0;
    p = p * r2 + 1.0 / 6227020800.0;
    p = p * r2 - 1.0 / 39916800.0;
    p = p * r2 + 1.0 / 362880.0;
    p = p * r2 - 1.0 / 5040.0;
    p = p * r2 + 1.0 / 120.0;
    p = p * r2 - 1.0 / 6.0;
    return r + r * (r2 * p);
}

static double icvCosPoly(double r)
{
    double r2 = r * r;
    double p = 1.0 / 6402373705728000.0; /* 1/18! */
    p = p * r2 - 1.0 / 20922789888000.0;
    p = p * r2 + 1.0 / 87178291200.0;
    p = p * r2 - 1.0 / 479001600.0;
    p = p * r2 + 1.0 / 3628800.0;
    p = p * r2 - 1.0 / 40320.0;
    p = p * r2 + 1.0 / 720.0;
    p = p * r2 - 1.0 / 24.0;
    p = p * r2 + 0.5;
    return 1.0 - r2 * p;
}

/* Reduces x by multiples of pi/2: remainder and quadrant 0..3. */
static double icvReduce(double x, int* quadrant)
{
    double n = nearbyint(x * icvTwoOverPi);
    double r = (x - n * icvPiOver2Hi) - n * icvPiOver2Lo;
    double q = fmod(n, 4.0);
    if (q < 0) {
        q += 4.0;
    }
    *quadrant = (int)q;
    return r;
}

float icvSinf(float x)
{
    if (!isfinite(x)) {
        return NAN;
    }
    int q;
    double r = icvReduce(x, &q);
    switch (q) {
    case 0: return (float)icvSinPoly(r);
    case 1: return (float)icvCosPoly(r);
    case 2: return (float)-icvSinPoly(r);
    default: return (float)-icvCosPoly(r);
    }
}

float icvCosf(float x)
{
    if (!isfinite(x)) {
        return NAN;
    }
    int q;
    double r = icvReduce(x, &q);
    switch (q) {
    case 0: return (float)icvCosPoly(r);
    case 1: return (float)-icvSinPoly(r);
    case 2: return (float)-icvCosPoly(r);
    default: return (float)icvSinPoly(r);
    }
}

float icvAtanf(float x)
{
    if (isnan(x)) {
        return x;
    }
    static const double pi2 = 1.57079632679489661923;
    static const double pi6 = 0.52359877559829887308;
    static const double sqrt3 = 1.73205080756887729353;
    static const double tan15 = 0.26794919243112270647; /* tan(pi/12) */
    double a = fabs((double)x);
    int inverted = 0;
    if (a > 1.0) {
        a = 1.0 / a; /* 1/inf = 0 gives pi/2 */
        inverted = 1;
    }
    double offset = 0.0;
    if (a > tan15) {
        /* atan(a) = pi/6 + atan((a*sqrt3 - 1) / (a + sqrt3)), the argument now below tan15 */
        a = (a * sqrt3 - 1.0) / (a + sqrt3);
        offset = pi6;
    }
    /* Alternating series; |a| <= 0.268, so 21 terms leave an error below 1e-24. */
    double a2 = a * a;
    double sum = 0.0;
    for (int k = 41; k >= 3; k -= 2) {
        sum = a2 * ((((k / 2) & 1) ? -1.0 : 1.0) / k + sum);
    }
    double result = offset + (a + a * sum);
    if (inverted) {
        result = pi2 - result;
    }
    return (float)(x < 0 ? -result : result);
}

int32_t icvRoundToInt(float value)
{
    if (isnan(value)) {
        return 0;
    }
    if (value >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (value <= -2147483648.0f) {
        return INT32_MIN;
    }
    return (int32_t)nearbyintf(value);
}
