// The vector targets that the classifier's Highway code is compiled for;
// include before hwy/foreach_target.h. x86-64: AVX2 (with fused multiply-add)
// chosen at run time, the scalar target otherwise; AArch64: NEON, the
// camera's. Fewer targets keep each dispatching file's compile short.
#pragma once

#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS \
    (HWY_AVX3 | HWY_AVX3_DL | HWY_SSE4 | HWY_SSSE3 | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
