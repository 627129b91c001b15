// The configuration interface's network methods: the Ethernet manager's
// current IPv4 settings, and a requested change that the manager applies
// only once the reply to the request has been written, so that the client
// receives its answer over the old address.
#include <cstdio>

#include "ConfigurationInterface.hpp"
#include "ConfigurationModule.hpp"
#include "EthernetManager.hpp"
#include "ZIDUD.CombinedPromise.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;

namespace configuration_network_methods {
namespace {

constexpr int32_t ReportedDhcp = 3;

// "a.b.c.d" from the first octet; "0.0.0.0" for no value.
std::string Dotted(const IPAddress& address) {
    if (!address.HasValue()) {
        return "0.0.0.0";
    }
    const uint32_t value = address.GetHostOrder();
    char text[16];
    (void)std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(value >> 24), static_cast<int>((value >> 16) & 0xffu),
                        static_cast<int>((value >> 8) & 0xffu), static_cast<int>(value & 0xffu));
    return text;
}

// The Supervisor's Ethernet manager, which a configuration interface needs.
EthernetManager& Manager(const SharedPtr<Supervisor>& root, int line) {
    if (!root) {
        RaiseConditionViolation("supervisor != NULL", ConfigurationModule, line);
    }
    if (!root->ethernet) {
        RaiseConditionViolation("supervisor->ethernet != NULL", ConfigurationModule, line);
    }
    return *root->ethernet;
}

}  // namespace
}  // namespace configuration_network_methods

ConfigurationInterface::NetworkConfigurationResult ConfigurationInterface::GetNetworkConfiguration() {
    using namespace configuration_network_methods;
    SafeObjectLock lock(*this);
    const IpNodeStruct node = Manager(supervisor, __LINE__).GetCurrentConfiguration().ipNode;
    NetworkConfigurationResult result;
    result.returnType = Done;
    result.currentCfg.addressingMode = node.AddressingMode == IpNodeStruct::DHCPMode ? ReportedDhcp : 0;
    result.currentCfg.ipAddress = Dotted(node.address);
    result.currentCfg.netmask = Dotted(node.netmask);
    result.currentCfg.gateway = Dotted(node.gateway);
    return result;
}

int32_t ConfigurationInterface::SetNetworkConfiguration(const NetworkSettings& settings,
                                                        const SharedPtr<PromiseBase>& responseSent) {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return NoSession;
    }
    // Every mode but 0 asks for DHCP, an absent one (129) too. The texts
    // follow inet_addr; one that does not parse, or gives 0 or all ones
    // without being exactly "0.0.0.0" or "255.255.255.255", has no value.
    NetworkConfiguration requested;
    IpNodeStruct& node = requested.ipNode;
    node.AddressingMode = settings.addressingMode != 0 ? IpNodeStruct::DHCPMode : IpNodeStruct::StaticMode;
    node.address = IPAddress(settings.ipAddress.c_str());
    node.netmask = IPAddress(settings.netmask.c_str());
    node.gateway = IPAddress(settings.gateway.c_str());
    EthernetManager& manager = configuration_network_methods::Manager(supervisor, __LINE__);
    if (!EthernetManager::IsValidConfiguration(requested)) {
        return InvalidArgument;
    }
    // The change waits for every promise of its dependee: the reply's.
    SharedPtr<PromiseBase> dependee;
    if (responseSent) {
        dependee = MakeShared<VivedOzuzoveDezezazudNs::WhenAllPromise<SharedPtr<PromiseBase>>>(&responseSent, 1);
    }
    const SharedPtr<NetworkCfgWorkItem> item = MakeShared<NetworkCfgWorkItem>(requested, dependee);
    // Refused while the manager is stopped or another change waits for its
    // reply; nothing is applied then.
    if (!item || !manager.SubmitConfiguration(item)) {
        return NoSession;
    }
    return Done;
}

}  // namespace ORK710_NS
