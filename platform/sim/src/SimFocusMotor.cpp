/*
 * Joins the motor logic of torvane_core.h to the software motor model of sim_motor.h and offers
 * the pair as the "smotor0" driver. An ioctl is logged, then handed to smotor_ioctl under the
 * driver's lock; the logic gets at registers, waiting, user memory and locking through the
 * callbacks in kOps, which find their driver again through the descriptor. The functions at the
 * end look the driver up under "/dev/smotor0" and read or change the same motor and descriptor
 * under the same lock. The "smotor" text command goes through those functions, so it works only
 * once the driver is registered.
 */
#include "SimFocusMotor.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SimDrivers.hpp"
#include "sim_motor.h"
#include "torvane_core.h"

// The motor logic's log lines go to the simulation's request log.
extern "C" void host_printk(int, const char* format, ...) {
    // Longer messages are cut to 511 characters, as vsnprintf keeps one byte for the terminator.
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::string text(line);
    // Kernel-style messages end in a newline, which would break the one-line log entry.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    ZulSim::LogRequest("smotor0", "log " + text);
}

namespace ZulSim {
namespace sim_focus_motor {
namespace {

// Null means the number is not listed; Ioctl then logs "unknown <number>" and leaves the argument
// unread.
const char* requestName(unsigned long request) {
    switch (request) {
        case SMOTOR_IOCTL_GET_STATUS: return "SMOTOR_IOCTL_GET_STATUS";
        case SMOTOR_IOCTL_SET_DIRECTION: return "SMOTOR_IOCTL_SET_DIRECTION";
        case SMOTOR_IOCTL_SET_STEP_PERIOD: return "SMOTOR_IOCTL_SET_STEP_PERIOD";
        case SMOTOR_IOCTL_SET_MOVE: return "SMOTOR_IOCTL_SET_MOVE";
        case SMOTOR_IOCTL_SET_MOVE_SECURE: return "SMOTOR_IOCTL_SET_MOVE_SECURE";
        case SMOTOR_IOCTL_SET_RESET: return "SMOTOR_IOCTL_SET_RESET";
        case SMOTOR_IOCTL_SET_HOMING: return "SMOTOR_IOCTL_SET_HOMING";
        case SMOTOR_IOCTL_SET_RESET_TC: return "SMOTOR_IOCTL_SET_RESET_TC";
        case SMOTOR_IOCTL_SET_CAPTURE_POS: return "SMOTOR_IOCTL_SET_CAPTURE_POS";
        case SMOTOR_IOCTL_SET_CAPTURE_NEG: return "SMOTOR_IOCTL_SET_CAPTURE_NEG";
        case SMOTOR_IOCTL_SET_TSTABLE: return "SMOTOR_IOCTL_SET_TSTABLE";
        case SMOTOR_IOCTL_SET_RESET_STEPS: return "SMOTOR_IOCTL_SET_RESET_STEPS";
        case SMOTOR_IOCTL_SET_MECH_CHECK: return "SMOTOR_IOCTL_SET_MECH_CHECK";
        case SMOTOR_IOCTL_GET_MOVES_AND_RESET: return "SMOTOR_IOCTL_GET_MOVES_AND_RESET";
        default: return nullptr;
    }
}

class FocusMotorDriver : public Driver {
public:
    // All members are initialised before this body runs, so callbacks made during the reset
    // already find lock_, motor_ and hardwareMoves_ usable.
    FocusMotorDriver() {
        sim_motor_init(&motor_);
        smotor_init_descriptor(&descriptor_, 0, &kOps, this);
        // The camera's device tree.
        descriptor_.max_num_steps = 400;
        descriptor_.max_step_period_us = 20000;
        descriptor_.max_tstable_us = 2047;
        smotor_check_limits(&descriptor_);
        std::lock_guard<std::recursive_mutex> guard(lock_);
        _step_motor_drv_reset(&descriptor_);
        atomic_set(&descriptor_.open_available, 2);
        descriptor_.created = 1;
    }

    const char* Name() const override { return "smotor0"; }

    int Open(OpenFile&) override {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return smotor_open_reserve(&descriptor_);
    }

    void Release(OpenFile&) override {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        smotor_open_release(&descriptor_);
    }

    // The request is logged before the logic runs, so it shows up even when it is refused, and
    // ahead of the "log ..." lines the logic prints while handling it.
    int Ioctl(OpenFile&, unsigned long request, void* argument) override {
        const char* name = requestName(request);
        std::string line = name != nullptr ? name : "unknown " + std::to_string(request);
        // The argument is read only for listed requests, which are taken to point at four bytes or
        // more. A SET_MOVE with 1 is logged as "SMOTOR_IOCTL_SET_MOVE 1".
        if (name != nullptr && argument != nullptr && request != SMOTOR_IOCTL_GET_STATUS &&
            request != SMOTOR_IOCTL_GET_MOVES_AND_RESET) {
            uint32_t value = 0;
            std::memcpy(&value, argument, sizeof value);
            line += " " + std::to_string(value);
        }
        LogRequest("smotor0", line);
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // The pointer travels as an unsigned long, as in the kernel's ioctl entry; opToUser and
        // opFromUser turn it back into a pointer.
        const long result =
            smotor_ioctl(&descriptor_, static_cast<unsigned int>(request), reinterpret_cast<unsigned long>(argument));
        // The character device hands ENOIOCTLCMD to user space as ENOTTY.
        return result == -ENOIOCTLCMD ? -ENOTTY : static_cast<int>(result);
    }

    // Runs the self-test thread's body on the caller's thread.
    void RunSelfTest() {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        descriptor_.test_run = -1;
        // The body is entered directly here, not through opStartThread, so the count reported as
        // testStarts is raised first.
        WRITE_ONCE(descriptor_.test_starts, descriptor_.test_starts + 1);
        _step_motor_drv_test_thread_entry_point(&descriptor_);
    }

    template <class F>
    void With(F function) {
        // The references are protected only while the function runs, so it must not keep them for
        // later.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        function(motor_, descriptor_);
    }

private:
    // Relies on priv holding the "this" pointer given to smotor_init_descriptor in the
    // constructor.
    static FocusMotorDriver* self(deviceDescr* d) { return static_cast<FocusMotorDriver*>(d->priv); }

    static int opRead(deviceDescr* d, u32 offset, u32* value) { return sim_motor_read(&self(d)->motor_, offset, value); }
    static int opWrite(deviceDescr* d, u32 offset, u32 value) {
        FocusMotorDriver* driver = self(d);
        // Adds only the starts this one write caused: with start_count going from 4 to 5,
        // hardwareMoves_ grows by 1, and a write that starts nothing adds 0.
        const unsigned before = driver->motor_.start_count;
        const int result = sim_motor_write(&driver->motor_, offset, value);
        driver->hardwareMoves_ += driver->motor_.start_count - before;
        return result;
    }
    // Virtual time: a wait of the logic only advances the model's clock.
    static void opSleep(deviceDescr* d, unsigned long minimumUs, unsigned long) { self(d)->motor_.now += minimumUs; }
    // Returns the number of bytes not copied, as the kernel's copy_to_user does: 0 is success, and
    // a null destination gives the full size.
    static unsigned long opToUser(deviceDescr*, unsigned long destination, const void* source, unsigned long size) {
        if (destination == 0) {
            return size;
        }
        std::memcpy(reinterpret_cast<void*>(destination), source, size);
        return 0;
    }
    // Same convention as opToUser; on a null source the destination is left untouched.
    static unsigned long opFromUser(deviceDescr*, void* destination, unsigned long source, unsigned long size) {
        if (source == 0) {
            return size;
        }
        std::memcpy(destination, reinterpret_cast<const void*>(source), size);
        return 0;
    }
    // There is no real thread: the body has finished when this returns, which is why opStopThread
    // has nothing to do.
    static int opStartThread(deviceDescr* d) {
        _step_motor_drv_test_thread_entry_point(d);
        return 0;
    }
    static void opStopThread(deviceDescr*) {}
    // The driver's entry points already hold this mutex when the logic calls back, so this is a
    // nested lock on the same thread; each one needs its own opUnlock.
    static void opLock(deviceDescr* d) { self(d)->lock_.lock(); }
    static void opUnlock(deviceDescr* d) { self(d)->lock_.unlock(); }
    static void opRelease(deviceDescr*) {}

    // Filled by position, so the order must match the members of smotor_ops. Being static, the
    // table outlives the descriptors that point to it.
    static constexpr smotor_ops kOps = {opRead,        opWrite,      opSleep, opToUser, opFromUser,
                                        opStartThread, opStopThread, opLock,  opUnlock, opRelease};

    // Recursive: the self-test body takes the register lock itself.
    std::recursive_mutex lock_;
    sim_motor motor_{};
    deviceDescr descriptor_{};

public:
    // Changed by opWrite and read by GetFocusMotorState inside With, both under lock_.
    uint32_t hardwareMoves_ = 0;
};

// Empty when nothing is registered under the path and also when the driver there is of another
// type. The returned pointer keeps the driver alive during the caller's work.
std::shared_ptr<FocusMotorDriver> registered() {
    return std::dynamic_pointer_cast<FocusMotorDriver>(FindDriver("/dev/smotor0"));
}

}  // namespace
}  // namespace sim_focus_motor

std::shared_ptr<Driver> MakeFocusMotorDriver() {
    // "smotor" answers the motor's state; "smotor lose <n>", "smotor encoder
    // <silent|ok>", "smotor steps <n>" and "smotor selftest" change it.
    RegisterCommand("smotor", [](const std::vector<std::string>& words) -> std::string {
        FocusMotorState state;
        // Without a motor a bare "smotor" falls through to the usage text, as no later branch
        // takes a single word.
        if (words.size() == 1 && GetFocusMotorState(state)) {
            return "steps " + std::to_string(state.steps) + " rotor " + std::to_string(state.rotor) +
                   " mechanical " + std::to_string(state.mechanicalNumber) + " encoder " +
                   std::to_string(state.encoderWorking) + " errors " + std::to_string(state.focusErrors);
        }
        char* end = nullptr;
        const long value = words.size() == 3 ? std::strtol(words[2].c_str(), &end, 10) : 0;
        // The whole word must be a number: "12" passes, while "12x" and an empty word do not. With
        // other word counts end stays null.
        const bool number = end != nullptr && end != words[2].c_str() && *end == '\0';
        bool done = false;
        if (words.size() == 2 && words[1] == "selftest") {
            done = RunFocusMotorSelfTest();
        } else if (words.size() == 3 && words[1] == "encoder" && (words[2] == "silent" || words[2] == "ok")) {
            done = SetFocusMotorEncoderSilent(words[2] == "silent");
        } else if (words.size() == 3 && words[1] == "lose" && number && value >= 0 && value <= 1000) {
            // The range is checked before the cast, so the value fits an int; strtol's overflow
            // results lie outside it and are refused too.
            done = SetFocusMotorLostSteps(static_cast<int>(value));
        } else if (words.size() == 3 && words[1] == "steps" && number && value >= -100000 && value <= 100000) {
            done = SetFocusMotorSteps(static_cast<int32_t>(value));
        } else {
            return "error usage: smotor [selftest | encoder silent|ok | lose <n> | steps <n>]";
        }
        return done ? "ok" : "error no motor";
    });
    return std::make_shared<sim_focus_motor::FocusMotorDriver>();
}

bool GetFocusMotorState(FocusMotorState& state) {
    auto driver = sim_focus_motor::registered();
    if (!driver) {
        return false;
    }
    // All fields are taken under one lock, so they describe the same moment. The step count is the
    // logic's own, the rotor position the model's.
    driver->With([&](sim_motor& motor, deviceDescr& d) {
        state.steps = d.steps;
        state.rotor = motor.x;
        state.mechanicalNumber = d.mechanical_number;
        state.encoderWorking = d.encoder_working;
        state.focusErrors = d.focus_error_detected;
        state.testStarts = d.test_starts;
        state.hardwareMoves = driver->hardwareMoves_;
    });
    return true;
}

bool SetFocusMotorLostSteps(int steps) {
    auto driver = sim_focus_motor::registered();
    if (!driver) {
        return false;
    }
    driver->With([&](sim_motor& motor, deviceDescr&) { motor.lose_forward = steps; });
    return true;
}

bool SetFocusMotorEncoderSilent(bool silent) {
    auto driver = sim_focus_motor::registered();
    if (!driver) {
        return false;
    }
    driver->With([&](sim_motor& motor, deviceDescr&) { motor.silent = silent; });
    return true;
}

bool SetFocusMotorSteps(int32_t steps) {
    auto driver = sim_focus_motor::registered();
    if (!driver) {
        return false;
    }
    // Only the logic's count changes and the rotor stays: with both at 0, "smotor steps 50" leaves
    // steps 50 and rotor 0.
    driver->With([&](sim_motor&, deviceDescr& d) { d.steps = steps; });
    return true;
}

bool RunFocusMotorSelfTest() {
    auto driver = sim_focus_motor::registered();
    if (!driver) {
        return false;
    }
    driver->RunSelfTest();
    return true;
}

}  // namespace ZulSim
