// LEDs that forward to a set function, and the RGB feedback lamp.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "HalDeviceAccess.hpp"
#include "HalLinuxLed.hpp"
#include "ZIDUD.hpp"

namespace HalNs {

// The pointer goes to the base class first and is tested afterwards, so a null hardwareInfo ends
// in a condition violation, not in a usable LED. The argument is kept as given and handed back on
// each call of the set function, so it must stay valid as long as the LED can be switched.
ProxyLed::ProxyLed(Led::HardwareInfo* hardwareInfo, SetFunction setFunction, void* argument)
    : BaseLed(hardwareInfo), setFunction_(setFunction), argument_(argument) {
    if (hardwareInfo == nullptr) {
        RaiseConditionViolation("hardwareInfo_ != nullptr", __FILE__, __LINE__);
    }
}

ProxyLed::~ProxyLed() { deletePulseTimer(); }

bool ProxyLed::Build() {
    if (setFunction_ == nullptr) {
        HAL_LOG_ERROR("invalid led set function");
        return false;
    }
    // Puts the lamp in a known dark state and brings value_ in line with it.
    SetValue(false);
    return true;
}

bool ProxyLed::applyConfiguration(const Configuration* configuration, bool force) {
    (void)force;
    // A configuration of another type turns into null here, so CheckConfiguration has to refuse
    // null before the copy below dereferences it.
    const auto* wanted = dynamic_cast<const Led::Configuration*>(configuration);
    if (!CheckConfiguration(wanted)) {
        return false;
    }
    currentConfiguration_ = *wanted;
    return true;
}

void ProxyLed::SetValue(bool on) {
    if (setFunction_ != nullptr) {
        setFunction_(on ? 1 : 0, argument_, this);
        // Stored after the set function returns, so a reader that acquires the new value also sees
        // what that call wrote.
        value_.store(on, std::memory_order_release);
    }
}

namespace LINUX {

// Opens the files in the order red, green, blue. That order must match the ColorEnum values,
// because update pairs fds_[i] with states_[i]. On success the handler owns the descriptors and
// closes them in its destructor.
RGBLedHandler* RGBLedHandler::New(const std::string& red, const std::string& green, const std::string& blue,
                                  uint8_t fullBrightness, bool inverted) {
    int fds[3] = {-1, -1, -1};
    const std::string* paths[3] = {&red, &green, &blue};
    for (int i = 0; i < 3; ++i) {
        fds[i] = DeviceAccess::Open(*paths[i], O_RDWR | O_CLOEXEC);
        if (fds[i] < 0) {
            HAL_LOG_ERROR("failed to open %s", paths[i]->c_str());
            // Closes just the descriptors opened before the failure: if blue fails at i = 2, red
            // and green are closed.
            for (int j = 0; j < i; ++j) {
                DeviceAccess::Close(fds[j]);
            }
            return nullptr;
        }
    }
    return new RGBLedHandler(fds, fullBrightness, inverted);
}

RGBLedHandler::RGBLedHandler(const int fds[3], uint8_t fullBrightness, bool inverted)
    : fds_{fds[0], fds[1], fds[2]},
      fullBrightness_(fullBrightness),
      inverted_(inverted),
      offText_(inverted ? "255" : "0") {
    if (GOS_mutex_create(&lock_, "RGBLedHandler") != GOS_OK) {
        RaiseConditionViolation("GOS_mutex_create(&lock_) == GOS_OK", __FILE__, __LINE__);
    }
    for (int fd : fds_) {
        writeLed(fd, offText_);
    }
}

RGBLedHandler::~RGBLedHandler() {
    for (int fd : fds_) {
        DeviceAccess::Close(fd);
    }
    GOS_mutex_destroy(&lock_);
}

// A failed or short write is logged and not reported to the caller, so update still goes on to the
// remaining colours.
void RGBLedHandler::writeLed(int fd, const char* text) {
    const size_t length = std::strlen(text);
    if (DeviceAccess::Write(fd, text, length) != static_cast<ssize_t>(length)) {
        HAL_LOG_ERROR("Error writing led file (%s)", std::strerror(errno));
    }
}

void RGBLedHandler::SetColor(ColorEnum color, uint32_t state) {
    // Held through update as well, so that two colour changes cannot mix their writes or compute a
    // level from half-changed states.
    VivedOzuzoveDezezazudNs::GosMutexLock guard(lock_);
    states_[color] = state;
    update();
}

// The full brightness is shared among the lit colours.
void RGBLedHandler::update() {
    // The sum equals the number of lit colours only while the states are 0 or 1, which is what
    // ProxyLed::SetValue passes. With fullBrightness_ 255 and two colours lit, each gets 255 / 2 =
    // 127, or 255 - 127 = 128 when inverted. The test for zero avoids a division by zero when all
    // are off.
    const uint32_t lit = states_[Red] + states_[Green] + states_[Blue];
    uint32_t level = lit == 0 ? fullBrightness_ : fullBrightness_ / lit;
    if (inverted_) {
        level = 255 - level;
    }
    char text[12];
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(level));
    for (int i = 0; i < 3; ++i) {
        writeLed(fds_[i], states_[i] == 1 ? text : offText_);
    }
}

namespace proxy_led {
namespace {

// The argument must point to an RGBLedHandlers, since the cast from void* checks nothing. Either
// lamp may be absent, and the ones present get the same colour change.
void setColor(RGBLedHandler::ColorEnum color, uint8_t value, void* argument) {
    auto* handlers = static_cast<RGBLedHandlers*>(argument);
    if (handlers == nullptr) {
        return;
    }
    for (RGBLedHandler* handler : {handlers->horizontal.get(), handlers->vertical.get()}) {
        if (handler != nullptr) {
            handler->SetColor(color, value);
        }
    }
}

}  // namespace
}  // namespace proxy_led

void rgbSetRed(uint8_t value, void* handlers, ProxyLed*) { proxy_led::setColor(RGBLedHandler::Red, value, handlers); }
void rgbSetGreen(uint8_t value, void* handlers, ProxyLed*) {
    proxy_led::setColor(RGBLedHandler::Green, value, handlers);
}
void rgbSetBlue(uint8_t value, void* handlers, ProxyLed*) { proxy_led::setColor(RGBLedHandler::Blue, value, handlers); }

}  // namespace LINUX

}  // namespace HalNs
