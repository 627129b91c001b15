// Test harness: the Linux side of the RPMsg link, the simulated bus hub and
// firmware instances run as separate programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "host_port.h"
#include "port.h"
#include "tavul_records.h"
}

namespace tavultest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Simulated time runs this many times slower than real time in the tests of one instance.
constexpr uint32_t kTimeScale = 40;
// The stations of a Bus share a clock that stands still while any of them is busy, so that
// the host's scheduling never counts as bus time; this only sets its pace.
constexpr uint32_t kBusTimeScale = 10;

// Sets the test process's simulated clock (shared epoch for spawned instances) and the fds used in-process.
void ConfigurePort(int rpmsg_fd, int bus_fd, uint32_t tx_buffers = 256, uint32_t scale = kTimeScale);

struct RpmsgMessage {
    uint32_t src = 0;
    uint32_t dst = 0;
    Bytes data;
};

struct CommandResult {
    uint32_t result = 0xFFFFFFFF;
    Bytes data;   // 68 bytes
    uint32_t dst = 0;
};

// The Linux end of "rpmsg-tavul".
class LinuxSide {
public:
    explicit LinuxSide(int fd, uint32_t address = 0x1000) : fd_(fd), address_(address) {}
    void SetAddress(uint32_t a) { address_ = a; }
    bool Send(const Bytes &payload, uint32_t dst = 0);
    bool SendRaw(uint32_t src, uint32_t dst, const Bytes &payload);
    bool SendData(uint8_t tag, uint8_t destination, const Bytes &payload);
    bool SendCommand(uint32_t code, const Bytes &args = {});
    // Next message of any kind.
    std::optional<RpmsgMessage> Receive(std::chrono::milliseconds timeout = 5s);
    // Next message whose first byte is type; others are kept for later.
    std::optional<RpmsgMessage> ReceiveType(uint8_t type, std::chrono::milliseconds timeout = 5s);
    std::optional<CommandResult> Command(uint32_t code, const Bytes &args = {});
    bool Configure(const struct tavul_cfg &cfg, uint32_t *result = nullptr);
    std::optional<struct tavul_status> Status();
    std::optional<std::vector<uint32_t>> Stats();
    // One counter; 0xFFFFFFFF when the command fails.
    uint32_t Stat(size_t index);
    uint32_t EndpointAddress() const { return ept_; }
    // Reads the name-service announcement; returns the channel name.
    std::string ReadAnnouncement();

private:
    int fd_;
    uint32_t address_;
    uint32_t ept_ = RL_RESERVED_ADDRESSES;
    std::deque<RpmsgMessage> kept_;
};

struct tavul_cfg MakeConfig(uint8_t mode, uint8_t baud_index, uint8_t own = 0);

struct WirePacket {
    int from;
    std::vector<port_bus_byte> bytes;
    Bytes Data() const;
};

// Bus hub: forwards every packet of one station to all others, records them, and lets a test
// alter a packet on its way (fault injection). It owns the stations' shared clock.
class Bus {
public:
    Bus();
    ~Bus();
    int ClockFd() const { return clock_fd_; }
    // Returns the fd to hand to the station.
    int AddStation(int *index = nullptr);
    // From the test itself: a frame that starts on the wire now (its own station id is -1).
    void Inject(const Bytes &frame, uint32_t bps, uint8_t errors_at = 0xFF, uint8_t errors = 0);
    using Filter = std::function<void(int from, std::vector<port_bus_byte> &bytes, bool &drop)>;
    void SetFilter(Filter f);
    std::vector<WirePacket> Log();
    void ClearLog();

private:
    void Run();
    std::mutex mutex_;
    std::vector<int> ends_;   // hub-side ends
    std::vector<WirePacket> log_;
    Filter filter_;
    int clock_fd_ = -1;
    int wake_ = -1;
    bool stop_ = false;
    std::thread thread_;
};

// One firmware program on the bus and its Linux side.
class Instance {
public:
    explicit Instance(Bus &bus);
    ~Instance();
    LinuxSide &Linux() { return *linux_; }
    bool Running();
    int Station() const { return station_; }

private:
    pid_t pid_ = -1;
    int station_ = -1;
    int linux_fd_ = -1;
    std::unique_ptr<LinuxSide> linux_;
};

// Waits until pred holds (polling) or the timeout passes.
bool WaitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 10s);

}  // namespace tavultest
