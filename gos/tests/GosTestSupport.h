// Shared set-up of the operating-system layer for the gos test binary.
#pragma once

#include "Gos.h"

#include <string>

namespace gostest {

// True when the layer was initialised with round-robin as class 0 (root or RLIMIT_RTPRIO allows it).
bool RoundRobinConfigured();

// Runs everything written to standard output by fn and returns it.
template <typename Fn>
std::string CapturedStdout(Fn &&fn);

} // namespace gostest

#include <gtest/gtest.h>

template <typename Fn>
std::string gostest::CapturedStdout(Fn &&fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}
