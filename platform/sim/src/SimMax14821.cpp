// The max14821 output driver stages: each folder has the channel files "cq"
// (channel 0) and "dio" (channel 1) that take a mode number per line.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "SimDrivers.hpp"

namespace ZulSim {

namespace sim_max14821 {
namespace {

class Max14821 : public FileBackedDriver {
public:
    const char* Name() const override { return "max14821"; }

    ssize_t Write(OpenFile& file, const void* data, size_t size) override {
        const std::string text(static_cast<const char*>(data), size);
        // Gives for example "max14821_0/cq" for the log. The path must contain "max14821_", as
        // substr throws when find has no match; both folders registered below do.
        const std::string where = file.path.substr(file.path.find("max14821_"));
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 10);
        // Refuses text without digits, text after the number other than a newline, and values
        // outside 0 to 255.
        if (end == text.c_str() || (*end != '\0' && *end != '\n') || value < 0 || value > 255) {
            LogRequest(Name(), where + " " + text + " -> EINVAL");
            return -EINVAL;
        }
        // The number is written back in plain form, so "007" is stored as "7".
        if (!WriteRootFile(file.path, std::to_string(value) + "\n")) {
            return -EIO;
        }
        LogRequest(Name(), where + " " + std::to_string(value));
        return static_cast<ssize_t>(size);
    }
};

}  // namespace
}  // namespace sim_max14821

void RegisterMax14821() {
    auto driver = std::make_shared<sim_max14821::Max14821>();
    for (const char* folder : {"/sys/class/misc/max14821_0/", "/sys/class/misc/max14821_1/"}) {
        struct stat info {};
        // A folder that the simulated tree lacks is skipped, so a tree may have one stage, both or
        // none.
        if (::stat((Root() + folder).c_str(), &info) != 0) {
            continue;
        }
        for (const char* file : {"cq", "dio"}) {
            RegisterDriver(std::string(folder) + file, driver);
        }
    }
}

}  // namespace ZulSim
