// The serial ports "/dev/ttyMAIN" and "/dev/ttyAUX": terminal settings, the
// RS-485 control and the modem lines, kept per port and logged. Data written
// is counted and dropped; nothing arrives to read.
#include <asm/ioctls.h>
#include <fcntl.h>
#include <asm/termios.h>
#include <linux/serial.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "SimDrivers.hpp"

namespace ZulSim {

namespace {

// The requests and records as the kernel defines them.
constexpr unsigned long GetTermios = 0x5401;
constexpr unsigned long SetTermios = 0x5402;
constexpr unsigned long SetTermiosDrain = 0x5403;
constexpr unsigned long SetTermiosFlush = 0x5404;
constexpr unsigned long GetModemBits = 0x5415;
constexpr unsigned long SetModemBitsOn = 0x5416;
constexpr unsigned long SetModemBitsOff = 0x5417;
constexpr unsigned long SetModemBits = 0x5418;
constexpr unsigned long GetRs485 = 0x542E;
constexpr unsigned long SetRs485 = 0x542F;
// The build stops if a number above differs from the one in the platform's headers.
static_assert(GetTermios == TCGETS && SetTermios == TCSETS && SetTermiosDrain == TCSETSW &&
              SetTermiosFlush == TCSETSF);
static_assert(GetModemBits == TIOCMGET && SetModemBitsOn == TIOCMBIS && SetModemBitsOff == TIOCMBIC &&
              SetModemBits == TIOCMSET);
static_assert(GetRs485 == TIOCGRS485 && SetRs485 == TIOCSRS485);
// These sizes are the byte counts Ioctl copies to and from the caller's memory, so they have to
// match the kernel's records.
static_assert(sizeof(serial_rs485) == 32);
static_assert(sizeof(termios) == 36);
// The RS-485 flags this port's driver supports, as the i.MX UART's.
constexpr uint32_t SupportedRs485 = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND |
                                    SER_RS485_RX_DURING_TX;

// Joins the names of the set bits, so DTR and RTS together give "dtr|rts". Bits outside the table
// are not shown, and if no listed bit is set the text is "none".
std::string modemText(int bits) {
    std::string text;
    const struct {
        int bit;
        const char* name;
    } names[] = {{TIOCM_DTR, "dtr"}, {TIOCM_RTS, "rts"}, {TIOCM_CTS, "cts"}, {TIOCM_CAR, "car"}, {TIOCM_DSR, "dsr"}};
    for (const auto& n : names) {
        if (bits & n.bit) {
            text += text.empty() ? n.name : std::string("|") + n.name;
        }
    }
    return text.empty() ? "none" : text;
}

class SerialPortDriver : public Driver {
public:
    // Only the pointer is kept, so the name must outlive the driver; the string literals passed at
    // registration do.
    explicit SerialPortDriver(const char* name) : name_(name) {
        // 9600 8N1, raw, as a freshly probed UART.
        termios_.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
    }
    const char* Name() const override { return name_; }

    // The access mode is a value inside the flags and not a single bit, hence the O_ACCMODE mask
    // before the comparison.
    int Open(OpenFile& file) override {
        // The seam logs the opening itself; the mode is the port's own.
        LogRequest(name_, std::string((file.flags & O_ACCMODE) == O_RDWR ? "mode rdwr" : "mode other") +
                              ((file.flags & O_NONBLOCK) ? " nonblock" : ""));
        return 0;
    }

    // Says "no data yet" whatever the open mode; a result of 0 would look like end of file to the
    // reader.
    ssize_t Read(OpenFile&, void*, size_t) override { return -EAGAIN; }

    ssize_t Write(OpenFile&, const void* data, size_t size) override {
        (void)data;
        LogRequest(name_, "write " + std::to_string(size));
        return static_cast<ssize_t>(size);
    }

    int Ioctl(OpenFile&, unsigned long request, void* argument) override {
        // Checked before the request is decoded, so an unknown request without an argument gets
        // EFAULT and not ENOTTY.
        if (argument == nullptr) {
            LogRequest(name_, "request " + std::to_string(request) + " without argument -> EFAULT");
            return -EFAULT;
        }
        std::lock_guard<std::mutex> guard(lock_);
        switch (request) {
            case GetTermios:
                std::memcpy(argument, &termios_, sizeof termios_);
                LogRequest(name_, "get termios");
                return 0;
            case SetTermios:
            // Draining and flushing need no work of their own, since written data is dropped at
            // once and none is ever waiting.
            case SetTermiosDrain:
            case SetTermiosFlush:
                std::memcpy(&termios_, argument, sizeof termios_);
                LogRequest(name_, "set termios " + HexBytes(&termios_, sizeof termios_));
                return 0;
            case GetModemBits:
                std::memcpy(argument, &modem_, sizeof modem_);
                LogRequest(name_, "get modem " + modemText(modem_));
                return 0;
            case SetModemBitsOn:
            case SetModemBitsOff:
            case SetModemBits: {
                int bits = 0;
                std::memcpy(&bits, argument, sizeof bits);
                const char* verb = request == SetModemBitsOn ? "set" : request == SetModemBitsOff ? "clear" : "assign";
                // Set adds the given bits, clear removes them and assign replaces the whole state.
                // From the initial DTR and RTS, clearing RTS logs "clear modem rts -> dtr".
                modem_ = request == SetModemBitsOn ? (modem_ | bits) : request == SetModemBitsOff ? (modem_ & ~bits) : bits;
                LogRequest(name_, std::string(verb) + " modem " + modemText(bits) + " -> " + modemText(modem_));
                return 0;
            }
            case GetRs485:
                std::memcpy(argument, &rs485_, sizeof rs485_);
                LogRequest(name_, "get rs485");
                return 0;
            case SetRs485: {
                serial_rs485 record{};
                std::memcpy(&record, argument, sizeof record);
                // Logged before the flags are masked, so the log holds the record as the caller
                // sent it, while a later get returns the reduced one.
                LogRequest(name_, "set rs485 " + HexBytes(&record, sizeof record));
                // The driver keeps only what it supports and reports it back.
                record.flags &= SupportedRs485;
                rs485_ = record;
                // Overwrites the caller's record, so the argument has to be writable for this set
                // request as well.
                std::memcpy(argument, &rs485_, sizeof rs485_);
                return 0;
            }
            default:
                LogRequest(name_, "unknown request " + std::to_string(request) + " -> ENOTTY");
                return -ENOTTY;
        }
    }

private:
    const char* name_;
    // Guards the settings below, which only Ioctl uses after construction; Open, Read and Write do
    // not touch them and take no lock.
    std::mutex lock_;
    termios termios_{};
    serial_rs485 rs485_{};
    // Both output lines start switched on, so a first get reports "dtr|rts".
    int modem_ = TIOCM_DTR | TIOCM_RTS;
};

}  // namespace

void RegisterSerialPorts() {
    // Each port has its own object, so settings made on one do not show on the other.
    RegisterDriver("/dev/ttyMAIN", std::make_shared<SerialPortDriver>("ttyMAIN"));
    RegisterDriver("/dev/ttyAUX", std::make_shared<SerialPortDriver>("ttyAUX"));
}

}  // namespace ZulSim
