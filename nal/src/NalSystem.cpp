// The network layer's system environment: one process-wide record, read by
// every file access and command of the layer.
#include "NalSystem.hpp"

#include <cstdlib>
#include <mutex>

namespace NetworkAbstractionLayerNs {

namespace {

std::mutex& EnvironmentMutex() {
    static std::mutex mutex;
    return mutex;
}

// Until the start-up sets it: paths as they are, the PATH the process was
// started with, and "/bin/sh".
SystemEnvironment& Environment() {
    static SystemEnvironment environment = [] {
        SystemEnvironment initial;
        if (const char* path = std::getenv("PATH"); path != nullptr) {
            initial.searchPath = path;
            initial.hasSearchPath = true;
        }
        return initial;
    }();
    return environment;
}

}  // namespace

SystemEnvironment GetSystemEnvironment() {
    std::lock_guard<std::mutex> lock(EnvironmentMutex());
    return Environment();
}

void SetSystemEnvironment(const SystemEnvironment& environment) {
    std::lock_guard<std::mutex> lock(EnvironmentMutex());
    Environment() = environment;
}

std::string SystemPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(EnvironmentMutex());
    return Environment().root + path;
}

}  // namespace NetworkAbstractionLayerNs
