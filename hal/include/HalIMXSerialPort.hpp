// A serial port of the board. It describes the port and switches the main
// port's line driver between RS-485 and the plain interface through the
// serial driver's RS-485 control; it sets no line parameters.
#pragma once

#include <linux/serial.h>
#include <sys/ioctl.h>

#include "HalDevice.hpp"
#include "HalIMXContext.hpp"
#include "HalSerialPort.hpp"

namespace HalNs::IMX {

// The kernel's RS-485 control: the record and the request writing it.
inline constexpr unsigned long SerialSetRs485 = 0x542F;
inline constexpr unsigned long SerialClearModemBits = 0x5417;
static_assert(sizeof(serial_rs485) == 32);
static_assert(SerialSetRs485 == TIOCSRS485);
static_assert(SerialClearModemBits == TIOCMBIC);
// Enabled, RTS high while sending, receiving while sending.
inline constexpr uint32_t Rs485Flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RX_DURING_TX;
static_assert(Rs485Flags == 19);

class SerialPort : public ConcreteDevice<BaseSerialPort, HalNs::SerialPort::Configuration> {
public:
    static constexpr const char* ClassName = "SerialPort";
    using HardwareInfoType = HalNs::SerialPort::HardwareInfo;

    // SERIAL_MAIN to SERIAL_USBCDC (the context logs the others).
    static bool check(FunctionEnum function);
    // The record of a port the platform names a node for; null otherwise.
    static HalNs::SerialPort::HardwareInfo* ExtractHardwareInfo(FunctionEnum function,
                                                                const PlatformData_IMX& platformData);

    SerialPort(HalNs::SerialPort::HardwareInfo* hardwareInfo, const PlatformData_IMX& platformData);
    ~SerialPort() override;

    // A second build is logged and answers true.
    bool Build() override;
    bool applyConfiguration(const Configuration* configuration, bool force) override;

protected:
    bool lowDeviceOpen() override;
    bool testConfiguration(const HalNs::SerialPort::Configuration& configuration) const override;
    bool localApplyConfiguration(const HalNs::SerialPort::Configuration& configuration) override;

private:
    PlatformData_IMX platformData_;
    bool opened_ = false;
    bool forceNext_ = false;
};

}  // namespace HalNs::IMX
