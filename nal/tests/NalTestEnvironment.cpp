// The operating-system layer every network-layer test process needs.
#include <gtest/gtest.h>

#include "GosDesktop.h"

namespace nal_test_environment {

namespace {

// The layer's mutexes and tasks need the operating-system layer.
class GosEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(GOSDESKTOP_InitOs(0), GOS_OK); }
};

const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new GosEnvironment);

}  // namespace

}  // namespace nal_test_environment
