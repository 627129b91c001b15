// JobStorage as a component: started by the Supervisor between the
// finalization queue and the inputs, its stores open while it runs and
// closed after the stop; a second start changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "DigitalIo.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"

namespace job_storage_test {
namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;

// Runs a whole supervisor on its own thread, checks the storage's state while it runs and after it
// stops, then reads the order of the steps from the captured log.
TEST(JobStorageTest, TheSupervisorStartsAndStopsItAsStorageInItsPlace) {
    ASSERT_TRUE(runtimetest::EnsureRuntime());
    const std::string root = storagetest::NewRoot();
    storagetest::UseRoot(root);
    InstallJobStorage();
    // The device components start before the storage and stop after it.
    InstallDigitalIo();
    storagetest::EmptyContext context;
    SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
    // The factory is static, so it outlasts this supervisor unless cleared; the storage already
    // made stays, as the next check shows.
    Supervisor::SetJobStorageFactory(nullptr);
    ASSERT_TRUE(supervisor->jobStorage);
    supervisor->jobStorage->Build(supervisor);

    // Capture begins before the runner thread exists and ends after its join, so the log holds
    // both the start and the stop lines.
    testing::internal::CaptureStdout();
    int32_t result = -1;
    std::thread runner([&] { EXPECT_TRUE(supervisor->Run(result)); });
    ASSERT_TRUE(runtimetest::Eventually([&] { return supervisor->GetRunState() == Supervisor::Running; }));
    EXPECT_TRUE(supervisor->jobStorage->IsStarted());
    EXPECT_TRUE(supervisor->jobStorage->IsKeyValueStoreOpen());
    EXPECT_FALSE(supervisor->jobStorage->Start()) << "started once";
    supervisor->RequestStop();
    // Run returns on the runner thread, so the closed state is checked only after this join.
    runner.join();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(supervisor->jobStorage->IsStarted());
    EXPECT_FALSE(supervisor->jobStorage->IsKeyValueStoreOpen());
    EXPECT_FALSE(supervisor->jobStorage->GetKeyValue()) << "a closed store hands out nothing";

    const size_t queue = log.find("Finalization Queue: Started");
    const size_t starting = log.find("Storage: Starting");
    const size_t started = log.find("Storage: Started");
    const size_t inputs = log.find("Inputs: Starting");
    const size_t inputsStopped = log.find("Inputs: Stopped");
    const size_t stopping = log.find("Storage: Stopping");
    const size_t stopped = log.find("Storage: Stopped");
    const size_t queueStopping = log.find("Finalization Queue: Stopping");
    // npos is the largest size_t, so if this line were missing, "stopping < stopped" would pass
    // for any position found. With it present, a missing "Storage: Stopping" fails that
    // comparison.
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(queue, starting);
    EXPECT_LT(starting, started);
    EXPECT_LT(started, inputs);
    // The stop mirrors the start: inputs end before the storage closes, and the finalization queue
    // outlasts it.
    EXPECT_LT(inputsStopped, stopping);
    EXPECT_LT(stopping, stopped);
    EXPECT_LT(stopped, queueStopping);
    // The test's reference goes before the directory is deleted.
    supervisor.Reset();
    (void)system(("rm -rf " + root).c_str());
}

}  // namespace
}  // namespace job_storage_test
