// A digital input on a GPIO line: level, configuration, edge handler and
// debouncing, in software on the fine timer or in the digital-I/O manager.
#include <fcntl.h>

#include "HalDeviceAccess.hpp"
#include "HalLinuxDigitalIO.hpp"
#include "ZIDUD.hpp"

namespace HalNs::LINUX {

namespace linux_input {
namespace {

constexpr uint32_t AllSteps = IODebouncing_10us | IODebouncing_50us | IODebouncing_100us | IODebouncing_500us |
                              IODebouncing_1ms | IODebouncing_5ms | IODebouncing_10ms;

// A power of two has no bit in common with the number below it: 8 & 7 is 0, while 12 & 11 is 8.
// Zero would pass that test too and is excluded first.
bool isOneStep(uint32_t step) { return step != 0 && (step & (step - 1)) == 0 && (step & AllSteps) != 0; }

}  // namespace
}  // namespace linux_input

LinuxInput::LinuxInput(Input::HardwareInfo* hardwareInfo) : Device(hardwareInfo) {
    if (hardwareInfo == nullptr) {
        RaiseConditionViolation("hardwareInfo_ != nullptr", __FILE__, __LINE__);
    }
    if (GOS_mutex_create(&lock_, "LinuxInput") != GOS_OK) {
        RaiseConditionViolation("GOS_mutex_create(&lock_) == GOS_OK", __FILE__, __LINE__);
    }
}

// The timer goes first, since its callback uses lock_; the mutex goes last.
LinuxInput::~LinuxInput() {
    if (timerCreated_) {
        FINETIMER_Delete(&timer_);
    }
    if (valueFd_ >= 0) {
        DeviceAccess::Close(valueFd_);
    }
    if (gpio_ != -1) {
        unexportGpio(nameFunction_, gpio_);
    }
    GOS_mutex_destroy(&lock_);
}

// Only checks the default configuration against the hardware; applying one is left to Configure.
bool LinuxInput::Build() { return CheckConfiguration(&defaultConfiguration_); }

// Exports the line, makes it an input and opens its value file, then takes the present level as
// the starting point. A setter means debouncing is done in the manager, and no timer is created.
bool LinuxInput::Build(GpioNameFunction nameFunction, int32_t gpio, std::unique_ptr<IDebouncingSetter>&& setter) {
    nameFunction_ = nameFunction;
    gpio_ = gpio;
    setter_ = std::move(setter);
    if (exportGpio(nameFunction_, gpio_) != 0) {
        HAL_LOG_ERROR("Build failed while export input GPIO");
        return false;
    }
    setGpioDirection(nameFunction_, gpio_, "in");
    char name[32];
    // A descriptor from an earlier Build is kept instead of opened twice.
    if (valueFd_ < 0 && nameFunction_(gpio_, name, sizeof name) >= 0) {
        valueFd_ = DeviceAccess::Open(std::string("/sys/class/gpio/") + name + "/value", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (valueFd_ < 0) {
        HAL_LOG_ERROR("Build failed while open input GPIO");
        return false;
    }
    char byte = 0;
    if (DeviceAccess::Seek(valueFd_, 0, SEEK_SET) != 0 || DeviceAccess::Read(valueFd_, &byte, 1) != 1) {
        HAL_LOG_ERROR("Build failed while read input GPIO");
        return false;
    }
    // Both levels start equal to the line, so the first difference seen later is a real change.
    rawLevel_.store(byte != '0', std::memory_order_release);
    deliveredLevel_.store(byte != '0', std::memory_order_release);
    if (!Build()) {
        HAL_LOG_ERROR("Base build failed");
        return false;
    }
    if (!setter_ && !timerCreated_) {
        // Failing to create the timer does not fail Build; lineChanged then passes edges on
        // without delay.
        timerCreated_ = FINETIMER_Create(&timer_, &LinuxInput::timer_timeout_handler, this) == FINETIMER_OK;
    }
    return true;
}

// Polarity is 0 or 1, the setup exactly one of 1, 2 and 4, and the step 0 or a single bit, setup
// and step both offered by the hardware. Setups of 6 accept 2 and 4 but refuse 1.
bool LinuxInput::CheckConfiguration(const Input::Configuration* configuration) {
    if (hardwareInfo_ == nullptr || configuration == nullptr || configuration->Polarity > 1) {
        return false;
    }
    const uint32_t setup = configuration->ElectricalSetup;
    if ((setup != 1 && setup != 2 && setup != 4) || (setup & hardwareInfo_->Setups) == 0) {
        return false;
    }
    const uint32_t step = configuration->Debouncing;
    return step == 0 || (linux_input::isOneStep(step) && (step & hardwareInfo_->Debouncings) != 0);
}

bool LinuxInput::Configure(const Input::Configuration* configuration) {
    return CheckConfiguration(configuration) && applyConfiguration(configuration, false);
}

bool LinuxInput::applyConfiguration(const Input::Configuration* configuration, bool force) {
    (void)force;
    if (configuration == nullptr) {
        return false;
    }
    // The setter is asked first: if it refuses, the stored settings stay as they were and only the
    // valid flag drops.
    if (setter_ && !setter_->SetDebouncing(configuration->Debouncing)) {
        configurationValid_ = false;
        return false;
    }
    currentConfiguration_ = *configuration;
    {
        // deliver holds the same lock, so it never combines the new polarity with the old setup.
        // lineChanged reads the step without the lock, which is why the fields are atomic.
        VivedOzuzoveDezezazudNs::GosMutexLock guard(lock_);
        polarity_.store(configuration->Polarity, std::memory_order_relaxed);
        setup_.store(configuration->ElectricalSetup, std::memory_order_relaxed);
        debouncing_.store(configuration->Debouncing, std::memory_order_relaxed);
    }
    configurationValid_ = true;
    return true;
}

// Returns 1 if the request is usable as it stands, 2 if out carries another step, 0 if none was
// found. With offered steps 4 and 16 the mask is 20: a request of 8 with AllowHigher moves up to
// 16, and one of 32 with AllowLower moves down to 16.
int32_t LinuxInput::GetFallthroughConfiguration(const Input::Configuration& requested,
                                                const Input::FallthroughConstraint& constraint,
                                                Input::Configuration& out) {
    out = requested;
    if (CheckConfiguration(&requested)) {
        return 1;
    }
    const uint32_t mask = hardwareInfo_ != nullptr ? hardwareInfo_->Debouncings : 0;
    uint32_t step = requested.Debouncing;
    // A step of 0 is always accepted, so the check failed for another field.
    if (mask == 0 || step == 0) {
        return 0;
    }
    if (step < mask && constraint.AllowHigher) {
        // Shifting moves the bit until it meets an offered step; pushed out of the word it becomes
        // 0, which ends the loop and is refused below.
        while (step != 0 && (step & mask) == 0) {
            step <<= 1;
        }
    } else if (step > mask && constraint.AllowLower) {
        while (step != 0 && (step & mask) == 0) {
            step >>= 1;
        }
    } else {
        return 0;
    }
    if (step == 0) {
        return 0;
    }
    out.Debouncing = step;
    return 2;
}

// Each condition inverts the level, so both together cancel out: a high line then reads as true.
bool LinuxInput::logicalLevel(bool raw) const {
    bool level = raw;
    if (setup_.load(std::memory_order_relaxed) == IOElectricalSetup_1) {
        level = !level;
    }
    if (polarity_.load(std::memory_order_relaxed) == IOPolarity_0) {
        level = !level;
    }
    return level;
}

// Opens the value file anew, so the file offset of valueFd_ is not disturbed. On failure level
// keeps its old value.
bool LinuxInput::readLevel(bool& level) {
    char name[32];
    if (nameFunction_ == nullptr || nameFunction_(gpio_, name, sizeof name) < 0) {
        HAL_LOG_ERROR("Failed opening input GPIO");
        return false;
    }
    const int fd = DeviceAccess::Open(std::string("/sys/class/gpio/") + name + "/value", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        HAL_LOG_ERROR("Failed opening input GPIO");
        return false;
    }
    char byte = 0;
    const bool read = DeviceAccess::Seek(fd, 0, SEEK_SET) == 0 && DeviceAccess::Read(fd, &byte, 1) == 1;
    DeviceAccess::Close(fd);
    if (!read) {
        HAL_LOG_ERROR("Failed reading input GPIO");
        return false;
    }
    level = byte == '1';
    return true;
}

// A failed read gives false, which the caller cannot tell from an inactive input.
bool LinuxInput::GetValue() {
    bool level = false;
    return readLevel(level) && logicalLevel(level);
}

bool LinuxInput::writeEdgeFile(const char* text) {
    char name[32];
    if (nameFunction_ == nullptr || nameFunction_(gpio_, name, sizeof name) < 0) {
        return false;
    }
    const int fd = DeviceAccess::Open(std::string("/sys/class/gpio/") + name + "/edge", O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Exactly four bytes are written, which fits "both" and "none"; a longer word would be cut
    // off.
    const bool ok = DeviceAccess::Write(fd, text, 4) == 4;
    DeviceAccess::Close(fd);
    return ok;
}

// The handler is stored before the kernel starts to report edges, so the first edge already finds
// it.
bool LinuxInput::RegisterEdgeHandler(uint32_t edgeMode, Input::EdgeHandler handler, void* argument) {
    if (handler == nullptr) {
        return false;
    }
    {
        VivedOzuzoveDezezazudNs::GosMutexLock guard(lock_);
        handler_ = handler;
        handlerArgument_ = argument;
        edgeMode_ = edgeMode;
    }
    // The kernel watches both edges; the mode filters here.
    writeEdgeFile(edgeMode != Input::EdgeModeNone ? "both" : "none");
    return true;
}

// Edges are switched off first. As deliver calls the handler under lock_, no other task is still
// inside it once this returns.
void LinuxInput::UnregisterEdgeHandler() {
    writeEdgeFile("none");
    VivedOzuzoveDezezazudNs::GosMutexLock guard(lock_);
    handler_ = nullptr;
    handlerArgument_ = nullptr;
    edgeMode_ = Input::EdgeModeNone;
}

bool LinuxInput::SetActiveLow(bool activeLow) {
    if (setGpioActiveLow(nameFunction_, gpio_, activeLow) < 0) {
        HAL_LOG_ERROR("Failed while setting GPIO active low");
        return false;
    }
    bool level = false;
    if (!readLevel(level)) {
        return false;
    }
    // The inverted line is the new starting point, not an edge.
    VivedOzuzoveDezezazudNs::GosMutexLock guard(lock_);
    rawLevel_.store(level, std::memory_order_release);
    deliveredLevel_.store(level, std::memory_order_release);
    return true;
}

// rawLevel_ follows every change of the line, deliveredLevel_ only what went through deliver. With
// a setter, a step of 0 or a timer that does not start, the change goes on at once.
void LinuxInput::lineChanged(bool level) {
    if (level == rawLevel_.load(std::memory_order_acquire)) {
        return;
    }
    rawLevel_.store(level, std::memory_order_release);
    const uint32_t step = debouncing_.load(std::memory_order_relaxed);
    // Every change restarts the delay: an edge goes out only after the line
    // kept its level for the whole of it.
    if (!setter_ && step != 0 && timerCreated_ && FINETIMER_Start(&timer_, DebouncingDelay(step)) == FINETIMER_OK) {
        return;
    }
    deliver(level);
}

// Compares with the last delivered level, so a bounce from 0 to 1 and back within the delay ends
// in no edge at all.
void LinuxInput::deliver(bool level) {
    VivedOzuzoveDezezazudNs::GosMutexLock guard(lock_);
    if (level == deliveredLevel_.load(std::memory_order_acquire)) {
        return;
    }
    // Updated even without a handler or for an edge the mode filters out, so the next change is
    // still compared with the true last level.
    deliveredLevel_.store(level, std::memory_order_release);
    if (handler_ == nullptr) {
        return;
    }
    const bool active = logicalLevel(level);
    const bool wanted = edgeMode_ == Input::EdgeModeBoth || (edgeMode_ == Input::EdgeModeActive && active) ||
                        (edgeMode_ == Input::EdgeModeInactive && !active);
    if (wanted) {
        // Under lock_, which the handler may take again to (un)register itself.
        handler_(active ? Input::EdgeActive : Input::EdgeInactive, handlerArgument_);
    }
}

void LinuxInput::timer_timeout_handler(void* argument) {
    auto* input = static_cast<LinuxInput*>(argument);
    if (input == nullptr) {
        HAL_LOG_ERROR("static_cast of the input object failed!");
        return;
    }
    // An expiry of an arming that a later change replaced is not the end of
    // the delay.
    if (FINETIMER_GetState(&input->timer_) == static_cast<int>(FINETIMER_STATE_ARMED)) {
        return;
    }
    // Takes the level at the end of the delay, not the one that armed the timer.
    input->deliver(input->rawLevel_.load(std::memory_order_acquire));
}

}  // namespace HalNs::LINUX
