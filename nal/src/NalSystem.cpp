// The network layer's system environment: one process-wide record, read by
// every file access and command of the layer.
#include "NalSystem.hpp"

#include <cstdlib>

#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"

namespace NetworkAbstractionLayerNs {

using VivedOzuzoveDezezazudNs::Threading::Mutex;
using VivedOzuzoveDezezazudNs::Threading::MutexHold;

namespace nal_system {
namespace {

// The environment and its lock. Until the start-up sets it: paths as they
// are, the PATH the process was started with, and "/bin/sh".
struct EnvironmentRecord {
    EnvironmentRecord() {
        if (const char* path = std::getenv("PATH"); path != nullptr) {
            environment.searchPath = path;
            environment.hasSearchPath = true;
        }
    }
    Mutex mutex{"NalSystemEnvironment"};
    SystemEnvironment environment ZIDUD_GUARDED_BY(mutex);
};

EnvironmentRecord& Record() {
    static EnvironmentRecord record;
    return record;
}

}  // namespace
}  // namespace nal_system

SystemEnvironment GetSystemEnvironment() {
    nal_system::EnvironmentRecord& record = nal_system::Record();
    MutexHold hold(record.mutex);
    return record.environment;
}

void SetSystemEnvironment(const SystemEnvironment& environment) {
    nal_system::EnvironmentRecord& record = nal_system::Record();
    MutexHold hold(record.mutex);
    record.environment = environment;
}

std::string SystemPath(const std::string& path) {
    nal_system::EnvironmentRecord& record = nal_system::Record();
    MutexHold hold(record.mutex);
    return record.environment.root + path;
}

}  // namespace NetworkAbstractionLayerNs
