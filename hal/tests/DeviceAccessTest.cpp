// The device-access seam in both modes: direct on the given paths, and under
// a simulation root with simulated drivers and pollable GPIO edges.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "HalDeviceAccess.hpp"
#include "HalTestTree.hpp"
#include "SimDrivers.hpp"

namespace device_access_test {

namespace Dev = HalNs::DeviceAccess;

namespace {

// Exercises file access, globbing, ioctl, poll and epoll through one set of calls, first with an
// empty simulation root, where a path reaches the system unchanged, then under generated trees,
// where the same absolute path resolves below the root. The root and the simulator's request log
// are shared by the whole process. A test therefore sets the root itself or through its fixture,
// and one that looks at the log clears it first or reads only its tail.
TEST(DeviceAccessDirect, PathsAreTheSystemsOwn) {
    ASSERT_TRUE(Dev::SetSimulationRoot(""));
    EXPECT_EQ(Dev::SimulationRoot(), "");
    const std::string path = ::testing::TempDir() + "seam_direct_" + std::to_string(::getpid());
    EXPECT_EQ(Dev::SystemPath(path), path);
    const int fd = Dev::Open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Dev::Write(fd, "42\n", 3), 3);
    // The write left the offset at 3; without the rewind the read would meet the end of the file
    // and return 0.
    EXPECT_EQ(Dev::Seek(fd, 0, SEEK_SET), 0);
    char text[8] = {};
    EXPECT_EQ(Dev::Read(fd, text, sizeof text), 3);
    EXPECT_STREQ(text, "42\n");
    pollfd ready{fd, POLLIN, 0};
    EXPECT_EQ(Dev::Poll(&ready, 1, 0), 1) << "a plain file is always ready";
    EXPECT_EQ(Dev::Close(fd), 0);
    std::vector<std::string> matches;
    // Asserted, not expected, because front() on an empty vector is undefined.
    ASSERT_TRUE(Dev::Glob(path + "*", matches));
    EXPECT_EQ(matches.front(), path);
    EXPECT_TRUE(Dev::Exists(path));
    ::unlink(path.c_str());
    EXPECT_FALSE(Dev::Exists(path));
    EXPECT_FALSE(Dev::Glob(path + "*", matches));
    EXPECT_LT(Dev::Open("/dev/illuminator0-not-here", O_RDWR), 0);
    const char* searchPath = std::getenv("PATH");
    EXPECT_EQ(Dev::CommandSearchPath(), searchPath != nullptr ? searchPath : "");
}

class DeviceAccessSimulated : public HalTest::SimulatedTree {};

TEST_F(DeviceAccessSimulated, PathsAreTakenUnderTheRoot) {
    EXPECT_EQ(Dev::SimulationRoot(), root);
    EXPECT_EQ(Dev::SystemPath("/sys/class/gpio/export"), root + "/sys/class/gpio/export");
    const int fd = Dev::Open("/sys/bus/i2c/devices/2-0048/hwmon/hwmon1/temp1_input", O_RDONLY);
    ASSERT_GE(fd, 0);
    char text[16] = {};
    // One byte is held back so that the zeroed buffer always ends in a terminator for the string
    // comparison.
    EXPECT_GT(Dev::Read(fd, text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "38500\n");
    Dev::Close(fd);
    std::vector<std::string> matches;
    ASSERT_TRUE(Dev::Glob("/sys/bus/i2c/devices/*/hwmon/hwmon*/temp1_input", matches));
    // Matches come back without the root, ready to be passed to Open again, and the vector
    // comparison also fixes their order: 1-0010 before 2-0048.
    EXPECT_EQ(matches, (std::vector<std::string>{"/sys/bus/i2c/devices/1-0010/hwmon/hwmon0/temp1_input",
                                                 "/sys/bus/i2c/devices/2-0048/hwmon/hwmon1/temp1_input"}));
    EXPECT_FALSE(Dev::Exists("/etc/hostname")) << "the host's own files are outside the root";
}

TEST_F(DeviceAccessSimulated, CommandsComeFromTheTree) {
    const std::string searchPath = Dev::CommandSearchPath();
    EXPECT_EQ(searchPath, root + "/usr/sbin:" + root + "/usr/bin");
    // The tree's "ip" logs the call and changes nothing.
    const std::string command = "PATH='" + searchPath + "' /bin/sh -c 'ip addr add 10.9.8.7/24 dev eth0'";
    // The shell is named by its absolute path, so the replaced PATH affects only the lookup of
    // "ip", which then resolves inside the tree.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream log(root + "/run/network-commands.log");
    std::string line;
    ASSERT_TRUE(std::getline(log, line));
    EXPECT_EQ(line, "ip addr add 10.9.8.7/24 dev eth0");
}

class CountingDriver : public ZulSim::Driver {
public:
    const char* Name() const override { return "counter"; }
    // Failures are returned as negative errno values; the caller of Dev::Ioctl sees -1 with errno
    // set, as the request 0x6b02 below shows.
    int Ioctl(ZulSim::OpenFile& file, unsigned long request, void* argument) override {
        if (request != 0x6b01) {
            return -ENOTTY;
        }
        *static_cast<int*>(argument) = ++count;
        ZulSim::LogRequest(Name(), "count " + std::to_string(count));
        // Makes the open file readable for poll: the test's first poll returns 0, and the one
        // after this request returns 1.
        file.RaiseEvents(POLLIN);
        return 0;
    }
    int count = 0;
};

TEST_F(DeviceAccessSimulated, DriversAnswerTheirNodes) {
    ZulSim::RegisterDriver("/dev/counter0", std::make_shared<CountingDriver>());
    EXPECT_TRUE(Dev::Exists("/dev/counter0"));
    const int fd = Dev::Open("/dev/counter0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pollfd waiting{fd, POLLIN, 0};
    EXPECT_EQ(Dev::Poll(&waiting, 1, 0), 0);
    int value = 0;
    EXPECT_EQ(Dev::Ioctl(fd, 0x6b01, &value), 0);
    EXPECT_EQ(value, 1);
    // The event is already raised, so 5000 ms is only an upper limit on a slow machine.
    EXPECT_EQ(Dev::Poll(&waiting, 1, 5000), 1);
    EXPECT_EQ(waiting.revents, POLLIN);
    // Cleared so that ENOTTY can only come from the next call.
    errno = 0;
    EXPECT_EQ(Dev::Ioctl(fd, 0x6b02, &value), -1);
    EXPECT_EQ(errno, ENOTTY);
    char byte = 0;
    // CountingDriver overrides no read, so the answer comes from the base driver: -1 with EINVAL.
    EXPECT_EQ(Dev::Read(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Dev::Close(fd), 0);
    const auto log = ZulSim::RequestLog();
    // Guards the subtractions below, which would wrap around with fewer than three entries.
    // Counting from the end ignores older entries, and it also shows that the refused ioctl and
    // read logged nothing between "count 1" and "close".
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3], "counter open /dev/counter0");
    EXPECT_EQ(log[log.size() - 2], "counter count 1");
    EXPECT_EQ(log.back(), "counter close /dev/counter0");
}

// A line exported through the seam, its edges seen by poll and by epoll.
TEST_F(DeviceAccessSimulated, GpioEdgesArePollable) {
    const int exportFd = Dev::Open("/sys/class/gpio/export", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(exportFd, 0);
    EXPECT_EQ(Dev::Write(exportFd, "106", 3), 3);
    Dev::Close(exportFd);
    ASSERT_TRUE(HalTest::WriteText(root + "/sys/class/gpio/gpio106/edge", "both\n"));

    const int fd = Dev::Open("/sys/class/gpio/gpio106/value", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A sysfs GPIO value file reports an edge as POLLPRI with POLLERR, not as POLLIN.
    pollfd waiting{fd, POLLPRI | POLLERR, 0};
    EXPECT_EQ(Dev::Poll(&waiting, 1, 0), 0) << "no edge yet";

    ASSERT_TRUE(ZulSim::SetGpioValue(106, 1));
    ASSERT_EQ(Dev::Poll(&waiting, 1, 5000), 1);
    EXPECT_EQ(waiting.revents, POLLPRI | POLLERR);
    char value[4] = {};
    // The value is read from the start of the file each time; this rewind and read also consume
    // the edge, so the next poll returns 0.
    Dev::Seek(fd, 0, SEEK_SET);
    EXPECT_EQ(Dev::Read(fd, value, 3), 2);
    EXPECT_STREQ(value, "1\n");
    EXPECT_EQ(Dev::Poll(&waiting, 1, 0), 0) << "reading took the notification";

    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epollFd, 0);
    epoll_event interest{};
    interest.events = EPOLLPRI | EPOLLERR;
    // An arbitrary tag that epoll hands back unchanged with the event.
    interest.data.u64 = 0xfeed;
    ASSERT_EQ(Dev::EpollControl(epollFd, EPOLL_CTL_ADD, fd, &interest), 0);
    epoll_event events[2] = {};
    EXPECT_EQ(Dev::EpollWait(epollFd, events, 2, 0), 0);
    // The line goes from 1 to 0, a falling edge, which counts because the edge file was set to
    // "both". This time the change arrives as a text command instead of a direct call.
    ASSERT_EQ(ZulSim::RunCommand("gpio 106 0"), "ok");
    ASSERT_EQ(Dev::EpollWait(epollFd, events, 2, 5000), 1);
    EXPECT_EQ(events[0].data.u64, 0xfeedu);
    EXPECT_EQ(events[0].events, static_cast<uint32_t>(EPOLLPRI | EPOLLERR));
    Dev::Seek(fd, 0, SEEK_SET);
    EXPECT_EQ(Dev::Read(fd, value, 3), 2);
    EXPECT_STREQ(value, "0\n");
    EXPECT_EQ(Dev::EpollWait(epollFd, events, 2, 0), 0);
    // EPOLL_CTL_DEL ignores the event argument, so null is allowed.
    EXPECT_EQ(Dev::EpollControl(epollFd, EPOLL_CTL_DEL, fd, nullptr), 0);
    ::close(epollFd);
    EXPECT_EQ(Dev::Close(fd), 0);
}

}  // namespace

namespace {

// A kept node is opened once per simulated camera: a second simulation
// root has its own drivers and gets its own descriptor.
TEST(DeviceAccessKept, OpenedOncePerSimulationRoot) {
    auto opens = [] {
        size_t count = 0;
        for (const std::string& line : ZulSim::RequestLog()) {
            // The comparison adds 1 or 0, and the substring search works whatever driver name
            // precedes "open".
            count += line.find("open /dev/trigger0") != std::string::npos;
        }
        return count;
    };
    const std::string first = HalTest::GenerateTree("r510q", "kept_first");
    ASSERT_TRUE(Dev::SetSimulationRoot(first));
    ZulSim::ClearRequestLog();
    const int fd = Dev::OpenKept("/dev/trigger0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Dev::OpenKept("/dev/trigger0", O_RDWR | O_CLOEXEC), fd);
    EXPECT_EQ(opens(), 1u);

    const std::string second = HalTest::GenerateTree("r610q", "kept_second");
    ASSERT_TRUE(Dev::SetSimulationRoot(second));
    // Cleared again so that a count of 1 means a new open under the second root, not the one left
    // from the first.
    ZulSim::ClearRequestLog();
    const int again = Dev::OpenKept("/dev/trigger0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(again, 0);
    EXPECT_EQ(opens(), 1u) << "the new camera's driver was asked";
    // The descriptor number is not compared with the first one, since a number alone would not
    // tell which driver answers; the log and this ioctl do.
    EXPECT_EQ(Dev::Ioctl(again, 0x7406, nullptr), 0) << "the descriptor reaches the new driver";
    // Direct mode is restored before the trees are deleted, so that no later test inherits a root
    // that no longer exists.
    Dev::SetSimulationRoot("");
    HalTest::RemoveTree(first);
    HalTest::RemoveTree(second);
}

}  // namespace

}  // namespace device_access_test
