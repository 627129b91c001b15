// The operating-system layer every test process of the stack needs (object
// locks, sockets).
#include <gtest/gtest.h>

#include "GosDesktop.h"

namespace thrift_test_environment {

namespace {

class GosEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(GOSDESKTOP_InitOs(0), GOS_OK); }
};

const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new GosEnvironment);

}  // namespace

}  // namespace thrift_test_environment
