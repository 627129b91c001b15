// The simulated focus motor answers "/dev/smotor0" with the motor module's
// own request handling: the status record, moves, the open limit and the
// move counter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "SimDrivers.hpp"
#include "SimFocusMotor.hpp"
#include "smotor.h"

namespace sim_focus_motor_test {
namespace {

// Gives each test its own root folder and two helpers that hand requests straight to the driver of
// an open simulated file.
class SimFocusMotorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name over the six X, so pattern must be a writable array, and
        // root is copied from it only afterwards.
        char pattern[] = "/tmp/simmotorXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_TRUE(ZulSim::Start(root));
    }
    void TearDown() override {
        ZulSim::Stop();
        ZulSim::SetRoot("");
        std::system(("rm -rf '" + root + "'").c_str());
    }
    // Finds the open file behind the descriptor and calls its driver directly; a descriptor the
    // simulation does not know gives -EBADF. Inside the class this name hides the system's ioctl.
    int ioctl(int fd, unsigned long request, void* argument) {
        auto file = ZulSim::FindOpenFile(fd);
        return file ? file->driver->Ioctl(*file, request, argument) : -EBADF;
    }
    // The requests take a pointer, so the by-value parameter serves as their storage for the
    // length of the call.
    int set(int fd, unsigned long request, uint32_t value) { return ioctl(fd, request, &value); }
    std::string root;
};

TEST_F(SimFocusMotorTest, StatusRecordAndMovesGoThroughTheModuleLogic) {
    static_assert(sizeof(smotor_status) == 40);
    const int fd = ZulSim::OpenSimulated("/dev/smotor0", O_RDWR);
    ASSERT_GE(fd, 0);
    smotor_status status{};
    ASSERT_EQ(ioctl(fd, SMOTOR_IOCTL_GET_STATUS, &status), 0);
    EXPECT_EQ(status.test_state, 0u);
    EXPECT_EQ(status.encoder_working, 1u);

    ASSERT_EQ(set(fd, SMOTOR_IOCTL_SET_HOMING, 1), 0);
    ASSERT_EQ(set(fd, SMOTOR_IOCTL_SET_DIRECTION, 1), 0);
    ASSERT_EQ(set(fd, SMOTOR_IOCTL_SET_MOVE_SECURE, 25), 0);
    ASSERT_EQ(ioctl(fd, SMOTOR_IOCTL_GET_STATUS, &status), 0);
    EXPECT_EQ(status.steps, 25);
    ZulSim::FocusMotorState state;
    ASSERT_TRUE(ZulSim::GetFocusMotorState(state));
    EXPECT_EQ(state.rotor, 25);

    uint32_t moves = 0;
    ASSERT_EQ(ioctl(fd, SMOTOR_IOCTL_GET_MOVES_AND_RESET, &moves), 0);
    EXPECT_GT(moves, 25u);   // the homing drove steps too
    ASSERT_EQ(ioctl(fd, SMOTOR_IOCTL_GET_MOVES_AND_RESET, &moves), 0);
    EXPECT_EQ(moves, 0u);

    // A value out of range for a known request gives -EIO, while an unknown request number gives
    // -ENOTTY.
    EXPECT_EQ(set(fd, SMOTOR_IOCTL_SET_RESET, 2), -EIO);
    EXPECT_EQ(set(fd, SMOTOR_IOCTL_SET_DIRECTION, 2), -EIO);
    EXPECT_EQ(ioctl(fd, 0x6400, nullptr), -ENOTTY);

    ASSERT_TRUE(ZulSim::RunFocusMotorSelfTest());
    // The self-test leaves the step position at 0, where the move had left 25, and takes
    // test_state from 0 to 2.
    ASSERT_EQ(ioctl(fd, SMOTOR_IOCTL_GET_STATUS, &status), 0);
    EXPECT_EQ(status.test_state, 2u);
    EXPECT_EQ(status.steps, 0);

    bool logged = false;
    for (const auto& line : ZulSim::RequestLog()) {
        logged = logged || line == "smotor0 SMOTOR_IOCTL_SET_MOVE_SECURE 25";
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(ZulSim::CloseSimulated(fd), 0);
}

TEST_F(SimFocusMotorTest, ControlCommandsSetFaultsAndReadTheState) {
    EXPECT_EQ(ZulSim::RunCommand("smotor steps 42"), "ok");
    // Silencing the encoder does not change the reported state at once: the state read below still
    // shows encoder 1, and the self-test turns it to 0.
    EXPECT_EQ(ZulSim::RunCommand("smotor encoder silent"), "ok");
    EXPECT_EQ(ZulSim::RunCommand("smotor lose 3"), "ok");
    EXPECT_EQ(ZulSim::RunCommand("smotor"), "steps 42 rotor 37 mechanical 0 encoder 1 errors 0");
    for (const char* bad : {"smotor lose x", "smotor lose -1", "smotor encoder maybe", "smotor steps 1e9", "smotor x"}) {
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(ZulSim::RunCommand(bad).rfind("error usage", 0), 0u) << bad;
    }
    // The self-test of a silent encoder gives the encoder up.
    EXPECT_EQ(ZulSim::RunCommand("smotor selftest"), "ok");
    EXPECT_NE(ZulSim::RunCommand("smotor").find("encoder 0"), std::string::npos);
}

// Two descriptors may be open at once: a and b fill both places, the third open gets -EBUSY, and
// closing a makes room for c.
TEST_F(SimFocusMotorTest, ThirdOpenIsRefusedUntilOneIsReleased) {
    const int a = ZulSim::OpenSimulated("/dev/smotor0", O_RDWR);
    const int b = ZulSim::OpenSimulated("/dev/smotor0", O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(ZulSim::OpenSimulated("/dev/smotor0", O_RDWR), -EBUSY);
    ASSERT_EQ(ZulSim::CloseSimulated(a), 0);
    const int c = ZulSim::OpenSimulated("/dev/smotor0", O_RDWR);
    EXPECT_GE(c, 0);
    ZulSim::CloseSimulated(b);
    ZulSim::CloseSimulated(c);
}

}  // namespace
}  // namespace sim_focus_motor_test
