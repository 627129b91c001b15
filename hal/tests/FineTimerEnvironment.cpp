// The fine timer runs in every test process, as it does in the program
// before the hardware context is built: the virtual sensor ends its
// acquisitions on it.
#include <gtest/gtest.h>

#include "GosDesktop.h"

namespace fine_timer_environment {

namespace {

class FineTimerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(GOSDESKTOP_InitFineTimer(), GOS_OK); }
};

const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new FineTimerEnvironment);

}  // namespace

}  // namespace fine_timer_environment
