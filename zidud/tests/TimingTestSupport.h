// Brings up the operating-system layer, the fine timer and the system timer
// once per test process, for the tests of threads and timers.
#pragma once

namespace zidudtest {

// True when all three are up; safe to call from every test.
bool EnsureTiming();

}  // namespace zidudtest
