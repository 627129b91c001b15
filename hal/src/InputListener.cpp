// The task that watches the value files of the inputs for edges.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "HalDeviceAccess.hpp"
#include "HalLinuxDigitalIO.hpp"

namespace HalNs::LINUX {

InputListener::~InputListener() { Stop(); }

// Keeps the pointers, not the inputs, so these must outlive the task. A second Start without a
// Stop is refused.
bool InputListener::Start(const std::vector<LinuxInput*>& inputs, uint64_t cpuMask) {
    if (task_ != 0) {
        return false;
    }
    inputs_ = inputs;
    // Becomes readable once Stop writes to it, which wakes the endless Poll.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        return false;
    }
    GosTaskDescription description{};
    description.name = "InputThreadHandler";
    description.stackSize = 0x20000;
    description.priority = GOS_task_get_min_priority() | GOS_task_get_priority_class();
    description.cpuMask = cpuMask;
    description.entry = &InputListener::run;
    description.argument = this;
    if (GOS_task_create(&task_, &description) != GOS_OK) {
        // Reset so that Stop does not join a task that never ran and Start can be tried again.
        task_ = 0;
        ::close(stopFd_);
        stopFd_ = -1;
        return false;
    }
    return true;
}

// The task still polls stopFd_, so it is joined before the descriptor is closed. A second call
// finds both fields reset and does nothing.
void InputListener::Stop() {
    if (task_ != 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t wrote = ::write(stopFd_, &one, sizeof one);
        GOS_task_join(task_);
        GOS_task_destroy(task_);
        task_ = 0;
    }
    if (stopFd_ >= 0) {
        ::close(stopFd_);
        stopFd_ = -1;
    }
}

void InputListener::run(void* argument) {
    auto* self = static_cast<InputListener*>(argument);
    const size_t count = self->inputs_.size();
    // One entry per input in list order, then the stop request.
    std::vector<pollfd> fds(count + 1);
    for (size_t i = 0; i < count; ++i) {
        fds[i] = {self->inputs_[i]->ValueDescriptor(), POLLPRI | POLLERR, 0};
    }
    fds[count] = {self->stopFd_, POLLIN, 0};
    for (;;) {
        // Rewound before each wait, as the read below moves the offset and a second read would
        // otherwise meet the end of the file.
        for (size_t i = 0; i < count; ++i) {
            fds[i].revents = 0;
            if (fds[i].fd >= 0) {
                DeviceAccess::Seek(fds[i].fd, 0, SEEK_SET);
            }
        }
        fds[count].revents = 0;
        const int ready = DeviceAccess::Poll(fds.data(), fds.size(), -1);
        if (ready < 0 && errno != EINTR) {
            // Not to spin on a lasting failure.
            GOS_task_sleep_ns(10000000);
        }
        if (ready <= 0) {
            continue;
        }
        // A stop request wins over edges reported in the same round.
        if (fds[count].revents != 0) {
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            // Inputs without a descriptor keep their entry, so index i means the same input in
            // both lists; poll ignores negative descriptors.
            if (fds[i].fd < 0 || (fds[i].revents & POLLPRI) == 0) {
                continue;
            }
            char byte = 0;
            if (DeviceAccess::Read(fds[i].fd, &byte, 1) == 1) {
                self->inputs_[i]->lineChanged(byte == '1');
            }
        }
    }
}

}  // namespace HalNs::LINUX
