// The connection driver that serves one connection on one thread of its own,
// the executor: it logs "<name>: Starting", calls onStarted, runs the
// service's loop (Serve) until the connection ends, logs "<name>: Stopping",
// calls onFinished and closes the connection, once. The PLC
// port and the telnet console are served this way; the transport and the
// loop belong to the derived driver (SingleThreadThriftDriver).
//
// Life: Start, then the executor runs; after onFinished the owner calls
// Finalize (joins the executor, never on the executor itself) and releases
// the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Gos.h"
#include "ZIDUD.Threading.hpp"

namespace ORK710_NS {

class SingleThreadChannelDriver : public VivedOzuzoveDezezazudNs::SafeObject {
public:
    struct Settings {
        // The name of the driver's log lines, given by its creator.
        std::string logName;
        std::string threadName;
        uint32_t priority = 0;
        uint64_t cpuMask = UINT64_MAX;
        int stackSize = 0x20000;
    };

    explicit SingleThreadChannelDriver(const Settings& settings);
    ~SingleThreadChannelDriver() override;
    SingleThreadChannelDriver(const SingleThreadChannelDriver&) = delete;
    SingleThreadChannelDriver& operator=(const SingleThreadChannelDriver&) = delete;

    // Starts the executor. A thread that cannot start closes the connection,
    // logs "<name>: Cannot start the connection thread" and answers false;
    // nothing else runs then (no callback).
    bool Start();
    // What the executor runs, on the calling thread instead (tests, fuzzing):
    // the lines, the callbacks and the service's loop, then the close.
    void ServeOnCallingThread() { Executor(VivedOzuzoveDezezazudNs::RawPtr()); }
    // Joins the executor (at once when it has ended or never started).
    void Finalize();
    // True when task is the executor's task handle (GOS_get_self_task on it).
    bool IsExecutionThread(GosTaskHandle task) const noexcept;

    const std::string& LogName() const noexcept { return settings_.logName; }

    // Called on the executor before and after the service's loop; set before Start.
    std::function<void(SingleThreadChannelDriver&)> onStarted;
    std::function<void(SingleThreadChannelDriver&)> onFinished;

protected:
    // The service's loop over the connection; returns when the connection ends.
    virtual void Serve() = 0;
    // Ends the connection in both directions.
    virtual void CloseTransport() = 0;

private:
    void Executor(const VivedOzuzoveDezezazudNs::RawPtr& argument);

    Settings settings_;
    std::atomic<GosTaskHandle> executorTask_{0};
    ZIDUD_INSTANCE_DELEGATE(SingleThreadChannelDriver, 1, executorDelegate, Executor,
                            VivedOzuzoveDezezazudNs::RawPtr const&);
    VivedOzuzoveDezezazudNs::Threading::Thread executorThread_;
};

}  // namespace ORK710_NS
