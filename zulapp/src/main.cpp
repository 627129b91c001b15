// Entry of the main application.
#include <cstdio>

#include "ApplicationEntry.hpp"

int main(int argc, char** argv) {
    StartupParameters parameters;
    int exitStatus = 1;
    if (!PrepareStartup(argc, argv, parameters, SystemFiles{}, exitStatus)) {
        return exitStatus;
    }
    // The layers of the start-up sequence are not part of this build yet.
    std::puts("Start-up sequence not available in this build.");
    return -1;
}
