// The simulated device drivers: the PWM controller's rules, LED-class
// brightness, the max14821 channel files, the digital-I/O manager, the
// illuminator controller and the DAC files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DeviceBackend.hpp"
#include "SimDrivers.hpp"

namespace sim_device_drivers_test {
namespace {

// Checks the simulated drivers against a small tree of device files built in a temporary
// directory. Text files are written through a driver and read back from the tree by path, while
// character devices take raw ioctl records through the open file's driver. What cannot be read
// back is checked in the request log. The tree must exist before the simulation starts, and the
// log is cleared after that, so each test sees only what it caused itself.
class SimDeviceDrivers : public ::testing::Test {
protected:
    void SetUp() override {
        root = ::testing::TempDir() + "simdevices_" + std::to_string(::getpid());
        // Leftovers under the same process id are removed first. The maximum of 100 is what the
        // LED tests see larger values cut to, and only stage 1 of the max14821 is created, which a
        // later test relies on.
        const std::string make = "rm -rf '" + root + "' && mkdir -p '" + root + "/sys/class/pwm/pwmchip0' '" + root +
                                 "/sys/class/leds/DIM' '" + root + "/sys/class/misc/max14821_1' '" + root +
                                 "/sys/class/gpio' '" + root + "/sys/bus/i2c/devices/1-0010/iio:device0' && echo 0 > '" + root +
                                 "/sys/bus/i2c/devices/1-0010/iio:device0/out_voltage0_raw' && echo 0 > '" + root +
                                 "/sys/class/leds/DIM/brightness' && echo 100 > '" + root +
                                 "/sys/class/leds/DIM/max_brightness'";
        ASSERT_EQ(std::system(make.c_str()), 0);
        ASSERT_TRUE(ZulSim::Start(root));
        ZulSim::ClearRequestLog();
    }
    void TearDown() override {
        ZulSim::Stop();
        ZulSim::SetRoot("");
        [[maybe_unused]] const int status = std::system(("rm -rf '" + root + "'").c_str());
    }
    // Opens, writes the text once and closes: the write's result.
    static ssize_t write(const std::string& path, const std::string& text) {
        // A failed open is returned in place of a byte count, so a test can compare one result
        // with -ENOENT, -EINVAL or a length. No newline is added to the text: on success "7"
        // counts 1 and "7\n" counts 2.
        const int fd = ZulSim::OpenSimulated(path, O_WRONLY);
        if (fd < 0) {
            return fd;
        }
        const auto file = ZulSim::FindOpenFile(fd);
        const ssize_t result = file->driver->Write(*file, text.data(), text.size());
        ZulSim::CloseSimulated(fd);
        return result;
    }
    std::string read(const std::string& path) const {
        std::string text;
        // Reads by path in the tree and not through a simulated descriptor, so the tests see the
        // text the driver left in the file.
        ZulSim::ReadRootFile(path, text);
        return text;
    }
    std::string root;
};

TEST_F(SimDeviceDrivers, PwmKeepsTheKernelsRules) {
    const std::string channel = "/sys/class/pwm/pwmchip0/pwm0/";
    EXPECT_EQ(ZulSim::OpenSimulated(channel + "period", O_WRONLY), -ENOENT) << "not exported yet";
    EXPECT_EQ(write("/sys/class/pwm/pwmchip0/export", "0"), 1);
    EXPECT_EQ(write("/sys/class/pwm/pwmchip0/export", "0"), -EBUSY);
    // The steps run in order on one channel and build on each other, so they cannot be rearranged
    // freely. Once the duty cycle is 400, a period of 300 is refused and 1000 accepted; polarity
    // is refused only after the channel has been enabled. A refused step must leave the earlier
    // value, which the reads after the loop confirm.
    struct Step {
        const char* file;
        const char* text;
        ssize_t result;
    } steps[] = {
        {"duty_cycle", "2000000", -EINVAL},  // above the period
        {"period", "0", -EINVAL},
        {"polarity", "upside", -EINVAL},
        {"polarity", "inversed", 8},
        {"duty_cycle", "400", 3},
        {"period", "300", -EINVAL},          // below the duty cycle
        {"period", "1000", 4},
        {"enable", "2", -EINVAL},
        {"enable", "1", 1},
        {"polarity", "normal", -EBUSY},     // fixed while enabled
    };
    for (const Step& s : steps) {
        EXPECT_EQ(write(channel + s.file, s.text), s.result) << s.file << " " << s.text;
    }
    EXPECT_EQ(read(channel + "period"), "1000\n");
    EXPECT_EQ(read(channel + "duty_cycle"), "400\n");
    EXPECT_EQ(read(channel + "polarity"), "inversed\n");
    EXPECT_EQ(write("/sys/class/pwm/pwmchip0/unexport", "0"), 1);
    // Looks in the real directory tree: unexport has to remove the channel's directory, not just
    // stop answering for it.
    EXPECT_EQ(::access((root + channel).c_str(), F_OK), -1);
}

TEST_F(SimDeviceDrivers, LedBrightnessIsCutToItsMaximum) {
    const std::string file = "/sys/class/leds/DIM/brightness";
    // The result counts the bytes taken, 3 for "255", even though the value stored is cut to 100.
    EXPECT_EQ(write(file, "255"), 3);
    EXPECT_EQ(read(file), "100\n");
    EXPECT_EQ(write(file, "7\n"), 2);
    EXPECT_EQ(read(file), "7\n");
    EXPECT_EQ(write(file, "bright"), -EINVAL);
    EXPECT_EQ(write(file, "-1"), -EINVAL);
    // The log holds the value after the cut, 100, and not the 255 that was written.
    const auto log = ZulSim::RequestLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "led DIM 100"), log.end());
}

TEST_F(SimDeviceDrivers, Max14821ChannelFilesOfPresentStagesOnly) {
    EXPECT_EQ(write("/sys/class/misc/max14821_1/cq", "24\n"), 3);
    EXPECT_EQ(read("/sys/class/misc/max14821_1/cq"), "24\n");
    EXPECT_EQ(write("/sys/class/misc/max14821_1/dio", "x\n"), -EINVAL);
    EXPECT_EQ(ZulSim::FindDriver("/sys/class/misc/max14821_0/cq"), nullptr) << "no such stage in this tree";
}

TEST_F(SimDeviceDrivers, ActiveLowInvertsTheValueFile) {
    ASSERT_EQ(write("/sys/class/gpio/export", "7"), 1);
    const std::string line = "/sys/class/gpio/gpio7/";
    // SetGpioValue sets the level of the line itself; the value file shows that level after
    // active_low is applied. With active_low at 1, level 1 reads as 0 and level 0 as 1. Writing
    // active_low changes the shown text at once, without a new level being set.
    ASSERT_TRUE(ZulSim::SetGpioValue(7, 1));
    EXPECT_EQ(read(line + "value"), "1\n");
    EXPECT_EQ(write(line + "active_low", "1"), 1);
    EXPECT_EQ(read(line + "value"), "0\n") << "the line stays high, shown inverted";
    ASSERT_TRUE(ZulSim::SetGpioValue(7, 0));
    EXPECT_EQ(read(line + "value"), "1\n");
    EXPECT_EQ(write(line + "active_low", "2"), -EINVAL);
    EXPECT_EQ(write(line + "active_low", "0\n"), 2);
    EXPECT_EQ(read(line + "value"), "0\n");
    ASSERT_EQ(write("/sys/class/gpio/unexport", "7"), 1);
    EXPECT_EQ(ZulSim::FindDriver(line + "active_low"), nullptr);
}

// A value changes whole: while two writers change it as fast as they can,
// readers by name (the README's output watcher) and through a descriptor the
// seam holds (the program's inputs) see the old text or the new, never an
// empty or mixed one. The writers are the LED driver, the control socket's
// line setting and the program's output through its own descriptor.
TEST_F(SimDeviceDrivers, ReadersSeeTheOldValueOrTheNewNeverPartOfOne) {
    ASSERT_EQ(write("/sys/class/gpio/export", "12"), 2);
    ZulDevice::SimulatedBackend& backend = ZulSim::Backend();
    const std::string led = "/sys/class/leds/DIM/brightness";
    const std::string line = "/sys/class/gpio/gpio12/value";
    std::vector<int> outputs;   // one descriptor per writer, as each output holds its own
    for (int writer = 0; writer < 2; ++writer) {
        outputs.push_back(backend.Open(line, O_WRONLY | O_NONBLOCK, 0));
        ASSERT_GE(outputs.back(), 0);
    }
    // Stays open through all cases and serves as the second reader, next to the one that opens the
    // file by name.
    const int input = backend.Open(line, O_RDONLY | O_NONBLOCK, 0);
    ASSERT_GE(input, 0);
    struct Case {
        const char* what;
        // Has to stay a reference: the loop compares its address with that of line to decide
        // whether the descriptor reader takes part. With a copy the addresses would never match,
        // and that reader would silently drop out.
        const std::string& path;
        // The complete file contents allowed, newline included. The LED case lists 100 and not 255
        // because the driver cuts the value before storing it.
        std::set<std::string> texts;
        const char* logged;   // a line the changes leave in the request log
        std::function<bool(int writer, int level)> change;
    } cases[] = {
        {"LED brightness", led, {"7\n", "100\n"}, "led DIM 100",
         [&](int, int level) { return write(led, level != 0 ? "255" : "7") > 0; }},
        {"an input line set through the control socket", line, {"0\n", "1\n"}, "gpio gpio12 0->1",
         [&](int, int level) { return ZulSim::SetGpioValue(12, level); }},
        {"an output line written by the program", line, {"0\n", "1\n"}, "gpio gpio12 1->0",
         [&](int writer, int level) {
             // Each writer has its own descriptor, so one thread's seek cannot come between the
             // other's seek and write. The seek is needed because the descriptor stays open from
             // one change to the next.
             const int fd = outputs[static_cast<size_t>(writer)];
             return backend.Seek(fd, 0, SEEK_SET) == 0 && backend.Write(fd, level != 0 ? "1" : "0", 1) == 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Brings the file to one of the allowed texts before reading starts; the LED file begins
        // as "0", which would count as strange. The log is cleared afterwards so that the logged
        // line must come from the writers.
        ASSERT_TRUE(c.change(0, 0));
        ZulSim::ClearRequestLog();
        // Counts the writers still running; the reading loop ends when it reaches zero. As a
        // do-while loop it makes at least one pass even if both writers finish first.
        std::atomic<int> writing{2};
        std::atomic<bool> failed{false};
        std::vector<std::thread> writers;
        for (int writer = 0; writer < 2; ++writer) {
            writers.emplace_back([&, writer] {
                for (int change = 0; change < 1000 && !failed; ++change) {
                    // The writers start on opposite levels: writer 0 goes 0, 1, 0 and writer 1
                    // goes 1, 0, 1, so they keep pulling the value both ways.
                    failed = failed || !c.change(writer, (change + writer) % 2);
                }
                --writing;
            });
        }
        // What either reader saw that is not one of the texts, and how often.
        std::vector<std::string> strange;
        uint64_t reads = 0;
        const bool held = &c.path == &line;
        do {
            // Opened anew on each pass, so this reader goes through the name every time, while the
            // input descriptor is held open throughout.
            std::ifstream file(root + c.path);
            std::vector<std::string> seen{{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()}};
            if (held) {
                // Eight bytes are more than the two of "0\n", so surplus text after the value
                // would be seen too.
                std::string through(8, '\0');
                const ssize_t got =
                    backend.Seek(input, 0, SEEK_SET) == 0 ? backend.Read(input, through.data(), through.size()) : -1;
                // A failed seek or read turns into an empty string, which is not among the allowed
                // texts and is therefore reported.
                through.resize(got > 0 ? static_cast<size_t>(got) : 0);
                seen.push_back(through);
            }
            for (const std::string& text : seen) {
                // Keeps at most eight samples so the failure message stays readable; reading goes
                // on regardless.
                if (!c.texts.count(text) && strange.size() < 8) {
                    strange.push_back(text);
                }
            }
            ++reads;
        } while (writing > 0);
        // Joined before the checks so that the log is complete, and because the threads use this
        // iteration's local variables by reference.
        for (std::thread& writer : writers) {
            writer.join();
        }
        EXPECT_FALSE(failed) << "a change was refused";
        EXPECT_TRUE(strange.empty()) << testing::PrintToString(strange) << " among " << reads << " reads";
        const auto log = ZulSim::RequestLog();
        EXPECT_NE(std::find(log.begin(), log.end(), c.logged), log.end());
    }
    for (const int fd : outputs) {
        EXPECT_EQ(backend.Close(fd), 0);
    }
    EXPECT_EQ(backend.Close(input), 0);
}

TEST_F(SimDeviceDrivers, DigitalIOManagerRecords) {
    const int fd = ZulSim::OpenSimulated("/dev/digitalIO0", O_RDWR);
    ASSERT_GE(fd, 0);
    const auto file = ZulSim::FindOpenFile(fd);
    // The first byte is the input's number and the last two are the time, low byte first: 0x10,
    // 0x27 is 0x2710, or 10000. Changing the first byte to 2 below therefore asks for an input
    // that is refused.
    uint8_t debounce[4] = {1, 0, 0x10, 0x27};   // 10000
    EXPECT_EQ(file->driver->Ioctl(*file, 0x4004640A, debounce), 0);
    debounce[0] = 2;
    EXPECT_EQ(file->driver->Ioctl(*file, 0x4004640A, debounce), -EINVAL) << "inputs 0 and 1 only";

    uint8_t record[44] = {2};
    // Fetches the current record of output 2, so the set request that follows differs from it only
    // in the fields the test changes.
    ASSERT_EQ(file->driver->Ioctl(*file, 0xC02C6415, record), 0);
    EXPECT_EQ(record[0], 2);
    const uint32_t mode = 1;
    // The mode is a four-byte number at offset 28; memcpy writes it without assuming that the byte
    // array is aligned for it.
    std::memcpy(record + 28, &mode, 4);
    EXPECT_EQ(file->driver->Ioctl(*file, 0x402C6414, record), 0);
    // Changes a byte outside the mode. The driver accepts the record but notes the difference,
    // giving the log line that ends in "other fields changed".
    record[5] ^= 0xff;
    EXPECT_EQ(file->driver->Ioctl(*file, 0x402C6414, record), 0);
    const uint32_t wrong = 7;
    std::memcpy(record + 28, &wrong, 4);
    EXPECT_EQ(file->driver->Ioctl(*file, 0x402C6414, record), -EINVAL);
    EXPECT_EQ(file->driver->Ioctl(*file, 0x1234, record), -ENOTTY);
    ZulSim::CloseSimulated(fd);

    const auto log = ZulSim::RequestLog();
    for (const char* line : {"digitalIO input 1 debounce 10000", "digitalIO output 2 mode 1",
                             "digitalIO output 2 mode 1 other fields changed"}) {
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    }
}


TEST_F(SimDeviceDrivers, IlluminatorControllerLogsItsRecords) {
    const int fd = ZulSim::OpenSimulated("/dev/illuminator0", O_RDWR);
    ASSERT_GE(fd, 0);
    const auto file = ZulSim::FindOpenFile(fd);
    // Nine bytes are given and the other fifteen are zero; the log shows all 24 in hex, so the
    // expected line ends in a run of zeros after "ab".
    uint8_t record[24] = {2, 0, 0, 0, 1, 0, 4, 0, 0xAB};
    EXPECT_EQ(file->driver->Ioctl(*file, 0x40186801, record), 0);
    EXPECT_EQ(file->driver->Ioctl(*file, 0x40186801, nullptr), -EFAULT);
    // Reset carries no record, so a null argument is fine here, although configure answers it with
    // -EFAULT.
    EXPECT_EQ(file->driver->Ioctl(*file, 0x6806, nullptr), 0);
    EXPECT_EQ(file->driver->Ioctl(*file, 0x6807, nullptr), -ENOTTY);
    ZulSim::CloseSimulated(fd);
    // The log is compared as a whole, so the order and the open and close lines count too. The
    // descriptor must be closed before the comparison, and any further line the driver logs would
    // need adding here.
    const std::vector<std::string> expected = {
        "illuminator0 open /dev/illuminator0",
        "illuminator0 configure 0200000001000400ab000000000000000000000000000000",
        "illuminator0 configure without argument -> EFAULT",
        "illuminator0 reset",
        "illuminator0 ioctl 0x6807 -> ENOTTY",
        "illuminator0 close /dev/illuminator0",
    };
    EXPECT_EQ(ZulSim::RequestLog(), expected);
}

TEST_F(SimDeviceDrivers, DacTakesOneDecimalNumber) {
    const std::string dac = "/sys/bus/i2c/devices/1-0010/iio:device0/out_voltage0_raw";
    EXPECT_EQ(write(dac, "1500"), 4);
    EXPECT_EQ(read(dac), "1500\n");
    EXPECT_EQ(write(dac, "-3"), -EINVAL);
    // Trailing text makes the whole write fail instead of storing the leading 12; the read after
    // it still finds 1500.
    EXPECT_EQ(write(dac, "12x"), -EINVAL);
    EXPECT_EQ(read(dac), "1500\n");
}


// The serial ports: terminal settings read back as written, modem lines set
// and cleared, the RS-485 record kept to the flags the UART supports, and
// requests the port does not know refused as a tty refuses them.
TEST_F(SimDeviceDrivers, SerialPortsKeepSettingsPerPort) {
    const int main = ZulSim::OpenSimulated("/dev/ttyMAIN", O_RDWR | O_NONBLOCK);
    const int aux = ZulSim::OpenSimulated("/dev/ttyAUX", O_RDWR);
    ASSERT_GE(main, 0);
    ASSERT_GE(aux, 0);
    auto ioctl = [](int fd, unsigned long request, void* argument) {
        auto file = ZulSim::FindOpenFile(fd);
        return file->driver->Ioctl(*file, request, argument);
    };
    // 36 bytes is the size of the kernel's termios record for these requests, which is smaller
    // than the C library's struct termios.
    uint8_t termios[36] = {};
    ASSERT_EQ(ioctl(main, 0x5401, termios), 0);   // TCGETS
    // Gives each byte a different value, 1 to 36, so a byte that is lost or moved shows up in the
    // comparison.
    for (size_t i = 0; i < sizeof termios; ++i) {
        termios[i] = static_cast<uint8_t>(i + 1);
    }
    ASSERT_EQ(ioctl(main, 0x5402, termios), 0);   // TCSETS
    uint8_t back[36] = {};
    ASSERT_EQ(ioctl(main, 0x5401, back), 0);
    EXPECT_EQ(std::memcmp(back, termios, sizeof back), 0);
    // Overwrites back with the other port's settings, which must not have followed the change made
    // on ttyMAIN.
    ASSERT_EQ(ioctl(aux, 0x5401, back), 0);
    EXPECT_NE(std::memcmp(back, termios, sizeof back), 0) << "each port has its own";

    // The same variable carries the mask in and the state out: TIOCMGET replaces it with 0x002, so
    // it is set to 0x004 again before TIOCMBIS. Setting RTS beside DTR then gives 0x006.
    int bits = 0x004;   // TIOCM_RTS
    ASSERT_EQ(ioctl(main, 0x5417, &bits), 0);   // TIOCMBIC
    ASSERT_EQ(ioctl(main, 0x5415, &bits), 0);   // TIOCMGET
    EXPECT_EQ(bits, 0x002) << "DTR stays";
    bits = 0x004;
    ASSERT_EQ(ioctl(main, 0x5416, &bits), 0);   // TIOCMBIS
    ASSERT_EQ(ioctl(main, 0x5415, &bits), 0);
    EXPECT_EQ(bits, 0x006);

    // The first word holds the flags and the next two the delays. Of 0xFF only bits 0, 1, 2 and 4
    // survive, which makes 0x17, and the driver writes that back into the caller's record.
    uint32_t rs485[8] = {0xFF, 5, 6, 0, 0, 0, 0, 0};
    ASSERT_EQ(ioctl(main, 0x542F, rs485), 0);   // TIOCSRS485
    EXPECT_EQ(rs485[0], 0x17u) << "the record comes back with what the UART keeps";
    uint32_t kept[8] = {};
    ASSERT_EQ(ioctl(main, 0x542E, kept), 0);    // TIOCGRS485
    EXPECT_EQ(kept[0], 0x17u);
    EXPECT_EQ(kept[1], 5u);

    EXPECT_EQ(ioctl(main, 0x5409, &bits), -ENOTTY);   // TCSBRK: not this port's
    EXPECT_EQ(ioctl(main, 0x542F, nullptr), -EFAULT);
    const auto log = ZulSim::RequestLog();
    // The part after the arrow lists the modem lines still set once the request has been carried
    // out.
    EXPECT_NE(std::find(log.begin(), log.end(), "ttyMAIN clear modem rts -> dtr"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "ttyMAIN mode rdwr nonblock"), log.end());
    EXPECT_EQ(ZulSim::CloseSimulated(main), 0);
    EXPECT_EQ(ZulSim::CloseSimulated(aux), 0);
}

}  // namespace
}  // namespace sim_device_drivers_test
