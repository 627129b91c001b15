// A private link for the mDNS responder tests: loopback with multicast and
// a few host addresses, the device identity, and a peer host that watches
// the group and answers from an address of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DNSTestSupport.hpp"
#include "GosDesktop.h"
#include "IncomingDNSBuffering.hpp"
#include "PrivateNetwork.hpp"
#include "ReservedArea.hpp"
#include "ThreadPoolTestSupport.h"
#include "ZIDUD.Timer.hpp"
#include "mDNS.hpp"

namespace mdnstest {

using namespace ORK710_NS;
using NetworkAbstractionLayerNs::test::ChildReport;
using VivedOzuzoveDezezazudNs::MakeShared;

constexpr int WaitMs = 10000;

// Waits for the condition, polling; false when it did not come in time.
inline bool Eventually(const std::function<bool()>& condition, int timeoutMs = WaitMs, int pollMs = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

// Ends the run in the namespace with a failure when the steps it guards
// have not finished in time: a hang shows as a failed test, not as a test
// that never ends.
class HangGuard {
public:
    explicit HangGuard(unsigned seconds) {
        (void)::signal(SIGALRM, &Fire);
        (void)::alarm(seconds);
    }
    ~HangGuard() { (void)::alarm(0); }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    static void Fire(int) {
        static const char text[] = "hung: the test did not finish in time\n";
        (void)!::write(2, text, sizeof text - 1);
        ::_exit(3);
    }
};

// Inside the child: the runtime and the link. The device is 10.0.0.5, the
// other hosts 10.0.0.3 and 10.0.0.9, all on loopback.
inline bool PrepareLink(ChildReport& report) {
    const bool runtime = runtimetest::EnsureRuntime() && GOSDESKTOP_InitFineTimer() == GOS_OK &&
                         VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0;
    report.Check(runtime, "runtime and timers");
    const bool link = report.Run("ip link set lo multicast on") && report.Run("ip route add 224.0.0.0/4 dev lo") &&
                      report.Run("ip addr add 10.0.0.5/24 dev lo") && report.Run("ip addr add 10.0.0.9/24 dev lo") &&
                      report.Run("ip addr add 10.0.0.3/24 dev lo") && report.Run("ip addr add 10.0.0.7/24 dev lo");
    return runtime && link;
}

// The identity "Cam", serial "S12", board PCBA2716: cam-s12, cam, pcba2716.
inline void PublishIdentity(const char* family = "Cam", const char* serial = "S12") {
    DeviceInformation info;
    std::snprintf(info.publicFamilyName, sizeof info.publicFamilyName, "%s", family);
    std::snprintf(info.serialNumber, sizeof info.serialNumber, "%s", serial);
    info.gel.code = 17;
    ReservedArea::Publish(info);
}

inline std::string Describe(const DNSAnswers& records) {
    std::string text;
    for (const auto& r : records) {
        text += r->name;
        if (auto a = r.DynamicCast<DNSAddressAnswer>()) text += " A " + a->address.ToString();
        if (auto t = r.DynamicCast<DNSPointerAnswer>()) text += " PTR " + t->target;
        if (auto s = r.DynamicCast<DNSServiceAnswer>()) text += " SRV " + s->target + ":" + std::to_string(s->port);
        text += ";";
    }
    return text;
}

// All names of the responder have this verification result.
inline bool AllAre(mDNS& responder, int result, size_t count = 3) {
    const auto results = responder.GetVerificationResults();
    if (results.size() != count) {
        return false;
    }
    for (const auto& entry : results) {
        if (entry.second != result) {
            return false;
        }
    }
    return true;
}

inline int ResultOf(mDNS& responder, const std::string& localName) {
    for (const auto& entry : responder.GetVerificationResults()) {
        if (entry.first == localName) {
            return entry.second;
        }
    }
    return -1;
}

inline sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(ip);
    return a;
}

inline SharedPtr<BytesBuffer> Encode(const DNSPacket& packet) {
    SharedPtr<BytesBuffer> out = MakeShared<BytesBuffer>();
    (void)packet.Encode(out);
    return out;
}

inline SharedPtr<DNSPacket> Decode(const uint8_t* bytes, size_t count) {
    SharedPtr<BytesBuffer> buffer = dnstest::ToBuffer(dnstest::Bytes(bytes, bytes + count));
    IncomingDNSPacketBuffering decoder;
    int32_t position = 0;
    return decoder.Feed(buffer, position) == IncomingComplete ? decoder.GetValue() : SharedPtr<DNSPacket>();
}

// Another host on the link: hears the group on the mDNS port and sends from
// its own address (port 5353 there).
class PeerHost {
public:
    explicit PeerHost(const char* ip) : ip_(ip) {
        const int one = 1;
        group_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        (void)::setsockopt(group_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any = Address("0.0.0.0", 5353);
        ip_mreq join{};
        join.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
        join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        own_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        (void)::setsockopt(own_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in mine = Address(ip, 5353);
        ready = ::bind(group_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
                ::setsockopt(group_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0 &&
                ::bind(own_, reinterpret_cast<sockaddr*>(&mine), sizeof mine) == 0;
    }
    ~PeerHost() {
        ::close(group_);
        ::close(own_);
    }

    // The next message heard on the group (nothing after the time-out).
    SharedPtr<DNSPacket> Hear(int timeoutMs = WaitMs) { return ReceiveOn(group_, timeoutMs); }
    // The next message sent to this host's own address.
    SharedPtr<DNSPacket> ReceiveUnicast(int timeoutMs = WaitMs) { return ReceiveOn(own_, timeoutMs); }

    bool SendToGroup(const DNSPacket& packet) { return SendTo(packet, Address("224.0.0.251", 5353)); }
    bool SendTo(const DNSPacket& packet, const sockaddr_in& to) {
        const SharedPtr<BytesBuffer> bytes = Encode(packet);
        return ::sendto(own_, bytes->UnderlyingBuffer(), static_cast<size_t>(bytes->GetLength()), 0,
                        reinterpret_cast<const sockaddr*>(&to), sizeof to) == bytes->GetLength();
    }

    bool ready = false;

private:
    static SharedPtr<DNSPacket> ReceiveOn(int socket, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{socket, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            uint8_t bytes[9000];
            const ssize_t n = ::recv(socket, bytes, sizeof bytes, 0);
            if (n > 0) {
                if (SharedPtr<DNSPacket> packet = Decode(bytes, static_cast<size_t>(n))) {
                    return packet;
                }
            }
        }
        return SharedPtr<DNSPacket>();
    }

    std::string ip_;
    int group_ = -1;
    int own_ = -1;
};

// A probe: a query with an authority A record for its name.
inline bool IsProbeFor(const DNSPacket& packet, const std::string& name) {
    return packet.highFlags == 0 && packet.queries.size() == 1 && packet.queries[0]->name == name &&
           packet.authorities.size() == 1 && packet.authorities[0]->name == name;
}

// The next probe for the name from the device (whose identifiers are never
// 0), other than one with the identifier other; empty when none came.
inline SharedPtr<DNSPacket> HearProbeFor(PeerHost& peer, const std::string& name, int other = -1) {
    SharedPtr<DNSPacket> probe;
    Eventually([&] {
        SharedPtr<DNSPacket> heard = peer.Hear(2000);
        if (heard && heard->id != 0 && heard->id != other && IsProbeFor(*heard, name)) {
            probe = heard;
        }
        return static_cast<bool>(probe);
    });
    return probe;
}

}  // namespace mdnstest
