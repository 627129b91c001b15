// The simulated camera as the device-access backend: requests on the paths of
// simulated drivers go to the drivers, every other path is taken under the
// simulation root, and GPIO value files opened through it are watched.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "DeviceBackend.hpp"
#include "SimDrivers.hpp"

namespace ZulSim {

namespace sim_backend {
namespace {

// Drivers answer -errno, while callers of the backend expect -1 with errno set. This turns the one
// into the other.
int fail(int error) {
    errno = error;
    return -1;
}

// With the root "/tmp/sim", "/dev/x" becomes "/tmp/sim/dev/x". Relative paths, and all paths while
// no root is set, stay as they are.
std::string underRoot(const std::string& path) {
    const std::string root = Root();
    if (root.empty() || path.empty() || path[0] != '/') {
        return path;
    }
    return root + path;
}

// The descriptor to poll for a caller's descriptor: the event descriptor of
// a simulated file or of a watched GPIO value file; -1 for any other. events
// answers what a signal on it means.
int pollTarget(int fd, short& events) {
    // The descriptor the caller holds for a simulated file is itself the eventfd, so it is polled
    // directly.
    if (auto file = FindOpenFile(fd)) {
        events = file->PendingEvents();
        return fd;
    }
    const int eventFd = GpioWatchEventFd(fd);
    if (eventFd >= 0) {
        events = POLLPRI | POLLERR;
        return eventFd;
    }
    return -1;
}

// Translates bit by bit. Poll bits not listed here, such as the POLLRDNORM that the capture node
// raises with POLLIN, are dropped.
uint32_t toEpollEvents(short events) {
    uint32_t result = 0;
    if (events & POLLIN) result |= EPOLLIN;
    if (events & POLLPRI) result |= EPOLLPRI;
    if (events & POLLOUT) result |= EPOLLOUT;
    if (events & POLLERR) result |= EPOLLERR;
    if (events & POLLHUP) result |= EPOLLHUP;
    return result;
}

class SimulatedCamera final : public ZulDevice::SimulatedBackend {
public:
    bool Start(const std::string& root) override { return ZulSim::Start(root); }

    void Stop() override {
        ZulSim::Stop();
        SetRoot("");
    }

    // A registered driver takes precedence over a file of the same path under the root.
    int Open(const std::string& path, int flags, mode_t mode) override {
        if (FindDriver(path)) {
            const int fd = OpenSimulated(path, flags);
            return fd < 0 ? fail(-fd) : fd;
        }
        const int fd = ::open(underRoot(path).c_str(), flags, mode);
        // A negative result on its own is normal, since it also means that the path is no GPIO
        // value file. Running out of descriptors for the watcher makes the whole open fail,
        // because the file would otherwise be open without its edges.
        if (fd >= 0 && WatchGpioValueFile(path, fd) < 0 && errno == EMFILE) {
            ::close(fd);
            return fail(EMFILE);
        }
        return fd;
    }

    int Close(int fd) override {
        if (FindOpenFile(fd)) {
            const int result = CloseSimulated(fd);
            return result < 0 ? fail(-result) : 0;
        }
        {
            // Looked up before the watcher is removed below, as the epoll entries are keyed by
            // this event descriptor. For an unwatched file it is -1, which matches no key.
            const int eventFd = GpioWatchEventFd(fd);
            std::lock_guard<std::mutex> guard(lock_);
            for (auto it = epollEntries_.begin(); it != epollEntries_.end();) {
                it = it->second.fd == fd || it->first.second == eventFd ? epollEntries_.erase(it) : std::next(it);
            }
        }
        // The watcher goes before the descriptor is closed. In the other order another thread
        // could be given the same number by an open and lose its watcher here.
        UnwatchGpioValueFile(fd);
        return ::close(fd);
    }

    ssize_t Read(int fd, void* data, size_t size) override {
        if (auto file = FindOpenFile(fd)) {
            const ssize_t result = file->driver->Read(*file, data, size);
            return result < 0 ? fail(static_cast<int>(-result)) : result;
        }
        // Reading a watched value file from its start takes its oldest
        // unread edge and shows the level of that edge.
        if (size > 0 && GpioWatchEventFd(fd) >= 0 && ::lseek(fd, 0, SEEK_CUR) == 0) {
            const int level = AcknowledgeGpioEvent(fd);
            if (level >= 0) {
                // The level is already the character '0' or '1'. The file position is then moved
                // past the bytes handed out, so that a second read without a seek reaches the end
                // of the file as it would on a plain one.
                const char text[2] = {static_cast<char>(level), '\n'};
                const size_t count = std::min(size, sizeof text);
                std::memcpy(data, text, count);
                ::lseek(fd, static_cast<off_t>(count), SEEK_SET);
                return static_cast<ssize_t>(count);
            }
        }
        return ::read(fd, data, size);
    }

    ssize_t Write(int fd, const void* data, size_t size) override {
        if (auto file = FindOpenFile(fd)) {
            const ssize_t result = file->driver->Write(*file, data, size);
            return result < 0 ? fail(static_cast<int>(-result)) : result;
        }
        // Writes to a watched value file go through the GPIO model, so that the change is logged
        // and its edge reaches the watchers.
        if (GpioWatchEventFd(fd) >= 0) {
            const ssize_t result = WriteWatchedGpioValue(fd, data, size);
            return result < 0 ? fail(static_cast<int>(-result)) : result;
        }
        return ::write(fd, data, size);
    }

    off_t Seek(int fd, off_t offset, int whence) override {
        if (auto file = FindOpenFile(fd)) {
            // Simulated files have no end to seek from, so SEEK_END gives the base -1 and answers
            // EINVAL, as does a position before 0.
            const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->offset : -1;
            if (base < 0 || base + offset < 0) {
                return fail(EINVAL);
            }
            file->offset = base + offset;
            return static_cast<off_t>(file->offset);
        }
        return ::lseek(fd, offset, whence);
    }

    int Ioctl(int fd, unsigned long request, void* argument) override {
        if (auto file = FindOpenFile(fd)) {
            const int result = file->driver->Ioctl(*file, request, argument);
            return result < 0 ? fail(-result) : result;
        }
        return ::ioctl(fd, request, argument);
    }

    // Simulated and watched descriptors are polled through their event
    // descriptors; a signal there stands for the events they report.
    int Poll(pollfd* fds, nfds_t count, int timeoutMs) override {
        // The caller's array is left alone until the wait is over. The wait runs on a copy in
        // which simulated and watched descriptors are replaced by their event descriptors.
        std::vector<pollfd> targets(fds, fds + count);
        std::vector<short> meanings(count, 0);
        for (nfds_t i = 0; i < count; ++i) {
            short events = 0;
            const int target = pollTarget(fds[i].fd, events);
            if (target >= 0) {
                targets[i].fd = target;
                // An eventfd signals by becoming readable, whatever the event stands for, so
                // POLLIN is what has to be waited for.
                targets[i].events = POLLIN;
                meanings[i] = events;
            }
        }
        const int result = ::poll(targets.data(), count, timeoutMs);
        if (result < 0) {
            return result;
        }
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            short revents = targets[i].revents;
            if (targets[i].fd != fds[i].fd || meanings[i] != 0) {
                short events = 0;
                // The events are asked for again, as they may have changed during the wait. As
                // with poll itself, the caller gets those it asked for, and POLLERR and POLLHUP
                // unasked.
                pollTarget(fds[i].fd, events);
                revents = (revents & POLLIN) ? static_cast<short>(events & (fds[i].events | POLLERR | POLLHUP)) : 0;
            }
            fds[i].revents = revents;
            // Counted anew, because a signalled descriptor can end with no event the caller asked
            // for.
            ready += revents != 0;
        }
        return ready;
    }

    // Registers the event descriptor in place of the caller's. Of the caller's flags edge
    // triggering and one-shot are kept, and the condition itself becomes EPOLLIN.
    int EpollControl(int epollFd, int operation, int fd, epoll_event* event) override {
        short meaning = 0;
        const int target = pollTarget(fd, meaning);
        if (target < 0) {
            return ::epoll_ctl(epollFd, operation, fd, event);
        }
        epoll_event substitute{};
        if (event != nullptr) {
            substitute = *event;
            substitute.events = EPOLLIN | (event->events & (EPOLLET | EPOLLONESHOT));
        }
        const int result = ::epoll_ctl(epollFd, operation, target, event != nullptr ? &substitute : nullptr);
        if (result == 0) {
            std::lock_guard<std::mutex> guard(lock_);
            if (operation == EPOLL_CTL_DEL) {
                epollEntries_.erase({epollFd, target});
            } else if (event != nullptr) {
                // epoll_wait hands back just the caller's data, so the descriptor behind it is
                // remembered here for EpollWait.
                epollEntries_[{epollFd, target}] = EpollEntry{fd, event->data.u64};
            }
        }
        return result;
    }

    // Waits without holding the lock, so that other threads can change the set or close files
    // meanwhile. The signalled entries are then traced back to descriptors by the caller's data,
    // and their EPOLLIN is replaced by the events it stands for. The data values within one epoll
    // set therefore have to be distinct.
    int EpollWait(int epollFd, epoll_event* events, int maximum, int timeoutMs) override {
        const int result = ::epoll_wait(epollFd, events, maximum, timeoutMs);
        if (result <= 0) {
            return result;
        }
        std::vector<int> callers(result, -1);
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (int i = 0; i < result; ++i) {
                for (const auto& [key, entry] : epollEntries_) {
                    if (key.first == epollFd && entry.data == events[i].data.u64) {
                        callers[i] = entry.fd;
                        break;
                    }
                }
            }
        }
        for (int i = 0; i < result; ++i) {
            short meaning = 0;
            if (callers[i] >= 0 && pollTarget(callers[i], meaning) >= 0) {
                events[i].events = toEpollEvents(meaning);
            }
        }
        return result;
    }

    // For a simulated file the wished address is not used. A nullptr from the driver becomes
    // MAP_FAILED, with the errno the driver set.
    void* Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) override {
        if (auto file = FindOpenFile(fd)) {
            void* mapped = file->driver->Mmap(*file, length, protection, flags, offset);
            return mapped != nullptr ? mapped : MAP_FAILED;
        }
        return ::mmap(address, length, protection, flags, fd, offset);
    }

    bool Exists(const std::string& path) override {
        if (FindDriver(path)) {
            return true;
        }
        struct stat info {};
        return ::stat(underRoot(path).c_str(), &info) == 0;
    }

private:
    struct EpollEntry {
        int fd;          // the caller's descriptor
        uint64_t data;   // the caller's data, as epoll hands it back
    };

    // Guards epollEntries_.
    std::mutex lock_;
    // Watched descriptors registered with an epoll set, by (epoll set, event fd).
    std::map<std::pair<int, int>, EpollEntry> epollEntries_;
};

}  // namespace
}  // namespace sim_backend

// Made on first use, as InstallAtStart.cpp calls it before main, when the order of static
// initialisation across sources is not fixed. It is not deleted, so it stays usable while other
// statics are destroyed at exit.
ZulDevice::SimulatedBackend& Backend() {
    static sim_backend::SimulatedCamera* camera = new sim_backend::SimulatedCamera;
    return *camera;
}

void InstallBackend() { ZulDevice::InstallSimulatedBackend(Backend()); }

}  // namespace ZulSim
