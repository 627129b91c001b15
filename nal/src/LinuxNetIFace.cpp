// One Linux network interface: its live configuration from the kernel's
// interface requests and the system files, its stored copy, its
// reconfiguration through the interfaces-file engine, its event handlers and
// the removal of ARP entries.
#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AddressNotifications.hpp"
#include "LinuxStack.hpp"
#include "NalSystem.hpp"

namespace NetworkAbstractionLayerNs {

using VivedOzuzoveDezezazudNs::Threading::MutexHold;

namespace linux_net_i_face {
namespace {

constexpr const char* ProductName = "ORK-710";
constexpr const char* RouteFilePath = "/proc/net/route";
constexpr const char* DhcpPidFolder = "/var/run/dhcpcd/";

// Closes an interface-request socket on every way out.
class RequestSocket {
public:
    RequestSocket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~RequestSocket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    RequestSocket(const RequestSocket&) = delete;
    RequestSocket& operator=(const RequestSocket&) = delete;

    const int fd;
};

// An IPv4 socket address's value as an address; the kernel's addresses
// always have a value (0.0.0.0 and 255.255.255.255 included).
IPAddress FromSocketAddress(const sockaddr& address) {
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof in);
    return IPAddress(static_cast<uint32_t>(in.sin_addr.s_addr));
}

// The gateway of the first default route of the interface in the route
// file, read 99 characters at a time. Only the beginnings of lines are
// examined: the rest of a longer line is skipped, not taken as a line.
void ReadDefaultGateway(const std::string& name, IPAddress& gateway) {
    FILE* file = std::fopen(SystemPath(RouteFilePath).c_str(), "re");
    if (file == nullptr) {
        return;
    }
    char line[100];
    bool atLineStart = true;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const bool startsLine = atLineStart;
        atLineStart = std::strchr(line, '\n') != nullptr;
        if (!startsLine) {
            continue;
        }
        char* rest = nullptr;
        const char* iface = strtok_r(line, " \t\n", &rest);
        const char* destination = strtok_r(nullptr, " \t\n", &rest);
        const char* via = strtok_r(nullptr, " \t\n", &rest);
        if (iface == nullptr || destination == nullptr || via == nullptr || name != iface ||
            std::strcmp(destination, "00000000") != 0) {
            continue;
        }
        // The file prints the address as a number in the host's byte order
        // of the network-order value.
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(via, &end, 16);
        if (errno == 0 && end != via && *end == '\0' && std::strlen(via) <= 8) {
            gateway = IPAddress(static_cast<uint32_t>(value));
        }
        break;
    }
    std::fclose(file);
}

// The DHCP client runs for the interface when its pid file exists and is not a folder.
bool DhcpClientRuns(const std::string& name) {
    struct stat status{};
    const std::string path = SystemPath(DhcpPidFolder + name + ".pid");
    return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

}  // namespace
}  // namespace linux_net_i_face

LinuxNetIFace::LinuxNetIFace(int32_t index, const std::string& name)
    : index(index), name(name), mutex("LinuxNetIFace") {}

LinuxNetIFace::~LinuxNetIFace() = default;

bool LinuxNetIFace::IsAvailable() { return true; }

bool LinuxNetIFace::CheckHWConfiguration(const NetIFaceConfiguration& /*configuration*/) { return true; }

bool LinuxNetIFace::GetHWConfiguration(NetIFaceConfiguration& configuration) {
    using namespace linux_net_i_face;
    RequestSocket socket;
    if (socket.fd < 0) {
        return false;
    }
    configuration.name = name;
    // A name the kernel would refuse (or cut to another interface's) is
    // never put into a request or a path; its fields stay as they were.
    const bool requestable = IsValidInterfaceName(name.c_str());
    ifreq request{};
    if (requestable) {
        std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
        if (::ioctl(socket.fd, SIOCGIFINDEX, &request) == 0) {
            configuration.index = request.ifr_ifindex;
        }
    }
    configuration.isUp = InterfacesEngine::IsRecordedUp(name);
    configuration.productName = ProductName;
    if (requestable && ::ioctl(socket.fd, SIOCGIFHWADDR, &request) == 0) {
        std::memcpy(configuration.macAddress.octets, request.ifr_hwaddr.sa_data, 6);
        configuration.macAddress.hasValue = true;
    }
    if (requestable && ::ioctl(socket.fd, SIOCGIFADDR, &request) == 0) {
        configuration.address = FromSocketAddress(request.ifr_addr);
    }
    if (requestable && ::ioctl(socket.fd, SIOCGIFNETMASK, &request) == 0) {
        configuration.netmask = FromSocketAddress(request.ifr_netmask);
    }
    configuration.gateway = IPAddress();
    ReadDefaultGateway(name, configuration.gateway);
    configuration.dhcp = requestable && DhcpClientRuns(name) ? 1u : 0u;
    return true;
}

bool LinuxNetIFace::ReadStoredConfiguration() {
    NetIFaceConfiguration configuration;
    if (!GetHWConfiguration(configuration)) {
        return false;
    }
    MutexHold hold(mutex);
    storedConfiguration = configuration;
    return true;
}

bool LinuxNetIFace::GetStoredHWConfiguration(NetIFaceConfiguration& configuration) {
    // An address without a value is all zeros by IPAddress's invariant, so
    // the copy gives 0.0.0.0 without a value as it should.
    MutexHold hold(mutex);
    configuration = storedConfiguration;
    return true;
}

bool LinuxNetIFace::SetHWConfiguration(const NetIFaceConfiguration& configuration) {
    if (!CheckHWConfiguration(configuration) || !built) {
        return false;
    }
    // The engine works on a copy (it runs commands for a long time); the
    // copy, changed as far as the engine got, is written back in any case.
    NetIFaceConfiguration stored;
    {
        MutexHold hold(mutex);
        stored = storedConfiguration;
    }
    const bool reconfigured = InterfacesEngine::Reconfigure(*this, files, stored, configuration);
    MutexHold hold(mutex);
    storedConfiguration = stored;
    return reconfigured;
}

bool LinuxNetIFace::Subscribe(int32_t event, NetIFaceEventCallback callback, void* context) {
    if (callback == nullptr || context == nullptr) {
        return false;
    }
    MutexHold hold(mutex);
    return subscriptions.emplace(event, Handler{callback, context}).second;
}

bool LinuxNetIFace::Unsubscribe(int32_t event) {
    MutexHold hold(mutex);
    return subscriptions.erase(event) != 0;
}

void LinuxNetIFace::Deliver(int32_t event) {
    // The handler is called without the mutex: it may subscribe or
    // unsubscribe, and its owner unsubscribes while holding its own lock,
    // which the handler takes too.
    Handler handler;
    {
        MutexHold hold(mutex);
        const auto found = subscriptions.find(event);
        if (found != subscriptions.end()) {
            handler = found->second;
        }
    }
    if (handler.callback != nullptr) {
        handler.callback(index, event, handler.context);
    }
}

int LinuxNetIFace::DeleteArpEntry(const IPAddress& address) {
    if (!built) {
        return 0;
    }
    if (!IsValidInterfaceName(name.c_str())) {
        errno = EINVAL;
        return -1;
    }
    linux_net_i_face::RequestSocket socket;
    if (socket.fd < 0) {
        return socket.fd;
    }
    arpreq request{};
    sockaddr_in protocolAddress{};
    protocolAddress.sin_family = AF_INET;
    protocolAddress.sin_addr.s_addr = address.GetNetworkOrder();
    std::memcpy(&request.arp_pa, &protocolAddress, sizeof protocolAddress);
    request.arp_ha.sa_family = ARPHRD_ETHER;
    request.arp_flags = ATF_COM;
    std::memcpy(request.arp_dev, name.c_str(), name.size() + 1);
    return ::ioctl(socket.fd, SIOCDARP, &request);
}

const char* LinuxNetIFace::GetName() { return name.c_str(); }

int32_t LinuxNetIFace::GetIndex() { return index; }

}  // namespace NetworkAbstractionLayerNs
