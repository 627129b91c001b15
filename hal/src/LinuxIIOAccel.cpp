// The IIO accelerometer: its files, the interrupt line, the thread that
// smooths the samples and the conversions into g and degrees.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "HalDeviceAccess.hpp"
#include "HalLinuxIIOAccel.hpp"
#include "ZIDUD.hpp"

namespace HalNs {

// A missing or non-numeric Sensitivity keeps the value already held. The result is that of the
// base class alone, so it does not tell whether a sensitivity was found.
bool Accelerometer::HardwareInfo::ReadXml(_xmlXPathContext* context, _xmlNode* node) {
    const bool function = HalNs::HardwareInfo::ReadXml(context, node);
    char text[64];
    double value = 0.0;
    if (ReadXmlText(context, node, "./Sensitivity", text, sizeof text) && std::sscanf(text, "%lf", &value) == 1) {
        Sensitivity = value;
    }
    return function;
}

namespace LINUX {

using VivedOzuzoveDezezazudNs::GosMutexLock;

namespace linux_iio_accel {
namespace {

constexpr double RadiansToDegrees = 57.29577951308232;
// From metres per second squared to milli-g: 1000 / 9.80665.
constexpr double MilliGPerMetrePerSecondSquared = 101.97162129779284;

// The order has to match FilePatterns, and RawX, RawY and RawZ must stay consecutive, because
// Build opens the streams with RawX + axis.
enum FileIndex { RawX, RawY, RawZ, ScaleX, ScaleY, ScaleZ, FileCount };

// The wildcard stands for the device number, which depends on the order in which the kernel
// registered the devices.
const char* const FilePatterns[FileCount] = {
    "/sys/bus/iio/devices/iio:device*/in_accel_x_raw",   "/sys/bus/iio/devices/iio:device*/in_accel_y_raw",
    "/sys/bus/iio/devices/iio:device*/in_accel_z_raw",   "/sys/bus/iio/devices/iio:device*/in_accel_x_scale",
    "/sys/bus/iio/devices/iio:device*/in_accel_y_scale", "/sys/bus/iio/devices/iio:device*/in_accel_z_scale",
};

// The files found by the first extraction; the start-up thread alone
// extracts, before any accelerometer runs.
std::vector<std::string> foundFiles;

// Fills a local list and stores it only when all six patterns matched. foundFiles is therefore
// either empty or complete, and a failed search is simply repeated by the next call.
bool findFiles() {
    if (foundFiles.size() == FileCount) {
        return true;
    }
    std::vector<std::string> files;
    for (const char* pattern : FilePatterns) {
        std::vector<std::string> matches;
        if (!DeviceAccess::Glob(pattern, matches)) {
            return false;
        }
        // The first match is taken. This relies on Glob returning true only with at least one
        // match, since front() of an empty vector is undefined.
        files.push_back(matches.front());
    }
    foundFiles = files;
    return true;
}

}  // namespace
}  // namespace linux_iio_accel

// The next findFiles searches again; streams that are already open are not affected.
void LinuxIIOAccel::ForgetFiles() { linux_iio_accel::foundFiles.clear(); }

// Fills in the function and the sensitivity, the latter from the X scale file alone; the one value
// is later applied to all three axes.
bool LinuxIIOAccel::ExtractHardwareInfo(FunctionEnum function, HardwareInfo& hardwareInfo,
                                        Accelerometer::Configuration& configuration) {
    using namespace linux_iio_accel;
    (void)function;
    (void)configuration;
    if (!findFiles()) {
        HAL_LOG_ERROR("LinuxIIOAccel: LinuxIIOAccel accelerometer not present");
        return false;
    }
    hardwareInfo.Function = ACCELEROMETER_3AXIS;
    std::ifstream scale(DeviceAccess::SystemPath(foundFiles[ScaleX]));
    if (!scale.is_open()) {
        HAL_LOG_ERROR("LinuxIIOAccel: failed to open sensitivity file");
        return false;
    }
    double value = 0.0;
    if (!(scale >> value)) {
        HAL_LOG_ERROR("LinuxIIOAccel: failed to read sensitivity file");
        return false;
    }
    // The kernel gives the scale in metres per second squared per count. A scale of 0.01 becomes
    // about 1.0197 milli-g per count.
    hardwareInfo.Sensitivity = value * MilliGPerMetrePerSecondSquared;
    return true;
}

// The sensitivity is copied here, so later changes to hardwareInfo do not reach the conversions.
// hardwareInfo must not be null, as it is read at once.
LinuxIIOAccel::LinuxIIOAccel(HardwareInfo* hardwareInfo, uint64_t cpuMask)
    : BaseAccelerometer(hardwareInfo), sensitivity_(hardwareInfo->Sensitivity), cpuMask_(cpuMask) {
    GOS_mutex_create(&callbackLock_, "LinuxIIOAccel callback");
    GOS_mutex_create(&sampleLock_, "LinuxIIOAccel sample");
}

// Build may have stopped halfway, so each resource is released under its own test. The thread
// comes first because it uses the pipe, the semaphore, the value file and both mutexes.
LinuxIIOAccel::~LinuxIIOAccel() {
    if (task_ != 0) {
        // The handler never reads this byte; that the pipe becomes readable is the whole message.
        const char stop = 'c';
        if (::write(stopPipe_[1], &stop, 1) != 1) {
            HAL_LOG_ERROR("LinuxIIOAccel: failed to write to stop pipe (%s)", std::strerror(errno));
        }
        if (GOS_binary_sema_wait_with_timeout_ms(&exitSemaphore_, 500) != GOS_OK) {
            HAL_LOG_ERROR("LinuxIIOAccel: failed to wait interrupt handler thread exit");
        }
        GOS_task_destroy(task_);
        task_ = 0;
    }
    if (semaphoreCreated_) {
        GOS_binary_sema_destroy(&exitSemaphore_);
    }
    for (int& end : stopPipe_) {
        if (end >= 0) {
            ::close(end);
            end = -1;
        }
    }
    // The thread closes the value file when it ran; otherwise it is closed here.
    if (gpioFd_ >= 0) {
        DeviceAccess::Close(gpioFd_);
        gpioFd_ = -1;
    }
    // Set by setUpGPIO before it exports the line, so the line is also given back when a later
    // step of Build failed.
    if (getGpioNameFun_ != nullptr && gpio_ >= 0) {
        unexportGpio(getGpioNameFun_, gpio_);
    }
    GOS_mutex_destroy(&sampleLock_);
    GOS_mutex_destroy(&callbackLock_);
}

// The steps build on each other: the export makes the line's folder appear in sysfs, the direction
// makes it an input, and only then are the edge set and the value file opened for the handler.
bool LinuxIIOAccel::setUpGPIO(GpioNameFunction nameFunction, int32_t gpio) {
    if (gpio < 0 || nameFunction == nullptr) {
        HAL_LOG_ERROR("Build gpio params wrong");
        return false;
    }
    getGpioNameFun_ = nameFunction;
    gpio_ = gpio;
    if (exportGpio(nameFunction, gpio) != 0) {
        HAL_LOG_ERROR("Build failed while export LinuxIIOAccel irq GPIO");
        return false;
    }
    if (setGpioDirection(nameFunction, gpio, "in") < 0) {
        HAL_LOG_ERROR("Build failed while set LinuxIIOAccel irq GPIO direction");
        return false;
    }
    char name[32];
    if (nameFunction(gpio, name, sizeof name) < 0) {
        HAL_LOG_ERROR("Build gpio params wrong");
        return false;
    }
    const std::string folder = std::string("/sys/class/gpio/") + name;
    const int edgeFd = DeviceAccess::Open(folder + "/edge", O_WRONLY | O_CLOEXEC);
    // With "rising" the kernel wakes the handler only when the line goes high; a short write
    // counts as a failure.
    const bool edgeSet = edgeFd >= 0 && DeviceAccess::Write(edgeFd, "rising", 6) == 6;
    if (edgeFd >= 0) {
        DeviceAccess::Close(edgeFd);
    }
    if (!edgeSet) {
        HAL_LOG_ERROR("Build failed while set LinuxIIOAccel irq GPIO edge");
        return false;
    }
    gpioFd_ = DeviceAccess::Open(folder + "/value", O_RDONLY | O_CLOEXEC);
    if (gpioFd_ < 0) {
        HAL_LOG_ERROR("Build failed while open LinuxIIOAccel irq GPIO");
        return false;
    }
    return true;
}

// Creates everything the thread needs before the thread itself. A failing step returns false and
// leaves what exists to the destructor.
bool LinuxIIOAccel::Build(GpioNameFunction nameFunction, int32_t gpio) {
    using namespace linux_iio_accel;
    if (!Build()) {
        HAL_LOG_ERROR("Base build failed");
        return false;
    }
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        HAL_LOG_ERROR("Failed to open stop pipe (%s)", std::strerror(errno));
        return false;
    }
    if (!setUpGPIO(nameFunction, gpio)) {
        HAL_LOG_ERROR("GPIO setup failed");
        return false;
    }
    // Has to exist before the task, which signals it as its last act.
    if (GOS_binary_sema_create(&exitSemaphore_, "LinuxIIOAccel_interrupt_handler_task_semaphore") != GOS_OK) {
        HAL_LOG_ERROR("Failed to create command semaphore\n");
        return false;
    }
    semaphoreCreated_ = true;
    if (!findFiles()) {
        HAL_LOG_ERROR("LinuxIIOAccel: failed to open acceleration file");
        return false;
    }
    for (int axis = 0; axis < 3; ++axis) {
        streams_[axis].open(DeviceAccess::SystemPath(foundFiles[RawX + axis]));
        if (!streams_[axis].is_open()) {
            HAL_LOG_ERROR("LinuxIIOAccel: failed to open acceleration file");
            return false;
        }
    }
    Accelerometer::Vector3 first;
    // Taken before the thread starts, so the getters can answer as soon as Build returns. An
    // unreadable sample does not fail Build: valid_ stays false until a tick succeeds.
    const bool valid = getAccelerationsSample(first);
    {
        GosMutexLock lock(sampleLock_);
        smoothed_ = first;
        valid_ = valid;
    }
    streamFailureReported_ = !valid;

    GosTaskDescription description{};
    description.name = "LinuxIIOAccel_InterruptHandler";
    description.stackSize = 0x20000;
    description.priority = GOS_task_get_min_priority() | GOS_task_get_priority_class();
    description.cpuMask = cpuMask_;
    description.entry = &LinuxIIOAccel::interruptHandlerEntryPoint;
    description.argument = this;
    // Set before the task is created, because the handler clears it on its way out; set
    // afterwards, it could overwrite that and claim a finished thread still runs.
    handlerRunning_.store(true, std::memory_order_release);
    if (GOS_task_create(&task_, &description) != GOS_OK) {
        handlerRunning_.store(false, std::memory_order_release);
        task_ = 0;
        HAL_LOG_ERROR("GOS_task_create failed");
        return false;
    }
    return true;
}

// Reads one number per axis from streams that stay open. Build calls it before the thread exists
// and afterwards only tick does, on the thread, so streams and failure flag need no lock.
bool LinuxIIOAccel::getAccelerationsSample(Accelerometer::Vector3& out) {
    double raw[3] = {0.0, 0.0, 0.0};
    for (int axis = 0; axis < 3; ++axis) {
        streams_[axis] >> raw[axis];
    }
    if (streams_[0].fail() || streams_[1].fail() || streams_[2].fail()) {
        // Reported once per run of failures; the streams are rewound so that
        // the next tick reads the files afresh.
        if (!streamFailureReported_) {
            HAL_LOG_ERROR("LinuxIIOAccel: failed to read acceleration files");
            streamFailureReported_ = true;
        }
        for (std::ifstream& stream : streams_) {
            stream.clear();
            stream.seekg(0);
        }
        out = Accelerometer::Vector3{};
        return false;
    }
    if (streamFailureReported_) {
        HAL_LOG_WARN("LinuxIIOAccel: acceleration files readable again");
        streamFailureReported_ = false;
    }
    // The sensor lies turned in the housing.
    out.x = raw[2];
    // Raw readings of 10, 20 and 1000 for x, y and z come out as 1000, -10 and 20.
    out.y = -raw[0];
    out.z = raw[1];
    // Reading a number up to the end of the file can leave the end-of-file state set, so it is
    // cleared along with the rewind.
    for (std::ifstream& stream : streams_) {
        stream.clear();
        stream.seekg(0);
    }
    return true;
}

// The files are read before the lock is taken, so a getter never waits for file access, only for
// the short update.
void LinuxIIOAccel::tick() {
    Accelerometer::Vector3 sample;
    const bool read = getAccelerationsSample(sample);
    GosMutexLock lock(sampleLock_);
    if (!read) {
        valid_ = false;
    } else if (!valid_) {
        // After a failure the smoothing starts again from the new sample.
        smoothed_ = sample;
        valid_ = true;
    } else {
        // Moves a fixed share of the way towards the new sample. If Smoothing were 0.25, a value
        // of 100 with samples of 200 would go to 125 and then to 143.75.
        smoothed_.x += Smoothing * (sample.x - smoothed_.x);
        smoothed_.y += Smoothing * (sample.y - smoothed_.y);
        smoothed_.z += Smoothing * (sample.z - smoothed_.z);
    }
}

// Callback and argument are copied under the lock but called outside it, so the callback may
// itself call SetInterruptCallback or take its time. A callback already fetched can still run just
// after it was cleared, so its argument has to live that long.
void LinuxIIOAccel::callInterrupt() {
    Accelerometer::InterruptCallback callback = nullptr;
    void* argument = nullptr;
    {
        GosMutexLock lock(callbackLock_);
        callback = callback_;
        argument = callbackArgument_;
    }
    if (callback != nullptr) {
        callback(argument);
    }
}

// The signal comes last, since the destructor may go on to tear the object down as soon as it
// arrives.
void LinuxIIOAccel::interruptHandlerEntryPoint(void* accelerometer) {
    auto* self = static_cast<LinuxIIOAccel*>(accelerometer);
    self->runHandler();
    self->handlerRunning_.store(false, std::memory_order_release);
    GOS_binary_sema_signal(&self->exitSemaphore_);
}

// Sleeps on three sources: the interrupt line, the periodic timer and the stop pipe. An edge leads
// to callInterrupt, an expiry to tick, and the stop pipe or a failure ends the loop. A set-up that
// fails skips the loop and goes straight to the clean-up.
void LinuxIIOAccel::runHandler() {
    // Stored with each descriptor in epoll and handed back with its events, which tells the
    // sources apart.
    enum : uint64_t { GpioEvent = 1, TimerEvent = 2, StopEvent = 3 };
    const int timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    int epollFd = -1;
    bool ready = false;
    if (timerFd < 0) {
        HAL_LOG_ERROR("timerfd_create() failed: errno=%d\n", errno);
    } else {
        itimerspec period{};
        // A first expiry of 0 would leave the timer disarmed, so it equals the interval.
        // Nanoseconds must stay below one second, which requires TickMs to be under 1000.
        period.it_value.tv_nsec = TickMs * 1000000L;
        period.it_interval.tv_nsec = TickMs * 1000000L;
        if (::timerfd_settime(timerFd, 0, &period, nullptr) != 0) {
            HAL_LOG_ERROR("timerfd_settime() failed: errno=%d\n", errno);
        } else if ((epollFd = ::epoll_create1(EPOLL_CLOEXEC)) < 0) {
            HAL_LOG_ERROR("Error in epoll_create1 (%d)", errno);
        } else {
            epoll_event gpio{};
            // The kernel reports an edge on a sysfs value file as priority data, not as ordinary
            // readability.
            gpio.events = EPOLLPRI;
            gpio.data.u64 = GpioEvent;
            epoll_event timer{};
            timer.events = EPOLLIN;
            timer.data.u64 = TimerEvent;
            epoll_event stop{};
            stop.events = EPOLLIN;
            stop.data.u64 = StopEvent;
            ready = DeviceAccess::EpollControl(epollFd, EPOLL_CTL_ADD, gpioFd_, &gpio) == 0 &&
                    DeviceAccess::EpollControl(epollFd, EPOLL_CTL_ADD, timerFd, &timer) == 0 &&
                    DeviceAccess::EpollControl(epollFd, EPOLL_CTL_ADD, stopPipe_[0], &stop) == 0;
            if (!ready) {
                HAL_LOG_ERROR("Error in epoll_ctl (%d)", errno);
            }
        }
    }
    if (ready) {
        // A pending edge of the line is taken before waiting.
        char discard[1024];
        if (DeviceAccess::Seek(gpioFd_, 0, SEEK_SET) < 0 || DeviceAccess::Read(gpioFd_, discard, sizeof discard) < 0) {
            HAL_LOG_ERROR("Failed to read value of GPIO14 (%s)", std::strerror(errno));
        }
    }
    bool running = ready;
    bool failed = !ready;
    while (running) {
        // Room for two of the three sources; one left out stays ready and comes with the next
        // wait.
        epoll_event events[2];
        const int count = DeviceAccess::EpollWait(epollFd, events, 2, -1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            HAL_LOG_ERROR("Error in epoll_wait (%d)", errno);
            failed = true;
            break;
        }
        // The wait has no timeout, so a return without events is unexpected and treated as a
        // failure.
        if (count == 0) {
            HAL_LOG_ERROR("epoll_wait exit for timeout!!");
            failed = true;
            break;
        }
        for (int i = 0; i < count && running; ++i) {
            // Clearing running also ends the inner loop, so later events of the same batch are
            // dropped.
            if (events[i].data.u64 == StopEvent) {
                running = false;
            } else if (events[i].data.u64 == GpioEvent) {
                char level[128];
                ssize_t got = -1;
                if (DeviceAccess::Seek(gpioFd_, 0, SEEK_SET) >= 0) {
                    got = DeviceAccess::Read(gpioFd_, level, sizeof level);
                }
                // Only '1' calls the callback. A '0' means the line had already fallen again when
                // it was read and is passed over; an empty read or any other character ends the
                // thread.
                if (got <= 0) {
                    HAL_LOG_ERROR("error in read (%d)", errno);
                    failed = true;
                    running = false;
                } else if (level[0] == '1') {
                    callInterrupt();
                } else if (level[0] != '0') {
                    HAL_LOG_ERROR("read something wierd '%c' (not 0 nor 1)", level[0]);
                    failed = true;
                    running = false;
                }
            } else if (events[i].data.u64 == TimerEvent) {
                uint64_t expirations = 0;
                // Reading resets the timer's count; left unread, it would keep the wait from
                // sleeping. Several missed expirations arrive as one count and give a single tick.
                if (::read(timerFd, &expirations, sizeof expirations) == sizeof expirations) {
                    tick();
                }
            }
        }
    }
    // Samples and interrupts stop with the thread: said, not left silent.
    if (failed) {
        HAL_LOG_ERROR("LinuxIIOAccel: interrupt handler ended on a failure");
    }
    if (epollFd >= 0) {
        ::close(epollFd);
    }
    if (timerFd >= 0) {
        ::close(timerFd);
    }
    DeviceAccess::Close(gpioFd_);
    gpioFd_ = -1;
}

// There is nothing to set on this sensor, so any configuration is accepted, null included.
bool LinuxIIOAccel::applyConfiguration(const Configuration* configuration, bool force) {
    (void)configuration;
    (void)force;
    return true;
}

// Sensitivity is in milli-g per count, and 0.001 turns that into g: 1000 counts at 1.0 give 1 g.
void LinuxIIOAccel::ToAccelerations(const Accelerometer::Vector3& sample, Accelerometer::Vector3& out) {
    out.x = sample.x * 0.001 * sensitivity_;
    out.y = sample.y * 0.001 * sensitivity_;
    out.z = sample.z * 0.001 * sensitivity_;
}

// x and y are the angles of those axes against the plane of the other two, from -90 to 90; z is
// the angle away from the z axis, from 0 to 180. (0, 0, 1) gives 0, 0, 0 and (1, 0, 0) gives 90,
// 0, 90. Only ratios count, so raw samples serve without the sensitivity.
void LinuxIIOAccel::ToTiltAngles(const Accelerometer::Vector3& v, Accelerometer::Vector3& out) {
    using namespace linux_iio_accel;
    out.x = std::atan2(v.x, std::sqrt(v.y * v.y + v.z * v.z)) * RadiansToDegrees;
    out.y = std::atan2(v.y, std::sqrt(v.x * v.x + v.z * v.z)) * RadiansToDegrees;
    out.z = std::atan2(std::sqrt(v.x * v.x + v.y * v.y), v.z) * RadiansToDegrees;
}

// The share of x under the root steadies the roll when y and z are both small, as when pitched
// steeply. For (1, 0.1, 0) it gives about 17.5 degrees, where z alone would give 90.
void LinuxIIOAccel::ToRoll(const Accelerometer::Vector3& v, double& out) {
    out = std::atan2(v.y, std::sqrt(0.1 * v.x * v.x + v.z * v.z)) * linux_iio_accel::RadiansToDegrees;
}

void LinuxIIOAccel::ToPitch(const Accelerometer::Vector3& v, double& out) {
    out = std::atan2(v.x, std::sqrt(v.y * v.y + v.z * v.z)) * linux_iio_accel::RadiansToDegrees;
}

// Hands out the smoothed counts under the lock. Without a valid sample the argument is left
// untouched, so callers must look at the result first.
bool LinuxIIOAccel::GetRawSample(Accelerometer::Vector3& sample) {
    GosMutexLock lock(sampleLock_);
    if (valid_) {
        sample = smoothed_;
    }
    return valid_;
}

// On failure the output is zeroed, so old values cannot be mistaken for new ones; the other
// getters do the same.
bool LinuxIIOAccel::GetAccelerations(Accelerometer::Vector3& out) {
    Accelerometer::Vector3 sample;
    if (!GetRawSample(sample)) {
        out = Accelerometer::Vector3{};
        return false;
    }
    ToAccelerations(sample, out);
    return true;
}

// All three angles come from one copied sample, so they belong together even if a tick falls in
// between.
bool LinuxIIOAccel::GetTiltAngles(Accelerometer::Vector3& out) {
    Accelerometer::Vector3 sample;
    if (!GetRawSample(sample)) {
        out = Accelerometer::Vector3{};
        return false;
    }
    ToTiltAngles(sample, out);
    return true;
}

bool LinuxIIOAccel::GetRoll(double& out) {
    Accelerometer::Vector3 sample;
    if (!GetRawSample(sample)) {
        out = 0.0;
        return false;
    }
    ToRoll(sample, out);
    return true;
}

bool LinuxIIOAccel::GetPitch(double& out) {
    Accelerometer::Vector3 sample;
    if (!GetRawSample(sample)) {
        out = 0.0;
        return false;
    }
    ToPitch(sample, out);
    return true;
}

// Both values change under one lock, so callInterrupt never pairs a new callback with the old
// argument. Null switches the calls off.
bool LinuxIIOAccel::SetInterruptCallback(Accelerometer::InterruptCallback callback, void* argument) {
    GosMutexLock lock(callbackLock_);
    callback_ = callback;
    callbackArgument_ = argument;
    return true;
}

void LinuxIIOAccel::ClearInterruptCallback() { SetInterruptCallback(nullptr, nullptr); }

}  // namespace LINUX

}  // namespace HalNs
