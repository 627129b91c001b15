// Initialises the operating-system layer once per test process, before any test runs:
// round-robin as class 0 when this machine allows it, else the normal class.
// GOS_TEST_POLICY=OTHER forces the normal-class configuration (used by the tests that
// check the mapping under SCHED_OTHER in a process of their own).
#include "GosTestSupport.h"

#include "GosDesktop.h"

#include <cstdlib>
#include <cstring>

namespace gos_test_support {
namespace {

bool roundRobin = false;

const bool initialised = [] {
    const char *forced = std::getenv("GOS_TEST_POLICY");
    bool other = forced != nullptr && std::strcmp(forced, "OTHER") == 0;
    roundRobin = !other && GOSDESKTOP_RoundRobinAllowed() != 0;
    return GOSDESKTOP_InitOs(roundRobin ? 1 : 0) == GOS_OK;
}();

} // namespace
}  // namespace gos_test_support

bool gostest::RoundRobinConfigured()
{
    return gos_test_support::initialised && gos_test_support::roundRobin;
}
