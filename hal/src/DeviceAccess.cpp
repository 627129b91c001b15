/*
 * Sends file and device calls either straight to the system or to an installed simulated backend.
 * An atomic mode selects the way: the first routed call settles it from ZUL_SIMROOT unless
 * SetSimulationRoot has done so before, and SetSimulationRoot can switch it later. One shared Seam
 * object holds the mode, both backends, the simulation root and the descriptors that OpenKept
 * keeps for the process. Munmap, Remount and Glob call the system themselves, the last two on
 * paths moved below the simulation root.
 */
#include "HalDeviceAccess.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <utility>

#include "DeviceBackend.hpp"
#include "ZIDUD.hpp"

namespace HalNs::DeviceAccess {

namespace device_access {
namespace {

// The system calls on the paths as they are: the camera's own access.
class DirectBackend final : public ZulDevice::Backend {
public:
    int Open(const std::string& path, int flags, mode_t mode) override { return ::open(path.c_str(), flags, mode); }
    int Close(int fd) override { return ::close(fd); }
    ssize_t Read(int fd, void* data, size_t size) override { return ::read(fd, data, size); }
    ssize_t Write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
    off_t Seek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
    int Ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
    int Poll(pollfd* fds, nfds_t count, int timeoutMs) override { return ::poll(fds, count, timeoutMs); }
    int EpollControl(int epollFd, int operation, int fd, epoll_event* event) override {
        return ::epoll_ctl(epollFd, operation, fd, event);
    }
    int EpollWait(int epollFd, epoll_event* events, int maximum, int timeoutMs) override {
        return ::epoll_wait(epollFd, events, maximum, timeoutMs);
    }
    void* Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) override {
        return ::mmap(address, length, protection, flags, fd, offset);
    }
    // Follows symbolic links, so a link whose target is missing does not exist here. Another stat
    // error, such as a directory that may not be searched, gives false too.
    bool Exists(const std::string& path) override {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0;
    }
};

// Modes of the seam: not decided until the first call reads ZUL_SIMROOT.
enum Mode : int { Undecided, Direct, Simulated };

struct Seam {
    Seam() { (void)GOS_mutex_create(&lock, "DeviceAccess"); }

    // Read without a lock on every call, so that direct access on the camera
    // costs no lock in the device threads.
    std::atomic<int> mode{Undecided};
    // The backend of the simulated mode, set before the mode is.
    std::atomic<ZulDevice::SimulatedBackend*> simulated{nullptr};
    DirectBackend direct;
    GosMutex lock;
    std::string root ZIDUD_GUARDED_BY(lock);
    // Nodes kept open for the process: path -> (root when opened, descriptor).
    std::map<std::string, std::pair<std::string, int>> kept ZIDUD_GUARDED_BY(lock);
};

Seam& seam() {
    // The object is created once, even with several threads arriving together, and is not deleted,
    // so calls made while static objects are destroyed at exit still find it.
    static Seam* s = new Seam;
    return *s;
}

// If the variable holds a relative path that cannot be resolved, the mode stays Undecided: the
// call goes to the real devices and the next one tries again.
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

// The backend that answers the calls now.
ZulDevice::Backend& backend() {
    if (simulated()) {
        return *seam().simulated.load(std::memory_order_acquire);
    }
    return seam().direct;
}

// Returns a copy made under the lock, so callers work on it without holding the lock. In direct
// mode it is empty and no lock is taken.
std::string root() {
    if (!simulated()) {
        return "";
    }
    Seam& s = seam();
    VivedOzuzoveDezezazudNs::GosMutexLock guard(s.lock);
    return s.root;
}

}  // namespace
}  // namespace device_access

std::string SimulationRoot() { return device_access::root(); }

// An empty root selects direct access and returns true. Without an installed backend another root
// gives false and direct access. Otherwise the result is that of the backend's Start, and the mode
// becomes Simulated even if Start failed, so false does not mean that the real devices are in use.
bool SetSimulationRoot(const std::string& newRoot) {
    using namespace device_access;
    std::string trimmed = newRoot;
    // SystemPath appends paths that begin with a slash, and Glob strips the root by its length, so
    // "/tmp/sim//" is kept as "/tmp/sim". A lone "/" stays.
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    if (!trimmed.empty() && trimmed[0] != '/') {
        // A relative root is made absolute, so a later change of the working directory does not
        // move it. It must exist, or realpath fails and nothing is changed.
        char* absolute = ::realpath(trimmed.c_str(), nullptr);
        if (absolute == nullptr) {
            return false;
        }
        trimmed = absolute;
        std::free(absolute);
    }
    Seam& s = seam();
    ZulDevice::SimulatedBackend* const installed = ZulDevice::InstalledSimulatedBackend().load(std::memory_order_acquire);
    if (!trimmed.empty() && installed == nullptr) {
        // A program without a simulated camera: the real device paths stay.
        s.mode.store(Direct, std::memory_order_release);
        return false;
    }
    {
        // The lock covers only the assignment, so neither Stop nor Start below runs with it held.
        VivedOzuzoveDezezazudNs::GosMutexLock guard(s.lock);
        s.root = trimmed;
    }
    if (trimmed.empty()) {
        // The mode changes before the backend stops, so that new calls already go to the real
        // devices.
        s.mode.store(Direct, std::memory_order_release);
        if (installed != nullptr) {
            installed->Stop();
        }
        return true;
    }
    // The pointer is stored before the mode, because backend() dereferences it as soon as it reads
    // Simulated. The release and acquire pair makes the pointer visible to such a thread.
    s.simulated.store(installed, std::memory_order_release);
    const bool started = installed->Start(trimmed);
    s.mode.store(Simulated, std::memory_order_release);
    return started;
}

// With the root "/tmp/sim", "/dev/video0" becomes "/tmp/sim/dev/video0". Relative paths, and any
// path without a root, come back unchanged.
std::string SystemPath(const std::string& path) {
    const std::string r = device_access::root();
    if (r.empty() || path.empty() || path[0] != '/') {
        return path;
    }
    return r + path;
}

std::string CommandSearchPath() {
    const std::string r = device_access::root();
    if (r.empty()) {
        const char* path = std::getenv("PATH");
        return path != nullptr ? path : "";
    }
    // With a root the PATH variable is not consulted, so commands are looked up below the root
    // alone.
    return r + "/usr/sbin:" + r + "/usr/bin";
}

// The path goes to the backend as given; SystemPath is not applied here.
int Open(const std::string& path, int flags, mode_t mode) { return device_access::backend().Open(path, flags, mode); }

// Returns a descriptor shared by the callers for this path, so they must not close it. The flags
// count only for the call that opens the node; later calls get the kept descriptor whatever flags
// they pass.
int OpenKept(const std::string& path, int flags) {
    using namespace device_access;
    const std::string current = root();
    Seam& s = seam();
    {
        VivedOzuzoveDezezazudNs::GosMutexLock guard(s.lock);
        const auto found = s.kept.find(path);
        // An entry opened under another root does not serve, as its descriptor belongs to a
        // different device tree.
        if (found != s.kept.end() && found->second.first == current) {
            return found->second.second;
        }
    }
    // Opened outside the lock: a simulated open takes the seam's lock too.
    const int fd = Open(path, flags);
    int kept = fd;
    {
        VivedOzuzoveDezezazudNs::GosMutexLock guard(s.lock);
        // emplace leaves an existing entry as it is. That entry is either one that another thread
        // added meanwhile under the same root, or one from an earlier root, which is replaced.
        const auto [entry, added] = s.kept.emplace(path, std::make_pair(current, fd));
        if (!added && entry->second.first == current) {
            // Another thread kept one first: the one kept serves.
            kept = entry->second.second;
        } else {
            entry->second = {current, fd};
        }
    }
    // This thread lost the race, so its own descriptor is surplus.
    if (kept != fd && fd >= 0) {
        Close(fd);
    }
    return kept;
}

int Close(int fd) { return device_access::backend().Close(fd); }

ssize_t Read(int fd, void* data, size_t size) { return device_access::backend().Read(fd, data, size); }

ssize_t Write(int fd, const void* data, size_t size) { return device_access::backend().Write(fd, data, size); }

off_t Seek(int fd, off_t offset, int whence) { return device_access::backend().Seek(fd, offset, whence); }

int Ioctl(int fd, unsigned long request, void* argument) {
    return device_access::backend().Ioctl(fd, request, argument);
}

int Poll(pollfd* fds, nfds_t count, int timeoutMs) { return device_access::backend().Poll(fds, count, timeoutMs); }

int EpollControl(int epollFd, int operation, int fd, epoll_event* event) {
    return device_access::backend().EpollControl(epollFd, operation, fd, event);
}

int EpollWait(int epollFd, epoll_event* events, int maximum, int timeoutMs) {
    return device_access::backend().EpollWait(epollFd, events, maximum, timeoutMs);
}

void* Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    return device_access::backend().Mmap(address, length, protection, flags, fd, offset);
}

// Unmapping needs neither path nor descriptor and goes to the system in both modes, so what a
// backend's Mmap returns must be something munmap can release.
int Munmap(void* address, size_t length) { return ::munmap(address, length); }

bool Exists(const std::string& path) { return device_access::backend().Exists(path); }

int Remount(const std::string& path, unsigned long flags) {
    // Source and type may be empty because a remount ignores them. The caller's flags must include
    // MS_REMOUNT, as nothing adds it here.
    return ::mount("", SystemPath(path).c_str(), "", flags, "");
}

bool Glob(const std::string& pattern, std::vector<std::string>& matches) {
    matches.clear();
    const std::string r = device_access::root();
    glob_t found{};
    const int result = ::glob(SystemPath(pattern).c_str(), 0, nullptr, &found);
    // A pattern without a match also ends here, since glob reports that as a result of its own;
    // the list is then empty.
    if (result != 0) {
        ::globfree(&found);
        return false;
    }
    for (size_t i = 0; i < found.gl_pathc; ++i) {
        std::string path = found.gl_pathv[i];
        // Takes the root off again, so "/tmp/sim/dev/video0" is reported as "/dev/video0" and
        // callers see the same names in both modes.
        if (!r.empty() && path.compare(0, r.size(), r) == 0) {
            path.erase(0, r.size());
        }
        matches.push_back(path);
    }
    ::globfree(&found);
    return !matches.empty();
}

}  // namespace HalNs::DeviceAccess
