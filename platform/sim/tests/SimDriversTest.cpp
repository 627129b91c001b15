// The simulated-driver framework: drivers answer their paths and log what
// they were asked, GPIO lines are exported like sysfs does it, edges reach
// pollers, and the control socket drives lines from outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceBackend.hpp"
#include "SimDrivers.hpp"

namespace sim_drivers_test {
namespace {

// Test driver that keeps the bytes of the last write and hands them back on every read. Write logs
// its request, while Read and Ioctl leave no line, so the log expected below has none for them.
class EchoDriver : public ZulSim::Driver {
public:
    const char* Name() const override { return "echo"; }
    ssize_t Write(ZulSim::OpenFile& file, const void* data, size_t size) override {
        last.assign(static_cast<const char*>(data), size);
        ZulSim::LogRequest(Name(), "write " + last);
        file.RaiseEvents(POLLIN);
        return static_cast<ssize_t>(size);
    }
    // Copies at most size bytes from the start of the stored text, which stays in place: after
    // "abc" a two-byte read gives "ab", and so does the next one. The event is cleared even when
    // the buffer was too small for the whole text.
    ssize_t Read(ZulSim::OpenFile& file, void* data, size_t size) override {
        const size_t n = std::min(size, last.size());
        std::memcpy(data, last.data(), n);
        file.ClearEvents();
        return static_cast<ssize_t>(n);
    }
    // Request 7 stores 42 through the argument, which must point to an int; other numbers return
    // -ENOTTY before the argument is touched.
    int Ioctl(ZulSim::OpenFile&, unsigned long request, void* argument) override {
        if (request != 7) {
            return -ENOTTY;
        }
        *static_cast<int*>(argument) = 42;
        return 0;
    }
    std::string last;
};

class SimDriversTest : public ::testing::Test {
protected:
    // The process id in the folder name keeps test programs that run side by side apart, and the
    // rm clears what an earlier run with the same id left. The log is cleared after Start, so a
    // test can compare the whole log with its own requests.
    void SetUp() override {
        root = ::testing::TempDir() + "simdrivers_" + std::to_string(::getpid());
        ASSERT_EQ(std::system(("rm -rf '" + root + "' && mkdir -p '" + root + "/sys/class/gpio'").c_str()), 0);
        ASSERT_TRUE(ZulSim::Start(root));
        ZulSim::ClearRequestLog();
    }
    // The simulation stops before its folder is deleted, since its control socket lies under root.
    // A failed rm does not fail the test.
    void TearDown() override {
        ZulSim::Stop();
        ZulSim::SetRoot("");
        [[maybe_unused]] const int status = std::system(("rm -rf '" + root + "'").c_str());
    }
    // Exports a line by writing its decimal number to the export file, and turns the driver's
    // answer into 0 for success or the negative errno. The descriptor is closed on both outcomes.
    int exportGpio(int gpio) {
        const int fd = ZulSim::OpenSimulated("/sys/class/gpio/export", O_WRONLY);
        if (fd < 0) {
            return fd;
        }
        auto file = ZulSim::FindOpenFile(fd);
        const std::string text = std::to_string(gpio);
        const ssize_t result = file->driver->Write(*file, text.data(), text.size());
        ZulSim::CloseSimulated(fd);
        return result < 0 ? static_cast<int>(result) : 0;
    }
    std::string root;
};

TEST_F(SimDriversTest, DriverAnswersItsPathAndTheLogKeepsEveryRequest) {
    auto driver = std::make_shared<EchoDriver>();
    ZulSim::RegisterDriver("/dev/echo0", driver);
    // No driver is registered for this path, and the refused open leaves no line in the log
    // compared at the end.
    EXPECT_EQ(ZulSim::OpenSimulated("/dev/other", O_RDWR), -ENOENT);
    const int fd = ZulSim::OpenSimulated("/dev/echo0", O_RDWR);
    ASSERT_GE(fd, 0);
    auto file = ZulSim::FindOpenFile(fd);
    ASSERT_NE(file, nullptr);

    pollfd waiting{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "nothing to read yet";
    EXPECT_EQ(file->driver->Write(*file, "abc", 3), 3);
    EXPECT_EQ(::poll(&waiting, 1, 5000), 1);
    EXPECT_EQ(file->PendingEvents(), POLLIN);
    char buffer[8] = {};
    EXPECT_EQ(file->driver->Read(*file, buffer, sizeof buffer), 3);
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "reading cleared the event";

    int answer = 0;
    EXPECT_EQ(file->driver->Ioctl(*file, 7, &answer), 0);
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(file->driver->Ioctl(*file, 8, &answer), -ENOTTY);
    EXPECT_EQ(ZulSim::CloseSimulated(fd), 0);
    EXPECT_EQ(ZulSim::CloseSimulated(fd), -EBADF);
    EXPECT_EQ(ZulSim::RequestLog(), (std::vector<std::string>{"echo open /dev/echo0", "echo write abc",
                                                              "echo close /dev/echo0"}));
}

TEST_F(SimDriversTest, TheLogKeepsTheLatestRequestsWithinItsLimit) {
    // A program left running logs without end (the panel's LEDs alone write
    // several lines a second): the oldest lines go, the newest stay in order.
    const std::size_t logged = ZulSim::RequestLogLimit + 3;
    for (std::size_t i = 0; i < logged; ++i) {
        ZulSim::LogRequest("led", std::to_string(i));
    }
    const std::vector<std::string> log = ZulSim::RequestLog();
    ASSERT_EQ(log.size(), ZulSim::RequestLogLimit);
    // The numbers logged run from 0 to the limit + 2; the three oldest, 0, 1 and 2, are gone,
    // which leaves 3 in front.
    EXPECT_EQ(log.front(), "led 3");
    EXPECT_EQ(log.back(), "led " + std::to_string(logged - 1));
    ZulSim::ClearRequestLog();
    ZulSim::LogRequest("led", "after");
    EXPECT_EQ(ZulSim::RequestLog(), std::vector<std::string>{"led after"});
}

TEST_F(SimDriversTest, ExportMakesTheLineFolderOnceAndUnexportRemovesIt) {
    ASSERT_EQ(exportGpio(37), 0);
    struct stat info {};
    EXPECT_EQ(::stat((root + "/sys/class/gpio/gpio37/value").c_str(), &info), 0);
    EXPECT_EQ(exportGpio(37), -EBUSY);
    EXPECT_EQ(exportGpio(-1), -EINVAL);
    const int fd = ZulSim::OpenSimulated("/sys/class/gpio/unexport", O_WRONLY);
    ASSERT_GE(fd, 0);
    auto file = ZulSim::FindOpenFile(fd);
    EXPECT_EQ(file->driver->Write(*file, "37", 2), 2);
    ZulSim::CloseSimulated(fd);
    EXPECT_NE(::stat((root + "/sys/class/gpio/gpio37").c_str(), &info), 0);
}

TEST_F(SimDriversTest, EdgesSignalWatchersOnlyForTheConfiguredDirection) {
    ASSERT_EQ(exportGpio(5), 0);
    const std::string folder = root + "/sys/class/gpio/gpio5";
    // The shell writes the real file under root without going through a driver, so the setting has
    // to take effect from the file's content alone.
    ASSERT_EQ(std::system(("echo rising > '" + folder + "/edge'").c_str()), 0);
    const int valueFd = ::open((folder + "/value").c_str(), O_RDONLY);
    ASSERT_GE(valueFd, 0);
    // The watch takes the device path, but the descriptor of the real file under root. That
    // descriptor is later the key for acknowledging an event and ending the watch, while polls go
    // to the returned eventFd.
    const int eventFd = ZulSim::WatchGpioValueFile("/sys/class/gpio/gpio5/value", valueFd);
    ASSERT_GE(eventFd, 0);
    EXPECT_EQ(ZulSim::WatchGpioValueFile("/sys/class/gpio/gpio5/edge", valueFd), -1);
    pollfd waiting{eventFd, POLLIN, 0};

    EXPECT_TRUE(ZulSim::SetGpioValue(5, 1));
    EXPECT_EQ(::poll(&waiting, 1, 5000), 1);
    ZulSim::AcknowledgeGpioEvent(valueFd);
    EXPECT_EQ(::poll(&waiting, 1, 0), 0);
    EXPECT_TRUE(ZulSim::SetGpioValue(5, 1));
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "no transition";
    EXPECT_TRUE(ZulSim::SetGpioValue(5, 0));
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "falling edge with edge=rising";
    int value = -1;
    EXPECT_TRUE(ZulSim::GetGpioValue(5, value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(ZulSim::SetGpioValue(6, 1)) << "not exported";
    // The watch is keyed by valueFd, so it ends before the close, after which the system may give
    // the same number to another file.
    ZulSim::UnwatchGpioValueFile(valueFd);
    ::close(valueFd);
}

// A watcher that reads late still sees each signalled edge in turn, as it
// would on a line whose interrupts are served at once: a pulse set and
// cleared between two of its reads is not lost. Edges in one direction
// only stay one pending edge.
TEST_F(SimDriversTest, AWatcherReadsEverySignalledEdgeInTurn) {
    // Each case starts from level 0. "both" with 1, 1, 0 has two transitions, as the repeated 1
    // changes nothing, and reads "10"; "rising" with 1, 0, 1 has two rising edges that merge into
    // one pending edge, and reads "1".
    struct Case {
        const char* edge;
        std::vector<int> levels;   // set one after the other before any read
        std::string reads;         // the levels each ready poll's read shows
    } cases[] = {
        {"both", {1, 0, 1, 0}, "1010"},
        {"both", {1, 1, 0}, "10"},
        {"rising", {1, 0, 1}, "1"},
        {"falling", {1, 0, 1, 0}, "0"},
        {"none", {1, 0}, ""},
    };
    ASSERT_EQ(exportGpio(7), 0);
    ZulDevice::SimulatedBackend& backend = ZulSim::Backend();
    for (const Case& c : cases) {
        // The line goes back to 0 before the new descriptor is opened, so this reset cannot count
        // as an edge of the case.
        ASSERT_TRUE(ZulSim::SetGpioValue(7, 0));
        ASSERT_TRUE(ZulSim::WriteRootFile("/sys/class/gpio/gpio7/edge", std::string(c.edge) + "\n"));
        const int fd = backend.Open("/sys/class/gpio/gpio7/value", O_RDONLY | O_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        for (int level : c.levels) {
            ASSERT_TRUE(ZulSim::SetGpioValue(7, level));
        }
        std::string reads;
        // Eight passes are more than the four edges of the longest case: an event that never
        // cleared would make reads too long and fail the comparison instead of looping forever.
        for (int pass = 0; pass < 8; ++pass) {
            pollfd entry{fd, POLLPRI | POLLERR, 0};
            if (backend.Poll(&entry, 1, 0) != 1) {
                break;
            }
            EXPECT_NE(entry.revents & POLLPRI, 0) << c.edge;
            char text[8] = {};
            // The read before left the offset behind its two bytes, the digit and the line end, so
            // each read first goes back to the start.
            ASSERT_EQ(backend.Seek(fd, 0, SEEK_SET), 0);
            ASSERT_EQ(backend.Read(fd, text, sizeof text), 2) << c.edge;
            EXPECT_EQ(text[1], '\n');
            reads += text[0];
        }
        EXPECT_EQ(reads, c.reads) << c.edge;
        char text[8] = {};
        ASSERT_EQ(backend.Seek(fd, 0, SEEK_SET), 0);
        ASSERT_EQ(backend.Read(fd, text, sizeof text), 2);
        EXPECT_EQ(text[0], '0' + c.levels.back()) << c.edge << ": with no edge pending a read shows the line";
        EXPECT_EQ(backend.Close(fd), 0);
    }
}

TEST_F(SimDriversTest, ControlSocketDrivesLinesAndAnswersEachLine) {
    ASSERT_EQ(exportGpio(9), 0);
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = root + "/run/control";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Four commands go out in one write, the last two faulty, so the server has to split the lines
    // itself and carry on after an error.
    const std::string commands = "gpio 9 1\ngpio 9\nbogus\ngpio x 1\n";
    ASSERT_EQ(::write(client, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
    std::string replies;
    char buffer[256];
    // Replies may arrive in pieces, so the loop reads until it has four line ends; poll limits
    // each wait to ten seconds, where a bare read could block for good.
    while (std::count(replies.begin(), replies.end(), '\n') < 4) {
        pollfd waiting{client, POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        replies.append(buffer, static_cast<size_t>(got));
    }
    ::close(client);
    EXPECT_EQ(replies, "ok\n1\nerror unknown command bogus\nerror usage: gpio <n> [0|1]\n");
    int value = 0;
    EXPECT_TRUE(ZulSim::GetGpioValue(9, value));
    EXPECT_EQ(value, 1);
    EXPECT_NE(ZulSim::RunCommand("log").find("gpio gpio9 0->1"), std::string::npos);
}


// Works without the fixture because Stop itself is under test, and makes and removes its own root.
// The client stays connected with half a command sent, so a Stop that waited for it to leave would
// hang the test.
TEST(SimControl, StopDoesNotWaitForAConnectedClient) {
    const std::string root = ::testing::TempDir() + "simstop_" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("rm -rf '" + root + "' && mkdir -p '" + root + "'").c_str()), 0);
    ASSERT_TRUE(ZulSim::Start(root));
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (root + "/run/control").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::write(client, "gpio 1", 6), 6);   // no line end: the server waits for more
    ZulSim::Stop();
    ZulSim::SetRoot("");
    char byte = 0;
    // The read gives 0 at an orderly end, or -1 when the connection is reset with the client's
    // bytes still unread; both are accepted.
    EXPECT_LE(::read(client, &byte, 1), 0) << "the server closed the connection";
    ::close(client);
    [[maybe_unused]] const int status = std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace sim_drivers_test
