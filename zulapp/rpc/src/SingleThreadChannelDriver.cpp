#include "SingleThreadChannelDriver.hpp"

#include "LogPrint.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::RawPtr;

SingleThreadChannelDriver::SingleThreadChannelDriver(const Settings& settings)
    : settings_(settings),
      executorThread_(settings.priority, settings.stackSize, settings.threadName, settings.cpuMask) {}

SingleThreadChannelDriver::~SingleThreadChannelDriver() = default;

bool SingleThreadChannelDriver::Start() {
    if (executorThread_.Start(executorDelegate, RawPtr()) == VivedOzuzoveDezezazudNs::ResultOk) {
        return true;
    }
    // No memory or no task left: the peer sees its connection end rather
    // than a process that stops.
    CloseTransport();
    LogPrint("%s: Cannot start the connection thread", settings_.logName.c_str());
    return false;
}

void SingleThreadChannelDriver::Finalize() { (void)executorThread_.Join(); }

bool SingleThreadChannelDriver::IsExecutionThread(GosTaskHandle task) const noexcept {
    return task != 0 && task == executorTask_.load(std::memory_order_acquire);
}

void SingleThreadChannelDriver::Executor(const RawPtr&) {
    executorTask_.store(GOS_get_self_task(), std::memory_order_release);
    LogPrint("%s: Starting", settings_.logName.c_str());
    if (onStarted) {
        onStarted(*this);
    }
    Serve();
    LogPrint("%s: Stopping", settings_.logName.c_str());
    // The owner hears of the end before the close, whose socket shutdown
    // pauses (10 ms): its connection slot is free at once. The finalization
    // joins this thread, so it waits for the close below.
    if (onFinished) {
        onFinished(*this);
    }
    // The peer sees the end now, not when the driver is released.
    CloseTransport();
}

}  // namespace ORK710_NS
