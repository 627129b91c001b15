// A configuration interface built over a Supervisor alone (no store, no
// acquisition: the interface's own Build would need the acquisition), for
// binding tests that call methods without a session.
#pragma once

#include <gtest/gtest.h>

#include "ConfigurationInterface.hpp"
#include "RuntimeFakeDevices.h"
#include "ThreadPoolTestSupport.h"

namespace rpctest {

class StorelessBindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        using VivedOzuzoveDezezazudNs::MakeShared;
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        supervisor = MakeShared<ORK710_NS::Supervisor>(context, ::CommandLineSettings{});
        ASSERT_TRUE(supervisor);
        configuration = MakeShared<ORK710_NS::ConfigurationInterface>(
            ORK710_NS::ConfigurationInterface::Options{},
            VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>());
        ASSERT_TRUE(configuration);
        configuration->HierarchicalConfigurator::Build(supervisor);
    }

    runtimetest::FakeContext context;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::Supervisor> supervisor;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ConfigurationInterface> configuration;
};

}  // namespace rpctest
