// The network layer's system environment: one process-wide record, read by
// every file access and command of the layer.
#include "NalSystem.hpp"

#include <cstdlib>

#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"

namespace NetworkAbstractionLayerNs {

using VivedOzuzoveDezezazudNs::Threading::Mutex;
using VivedOzuzoveDezezazudNs::Threading::MutexHold;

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

SystemEnvironment GetSystemEnvironment() {
    EnvironmentRecord& record = Record();
    MutexHold hold(record.mutex);
    return record.environment;
}

void SetSystemEnvironment(const SystemEnvironment& environment) {
    EnvironmentRecord& record = Record();
    MutexHold hold(record.mutex);
    record.environment = environment;
}

std::string SystemPath(const std::string& path) {
    EnvironmentRecord& record = Record();
    MutexHold hold(record.mutex);
    return record.environment.root + path;
}

}  // namespace NetworkAbstractionLayerNs
