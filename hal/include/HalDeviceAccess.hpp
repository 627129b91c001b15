// The one seam through which the hardware layer reaches device nodes and
// sysfs files. Paths are the product's absolute paths. On the camera every
// call goes to the system as it is (the direct backend); when the environment
// names a simulation root (ZUL_SIMROOT), every call goes to the simulated
// camera the program installed (ZulDevice::InstallSimulatedBackend), which
// takes every path under that root and answers the device nodes that need a
// driver.
#pragma once

#include <poll.h>
#include <sys/epoll.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace HalNs::DeviceAccess {

// The simulation root of ZUL_SIMROOT, read at the first call; empty on the
// camera. SetSimulationRoot replaces it (tests switch modes); an empty root
// switches to direct access. A root in a program that installed no simulated
// camera is refused (false) and access stays direct.
std::string SimulationRoot();
bool SetSimulationRoot(const std::string& root);

// The path the system is asked for: the path itself, or the path under the
// simulation root.
std::string SystemPath(const std::string& path);

// Where system commands are searched (a PATH value; empty for none): the
// process's PATH on the camera; under a simulation root only the root's
// usr/sbin and usr/bin, so that the commands come from the simulated tree
// and never act on the PC.
std::string CommandSearchPath();

// System-call results (-1 with errno on failure).
int Open(const std::string& path, int flags, mode_t mode = 0);
int Close(int fd);
// A node opened once per process and kept open (its result, failure too, is
// kept); opened again only when the simulation root changes, as tests switch
// simulated cameras and the old root's simulated nodes go with it.
int OpenKept(const std::string& path, int flags);
ssize_t Read(int fd, void* data, size_t size);
ssize_t Write(int fd, const void* data, size_t size);
off_t Seek(int fd, off_t offset, int whence);
int Ioctl(int fd, unsigned long request, void* argument);
int Poll(pollfd* fds, nfds_t count, int timeoutMs);
int EpollControl(int epollFd, int operation, int fd, epoll_event* event);
int EpollWait(int epollFd, epoll_event* events, int maximum, int timeoutMs);
void* Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
int Munmap(void* address, size_t length);
bool Exists(const std::string& path);
// Remount of the file system mounted at path with the flags (empty source,
// type and data).
int Remount(const std::string& path, unsigned long flags);

// File-name expansion of a product path pattern; the matches come back as
// product paths, sorted. False when the expansion fails or finds nothing.
bool Glob(const std::string& pattern, std::vector<std::string>& matches);

}  // namespace HalNs::DeviceAccess
