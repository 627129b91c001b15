/*
 * Keeps the tables of simulated drivers, open files, GPIO watches and commands, and serves the
 * program and a control socket from them. Opening a path finds its driver and returns the number
 * of a new eventfd, which stands for the file until it is closed. GPIO levels live in files below
 * the root folder; a change made here rewrites the value file and then signals the watchers of
 * that line. Start registers the drivers and runs a server thread for command lines, and Stop
 * undoes this. The tables share one lock that is not recursive, so code holding it must not call
 * functions that take it, such as Root or LogRequest.
 */
#include "SimCapture.hpp"
#include "SimDrivers.hpp"
#include "SimFocusMotor.hpp"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace ZulSim {

namespace sim_drivers {
namespace {

// One watched descriptor of a value file. The watch owns eventFd, which UnwatchGpioValueFile or
// Stop closes. The characters in unread are '0' and '1' in turn, because showGpioLevel skips a
// level equal to the last one queued.
struct GpioWatch {
    std::string path;
    int gpio = -1;
    int eventFd = -1;
    // What the value file showed at each signalled edge the watcher has not
    // read yet, oldest first; the event descriptor is signalled while any is.
    std::string unread;
};

// The edges a watcher that never reads keeps: the oldest pulse goes first.
constexpr size_t MaxUnreadEdges = 64;

// The lock guards the members below it. The server thread gets its two descriptors as arguments,
// so it can poll them without the lock.
struct State {
    std::mutex lock;
    std::string root;
    std::map<std::string, std::shared_ptr<Driver>> drivers;
    // Keyed by the file's eventfd, the number the program uses as its descriptor.
    std::map<int, std::shared_ptr<OpenFile>> files;
    std::map<int, GpioWatch> watches;   // by the real descriptor of the value file
    std::deque<std::string> log;        // the last RequestLogLimit requests
    std::map<std::string, CommandHandler> commands;
    // The root the server runs for, empty while it is stopped. It can differ from root for a
    // moment, when Start has set a new root but Stop has not yet ended the old run.
    std::string started;
    int listenFd = -1;
    int stopFd = -1;
    std::thread server;
};

// Created on first use and never deleted, so threads or destructors that still run during process
// exit find a live mutex and live tables.
State& state() {
    static State* s = new State;
    return *s;
}

std::string gpioFolder(const std::string& root, int gpio) {
    return root + "/sys/class/gpio/gpio" + std::to_string(gpio);
}

// Takes at most 63 bytes in a single read and trims newlines and blanks at the end, so "in\n"
// comes back as "in". An empty file counts as success with an empty text; on failure the caller's
// text stays unchanged.
bool readSmallFile(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got < 0) {
        return false;
    }
    text.assign(buffer, static_cast<size_t>(got));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return true;
}

// Replaces the file's text at once, as sysfs shows an attribute: the text
// goes into a new file beside it, which is then renamed over the old one. A
// reader thus opens the old text or the new, never an empty or partial one,
// and two writers at once never mix their texts. (GPIO value files, which
// the program holds open, change in place instead: ShowGpioLevelInFile.)
bool writeSmallFile(const std::string& path, const std::string& text) {
    const size_t slash = path.rfind('/');
    // The text for "/r/edge" goes through a name like "/r/.edge.XXXXXX". The same folder is used
    // because rename cannot move a file to another file system.
    std::string temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // mkostemp creates the file for its owner alone, so the mode is widened before the file takes
    // its final name.
    bool ok = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The close stands first in the expression so that it also runs after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) {
        return true;
    }
    ::unlink(temporary.c_str());
    return false;
}

// Value changes of the lines, one at a time: the level a change replaces is
// the one the change before it left. Taken before the state's lock.
std::mutex& valueLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// "/sys/class/gpio/gpio<n>/value" gives n.
int gpioOfValuePath(const std::string& path) {
    static const char prefix[] = "/sys/class/gpio/gpio";
    if (path.rfind(prefix, 0) != 0) {
        return -1;
    }
    // sizeof counts the terminating zero of the prefix, hence the 1 taken off.
    const char* digits = path.c_str() + sizeof prefix - 1;
    char* end = nullptr;
    const long gpio = std::strtol(digits, &end, 10);
    // The rest after the digits must be exactly "/value": ".../gpio12/value" gives 12, while
    // ".../gpio12/edge" gives -1.
    if (end == digits || std::strcmp(end, "/value") != 0 || gpio < 0) {
        return -1;
    }
    return static_cast<int>(gpio);
}

// Writing a line number to "export" makes its folder as the kernel does;
// "unexport" removes it.
class GpioExportDriver : public Driver {
public:
    explicit GpioExportDriver(bool exporting) : exporting_(exporting) {}
    const char* Name() const override { return exporting_ ? "gpio-export" : "gpio-unexport"; }
    ssize_t Write(OpenFile& file, const void* data, size_t size) override {
        (void)file;
        const std::string text(static_cast<const char*>(data), size);
        char* end = nullptr;
        const long gpio = std::strtol(text.c_str(), &end, 10);
        if (end == text.c_str() || gpio < 0 || gpio > 4095) {
            LogRequest(Name(), "write " + text + " -> EINVAL");
            return -EINVAL;
        }
        const std::string folder = gpioFolder(Root(), static_cast<int>(gpio));
        struct stat info {};
        const bool exists = ::stat(folder.c_str(), &info) == 0;
        if (exporting_) {
            if (exists) {
                // Called although the export is refused: the folder lies on disk and can outlast
                // the driver table, which Stop empties.
                RegisterGpioActiveLow(static_cast<int>(gpio));
                LogRequest(Name(), "write " + std::to_string(gpio) + " -> EBUSY");
                return -EBUSY;
            }
            // A new line starts at level 0 as an input, with no edge signalled and no inversion.
            if (::mkdir(folder.c_str(), 0755) != 0 || !ShowGpioLevelInFile(folder + "/value", 0) ||
                !writeSmallFile(folder + "/direction", "in\n") || !writeSmallFile(folder + "/edge", "none\n") ||
                !writeSmallFile(folder + "/active_low", "0\n")) {
                return -EIO;
            }
            RegisterGpioActiveLow(static_cast<int>(gpio));
        } else {
            if (!exists) {
                LogRequest(Name(), "write " + std::to_string(gpio) + " -> EINVAL");
                return -EINVAL;
            }
            for (const char* name : {"/value", "/direction", "/edge", "/active_low"}) {
                ::unlink((folder + name).c_str());
            }
            ::rmdir(folder.c_str());
            // Drivers are registered under the path the program uses, so the root that is part of
            // the folder's name is left out here.
            UnregisterDriver("/sys/class/gpio/gpio" + std::to_string(gpio) + "/active_low");
        }
        LogRequest(Name(), "write " + std::to_string(gpio));
        return static_cast<ssize_t>(size);
    }

private:
    bool exporting_;
};

// The init system's control FIFO: a request is 384 bytes, magic 0x03091969,
// then the command and the runlevel. The request is logged, nothing reboots.
class InitControlDriver : public Driver {
public:
    const char* Name() const override { return "initctl"; }
    ssize_t Write(OpenFile& file, const void* data, size_t size) override {
        (void)file;
        uint32_t words[3] = {};
        if (size != 384) {
            LogRequest(Name(), "write " + std::to_string(size) + " bytes -> EINVAL");
            return -EINVAL;
        }
        // The size check above guarantees that these 12 bytes are there; the rest of the request
        // is not looked at.
        std::memcpy(words, data, sizeof words);
        if (words[0] != 0x03091969u) {
            LogRequest(Name(), "bad magic");
            // A wrong magic is logged, yet the write counts as complete, unlike one of the wrong
            // size.
            return static_cast<ssize_t>(size);
        }
        // The third word is taken as a character code: 54 is logged as runlevel 6.
        LogRequest(Name(), "command " + std::to_string(words[1]) + " runlevel " +
                               std::string(1, static_cast<char>(words[2])));
        return static_cast<ssize_t>(size);
    }
};

// Works on the copy RequestLog returns, so no lock is held while the text is built. An empty log
// gives an empty text, which serve sends as a bare newline.
std::string joinLog() {
    std::string text;
    for (const std::string& line : RequestLog()) {
        text += line + "\n";
    }
    return text;
}

void registerBuiltInCommands() {
    RegisterCommand("gpio", [](const std::vector<std::string>& words) -> std::string {
        if (words.size() == 2 || words.size() == 3) {
            char* end = nullptr;
            const long gpio = std::strtol(words[1].c_str(), &end, 10);
            // The number must fill the whole word: "12x" stops at the x and ends in the usage
            // message.
            if (*end == '\0' && gpio >= 0) {
                if (words.size() == 2) {
                    int value = 0;
                    return GetGpioValue(static_cast<int>(gpio), value) ? std::to_string(value) : "error no such gpio";
                }
                if (words[2] == "0" || words[2] == "1") {
                    return SetGpioValue(static_cast<int>(gpio), words[2] == "1") ? "ok" : "error no such gpio";
                }
            }
        }
        return "error usage: gpio <n> [0|1]";
    });
    RegisterCommand("log", [](const std::vector<std::string>&) { return joinLog(); });
    RegisterCommand("clearlog", [](const std::vector<std::string>&) {
        ClearRequestLog();
        return std::string("ok");
    });
}

// Runs on the server thread until stopFd is signalled or poll fails. Stop closes both descriptors
// only after joining this thread, so they stay valid for as long as the loop uses them.
void serve(int listenFd, int stopFd) {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The signal is not read back, so it stays up and is seen by whichever of the two polls
        // comes next.
        if (fds[1].revents != 0) {
            return;
        }
        const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        // One connection at a time, one command per line, until it closes.
        std::string pending;
        char buffer[256];
        for (;;) {
            // A client that stays connected does not hold up a stop.
            pollfd both[2] = {{client, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (::poll(both, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (both[1].revents != 0) {
                ::close(client);
                return;
            }
            // A hang-up or an error on the client leads to a read as well; its result of 0 or less
            // then ends the connection.
            const ssize_t got = both[0].revents != 0 ? ::read(client, buffer, sizeof buffer) : 0;
            if (got <= 0) {
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                break;
            }
            pending.append(buffer, static_cast<size_t>(got));
            size_t end = 0;
            // One read can bring several commands or only part of one. After "gpio 3\nlo" the
            // first command runs and "lo" waits in pending for the rest.
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string reply = RunCommand(pending.substr(0, end));
                pending.erase(0, end + 1);
                // The newline marks the end of a reply for the client, so even an empty reply gets
                // one.
                if (reply.empty() || reply.back() != '\n') {
                    reply += '\n';
                }
                // With MSG_NOSIGNAL a client that has gone gives an error here instead of a
                // SIGPIPE, which by default ends the process.
                if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
                    break;
                }
            }
            // What is left here has normally no newline yet; the limit keeps a client that never
            // sends one from growing the buffer without end.
            if (pending.size() > 4096) {
                break;
            }
        }
        ::close(client);
    }
}

}  // namespace
}  // namespace sim_drivers

// The new events replace the old ones, they are not added. A nonzero set also makes the eventfd
// readable, which wakes a poll on the file's descriptor. With 0 only the stored set is cleared and
// the descriptor stays as it was.
void OpenFile::RaiseEvents(short events) {
    const uint64_t one = 1;
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    pendingEvents_ = events;
    if (events != 0) {
        [[maybe_unused]] const ssize_t written = ::write(eventFd, &one, sizeof one);
    }
}

// One read sets the eventfd's counter back to 0 however often it was raised, and returns at once
// when it is 0 already, since OpenSimulated makes the descriptor non-blocking. Both steps happen
// under the lock, so the stored events and the descriptor change together.
void OpenFile::ClearEvents() {
    uint64_t count = 0;
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    pendingEvents_ = 0;
    [[maybe_unused]] const ssize_t got = ::read(eventFd, &count, sizeof count);
}

short OpenFile::PendingEvents() const {
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    return pendingEvents_;
}

ssize_t Driver::Read(OpenFile& file, void* data, size_t size) {
    (void)file, (void)data, (void)size;
    return -EINVAL;
}

ssize_t Driver::Write(OpenFile& file, const void* data, size_t size) {
    (void)file, (void)data, (void)size;
    return -EINVAL;
}

int Driver::Ioctl(OpenFile& file, unsigned long request, void* argument) {
    (void)file, (void)argument;
    // The longest text, with 16 hex digits, takes 34 characters and the terminating zero, so 48
    // bytes are enough.
    char text[48];
    std::snprintf(text, sizeof text, "ioctl 0x%lx -> ENOTTY", request);
    LogRequest(Name(), text);
    return -ENOTTY;
}

// Failure is a null pointer with the cause in errno, whereas the other default calls return the
// negative error number itself.
void* Driver::Mmap(OpenFile& file, size_t length, int protection, int flags, off_t offset) {
    (void)file, (void)length, (void)protection, (void)flags, (void)offset;
    errno = ENODEV;
    return nullptr;
}

// A driver already registered for the path is replaced. Files opened through the old one go on
// using it, because each holds its own reference.
void RegisterDriver(const std::string& path, std::shared_ptr<Driver> driver) {
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    sim_drivers::state().drivers[path] = std::move(driver);
}

void UnregisterDriver(const std::string& path) {
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    sim_drivers::state().drivers.erase(path);
}

std::shared_ptr<Driver> FindDriver(const std::string& path) {
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    const auto found = sim_drivers::state().drivers.find(path);
    return found == sim_drivers::state().drivers.end() ? nullptr : found->second;
}

// Returns the new descriptor or a negative error number. The file enters the table only after the
// driver has accepted it, so FindOpenFile never gives out a file whose Open failed.
int OpenSimulated(const std::string& path, int flags) {
    std::shared_ptr<Driver> driver = FindDriver(path);
    if (!driver) {
        return -ENOENT;
    }
    auto file = std::make_shared<OpenFile>();
    file->path = path;
    file->flags = flags;
    file->driver = driver.get();
    file->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (file->eventFd < 0) {
        return -errno;
    }
    // Runs without the state's lock, so a driver may log or look up the root while it opens.
    const int result = driver->Open(*file);
    if (result < 0) {
        ::close(file->eventFd);
        LogRequest(driver->Name(), "open " + path + " -> " + std::strerror(-result));
        return result;
    }
    LogRequest(driver->Name(), "open " + path);
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    // Keeps the driver alive behind the plain pointer set above, even when UnregisterDriver drops
    // it from the table while the file is open.
    file->keepDriver_ = std::move(driver);
    sim_drivers::state().files[file->eventFd] = file;
    return file->eventFd;
}

std::shared_ptr<OpenFile> FindOpenFile(int fd) {
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    const auto found = sim_drivers::state().files.find(fd);
    return found == sim_drivers::state().files.end() ? nullptr : found->second;
}

// The file leaves the table first, under the lock, so of two closes at once one gets EBADF and
// Release runs a single time. The descriptor is closed last: until then the system cannot give its
// number to another file.
int CloseSimulated(int fd) {
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
        const auto found = sim_drivers::state().files.find(fd);
        if (found == sim_drivers::state().files.end()) {
            return -EBADF;
        }
        file = found->second;
        sim_drivers::state().files.erase(found);
    }
    file->driver->Release(*file);
    LogRequest(file->driver->Name(), "close " + file->path);
    ::close(fd);
    return 0;
}

void LogRequest(const std::string& device, const std::string& request) {
    std::string line = device + " " + request;
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    // Making room before the push keeps the log at RequestLogLimit lines, with the oldest dropped.
    if (sim_drivers::state().log.size() == RequestLogLimit) {
        sim_drivers::state().log.pop_front();
    }
    sim_drivers::state().log.push_back(std::move(line));
}

std::vector<std::string> RequestLog() {
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    return {sim_drivers::state().log.begin(), sim_drivers::state().log.end()};
}

void ClearRequestLog() {
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    sim_drivers::state().log.clear();
}

// Returns an eventfd that is signalled on the line's edges, or -1 when the path is not a GPIO
// value file. The descriptor belongs to the watch, so the caller must not close it.
int WatchGpioValueFile(const std::string& path, int realFd) {
    const int gpio = sim_drivers::gpioOfValuePath(path);
    if (gpio < 0) {
        return -1;
    }
    const int eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    sim_drivers::state().watches[realFd] = sim_drivers::GpioWatch{path, gpio, eventFd, {}};
    return eventFd;
}

void UnwatchGpioValueFile(int realFd) {
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    const auto found = sim_drivers::state().watches.find(realFd);
    if (found != sim_drivers::state().watches.end()) {
        ::close(found->second.eventFd);
        sim_drivers::state().watches.erase(found);
    }
}

int GpioWatchEventFd(int realFd) {
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    const auto found = sim_drivers::state().watches.find(realFd);
    return found == sim_drivers::state().watches.end() ? -1 : found->second.eventFd;
}

// Hands out the oldest unread edge as the character '0' or '1', or -1 when nothing is waiting or
// the descriptor is not watched.
int AcknowledgeGpioEvent(int realFd) {
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    const auto found = sim_drivers::state().watches.find(realFd);
    if (found == sim_drivers::state().watches.end()) {
        return -1;
    }
    sim_drivers::GpioWatch& watch = found->second;
    uint64_t count = 0;
    // The read takes back every signal at once, however many edges are queued. With "10" unread,
    // the first call returns '1' and signals again for the rest; the second returns '0' and leaves
    // the descriptor quiet.
    [[maybe_unused]] const ssize_t got = ::read(watch.eventFd, &count, sizeof count);
    if (watch.unread.empty()) {
        return -1;
    }
    const char level = watch.unread.front();
    watch.unread.erase(0, 1);
    if (!watch.unread.empty()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(watch.eventFd, &one, sizeof one);
    }
    return level;
}

bool GetGpioValue(int gpio, int& value) {
    std::string text;
    if (!sim_drivers::readSmallFile(sim_drivers::gpioFolder(Root(), gpio) + "/value", text) || text.empty()) {
        return false;
    }
    // Any first character other than '0' counts as level 1. The value is the one the file shows,
    // after any active-low inversion.
    value = text[0] == '0' ? 0 : 1;
    return true;
}

namespace sim_drivers {
namespace {

// Shows the level in the line's value file; a transition that the line's
// "edge" file asks for goes to every watcher of the line.
bool showGpioLevel(int gpio, int now) {
    const std::string folder = gpioFolder(Root(), gpio);
    std::lock_guard<std::mutex> changing(valueLock());
    int old = 0;
    // The old level has to be read before the file is overwritten. A line without a readable value
    // file fails here, before ShowGpioLevelInFile could create one.
    if (!GetGpioValue(gpio, old) || !ShowGpioLevelInFile(folder + "/value", now)) {
        return false;
    }
    std::string edge;
    readSmallFile(folder + "/edge", edge);
    // The file already shows the new level, so a watcher woken by the signal does not read the old
    // one. With "falling", 1 to 0 signals; 0 to 1 and 0 to 0 do not.
    const bool signal = old != now && (edge == "both" || (edge == "rising" && now == 1) ||
                                       (edge == "falling" && now == 0));
    LogRequest("gpio", "gpio" + std::to_string(gpio) + " " + std::to_string(old) + "->" + std::to_string(now));
    if (signal) {
        // Each watcher gets the edge to read in turn: a pulse shorter than
        // its reaction still shows both levels, as a line whose interrupt is
        // served at once does. An edge the same as the last unread one adds
        // nothing (one direction only: one edge pending, as sysfs keeps it).
        const char shown = now ? '1' : '0';
        const uint64_t one = 1;
        // Taken this late because GetGpioValue and LogRequest above take the same lock themselves.
        std::lock_guard<std::mutex> guard(state().lock);
        for (auto& [fd, watch] : state().watches) {
            if (watch.gpio != gpio || (!watch.unread.empty() && watch.unread.back() == shown)) {
                continue;
            }
            if (watch.unread.size() >= MaxUnreadEdges) {
                // Two entries make one pulse, so the queue still begins with the same level: 64
                // entries become 62, and 63 with the new one.
                watch.unread.erase(0, 2);
            }
            watch.unread += shown;
            [[maybe_unused]] const ssize_t written = ::write(watch.eventFd, &one, sizeof one);
        }
    }
    return true;
}

// The line of a watched descriptor; -1 when not watched.
int watchedLine(int realFd) {
    std::lock_guard<std::mutex> guard(state().lock);
    const auto found = state().watches.find(realFd);
    return found == state().watches.end() ? -1 : found->second.gpio;
}

}  // namespace
}  // namespace sim_drivers

bool SetGpioValue(int gpio, int value) {
    // The file shows the line's level inverted when the line is active-low.
    std::string activeLow;
    // When the file cannot be read the text stays empty, which counts as not inverted.
    sim_drivers::readSmallFile(sim_drivers::gpioFolder(Root(), gpio) + "/active_low", activeLow);
    // On an active-low line, value 1 gives 1 ^ 1 = 0 in the file, and value 0 gives 1.
    return sim_drivers::showGpioLevel(gpio, (value ? 1 : 0) ^ (activeLow == "1" ? 1 : 0));
}

bool ShowGpioLevelInFile(const std::string& path, int level) {
    // Two bytes at the start, then the file cut to them (a longer text left
    // by hand loses its tail, never its start).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // Writing comes before cutting, so a reader in between finds a level and not an empty file.
    const bool ok = ::pwrite(fd, level != 0 ? "1\n" : "0\n", 2, 0) == 2 && ::ftruncate(fd, 2) == 0;
    return ::close(fd) == 0 && ok;
}

ssize_t WriteWatchedGpioValue(int realFd, const void* data, size_t size) {
    const int gpio = sim_drivers::watchedLine(realFd);
    const int flags = ::fcntl(realFd, F_GETFL);
    // The level is not written through realFd itself, so the system would not refuse a read-only
    // descriptor; this check does it.
    if (gpio < 0 || flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return -EBADF;
    }
    // A number, as sysfs takes it: any but 0 sets the line.
    const std::string text(static_cast<const char*>(data), size);
    char* end = nullptr;
    const long level = std::strtol(text.c_str(), &end, 10);
    // "1\n" and "5" are taken and both set level 1; "1x" and an empty write are refused.
    if (end == text.c_str() || (*end != '\0' && *end != '\n')) {
        LogRequest("gpio", "gpio" + std::to_string(gpio) + " value " + text + " -> EINVAL");
        return -EINVAL;
    }
    // The number is what the file will show, so active_low plays no part here, unlike in
    // SetGpioValue.
    return sim_drivers::showGpioLevel(gpio, level != 0 ? 1 : 0) ? static_cast<ssize_t>(size) : -EIO;
}

// Loads the file anew on each call and continues at the open file's own offset, so a change on
// disk shows in the next read. For a text of 10 bytes at offset 8, a request for 5 bytes gets 2,
// and the next one gets 0 as the end of the file.
ssize_t FileBackedDriver::Read(OpenFile& file, void* data, size_t size) {
    std::string text;
    if (!ReadRootFile(file.path, text)) {
        return -EIO;
    }
    // Also keeps the subtraction below from wrapping around when the file has become shorter than
    // the offset.
    if (file.offset >= static_cast<int64_t>(text.size())) {
        return 0;
    }
    const size_t count = std::min(size, text.size() - static_cast<size_t>(file.offset));
    std::memcpy(data, text.data() + file.offset, count);
    file.offset += static_cast<int64_t>(count);
    return static_cast<ssize_t>(count);
}

// Gives at most the first 4096 bytes, from a single read, with trailing newlines kept.
bool ReadRootFile(const std::string& path, std::string& text) {
    const int fd = ::open((Root() + path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got < 0) {
        return false;
    }
    text.assign(buffer, static_cast<size_t>(got));
    return true;
}

bool WriteRootFile(const std::string& path, const std::string& text) {
    return sim_drivers::writeSmallFile(Root() + path, text);
}

// The pattern and the results are paths as the program sees them: with root "/r", the match
// "/r/dev/a" comes back as "/dev/a". No match gives an empty list, as does an error.
std::vector<std::string> RootGlob(const std::string& pattern) {
    const std::string root = Root();
    std::vector<std::string> paths;
    glob_t found{};
    if (::glob((root + pattern).c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            paths.push_back(std::string(found.gl_pathv[i]).substr(root.size()));
        }
    }
    ::globfree(&found);
    return paths;
}

// The high half of each byte comes first, so 0x3F gives "3f" and the text is twice as long as the
// data.
std::string HexBytes(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// Slashes at the end are cut so that paths can be appended directly and Start can compare roots as
// text: "/sim//" becomes "/sim". A lone "/" stays.
void SetRoot(const std::string& root) {
    std::string trimmed = root;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    sim_drivers::state().root = trimmed;
}

std::string Root() {
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    return sim_drivers::state().root;
}

// Returns true at once when the server already runs for this root; another root ends the old run
// first. The drivers and commands are registered after Stop, because Stop empties both tables.
bool Start(const std::string& root) {
    SetRoot(root);
    sim_drivers::State& s = sim_drivers::state();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.started == s.root) {
            return true;
        }
    }
    Stop();
    SetRoot(root);
    RegisterDriver("/sys/class/gpio/export", std::make_shared<sim_drivers::GpioExportDriver>(true));
    RegisterDriver("/sys/class/gpio/unexport", std::make_shared<sim_drivers::GpioExportDriver>(false));
    RegisterDriver("/run/initctl", std::make_shared<sim_drivers::InitControlDriver>());
    RegisterDigitalIOManager();
    RegisterLedClass();
    RegisterMax14821();
    RegisterPwm();
    RegisterTriggerController();
    RegisterCaptureDriver();
    RegisterIlluminatorController();
    RegisterIioDacs();
    RegisterSerialPorts();
    RegisterDriver("/dev/dma_heap/linux,cma", MakeDmaHeapDriver());
    RegisterDriver("/dev/smotor0", MakeFocusMotorDriver());
    sim_drivers::registerBuiltInCommands();

    const std::string folder = Root() + "/run";
    ::mkdir(folder.c_str(), 0755);
    const std::string socketPath = folder + "/control";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ::unlink(socketPath.c_str());
    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        return false;
    }
    // bind refuses a path that exists, which is why a socket left by an earlier run is unlinked
    // above.
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd, 4) != 0) {
        ::close(listenFd);
        return false;
    }
    ::chmod(socketPath.c_str(), 0600);
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        ::close(listenFd);
        return false;
    }
    std::lock_guard<std::mutex> guard(s.lock);
    s.listenFd = listenFd;
    s.stopFd = stopFd;
    // The drivers and commands are in place by now, so the first client finds them all.
    s.server = std::thread(sim_drivers::serve, listenFd, stopFd);
    // Set only when everything has succeeded: after an early return it is still empty, and the
    // next Start goes through all the steps again.
    s.started = s.root;
    return true;
}

// Does no harm when nothing runs, as each step checks for what it undoes. It must not be called
// from a command handler on the server thread, which would then wait for itself. The log and the
// root are kept.
void Stop() {
    sim_drivers::State& s = sim_drivers::state();
    std::thread server;
    std::string socketPath;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // Moved out so that the join happens without the lock: a command still running on the
        // thread may need that lock to finish.
        server = std::move(s.server);
        if (s.stopFd >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(s.stopFd, &one, sizeof one);
        }
        if (!s.started.empty()) {
            // Built from started and not from root, which Start may already have changed to the
            // new folder.
            socketPath = s.started + "/run/control";
        }
    }
    if (server.joinable()) {
        server.join();
    }
    // Files still open are closed as a process exit closes them: each
    // driver releases what the file holds (buffers, streams). Drivers take
    // their own locks, so this runs with the table's lock free.
    decltype(s.files) stillOpen;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // Swapping empties the table in one step, so a CloseSimulated at the same time gets EBADF
        // and no file is released twice.
        stillOpen.swap(s.files);
    }
    for (auto& [fd, file] : stillOpen) {
        file->driver->Release(*file);
        ::close(fd);
    }
    // Drops the files' references to their drivers before the lock is taken again.
    stillOpen.clear();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.listenFd >= 0) {
        ::close(s.listenFd);
        ::close(s.stopFd);
        s.listenFd = s.stopFd = -1;
    }
    if (!socketPath.empty()) {
        ::unlink(socketPath.c_str());
    }
    for (auto& [fd, watch] : s.watches) {
        ::close(watch.eventFd);
    }
    s.watches.clear();
    // A driver whose last reference is in the table is destroyed here with the lock held, so its
    // destructor must not call LogRequest or Root.
    s.drivers.clear();
    s.commands.clear();
    s.started.clear();
}

void RegisterCommand(const std::string& name, CommandHandler handler) {
    std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
    sim_drivers::state().commands[name] = std::move(handler);
}

// Splits the line at white space and passes the handler all the words, with the command's own name
// as the first. Errors come back as text starting with "error".
std::string RunCommand(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    std::string word;
    while (stream >> word) {
        words.push_back(word);
    }
    if (words.empty()) {
        return "error empty command";
    }
    CommandHandler handler;
    {
        std::lock_guard<std::mutex> guard(sim_drivers::state().lock);
        const auto found = sim_drivers::state().commands.find(words[0]);
        if (found == sim_drivers::state().commands.end()) {
            return "error unknown command " + words[0];
        }
        // Copied so that the handler runs with the lock free; "gpio", "log" and "clearlog" all
        // call functions that take it.
        handler = found->second;
    }
    return handler(words);
}

}  // namespace ZulSim
