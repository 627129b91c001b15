// The serial ports: their records, the RS-485 switch of the main port as the
// simulated driver logs it, and the main port against a real tty (a pty)
// that has no RS-485 control.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "HalDeviceAccess.hpp"
#include "HalIMXSerialPort.hpp"
#include "HalTestTree.hpp"
#include "SimDrivers.hpp"

namespace serial_port_test {

using namespace HalNs;

namespace {

// Checks the serial port class from its hardware record to the requests it sends to the driver. A
// port is given a record, built, and then configured with an electrical interface; the tests
// compare the result, the stored configuration and the port's lines in the simulated driver's
// request log. That log is shared, so a test clears it right before the step it wants to observe.
// The pty test bypasses the simulated driver and lets the same path run into a tty that refuses
// the request.
TEST(SerialPortRecords, HardwareInformationOfEachPort) {
    PlatformData_IMX platform;
    std::unique_ptr<SerialPort::HardwareInfo> main(IMX::SerialPort::ExtractHardwareInfo(SERIAL_MAIN, platform));
    std::unique_ptr<SerialPort::HardwareInfo> aux(IMX::SerialPort::ExtractHardwareInfo(SERIAL_AUX, platform));
    ASSERT_TRUE(main && aux);
    const std::vector<uint32_t> speeds{2, 3, 4, 5, 7, 8, 9, 11};
    EXPECT_EQ(main->Function, SERIAL_MAIN);
    EXPECT_EQ(main->InternalName, "/dev/ttyMAIN");
    EXPECT_EQ(main->ElectricalInterfaces, 7u);
    EXPECT_EQ(main->Speeds, speeds);
    EXPECT_FALSE(main->HasHardwareFlowControl);
    EXPECT_EQ(aux->InternalName, "/dev/ttyAUX");
    EXPECT_EQ(aux->ElectricalInterfaces, 1u);
    EXPECT_EQ(aux->Speeds, speeds);

    // The USB ports pass the check but have no node on this platform.
    for (FunctionEnum usb : {SERIAL_USBADAPTER, SERIAL_USBCDC}) {
        EXPECT_TRUE(IMX::SerialPort::check(usb));
        testing::internal::CaptureStdout();
        EXPECT_EQ(IMX::SerialPort::ExtractHardwareInfo(usb, platform), nullptr);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(
                      "[SerialPort:" + std::to_string(usb) + "] <ExtractHardwareInfo> Serial port not supported!"),
                  std::string::npos);
    }
    EXPECT_FALSE(IMX::SerialPort::check(LENS_0));

    SerialPort::HardwareInfo unknown;
    EXPECT_EQ(unknown.Function, SERIAL_AUX);
    EXPECT_EQ(unknown.InternalName, "Unknown");
    EXPECT_EQ(unknown.ElectricalInterfaces, 1u);
    EXPECT_TRUE(unknown.Speeds.empty());
}

// Fixture whose helpers turn the shared request log into something a test can compare as a whole:
// portLog picks one port's lines, rs485 builds the expected line, and configure sends one setting.
class SerialPorts : public HalTest::SimulatedTree {
protected:
    // Keeps the order of the log and strips the port name, so "ttyMAIN open /dev/ttyMAIN" becomes
    // "open /dev/ttyMAIN". The space added to the name stops a port from matching another whose
    // name merely begins the same way.
    static std::vector<std::string> portLog(const char* port) {
        std::vector<std::string> lines;
        for (const std::string& line : ZulSim::RequestLog()) {
            if (line.rfind(std::string(port) + " ", 0) == 0) {
                lines.push_back(line.substr(std::string(port).size() + 1));
            }
        }
        return lines;
    }
    static std::string rs485(uint32_t flags) {
        // The record is zeroed first because the whole structure is compared as hex: a delay or
        // other field the port set besides flags would show up as a difference.
        serial_rs485 record{};
        record.flags = flags;
        return "set rs485 " + ZulSim::HexBytes(&record, sizeof record);
    }
    static bool configure(IMX::SerialPort& port, uint32_t electricalInterface) {
        // The configuration is a local that ends with this call, so the port must not hold on to
        // the pointer.
        SerialPort::Configuration configuration(electricalInterface);
        return port.Configure(&configuration);
    }
};

TEST_F(SerialPorts, MainPortSwitchesRs485AndClearsRts) {
    PlatformData_IMX platform;
    IMX::SerialPort port(IMX::SerialPort::ExtractHardwareInfo(SERIAL_MAIN, platform), platform);
    // Cleared before the build, so the empty log checked next speaks for Build alone.
    ZulSim::ClearRequestLog();
    ASSERT_TRUE(port.Build());
    EXPECT_TRUE(portLog("ttyMAIN").empty()) << "the build opens nothing";

    // The port opens read-write and non-blocking, writes the record, clears RTS and closes.
    auto writes = [](uint32_t flags) {
        // The vectors are compared as a whole, so an extra request, a lost one or a changed order
        // fails the test, as does a port left open.
        return std::vector<std::string>{"mode rdwr nonblock", "open /dev/ttyMAIN", rs485(flags),
                                        "clear modem rts -> dtr", "close /dev/ttyMAIN"};
    };
    const std::vector<std::string> writeOff = writes(0);
    // The steps depend on their order, because a request is sent when the accepted interface
    // changes. Going from 2 to 4 writes the record again although the flags stay 19. The values 3
    // (two bits of the mask 7) and 8 (outside it) are refused without a request and leave 4 in
    // force, so the final 1 counts as a change and writes flags 0.
    struct Step {
        uint32_t electricalInterface;
        bool accepted;
        std::vector<std::string> requests;
    } steps[] = {
        // The first configuration writes the record even though it is unchanged.
        {1, true, writeOff},
        {1, true, {}},
        {2, true, writes(19)},
        {4, true, writes(19)},
        {4, true, {}},
        {3, false, {}},
        {8, false, {}},
        {1, true, writeOff},
    };
    for (const Step& step : steps) {
        ZulSim::ClearRequestLog();
        testing::internal::CaptureStdout();
        EXPECT_EQ(configure(port, step.electricalInterface), step.accepted) << step.electricalInterface;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(portLog("ttyMAIN"), step.requests) << step.electricalInterface;
    }
    EXPECT_EQ(port.GetConfiguration().ElectricalInterface, 1u);

    // The driver keeps the record: read back through the seam.
    ASSERT_TRUE(configure(port, 2));
    const int fd = DeviceAccess::Open("/dev/ttyMAIN", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Zeroed so that the 19 can come from the driver alone. In the Linux flags 19 is 1 + 2 + 16:
    // enabled, RTS on send, and receive during transmission.
    serial_rs485 kept{};
    ASSERT_EQ(DeviceAccess::Ioctl(fd, TIOCGRS485, &kept), 0);
    EXPECT_EQ(kept.flags, 19u);
    int modem = 0;
    ASSERT_EQ(DeviceAccess::Ioctl(fd, TIOCMGET, &modem), 0);
    EXPECT_EQ(modem & TIOCM_RTS, 0);
    DeviceAccess::Close(fd);

    testing::internal::CaptureStdout();
    // A second Build is harmless: it reports success and says that the device is already built.
    EXPECT_TRUE(port.Build());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[SerialPort:32] <Build> Device just built."),
              std::string::npos);
}

// The aux record allows interface 1 alone, so 2 and 4 are refused. Accepting 1 stores it without a
// request, unlike the main port, whose first configuration writes even the unchanged setting.
TEST_F(SerialPorts, AuxPortOnlyKeepsItsConfiguration) {
    PlatformData_IMX platform;
    IMX::SerialPort port(IMX::SerialPort::ExtractHardwareInfo(SERIAL_AUX, platform), platform);
    ASSERT_TRUE(port.Build());
    ZulSim::ClearRequestLog();
    EXPECT_TRUE(configure(port, 1));
    EXPECT_FALSE(configure(port, 2)) << "RS-485 is the main port's";
    EXPECT_FALSE(configure(port, 4));
    EXPECT_EQ(port.GetConfiguration().ElectricalInterface, 1u);
    EXPECT_TRUE(port.IsConfigurationValid());
    EXPECT_TRUE(portLog("ttyAUX").empty());
}

TEST_F(SerialPorts, UnbuiltPortRefusesAndAFailedWriteKeepsThePreviousSetting) {
    PlatformData_IMX platform;
    IMX::SerialPort port(IMX::SerialPort::ExtractHardwareInfo(SERIAL_MAIN, platform), platform);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(configure(port, 1));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[SerialPort:32] <applyConfiguration> Device not built!"),
              std::string::npos);
    ASSERT_TRUE(port.Build());
    // Interface 2 differs both from the default 1 and from the 1 requested next, so finding 2 at
    // the end proves that the failed change was not stored.
    ASSERT_TRUE(configure(port, 2));
    // Without its driver the node does not open.
    ZulSim::UnregisterDriver("/dev/ttyMAIN");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(configure(port, 1));
    const std::string log = testing::internal::GetCapturedStdout();
    // The failure is reported twice, by the step that talks to the device and by the caller that
    // gives up the new configuration.
    EXPECT_NE(log.find("[SerialPort:32] <localApplyConfiguration> lowDeviceConfigure() failed!"), std::string::npos);
    EXPECT_NE(log.find("[SerialPort:32] <applyConfiguration> applyNewConfiguration() failed!"), std::string::npos);
    EXPECT_EQ(port.GetConfiguration().ElectricalInterface, 2u);
}

// A pty is a real tty without RS-485 control or modem lines: the record is
// refused (logged, the step goes on), clearing RTS fails, and so does the
// configuration, leaving the previous one.
TEST(SerialPortOnPty, TtyWithoutRs485ControlFailsTheConfiguration) {
    int master = -1;
    int slave = -1;
    // openpty writes the slave's path here without being told the size, so the buffer has to be
    // roomy.
    char name[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    auto* info = new SerialPort::HardwareInfo;
    // The record's default function is the aux port, which sends nothing to its node; the main
    // port is needed to reach the tty.
    info->Function = SERIAL_MAIN;
    info->InternalName = name;
    // With the default mask of 1 the request for interface 2 would be refused before the tty was
    // opened.
    info->ElectricalInterfaces = 7;
    PlatformData_IMX platform;
    IMX::SerialPort port(info, platform);
    ASSERT_TRUE(port.Build());
    SerialPort::Configuration rs485(2);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(port.Configure(&rs485));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Error setting rs485 mode"), std::string::npos) << log;
    EXPECT_NE(log.find("lowDeviceConfigure() failed!"), std::string::npos) << log;
    // No configuration has succeeded yet, so the 1 is the default and the configuration still
    // counts as not valid.
    EXPECT_EQ(port.GetConfiguration().ElectricalInterface, 1u);
    EXPECT_FALSE(port.IsConfigurationValid());
    ::close(slave);
    ::close(master);
}

}  // namespace

}  // namespace serial_port_test
