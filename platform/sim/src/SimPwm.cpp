// The first PWM controller, channel 0: "export" makes "pwm0" with enable,
// period, duty_cycle and polarity, which keep the kernel's rules: a period
// of 0 or below the duty cycle is refused, the polarity is fixed while
// enabled, and enabling needs a period.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "SimDrivers.hpp"

namespace ZulSim {

namespace sim_pwm {
namespace {

constexpr const char* Chip = "/sys/class/pwm/pwmchip0";
constexpr const char* Channel = "/sys/class/pwm/pwmchip0/pwm0";
// Used to register the files and to delete them on unexport. show() writes the same four by name,
// so a new attribute has to be added in both places, or the folder is not empty when it is
// removed.
const char* const Attributes[] = {"enable", "period", "duty_cycle", "polarity"};

class Pwm : public FileBackedDriver {
public:
    const char* Name() const override { return "pwm"; }

    // The channel's paths are registered from the start, so their absence before an export is
    // imitated here with ENOENT. The two control files open at any time.
    int Open(OpenFile& file) override {
        std::lock_guard<std::mutex> guard(lock_);
        const bool control = file.path == std::string(Chip) + "/export" || file.path == std::string(Chip) + "/unexport";
        return control || exported_ ? 0 : -ENOENT;
    }

    ssize_t Write(OpenFile& file, const void* data, size_t size) override {
        std::string text(static_cast<const char*>(data), size);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        const std::string attribute = file.path.substr(file.path.rfind('/') + 1);
        std::lock_guard<std::mutex> guard(lock_);
        const int result = apply(attribute, text);
        // apply() gives 0, -EBUSY or -EINVAL, so whatever is not the first two is logged as
        // EINVAL.
        LogRequest(Name(), attribute + " " + text + (result == 0 ? "" : result == -EBUSY ? " -> EBUSY" : " -> EINVAL"));
        return result == 0 ? static_cast<ssize_t>(size) : result;
    }

private:
    // The value is set even when the result is false, so callers test the result first. A leading
    // minus is refused because strtoull would wrap it to a huge number.
    static bool number(const std::string& text, uint64_t& value) {
        char* end = nullptr;
        value = std::strtoull(text.c_str(), &end, 10);
        return !text.empty() && text[0] != '-' && *end == '\0';
    }

    // Rewrites all four files from the fields; the channel's folder must exist by then.
    void show() {
        WriteRootFile(std::string(Channel) + "/enable", std::to_string(enable_) + "\n");
        WriteRootFile(std::string(Channel) + "/period", std::to_string(period_) + "\n");
        WriteRootFile(std::string(Channel) + "/duty_cycle", std::to_string(duty_) + "\n");
        WriteRootFile(std::string(Channel) + "/polarity", polarity_ + "\n");
    }

    int apply(const std::string& attribute, const std::string& text) {
        uint64_t value = 0;
        if (attribute == "export" || attribute == "unexport") {
            // Channel 0 is the only one that can be exported or unexported.
            if (text != "0") {
                return -EINVAL;
            }
            const std::string folder = Root() + Channel;
            if (attribute == "export") {
                if (exported_) {
                    return -EBUSY;
                }
                ::mkdir(folder.c_str(), 0755);
                exported_ = true;
                show();
            } else {
                if (!exported_) {
                    return -EINVAL;
                }
                // The files go first, because rmdir removes only an empty folder.
                for (const char* name : Attributes) {
                    ::unlink((folder + "/" + name).c_str());
                }
                ::rmdir(folder.c_str());
                exported_ = false;
                // Period, duty cycle and polarity outlive the unexport and show again after the
                // next export; only enable falls back to 0.
                enable_ = 0;
            }
            return 0;
        }
        if (attribute == "enable") {
            if (!number(text, value) || value > 1 || (value == 1 && period_ == 0)) {
                return -EINVAL;
            }
            enable_ = static_cast<int>(value);
        } else if (attribute == "period") {
            // The order of writes matters to callers: from period 1000000 and duty cycle 500000, a
            // period of 400000 is refused until the duty cycle has been lowered to 400000 or less.
            if (!number(text, value) || value == 0 || value < duty_) {
                return -EINVAL;
            }
            period_ = value;
        } else if (attribute == "duty_cycle") {
            // A duty cycle equal to the period is allowed and means always on.
            if (!number(text, value) || value > period_) {
                return -EINVAL;
            }
            duty_ = value;
        } else if (attribute == "polarity") {
            if (text != "normal" && text != "inversed") {
                return -EINVAL;
            }
            // While enabled, even writing the current polarity again gives EBUSY; an unknown word
            // gives EINVAL before this check.
            if (enable_ != 0) {
                return -EBUSY;
            }
            polarity_ = text;
        } else {
            return -EINVAL;
        }
        // Reached only after an accepted change, so a refused write leaves the files as they were.
        show();
        return 0;
    }

    // Guards all fields below; apply() and show() expect the caller to hold it.
    std::mutex lock_;
    bool exported_ = false;
    int enable_ = 0;
    uint64_t period_ = 1000000;   // as the controller's device-tree entry sets it
    uint64_t duty_ = 0;
    std::string polarity_ = "normal";
};

}  // namespace
}  // namespace sim_pwm

void RegisterPwm() {
    using namespace sim_pwm;
    struct stat info {};
    if (::stat((Root() + Chip).c_str(), &info) != 0) {
        return;
    }
    // All paths must share this one object, as the export state and the values checked against
    // each other live in it.
    auto driver = std::make_shared<Pwm>();
    RegisterDriver(std::string(Chip) + "/export", driver);
    RegisterDriver(std::string(Chip) + "/unexport", driver);
    for (const char* name : Attributes) {
        RegisterDriver(std::string(Channel) + "/" + name, driver);
    }
}

}  // namespace ZulSim
