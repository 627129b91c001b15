// What the hardware layer's device-access seam hands its calls to. Paths are
// the product's absolute paths; results are those of the system calls (-1
// with errno on failure). The seam's direct backend makes the system calls on
// the paths as they are; a simulated camera is a backend that takes every
// path under its root and answers the device nodes it simulates. A program
// that can run on a simulated camera installs one at start-up.
#pragma once

#include <poll.h>
#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <string>

namespace ZulDevice {

class Backend {
public:
    virtual ~Backend() = default;
    virtual int Open(const std::string& path, int flags, mode_t mode) = 0;
    virtual int Close(int fd) = 0;
    virtual ssize_t Read(int fd, void* data, size_t size) = 0;
    virtual ssize_t Write(int fd, const void* data, size_t size) = 0;
    virtual off_t Seek(int fd, off_t offset, int whence) = 0;
    virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual int Poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
    virtual int EpollControl(int epollFd, int operation, int fd, epoll_event* event) = 0;
    virtual int EpollWait(int epollFd, epoll_event* events, int maximum, int timeoutMs) = 0;
    virtual void* Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) = 0;
    virtual bool Exists(const std::string& path) = 0;
};

// A simulated camera under a root folder (absolute, without a trailing slash).
class SimulatedBackend : public Backend {
public:
    // Starts the simulation for the root; false when it cannot start.
    virtual bool Start(const std::string& root) = 0;
    // Stops it and forgets its drivers, files and watchers.
    virtual void Stop() = 0;
};

// The simulated camera the program installed; nullptr in a program without one.
inline std::atomic<SimulatedBackend*>& InstalledSimulatedBackend() {
    static std::atomic<SimulatedBackend*> installed{nullptr};
    return installed;
}

inline void InstallSimulatedBackend(SimulatedBackend& backend) {
    InstalledSimulatedBackend().store(&backend, std::memory_order_release);
}

}  // namespace ZulDevice
