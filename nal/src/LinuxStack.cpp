// The stack of the device's interfaces, the process's stack, and the monitor
// task "NalIfaceMonitor" that turns the kernel's IPv4 address notifications
// into AddressChanged events of the interfaces.
#include "LinuxStack.hpp"

#include <linux/netlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "AddressNotifications.hpp"
#include "ZIDUD.ThreadSafety.hpp"

namespace NetworkAbstractionLayerNs {

namespace linux_stack {
namespace {

// Holds up to three network interfaces in slots and runs one task that listens on a route netlink
// socket for IPv4 address changes. The constructor fills the interface list, which the lookups and
// the monitor then walk without a lock. Each datagram goes from RunMonitor through
// LastAddressEventIndex to NotifyAddressChange, which runs the matching interface's handler on the
// monitor task. Starting and stopping share a running flag, a task handle and an event descriptor
// that cuts waits short. A single process-wide stack is created on request under its own lock and
// deleted at process exit.
constexpr uint32_t IPv4AddressGroup = 0x10;
constexpr int MonitorWaitMs = 5000;
constexpr int RetryPauseMs = 1000;
constexpr size_t DatagramSize = 4096;

// The process's stack and its lock.
struct ProcessStackRecord {
    VivedOzuzoveDezezazudNs::Threading::Mutex mutex{"NalProcessStack"};
    LinuxStack* stack ZIDUD_GUARDED_BY(mutex) = nullptr;
};

// The record is built on first use, so callers in other static initialisers find a constructed
// mutex.
ProcessStackRecord& ProcessStack() {
    static ProcessStackRecord record;
    return record;
}

void DestroyProcessStack() {
    ProcessStackRecord& record = ProcessStack();
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(record.mutex);
    delete record.stack;
    record.stack = nullptr;
}

}  // namespace
}  // namespace linux_stack

LinuxStack::LinuxStack(const std::string& interfacesPath, const std::string& defaultsInterfacesPath,
                       const std::string (&names)[3]) {
    // The slot number becomes the interface's index, so skipped slots leave gaps: names {"eth0",
    // "", "eth1"} give indexes 0 and 2, and FindInterfaceByIndex(1) returns null.
    for (int32_t slot = 0; slot < 3; ++slot) {
        const std::string& name = names[slot];
        // An empty name skips its slot; a name the kernel cannot have is left
        // out like an interface that cannot be read.
        if (name.empty() || !IsValidInterfaceName(name.c_str())) {
            continue;
        }
        auto iface = std::make_unique<LinuxNetIFace>(slot, name);
        // This fails only when the request socket cannot be opened; a valid name without a
        // matching kernel interface is still kept, with the fields that could not be read left
        // unset.
        if (!iface->ReadStoredConfiguration()) {
            continue;
        }
        iface->files.dataInterfacesPath = interfacesPath;
        iface->files.defaultsInterfacesPath = defaultsInterfacesPath;
        // SetHWConfiguration and DeleteArpEntry do nothing until this is set, so it follows the
        // file paths that the engine needs.
        iface->built = true;
        interfaces.push_back(std::move(iface));
    }
}

// The monitor walks the interfaces, so it is joined here, before the members are destroyed.
LinuxStack::~LinuxStack() { StopMonitor(); }

INetIFace* LinuxStack::FindInterfaceByIndex(int32_t index) {
    for (const auto& iface : interfaces) {
        if (iface->GetIndex() == index) {
            return iface.get();
        }
    }
    return nullptr;
}

INetIFace* LinuxStack::FindInterface(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const auto& iface : interfaces) {
        if (std::strcmp(iface->GetName(), name) == 0) {
            return iface.get();
        }
    }
    return nullptr;
}

bool LinuxStack::startIfaceMonitorTask(int32_t priority, int32_t affinity) {
    // -1 selects the defaults; any other negative value is no priority word or mask.
    if ((priority < 0 && priority != -1) || (affinity < 0 && affinity != -1)) {
        return false;
    }
    // The flag stays true until StopMonitor clears it, even when the monitor has ended by itself
    // for want of a socket, so a new start needs StopMonitor first.
    if (monitorRunning.load(std::memory_order_acquire)) {
        return false;
    }
    if (wakeFd < 0) {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            return false;
        }
    }
    monitorTask = 0;
    // Set before the task exists, because RunMonitor tests the flag first and would return at once
    // if it were still false.
    monitorRunning.store(true, std::memory_order_release);
    GosTaskDescription description{};
    description.name = "NalIfaceMonitor";
    description.stackSize = 0x20000;
    description.priority = priority == -1 ? GOS_task_get_min_priority() | GOS_task_get_priority_class()
                                          : static_cast<uint32_t>(priority);
    // The inner cast to 32 bits keeps the mask's bits as given: affinity 3 selects mask 0x3.
    description.cpuMask =
        affinity == -1 ? GOS_get_configuration()->defaultCpuMask : static_cast<uint64_t>(static_cast<uint32_t>(affinity));
    description.entry = &LinuxStack::MonitorEntry;
    description.argument = this;
    // A failed creation takes the flag back so that a later start can succeed; the event
    // descriptor stays open and is reused by it.
    if (GOS_task_create(&monitorTask, &description) != GOS_OK) {
        monitorTask = 0;
        monitorRunning.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void LinuxStack::StopMonitor() {
    if (monitorTask != 0) {
        monitorRunning.store(false, std::memory_order_release);
        const uint64_t one = 1;
        // The monitor polls this descriptor but does not read it, so it stays ready once written.
        // A wake-up that falls between the monitor's flag test and its poll is therefore not lost,
        // and the join need not wait out the 5 second timeout.
        [[maybe_unused]] const ssize_t wrote = ::write(wakeFd, &one, sizeof one);
        GOS_task_join(monitorTask);
        GOS_task_destroy(monitorTask);
        monitorTask = 0;
    }
    // Closed only after the join, since the monitor polls it until it ends. It can be open without
    // a task when the task's creation failed.
    if (wakeFd >= 0) {
        ::close(wakeFd);
        wakeFd = -1;
    }
}

void LinuxStack::MonitorEntry(void* argument) { static_cast<LinuxStack*>(argument)->RunMonitor(); }

// Waits up to one second, less when StopMonitor writes to the event descriptor, and returns
// whether the monitor should go on.
bool LinuxStack::PauseBeforeRetry() {
    pollfd wake{wakeFd, POLLIN, 0};
    (void)::poll(&wake, 1, linux_stack::RetryPauseMs);
    return monitorRunning.load(std::memory_order_acquire);
}

void LinuxStack::RunMonitor() {
    using namespace linux_stack;
    uint8_t datagram[DatagramSize];
    while (monitorRunning.load(std::memory_order_acquire)) {
        const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (sock < 0) {
            return;  // no netlink: the monitor ends for good
        }
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // Port 0 lets the kernel assign the socket's own address.
        local.nl_pid = 0;
        local.nl_groups = IPv4AddressGroup;
        if (::bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(sock);
            if (!PauseBeforeRetry()) {
                return;
            }
            continue;
        }
        // Set on a socket error only. When the inner loop ends because the flag was cleared, it
        // stays false and the monitor leaves without the retry pause.
        bool reopen = false;
        while (!reopen && monitorRunning.load(std::memory_order_acquire)) {
            pollfd waits[2] = {{sock, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int ready = ::poll(waits, 2, MonitorWaitMs);
            if (ready < 0) {
                // A signal merely interrupts the wait, so the socket is kept; other poll errors
                // replace it.
                reopen = errno != EINTR;
                continue;
            }
            if (ready == 0 || waits[0].revents == 0) {
                continue;  // timeout or wake-up: the loop reads the flag
            }
            sockaddr_nl sender{};
            socklen_t senderLength = sizeof sender;
            const ssize_t received = ::recvfrom(sock, datagram, sizeof datagram, 0,
                                                reinterpret_cast<sockaddr*>(&sender), &senderLength);
            // Errors include an overrun receive buffer, where notifications were lost; the loop
            // starts again with a new socket.
            if (received <= 0) {
                reopen = true;
                continue;
            }
            // Only the kernel (port 0) speaks for the interfaces.
            if (sender.nl_pid != 0) {
                continue;
            }
            const uint32_t kernelIndex = LastAddressEventIndex(datagram, static_cast<size_t>(received));
            // Zero means that the datagram named no address change. A datagram yields one index at
            // most: messages for 3 and then 7 notify only 7.
            if (kernelIndex != 0) {
                NotifyAddressChange(kernelIndex);
            }
        }
        ::close(sock);
        if (reopen && !PauseBeforeRetry()) {
            return;
        }
    }
}

void LinuxStack::NotifyAddressChange(uint32_t kernelIndex) {
    char name[IF_NAMESIZE] = {};
    // The kernel's index is unrelated to the slot index, so the two are matched by name. The
    // lookup fails when the interface has gone since the notification was sent.
    if (::if_indextoname(kernelIndex, name) == nullptr) {
        return;
    }
    // Interfaces the stack does not hold (the loopback one) are ignored.
    for (const auto& iface : interfaces) {
        if (std::strcmp(iface->GetName(), name) == 0) {
            iface->Deliver(AddressChanged);
            return;
        }
    }
}

// Returns null before CreateProcessStack has run and again after the exit handler has deleted the
// stack.
LinuxStack* LinuxStack::Instance() {
    linux_stack::ProcessStackRecord& record = linux_stack::ProcessStack();
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(record.mutex);
    return record.stack;
}

LinuxStack* LinuxStack::CreateProcessStack(const std::string& interfacesPath,
                                           const std::string& defaultsInterfacesPath,
                                           const std::string (&names)[3]) {
    using namespace linux_stack;
    ProcessStackRecord& record = ProcessStack();
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(record.mutex);
    // Later calls ignore their arguments and return the existing stack.
    if (record.stack == nullptr) {
        record.stack = new LinuxStack(interfacesPath, defaultsInterfacesPath, names);
        // Registered after the static record was constructed, so at exit it runs before the
        // record's destructor and still finds a live mutex.
        std::atexit(&DestroyProcessStack);
    }
    return record.stack;
}

}  // namespace NetworkAbstractionLayerNs
