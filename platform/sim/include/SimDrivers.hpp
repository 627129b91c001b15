// Simulated drivers of the camera's device nodes and the simulated GPIO
// edges, for a PC that has neither. As the hardware layer's device-access
// backend it hands every request on a simulated path to the driver registered for it;
// each request is logged. An open simulated file is backed by an eventfd, so
// that it can be polled like a device node: the driver raises poll events on
// it. GPIO value files stay plain files of the simulation root; their edges
// are signalled to pollers the same way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ZulDevice {
class SimulatedBackend;
}

namespace ZulSim {

class Driver;

// The simulated camera as a device-access backend, and its installation as
// the program's simulated camera (ZulDevice::InstallSimulatedBackend).
ZulDevice::SimulatedBackend& Backend();
void InstallBackend();

// One open file of a simulated driver.
struct OpenFile {
    std::string path;   // as the product names it, without the simulation root
    int flags = 0;
    int eventFd = -1;   // the descriptor the caller holds
    Driver* driver = nullptr;
    void* driverData = nullptr;
    int64_t offset = 0;

    // Makes the file report the poll events (POLLIN, POLLPRI, ...) until
    // ClearEvents; 0 clears them.
    void RaiseEvents(short events);
    void ClearEvents();
    short PendingEvents() const;

    short pendingEvents_ = 0;
    std::shared_ptr<Driver> keepDriver_;   // the driver lives while the file is open
};

// A simulated driver: results are those of the system call, with -errno for
// failures.
class Driver {
public:
    virtual ~Driver() = default;
    virtual const char* Name() const = 0;
    virtual int Open(OpenFile& file) {
        (void)file;
        return 0;
    }
    virtual void Release(OpenFile& file) { (void)file; }
    virtual ssize_t Read(OpenFile& file, void* data, size_t size);
    virtual ssize_t Write(OpenFile& file, const void* data, size_t size);
    virtual int Ioctl(OpenFile& file, unsigned long request, void* argument);
    // Memory the driver maps for the file, or nullptr with errno set.
    virtual void* Mmap(OpenFile& file, size_t length, int protection, int flags, off_t offset);
};

// A driver of sysfs attributes kept as plain files of the simulation root:
// reads show the file, and the driver rewrites it whole on each write.
class FileBackedDriver : public Driver {
public:
    ssize_t Read(OpenFile& file, void* data, size_t size) override;
};

// Plain files under the simulation root, by product path; text is read
// whole (at most 4 KiB) and written whole.
bool ReadRootFile(const std::string& path, std::string& text);
bool WriteRootFile(const std::string& path, const std::string& text);
// Product paths of the files under the simulation root that match the pattern.
std::vector<std::string> RootGlob(const std::string& pattern);
// Bytes as lower-case hexadecimal digits, as request logs show records.
std::string HexBytes(const void* data, size_t size);

// The device drivers, one source each; Start registers them.
void RegisterDigitalIOManager();   // "/dev/digitalIO0"
void RegisterLedClass();           // every LED brightness file of the tree
void RegisterMax14821();           // the output driver stages' channel files
void RegisterPwm();                // "/sys/class/pwm/pwmchip0", channel 0
void RegisterTriggerController();  // "/dev/trigger0"
void RegisterIlluminatorController();   // "/dev/illuminator0"
void RegisterIioDacs();            // every DAC output file "out_voltage0_raw" of the tree
void RegisterSerialPorts();        // "/dev/ttyMAIN", "/dev/ttyAUX"

// What a software trigger of "/dev/trigger0" sets off (the capture of one
// frame); 0 or -errno, which the request answers.
using SoftwareTriggerHandler = std::function<int()>;
void SetSoftwareTriggerHandler(SoftwareTriggerHandler handler);

// Registration of drivers by the absolute product path they answer.
void RegisterDriver(const std::string& path, std::shared_ptr<Driver> driver);
void UnregisterDriver(const std::string& path);
std::shared_ptr<Driver> FindDriver(const std::string& path);

// Files of simulated drivers, by the descriptor handed out.
int OpenSimulated(const std::string& path, int flags);        // descriptor or -errno
std::shared_ptr<OpenFile> FindOpenFile(int fd);
int CloseSimulated(int fd);                                    // 0 or -errno

// The log of what the drivers were asked: one line per request, "<device> <request>".
// It keeps the last RequestLogLimit lines, so that a program left running (the panel's LEDs
// alone write several lines a second) does not grow without end.
constexpr std::size_t RequestLogLimit = 65536;
void LogRequest(const std::string& device, const std::string& request);
std::vector<std::string> RequestLog();
void ClearRequestLog();

// The "active_low" file of an exported line: a change inverts what the
// value file shows, without an edge; registered by the export.
void RegisterGpioActiveLow(int gpio);

// GPIO value files under the simulation root. A value file opened through
// the seam is watched: SetGpioValue writes the file and, when the transition
// matches the line's "edge" file, hands the edge to every watcher and raises
// POLLPRI | POLLERR on it until it has read each edge it was handed. A read
// of the file from its start shows the oldest edge not read yet, or the
// file when there is none, so that a pulse set and cleared between two
// reads is seen whole.
int WatchGpioValueFile(const std::string& path, int realFd);   // eventfd, or -1 when path is no value file
void UnwatchGpioValueFile(int realFd);
int GpioWatchEventFd(int realFd);                              // -1 when not watched
// Takes the oldest edge the watcher has not read: the level ('0' or '1')
// the file showed at it, or -1 when none is pending.
int AcknowledgeGpioEvent(int realFd);
bool SetGpioValue(int gpio, int value);   // value: the line's level before active_low
bool GetGpioValue(int gpio, int& value);
// A value file always holds "0\n" or "1\n": a change rewrites its first
// byte in place, so that a reader never sees it empty or mixed and a
// descriptor held on it stays on it. A write through a watched descriptor
// (the program's outputs) takes a number as sysfs does (0 or not), logs the
// change and hands its edge to the watchers like SetGpioValue; the bytes
// written or -errno.
ssize_t WriteWatchedGpioValue(int realFd, const void* data, size_t size);
// The level a value file shows, written in place as above.
bool ShowGpioLevelInFile(const std::string& path, int level);

// The contiguous-memory DMA heap "/dev/dma_heap/linux,cma": its allocation
// request hands out DMA-buffer descriptors that take the buffer sync request
// and map shared memory. The heap holds SimulatedCmaBytes.
inline constexpr uint64_t SimulatedCmaBytes = uint64_t{256} << 20;
std::shared_ptr<Driver> MakeDmaHeapDriver();

// The simulation root (absolute, without a trailing slash) that paths are
// taken under; empty when the process runs on the real device.
void SetRoot(const std::string& root);
std::string Root();

// Starts the simulation once for the root: the built-in drivers (GPIO
// export and unexport, the init system's control FIFO, the DMA heap) and the control
// socket "<root>/run/control".
bool Start(const std::string& root);
// Stops the control socket and forgets every driver, file and watcher.
void Stop();

// Commands of the control socket: one text line in, one reply out. The
// built-in ones are "gpio <n> <0|1>", "gpio <n>", "log", "clearlog".
using CommandHandler = std::function<std::string(const std::vector<std::string>& words)>;
void RegisterCommand(const std::string& name, CommandHandler handler);
std::string RunCommand(const std::string& line);

}  // namespace ZulSim
