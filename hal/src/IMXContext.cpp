/*
 * Brings up the devices of one board and holds the single context that owns the result. The
 * factory picks a board class by its code; that class's Build installs the crash handler, creates
 * the sensor and the illuminator, then the lines, LEDs and other devices that may depend on them,
 * and starts the listener last. Single creation results are ignored there: the errors collected on
 * the context decide what the factory returns. Teardown drops the listener first, then the crash
 * handler, then the devices. The base template also handles rebooting and the factory upgrade,
 * whose begin, commit and abort steps share one open folder descriptor.
 */
#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HalBootloader.hpp"
#include "HalDeviceAccess.hpp"
#include "HalIMXContext.hpp"
#include "HalIMXIlluminator.hpp"
#include "HalIMXSerialPort.hpp"
#include "HalLinuxDigitalIO.hpp"
#include "HalLinuxIIOAccel.hpp"
#include "HalMotorizedLens.hpp"
#include "HalStandardLens.hpp"
#include "HalThermalSensor.hpp"
#include "HalV4L2Sensor.hpp"
#include "HalVirtualSensor.hpp"
#include "Minidump.hpp"

namespace HalNs {

namespace LINUX {

// The derived destructor has normally released the crash handler already; the repeat finds nothing
// left to do. An upgrade still open only has its descriptor closed here, so commit or abort has to
// come first for the partition to return to read-only.
template <class Platform>
LinuxContext<Platform>::~LinuxContext() {
    releaseCrashHandler();
    if (recoveryFd_ >= 0) {
        DeviceAccess::Close(recoveryFd_);
    }
}

// The handler is removed before its descriptor is closed; in the other order a crash in between
// would write the dump to a closed or reused descriptor. Resetting both members lets
// releaseDevices and the base destructor each call this.
template <class Platform>
void LinuxContext<Platform>::releaseCrashHandler() {
    if (handlerInstalled_) {
        ZulMinidump::Uninstall();
        handlerInstalled_ = false;
    }
    if (dumpFd_ >= 0) {
        DeviceAccess::Close(dumpFd_);
        dumpFd_ = -1;
    }
}

template <class Platform>
bool LinuxContext<Platform>::Build() {
    // The platform data comes from the derived class, so this may only run while the derived
    // object is fully constructed, not from this template's constructor or destructor.
    const PlatformData_IMX& platform = static_cast<Platform*>(this)->GetPlatformData();
    // Going without a crash handler is a success: both members keep their initial state and the
    // release has nothing to undo.
    if (platform.NoCrashHandler) {
        return true;
    }
    // The dump is for its owner only: it holds memory of the process.
    const int fd = DeviceAccess::Open(CrashDumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The mode given to Open only applies to a file it creates. fchmod also tightens a dump file
    // left by an earlier run.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        if (fd >= 0) {
            DeviceAccess::Close(fd);
        }
        HAL_LOG_ERROR("Exception Handler: file creation failed");
        return false;
    }
    if (!ZulMinidump::Install(fd, platform.DumpLabel.c_str())) {
        DeviceAccess::Close(fd);
        HAL_LOG_ERROR("Exception Handler: installation failed");
        return false;
    }
    // Stored only once the handler is installed; until then the failure paths above close the
    // local descriptor themselves.
    dumpFd_ = fd;
    handlerInstalled_ = true;
    return true;
}

// Either ends this process by a signal or asks init to restart the machine. True means the signal
// was raised or the request was fully written, not that the reboot has happened.
template <class Platform>
bool LinuxContext<Platform>::Reboot() {
    const PlatformData_IMX& platform = static_cast<Platform*>(this)->GetPlatformData();
    if (platform.SoftReboot) {
        return ::raise(SIGTERM) == 0;
    }
    // One SysV init control request: change to runlevel 6.
    unsigned char request[384] = {};
    const uint32_t magic = 0x03091969;
    const int32_t command = 1;
    const int32_t runlevel = '6';
    // The three fields fill the first 12 bytes in native byte order and the rest stays zero. The
    // runlevel is the character '6', value 54, not the number 6.
    std::memcpy(request, &magic, 4);
    std::memcpy(request + 4, &command, 4);
    std::memcpy(request + 8, &runlevel, 4);
    const int fd = DeviceAccess::Open("/run/initctl", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    // A write may take only part of the request: after 100 bytes the next round sends the
    // remaining 284. Interrupted or would-block writes are tried again; a result of 0 or another
    // error gives up.
    while (done < sizeof request) {
        const ssize_t wrote = DeviceAccess::Write(fd, request + done, sizeof request - done);
        if (wrote < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (wrote <= 0) {
            DeviceAccess::Close(fd);
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    DeviceAccess::Close(fd);
    return true;
}

namespace imx_context {
namespace {

// Without MS_RDONLY a remount makes the partition writable; the flags are set anew, not added to
// the old ones.
constexpr unsigned long RemountWritable = MS_MGC_VAL | MS_REMOUNT;
constexpr unsigned long RemountReadOnly = MS_MGC_VAL | MS_REMOUNT | MS_RDONLY;

// remove handles both files and empty folders. The nonzero result on failure makes nftw stop the
// walk and hand that value back.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path) == 0 ? 0 : 1; }

}  // namespace
}  // namespace imx_context

// Opens an upgrade: makes the recovery partition writable, creates an empty Staging folder and
// returns its path for the caller to fill. An open recoveryFd_ marks the upgrade as running, so a
// second begin is refused until a commit or an abort succeeds.
template <class Platform>
bool LinuxContext<Platform>::BeginFactoryUpgrade(std::string& path) {
    if (recoveryFd_ >= 0) {
        return false;
    }
    if (DeviceAccess::Remount(RecoveryPath, imx_context::RemountWritable) != 0) {
        return false;
    }
    // The later steps work relative to this descriptor. Being read-only, it does not stand in the
    // way of the remount to read-only while it is still open.
    const int fd = DeviceAccess::Open(RecoveryPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ready = fd >= 0;
    if (ready) {
        // An old staging folder goes only when empty: its content may be
        // a copy someone still needs.
        struct stat status {};
        // Symbolic links are not followed, so a link named Staging is itself removed and its
        // target stays untouched.
        if (::fstatat(fd, "Staging", &status, AT_SYMLINK_NOFOLLOW) == 0) {
            ready = ::unlinkat(fd, "Staging", S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) == 0;
        } else {
            // Only a missing entry is fine here; another lookup error must not be taken for an
            // absent folder.
            ready = errno == ENOENT;
        }
        // fsync on the parent folder puts the new entry on disk before the caller starts copying.
        ready = ready && ::mkdirat(fd, "Staging", 0775) == 0 && ::fsync(fd) == 0;
    }
    if (!ready) {
        if (fd >= 0) {
            DeviceAccess::Close(fd);
        }
        // The partition is only writable while an upgrade is open.
        (void)DeviceAccess::Remount(RecoveryPath, imx_context::RemountReadOnly);
        return false;
    }
    // From here the descriptor belongs to the context, and path is set only on this successful way
    // out.
    recoveryFd_ = fd;
    path = DeviceAccess::SystemPath(std::string(RecoveryPath) + "/Staging");
    return true;
}

// Turns Staging into Factory and closes the partition again. A false result keeps recoveryFd_
// open, so the upgrade still counts as running and the partition may still be writable.
template <class Platform>
bool LinuxContext<Platform>::CommitFactoryUpgrade() {
    if (recoveryFd_ < 0) {
        return false;
    }
    // A plain rename is enough when Factory is missing or is an empty folder.
    if (::renameat(recoveryFd_, "Staging", recoveryFd_, "Factory") != 0) {
        // A previous factory copy is a non-empty folder, which a rename
        // cannot replace: exchange the two and remove the old copy.
        if ((errno != ENOTEMPTY && errno != EEXIST) ||
            ::renameat2(recoveryFd_, "Staging", recoveryFd_, "Factory", RENAME_EXCHANGE) != 0) {
            return false;
        }
        // After the exchange the name Staging stands for the previous factory copy, so this path
        // now points at what has to go, while Factory already holds the new content.
        const std::string old = DeviceAccess::SystemPath(std::string(RecoveryPath) + "/Staging");
        // FTW_DEPTH visits the content before its folder, which is needed because only empty
        // folders can be removed; FTW_PHYS keeps the walk from following links out of the tree. At
        // most 16 descriptors are used.
        if (::nftw(old.c_str(), imx_context::RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
            return false;
        }
    }
    // The renamed entry is flushed before the partition turns read-only, and only when both steps
    // work is the upgrade closed.
    if (::fsync(recoveryFd_) != 0 || DeviceAccess::Remount(RecoveryPath, imx_context::RemountReadOnly) != 0) {
        return false;
    }
    DeviceAccess::Close(recoveryFd_);
    recoveryFd_ = -1;
    return true;
}

// Drops an upgrade whose Staging folder is empty. AT_REMOVEDIR refuses a folder with content, so
// the caller has to delete copied files first; until then this returns false and the upgrade stays
// open.
template <class Platform>
bool LinuxContext<Platform>::AbortFactoryUpgrade() {
    if (recoveryFd_ < 0) {
        return false;
    }
    if (::unlinkat(recoveryFd_, "Staging", AT_REMOVEDIR) != 0 || ::fsync(recoveryFd_) != 0 ||
        DeviceAccess::Remount(RecoveryPath, imx_context::RemountReadOnly) != 0) {
        return false;
    }
    DeviceAccess::Close(recoveryFd_);
    recoveryFd_ = -1;
    return true;
}

// The template's members are defined in this source file, so this instantiation provides them to
// other translation units. A further platform class needs its own line here.
template class LinuxContext<IMX::IMXContext>;

}  // namespace LINUX

namespace IMX {

IMXContext::IMXContext(const DeviceGel& gel, const PlatformData_IMX& platformData)
    : LinuxContext(gel), platformData_(platformData) {}

// Follows R610QContext's destructor, which has called releaseDevices already, so that method and
// the destroyDevices it calls have to allow a repeat.
IMXContext::~IMXContext() { releaseDevices(); }

// The listener goes first, while the devices still exist, mirroring the Build methods, which start
// it only after they have created the devices.
void IMXContext::releaseDevices() {
    listener_.reset();
    releaseCrashHandler();
    destroyDevices();
}

bool IMXContext::Build() { return LinuxContext::Build(); }

// Answers for what the boards have in common: some functions are always present, lines and serial
// ports follow the platform data, and the rest is false. The board classes override it for parts
// that come with the illuminator.
bool IMXContext::IsFunctionAvailable(FunctionEnum function) const {
    switch (function) {
        case BEEPER_INTERNAL:
        case INPUT_BUTTON_1:
        case LED_HMI_STATUS:
        case LED_HMI_COM:
        case LED_HMI_TRIGGER:
        case LED_HMI_GOODREAD:
        case LED_HMI_READY:
        case LENS_0:
        case SENSOR_0:
        case ILLUMINATOR_0:
        case ACCELEROMETER_3AXIS:
        case SYSTEM_BOOTLOADER:
            return true;
        case INPUT_1:
            return platformData_.HasInput1 != 0;
        case INPUT_2:
            return platformData_.HasInput2 != 0;
        case OUTPUT_1:
            return platformData_.HasOutput1 != 0;
        case OUTPUT_2:
            return platformData_.HasOutput2 != 0;
        case OUTPUT_3:
            return platformData_.HasOutput3 != 0;
        case SERIAL_MAIN:
            // A port needs both a device name and its platform flag. The name is an empty string,
            // not null, for a function without a port, so looking at its first character is valid.
            return IMXMiscellaneous::Instance().GetSerialDeviceName(function)[0] != '\0' &&
                   platformData_.HasSerialMain != 0;
        case SERIAL_AUX:
            return IMXMiscellaneous::Instance().GetSerialDeviceName(function)[0] != '\0' &&
                   platformData_.HasSerialAux != 0;
        default:
            return false;
    }
}

// Finds the number at which the kernel starts counting this chip's lines. Returns 0 and sets base,
// or returns -1 and leaves base alone.
int32_t IMXContext::getGpioChipBase(int32_t chip, int32_t& base) {
    static const char* const socPatterns[5] = {
        "/sys/devices/platform/soc@0/30000000.bus/30200000.gpio/gpio/gpiochip*/base",
        "/sys/devices/platform/soc@0/30000000.bus/30210000.gpio/gpio/gpiochip*/base",
        "/sys/devices/platform/soc@0/30000000.bus/30220000.gpio/gpio/gpiochip*/base",
        "/sys/devices/platform/soc@0/30000000.bus/30230000.gpio/gpio/gpiochip*/base",
        "/sys/devices/platform/soc@0/30000000.bus/30240000.gpio/gpio/gpiochip*/base",
    };
    // Chips 0 to 4 are the controllers of the SoC at fixed bus addresses; other numbers, such as
    // the 5 used by R610QContext, go to the digitalIO driver. The wildcard covers the gpiochip
    // number, which is not known beforehand.
    const char* pattern = chip >= 0 && chip <= 4 ? socPatterns[chip]
                                                 : "/sys/bus/zentrel/drivers/digitalIO/zentrel*/gpio/gpiochip*/base";
    std::vector<std::string> matches;
    if (!DeviceAccess::Glob(pattern, matches)) {
        HAL_LOG_ERROR("[getGpioChipBase] Cannot find gpio-chip %d base file!", chip);
        return -1;
    }
    const int fd = DeviceAccess::Open(matches.front(), O_RDONLY | O_CLOEXEC);
    char text[32] = {};
    ssize_t got = -1;
    if (fd >= 0) {
        // Reading one byte less than the zeroed buffer holds keeps the text terminated for strtol.
        got = DeviceAccess::Read(fd, text, sizeof text - 1);
        DeviceAccess::Close(fd);
    }
    char* end = text;
    // strtol reports overflow only through errno, so an old value has to be cleared first.
    errno = 0;
    const long value = got > 0 ? std::strtol(text, &end, 10) : -1;
    // An unmoved end means no digits were found. Text after the number is accepted, so the usual
    // line break in "32\n" still gives 32. The upper bound protects the cast to 32 bits.
    if (got <= 0 || end == text || errno != 0 || value < 0 || value > INT32_MAX) {
        HAL_LOG_ERROR("[getGpioChipBase] Cannot open gpio-chip %d base file!", chip);
        return -1;
    }
    base = static_cast<int32_t>(value);
    return 0;
}

int32_t IMXContext::getLinuxGpioId(int32_t chip, int32_t line) {
    const int32_t lines = chip >= 0 && chip <= 4 ? 32 : 5;
    int32_t base = 0;
    if (getGpioChipBase(chip, base) != 0) {
        return -1;
    }
    if (line < 0 || line >= lines) {
        HAL_LOG_ERROR("[getLinuxGpioId] Wrong gpio pin <%d, %d> [0..%d]!", chip, line, lines - 1);
        return -1;
    }
    return base + line;
}

// An unavailable function is not an error, so there is nothing to create and the result is true.
// Both builders fill the same SENSOR_0 place and report to the sink they are given, not directly
// to the context.
bool IMXContext::createSensor() {
    if (!IsFunctionAvailable(SENSOR_0)) {
        return true;
    }
    auto videoSensor = [this](IErrorSink& errors) { return createDevice<V4L2Sensor>(errors, SENSOR_0, platformData_); };
    auto virtualSensor = [this](IErrorSink& errors) { return createDevice<VirtualSensor>(errors, SENSOR_0, ""); };
    return CreateWithFallback(videoSensor, virtualSensor, "virtual sensor");
}

// Builds nothing on hardware, so it can also serve as the replacement when the motorized lens
// fails.
bool IMXContext::createStandardLens() {
    if (!IsFunctionAvailable(LENS_0)) {
        return true;
    }
    auto* hardwareInfo = new Lens::StandardLens::HardwareInfo(LENS_0, true, platformData_.LensFocalCode);
    return RegisterDevice(LENS_0, new BaseStandardLens(hardwareInfo));
}

// Offers the motorized lens with the standard one as fallback. The motorized builder reports
// through the sink passed to it, whereas the standard builder needs none.
bool IMXContext::createMotorizedLens() {
    if (!IsFunctionAvailable(LENS_0)) {
        return true;
    }
    auto motorized = [this](IErrorSink& errors) {
        Lens::MotorizedLens::Configuration configuration;
        auto* hardwareInfo = IMX::MotorizedLens::ExtractHardwareInfo(LENS_0, platformData_, configuration);
        if (hardwareInfo == nullptr) {
            errors.RaiseError(LENS_0, "Extracting hardware info failed!");
            return false;
        }
        auto* lens = new IMX::MotorizedLens(hardwareInfo, platformData_);
        // On failure the lens is deleted but not the hardware information, which was handed to the
        // lens's constructor.
        if (!lens->Build()) {
            errors.RaiseError(LENS_0, "Building failed!");
            delete lens;
            return false;
        }
        return RegisterDevice(LENS_0, lens);
    };
    auto standard = [this](IErrorSink&) { return createStandardLens(); };
    return CreateWithFallback(motorized, standard, "standard lens");
}

// Does not ask IsFunctionAvailable, whose common part answers false for temperature sensors; each
// board's Build decides by calling this with the folder of the sensor.
bool IMXContext::createThermalSensor(FunctionEnum function, const char* folder) {
    auto* sensor = new LINUX::LinuxThermalSensor(new HardwareInfo(function));
    if (!sensor->Build(folder)) {
        delete sensor;
        RaiseError(function, "Creation failed!");
        return false;
    }
    return RegisterDevice(function, sensor);
}

// There is no fallback for a port, so the context itself is the error sink.
bool IMXContext::createSerialPort(FunctionEnum function) {
    return createDevice<SerialPort>(*this, function, platformData_);
}

bool IMXContext::createAccelerometer(int32_t interruptGpio) {
    if (!IsFunctionAvailable(ACCELEROMETER_3AXIS)) {
        return true;
    }
    auto* hardwareInfo = new LINUX::LinuxIIOAccel::HardwareInfo(ACCELEROMETER_3AXIS);
    Accelerometer::Configuration configuration;
    if (!LINUX::LinuxIIOAccel::ExtractHardwareInfo(ACCELEROMETER_3AXIS, *hardwareInfo, configuration)) {
        // Until the accelerometer is constructed the hardware information is still owned here;
        // after that only the accelerometer is deleted on failure.
        delete hardwareInfo;
        RaiseError(ACCELEROMETER_3AXIS, "Extracting hardware info failed!");
        return false;
    }
    auto* accelerometer = new LINUX::LinuxIIOAccel(hardwareInfo, platformData_.IrqCpuMask);
    if (!accelerometer->Build(&GpioSysfsName, interruptGpio)) {
        RaiseError(ACCELEROMETER_3AXIS, "Building failed!");
        delete accelerometer;
        return false;
    }
    return RegisterDevice(ACCELEROMETER_3AXIS, accelerometer);
}

// Null when no illuminator is registered, which offeredByIlluminator treats as nothing offered.
const HalNs::Illuminator::HardwareInfo* IMXContext::illuminatorInfo() const {
    IIlluminator* illuminator = GetIlluminator(ILLUMINATOR_0);
    return illuminator != nullptr ? illuminator->GetHardwareInfo() : nullptr;
}

namespace imx_context {
// The spot, aiming and feedback LEDs and the distance sensor come with the
// illuminator, whose hardware information tells which it has; without an
// illuminator under ILLUMINATOR_0 none of them is offered.
static bool offeredByIlluminator(const HalNs::Illuminator::HardwareInfo* info, FunctionEnum function) {
    if (info == nullptr) {
        return false;
    }
    switch (function) {
        case LED_GREEN_SPOT:
            return info->IsGreenSpotPresent;
        case LED_RED_SPOT:
            return info->IsRedSpotPresent;
        case LED_POINTER:
            return info->IsLaserAimingPresent;
        // One flag covers the three feedback colours, so they are offered together or not at all.
        case LED_RED_FB_360:
        case LED_GREEN_FB_360:
        case LED_BLUE_FB_360:
            return info->IsFeedback360Present;
        case DISTANCE_SENSOR_0:
            return info->IsTofPresent;
        default:
            return false;
    }
}
}  // namespace imx_context

// The 360-degree feedback LEDs and the distance sensor are not listed, so they fall through to the
// common answer, which is false on this board.
bool R510QContext::IsFunctionAvailable(FunctionEnum function) const {
    switch (function) {
        case LED_GREEN_SPOT:
        case LED_RED_SPOT:
        case LED_POINTER:
            return imx_context::offeredByIlluminator(illuminatorInfo(), function);
        default:
            return IMXContext::IsFunctionAvailable(function);
    }
}

// Only a failure of the common Build ends this one. The results of the later create calls are
// dropped, so one broken device does not keep the others from coming up.
bool R510QContext::Build() {
    if (!IMXContext::Build()) {
        HAL_LOG_ERROR("[R510QContext::Build] IMXContext::Build() failure!");
        RaiseError(NONE, -1, "IMXContext build failure!");
        return false;
    }
    createSensor();
    // Before any LED: which LEDs the board offers depends on it.
    Illuminator::Instance(*this);
    createInput(INPUT_1, gpio(1, 16), -1);
    createInput(INPUT_2, gpio(1, 17), -1);
    createInput(INPUT_BUTTON_1, gpio(3, 10), -1);
    createOutput(OUTPUT_1, gpio(3, 2), "/sys/class/misc/max14821_0/", 0, -1);
    createOutput(OUTPUT_2, gpio(3, 3), "/sys/class/misc/max14821_0/", 1, -1);
    createOutput(OUTPUT_3, gpio(3, 17), "/sys/class/misc/max14821_1/", 1, -1);
    createBeeper();
    createLinuxLed(LED_HMI_STATUS, false, "/sys/class/leds/HMI_status/brightness");
    createLinuxLed(LED_HMI_COM, false, "/sys/class/leds/HMI_com/brightness");
    createLinuxLed(LED_HMI_TRIGGER, false, "/sys/class/leds/HMI_trigger/brightness");
    createLinuxLed(LED_HMI_GOODREAD, false, "/sys/class/leds/HMI_good/brightness");
    createLinuxLed(LED_HMI_READY, false, "/sys/class/leds/HMI_ready/brightness");
    createLinuxLed(LED_GREEN_SPOT, false, "/sys/class/leds/GREEN_SPOT/brightness");
    createLinuxLed(LED_RED_SPOT, false, "/sys/class/leds/RED_SPOT/brightness");
    createLinuxLed(LED_POINTER, false, "/sys/class/leds/AIMING_1/brightness", "/sys/class/leds/AIMING_2/brightness");
    createSerialPort(SERIAL_MAIN);
    createSerialPort(SERIAL_AUX);
    createAccelerometer(gpio(0, 5));
    createMotorizedLens();
    createThermalSensor(THERMAL_SENSOR_VIDEO_SENSOR_BOARD, "/sys/bus/i2c/devices/1-0010/");
    createThermalSensor(THERMAL_SENSOR_MOTHER_BOARD, "/sys/bus/i2c/devices/2-0048/");
    // The boot device opens its node per operation: nothing to build.
    if (IsFunctionAvailable(SYSTEM_BOOTLOADER)) {
        (void)RegisterDevice(SYSTEM_BOOTLOADER, new Bootloader(new BootLoader::HardwareInfo()));
    }
    // The two boards differ here: R610QContext passes true. It is set once the devices exist and
    // before the listener starts.
    SetActiveLow(false);
    StartListener();
    PrintErrors();
    return true;
}

// Unlike R510QContext, this board also takes the feedback LEDs and the distance sensor from the
// illuminator.
bool R610QContext::IsFunctionAvailable(FunctionEnum function) const {
    switch (function) {
        case LED_GREEN_SPOT:
        case LED_RED_SPOT:
        case LED_POINTER:
        case LED_RED_FB_360:
        case LED_GREEN_FB_360:
        case LED_BLUE_FB_360:
        case DISTANCE_SENSOR_0:
            return imx_context::offeredByIlluminator(illuminatorInfo(), function);
        default:
            return IMXContext::IsFunctionAvailable(function);
    }
}

// Same sequence as R510QContext with other lines and paths. The illuminator has to be there before
// the LEDs and before createIlluminatorDevices, which looks it up again.
bool R610QContext::Build() {
    if (!IMXContext::Build()) {
        HAL_LOG_ERROR("[R610QContext::Build] IMXContext::Build() failure!");
        RaiseError(NONE, -1, "IMXContext build failure!");
        return false;
    }
    createSensor();
    // Before any LED: which LEDs the board offers depends on it.
    Illuminator::Instance(*this);
    // The digital-I/O manager debounces the inputs and sets the output modes.
    createInput(INPUT_1, gpio(5, 0), 0);
    createInput(INPUT_2, gpio(5, 1), 1);
    createInput(INPUT_BUTTON_1, gpio(3, 10), -1);
    createOutput(OUTPUT_1, gpio(5, 2), "/sys/class/misc/max14821_0/", 0, 0);
    createOutput(OUTPUT_2, gpio(5, 3), "/sys/class/misc/max14821_0/", 1, 1);
    createOutput(OUTPUT_3, gpio(5, 4), "/sys/class/misc/max14821_1/", 0, 2);
    createBeeper();
    createLinuxLed(LED_HMI_STATUS, false, "/sys/class/leds/HMI_status/brightness");
    createLinuxLed(LED_HMI_COM, false, "/sys/class/leds/HMI_com/brightness");
    createLinuxLed(LED_HMI_TRIGGER, false, "/sys/class/leds/HMI_trigger/brightness");
    createLinuxLed(LED_HMI_GOODREAD, false, "/sys/class/leds/HMI_good/brightness");
    createLinuxLed(LED_HMI_READY, false, "/sys/class/leds/HMI_ready/brightness");
    createLinuxLed(LED_POINTER, true, "/sys/class/leds/AIMING/brightness");
    createLinuxLed(LED_GREEN_SPOT, true, "/sys/class/leds/GREEN_SPOT/brightness");
    createLinuxLed(LED_RED_SPOT, true, "/sys/class/leds/RED_SPOT/brightness");
    createSerialPort(SERIAL_MAIN);
    createSerialPort(SERIAL_AUX);
    createAccelerometer(gpio(0, 5));
    createThermalSensor(THERMAL_SENSOR_VIDEO_SENSOR_BOARD, "/sys/bus/i2c/devices/2-0048/");
    createThermalSensor(THERMAL_SENSOR_MOTHER_BOARD, "/sys/bus/i2c/devices/2-0049/");
    createThermalSensor(THERMAL_SENSOR_POWER_BOARD, "/sys/bus/i2c/devices/3-004b/");
    if (GetPlatformData().LensType == 1) {
        createThermalSensor(THERMAL_SENSOR_LIQUID_LENS, "/sys/bus/i2c/devices/3-0048/");
    } else {
        createStandardLens();
    }
    createIlluminatorDevices();

    // The exposure indicator stays off where the board has one.
    const char* exposureOff = "/sys/class/leds/EXPOSURE_OFF/brightness";
    // Testing for the file first keeps boards without the indicator from logging an error.
    if (DeviceAccess::Exists(exposureOff)) {
        const int fd = DeviceAccess::Open(exposureOff, O_WRONLY | O_CLOEXEC);
        // The value goes out as text, three characters without a terminator, so a complete write
        // returns 3.
        if (fd < 0 || DeviceAccess::Write(fd, "255", 3) != 3) {
            HAL_LOG_ERROR("Failed to disable EXPOSURE_OFF (%s)", std::strerror(errno));
        }
        if (fd >= 0) {
            DeviceAccess::Close(fd);
        }
    }
    SetActiveLow(true);
    StartListener();
    PrintErrors();
    return true;
}

// Devices are released here and not left to the base destructor, because members of this class are
// already destroyed when that one runs.
R610QContext::~R610QContext() {
    rgbLeds_.horizontal.reset();
    rgbLeds_.vertical.reset();
    // The proxy LEDs refer to the lamps' holder, which goes with this object.
    releaseDevices();
}

// Adds what comes with one kind of illuminator: two temperature sensors and, for known model
// names, the feedback lamps with an LED per colour. Another model id, or no illuminator, adds
// nothing.
void R610QContext::createIlluminatorDevices() {
    auto* illuminator = dynamic_cast<Illuminator*>(GetIlluminator(ILLUMINATOR_0));
    if (illuminator == nullptr || illuminator->ModelId() != 5) {
        return;
    }
    createThermalSensor(THERMAL_SENSOR_ILLUM_LED_BOARD, "/sys/bus/i2c/devices/3-004c/");
    createThermalSensor(THERMAL_SENSOR_ILLUM_DRIVER_BOARD, "/sys/bus/i2c/devices/3-004d/");

    // One lamp round the accessory, or a horizontal and a vertical one.
    const std::string model = illuminator->GetHardwareInfo()->ModelName;
    const char* const colours[3] = {"RED", "GREEN", "BLU"};
    // Builds the three colour paths of one lamp: the suffix "_H" gives
    // "/sys/class/leds/RED_FB_360_H/brightness" for the first, and an empty suffix drops that
    // part. The third colour is spelled BLU in the path.
    auto lamp = [&colours](const char* suffix) {
        std::string files[3];
        for (int i = 0; i < 3; ++i) {
            files[i] = std::string("/sys/class/leds/") + colours[i] + "_FB_360" + suffix + "/brightness";
        }
        return std::unique_ptr<LINUX::RGBLedHandler>(LINUX::RGBLedHandler::New(files[0], files[1], files[2], 128, true));
    };
    // The names are compared in full. A model that matches neither group gets no lamp and no
    // feedback LEDs, but keeps the two temperature sensors created above.
    if (model == "QN-47x" || model == "QN-470") {
        rgbLeds_.horizontal = lamp("");
    } else if (model == "QN-471" || model == "QN-472" || model == "QN-475") {
        rgbLeds_.horizontal = lamp("_H");
        rgbLeds_.vertical = lamp("_V");
    } else {
        return;
    }
    const struct {
        FunctionEnum function;
        ProxyLed::SetFunction set;
    } feedback[3] = {{LED_RED_FB_360, &LINUX::rgbSetRed},
                     {LED_GREEN_FB_360, &LINUX::rgbSetGreen},
                     {LED_BLUE_FB_360, &LINUX::rgbSetBlue}};
    // The three LEDs share one lamps' holder, each with the setter for its own colour, so a colour
    // applies to the horizontal and vertical lamps through the same object. One that fails to
    // build is reported and skipped without stopping the rest.
    for (const auto& led : feedback) {
        auto* proxy = new ProxyLed(new Led::HardwareInfo(led.function, 1, 1), led.set, &rgbLeds_);
        if (!proxy->Build()) {
            RaiseError(led.function, "Building failed!");
            delete proxy;
            continue;
        }
        (void)RegisterDevice(led.function, proxy);
    }
}

const char* IMXMiscellaneous::GetSerialDeviceName(FunctionEnum function) const {
    switch (function) {
        case SERIAL_MAIN:
            return "/dev/ttyMAIN";
        case SERIAL_AUX:
            return "/dev/ttyAUX";
        default:
            return "";
    }
}

// Created at first use and not deleted, so it stays usable even while static objects are being
// destroyed at exit.
IMXMiscellaneous& IMXMiscellaneous::Instance() {
    static IMXMiscellaneous* instance = new IMXMiscellaneous;
    return *instance;
}

}  // namespace IMX

namespace imx_context {
namespace {
// Owned by the factory: set in Build, deleted and cleared by a failed Build or by Destroy. There
// is no lock, so these calls must not overlap.
IMX::IMXContext* singleContext = nullptr;
}
}  // namespace imx_context

// Codes 17 and 20 select R510QContext and 18 selects R610QContext; others are refused before
// anything is created.
bool ContextFactory::Build(const DeviceGel& gel, const PlatformData_IMX& platformData) {
    using namespace imx_context;
    const bool r510q = gel.code == 17 || gel.code == 20;
    if (!r510q && gel.code != 18) {
        HAL_LOG_ERROR("Unsupported board %u", gel.code);
        return false;
    }
    if (singleContext != nullptr) {
        HAL_LOG_ERROR("Context already exists");
        return false;
    }
    IMX::IMXContext* context = r510q ? static_cast<IMX::IMXContext*>(new IMX::R510QContext(gel, platformData))
                                     : static_cast<IMX::IMXContext*>(new IMX::R610QContext(gel, platformData));
    // Set before Build runs, so code called during the build already gets this context from
    // Instance.
    singleContext = context;
    if (!context->Build()) {
        // Deleting comes before clearing, so Instance still returns the object while its
        // destructor runs.
        delete context;
        singleContext = nullptr;
        HAL_LOG_ERROR("Context build failed.");
        return false;
    }
    // False here differs from the failures above: the context stays in place with its working
    // devices, Instance still returns it, and another Build is refused until Destroy.
    return !context->HasErrors();
}

IContext* ContextFactory::Instance() { return imx_context::singleContext; }

// Works without a context too, as deleting null does nothing. Clearing the pointer allows a new
// Build; pointers obtained from Instance earlier are no longer valid.
void ContextFactory::Destroy() {
    delete imx_context::singleContext;
    imx_context::singleContext = nullptr;
}

}  // namespace HalNs
