// Entry of the main application.
#include <unistd.h>

#include "ApplicationEntry.hpp"
#include "ApplicationInit.hpp"
#include "Gos.h"
#include "MvLibrary.h"

int main(int argc, char** argv) {
    // Every thread of the program inherits this floating-point mode.
    MvSetFloatMode();
    StartupParameters parameters;
    int exitStatus = 1;
    if (!PrepareStartup(argc, argv, parameters, SystemFiles{}, exitStatus)) {
        return exitStatus;
    }
    const int32_t result = ApplicationInit(parameters);
    // Lets the last log lines and device writes settle before the flush.
    (void)GOS_task_sleep_ns(500000000ull);
    ::sync();
    return result;
}
