#include "HalDeviceAccess.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <utility>

#include "SimDrivers.hpp"
#include "ZIDUD.hpp"

namespace HalNs::DeviceAccess {

namespace {

struct EpollEntry {
    int fd;          // the caller's descriptor
    uint64_t data;   // the caller's data, as epoll hands it back
};

// Modes of the seam: not decided until the first call reads ZUL_SIMROOT.
enum Mode : int { Undecided, Direct, Simulated };

struct Seam {
    Seam() { (void)GOS_mutex_create(&lock, "DeviceAccess"); }

    // Read without a lock on every call, so that direct access on the camera
    // costs no lock in the device threads.
    std::atomic<int> mode{Undecided};
    GosMutex lock;
    std::string root ZIDUD_GUARDED_BY(lock);
    // Watched descriptors registered with an epoll set, by (epoll set, event fd).
    std::map<std::pair<int, int>, EpollEntry> epollEntries ZIDUD_GUARDED_BY(lock);
    // Nodes kept open for the process: path -> (root when opened, descriptor).
    std::map<std::string, std::pair<std::string, int>> kept ZIDUD_GUARDED_BY(lock);
};

Seam& seam() {
    static Seam* s = new Seam;
    return *s;
}

void decide() {
    if (seam().mode.load(std::memory_order_acquire) == Undecided) {
        const char* environment = std::getenv("ZUL_SIMROOT");
        SetSimulationRoot(environment != nullptr ? environment : "");
    }
}

bool simulated() {
    decide();
    return seam().mode.load(std::memory_order_acquire) == Simulated;
}

std::string root() {
    if (!simulated()) {
        return "";
    }
    Seam& s = seam();
    VivedOzuzoveDezezazudNs::GosMutexLock guard(s.lock);
    return s.root;
}

// The descriptor to poll for a caller's descriptor: the event descriptor of
// a simulated file or of a watched GPIO value file; the descriptor itself
// otherwise. events answers what a signal on it means.
int pollTarget(int fd, short& events) {
    if (auto file = ZulSim::FindOpenFile(fd)) {
        events = file->PendingEvents();
        return fd;
    }
    const int eventFd = ZulSim::GpioWatchEventFd(fd);
    if (eventFd >= 0) {
        events = POLLPRI | POLLERR;
        return eventFd;
    }
    return -1;
}

uint32_t toEpollEvents(short events) {
    uint32_t result = 0;
    if (events & POLLIN) result |= EPOLLIN;
    if (events & POLLPRI) result |= EPOLLPRI;
    if (events & POLLOUT) result |= EPOLLOUT;
    if (events & POLLERR) result |= EPOLLERR;
    if (events & POLLHUP) result |= EPOLLHUP;
    return result;
}

int fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

std::string SimulationRoot() { return root(); }

bool SetSimulationRoot(const std::string& newRoot) {
    std::string trimmed = newRoot;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    if (!trimmed.empty() && trimmed[0] != '/') {
        char* absolute = ::realpath(trimmed.c_str(), nullptr);
        if (absolute == nullptr) {
            return false;
        }
        trimmed = absolute;
        std::free(absolute);
    }
    Seam& s = seam();
    {
        VivedOzuzoveDezezazudNs::GosMutexLock guard(s.lock);
        s.root = trimmed;
    }
    if (trimmed.empty()) {
        s.mode.store(Direct, std::memory_order_release);
        ZulSim::Stop();
        ZulSim::SetRoot("");
        return true;
    }
    const bool started = ZulSim::Start(trimmed);
    s.mode.store(Simulated, std::memory_order_release);
    return started;
}

std::string SystemPath(const std::string& path) {
    const std::string r = root();
    if (r.empty() || path.empty() || path[0] != '/') {
        return path;
    }
    return r + path;
}

std::string CommandSearchPath() {
    const std::string r = root();
    if (r.empty()) {
        const char* path = std::getenv("PATH");
        return path != nullptr ? path : "";
    }
    return r + "/usr/sbin:" + r + "/usr/bin";
}

int Open(const std::string& path, int flags, mode_t mode) {
    if (!simulated()) {
        return ::open(path.c_str(), flags, mode);
    }
    if (ZulSim::FindDriver(path)) {
        const int fd = ZulSim::OpenSimulated(path, flags);
        return fd < 0 ? fail(-fd) : fd;
    }
    const int fd = ::open(SystemPath(path).c_str(), flags, mode);
    if (fd >= 0 && ZulSim::WatchGpioValueFile(path, fd) < 0 && errno == EMFILE) {
        ::close(fd);
        return fail(EMFILE);
    }
    return fd;
}

int OpenKept(const std::string& path, int flags) {
    const std::string current = root();
    Seam& s = seam();
    {
        VivedOzuzoveDezezazudNs::GosMutexLock guard(s.lock);
        const auto found = s.kept.find(path);
        if (found != s.kept.end() && found->second.first == current) {
            return found->second.second;
        }
    }
    // Opened outside the lock: a simulated open takes the seam's lock too.
    const int fd = Open(path, flags);
    int kept = fd;
    {
        VivedOzuzoveDezezazudNs::GosMutexLock guard(s.lock);
        const auto [entry, added] = s.kept.emplace(path, std::make_pair(current, fd));
        if (!added && entry->second.first == current) {
            // Another thread kept one first: the one kept serves.
            kept = entry->second.second;
        } else {
            entry->second = {current, fd};
        }
    }
    if (kept != fd && fd >= 0) {
        Close(fd);
    }
    return kept;
}

int Close(int fd) {
    if (simulated()) {
        if (ZulSim::FindOpenFile(fd)) {
            const int result = ZulSim::CloseSimulated(fd);
            return result < 0 ? fail(-result) : 0;
        }
        {
            Seam& s = seam();
            const int eventFd = ZulSim::GpioWatchEventFd(fd);
            VivedOzuzoveDezezazudNs::GosMutexLock guard(s.lock);
            for (auto it = s.epollEntries.begin(); it != s.epollEntries.end();) {
                it = it->second.fd == fd || it->first.second == eventFd ? s.epollEntries.erase(it) : std::next(it);
            }
        }
        ZulSim::UnwatchGpioValueFile(fd);
    }
    return ::close(fd);
}

ssize_t Read(int fd, void* data, size_t size) {
    if (simulated()) {
        if (auto file = ZulSim::FindOpenFile(fd)) {
            const ssize_t result = file->driver->Read(*file, data, size);
            return result < 0 ? fail(static_cast<int>(-result)) : result;
        }
        // Reading a value file takes its edge notification, as sysfs does.
        ZulSim::AcknowledgeGpioEvent(fd);
    }
    return ::read(fd, data, size);
}

ssize_t Write(int fd, const void* data, size_t size) {
    if (simulated()) {
        if (auto file = ZulSim::FindOpenFile(fd)) {
            const ssize_t result = file->driver->Write(*file, data, size);
            return result < 0 ? fail(static_cast<int>(-result)) : result;
        }
    }
    return ::write(fd, data, size);
}

off_t Seek(int fd, off_t offset, int whence) {
    if (simulated()) {
        if (auto file = ZulSim::FindOpenFile(fd)) {
            const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->offset : -1;
            if (base < 0 || base + offset < 0) {
                return fail(EINVAL);
            }
            file->offset = base + offset;
            return static_cast<off_t>(file->offset);
        }
    }
    return ::lseek(fd, offset, whence);
}

int Ioctl(int fd, unsigned long request, void* argument) {
    if (simulated()) {
        if (auto file = ZulSim::FindOpenFile(fd)) {
            const int result = file->driver->Ioctl(*file, request, argument);
            return result < 0 ? fail(-result) : result;
        }
    }
    return ::ioctl(fd, request, argument);
}

int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
    if (!simulated()) {
        return ::poll(fds, count, timeoutMs);
    }
    // Simulated and watched descriptors are polled through their event
    // descriptors; a signal there stands for the events they report.
    std::vector<pollfd> targets(fds, fds + count);
    std::vector<short> meanings(count, 0);
    for (nfds_t i = 0; i < count; ++i) {
        short events = 0;
        const int target = pollTarget(fds[i].fd, events);
        if (target >= 0) {
            targets[i].fd = target;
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
            pollTarget(fds[i].fd, events);
            revents = (revents & POLLIN) ? static_cast<short>(events & (fds[i].events | POLLERR | POLLHUP)) : 0;
        }
        fds[i].revents = revents;
        ready += revents != 0;
    }
    return ready;
}

int EpollControl(int epollFd, int operation, int fd, epoll_event* event) {
    if (!simulated()) {
        return ::epoll_ctl(epollFd, operation, fd, event);
    }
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
        Seam& s = seam();
        VivedOzuzoveDezezazudNs::GosMutexLock guard(s.lock);
        if (operation == EPOLL_CTL_DEL) {
            s.epollEntries.erase({epollFd, target});
        } else if (event != nullptr) {
            s.epollEntries[{epollFd, target}] = EpollEntry{fd, event->data.u64};
        }
    }
    return result;
}

int EpollWait(int epollFd, epoll_event* events, int maximum, int timeoutMs) {
    const int result = ::epoll_wait(epollFd, events, maximum, timeoutMs);
    if (result <= 0 || !simulated()) {
        return result;
    }
    std::vector<int> callers(result, -1);
    {
        Seam& s = seam();
        VivedOzuzoveDezezazudNs::GosMutexLock guard(s.lock);
        for (int i = 0; i < result; ++i) {
            for (const auto& [key, entry] : s.epollEntries) {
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

void* Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    if (simulated()) {
        if (auto file = ZulSim::FindOpenFile(fd)) {
            void* mapped = file->driver->Mmap(*file, length, protection, flags, offset);
            return mapped != nullptr ? mapped : MAP_FAILED;
        }
    }
    return ::mmap(address, length, protection, flags, fd, offset);
}

int Munmap(void* address, size_t length) { return ::munmap(address, length); }

bool Exists(const std::string& path) {
    if (simulated() && ZulSim::FindDriver(path)) {
        return true;
    }
    struct stat info {};
    return ::stat(SystemPath(path).c_str(), &info) == 0;
}

int Remount(const std::string& path, unsigned long flags) {
    return ::mount("", SystemPath(path).c_str(), "", flags, "");
}

bool Glob(const std::string& pattern, std::vector<std::string>& matches) {
    matches.clear();
    const std::string r = root();
    glob_t found{};
    const int result = ::glob(SystemPath(pattern).c_str(), 0, nullptr, &found);
    if (result != 0) {
        ::globfree(&found);
        return false;
    }
    for (size_t i = 0; i < found.gl_pathc; ++i) {
        std::string path = found.gl_pathv[i];
        if (!r.empty() && path.compare(0, r.size(), r) == 0) {
            path.erase(0, r.size());
        }
        matches.push_back(path);
    }
    ::globfree(&found);
    return !matches.empty();
}

}  // namespace HalNs::DeviceAccess
