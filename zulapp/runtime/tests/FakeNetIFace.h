// A network interface for the Ethernet manager's tests: a live record the
// test sets, reconfigurations it records (with the thread they ran on), a
// read or a reconfiguration it can make fail, and the address event it
// delivers on the calling thread as the monitor task would.
#pragma once

#include <pthread.h>

#include <mutex>
#include <vector>

#include "INetIFace.hpp"

namespace runtimetest {

using NetworkAbstractionLayerNs::INetIFace;
using NetworkAbstractionLayerNs::IPAddress;
using NetworkAbstractionLayerNs::NetIFaceConfiguration;
using NetworkAbstractionLayerNs::NetIFaceEventCallback;

class FakeNetIFace : public INetIFace {
public:
    FakeNetIFace() { SetLive("192.168.1.10", "255.255.255.0", "192.168.1.1", 0); }

    void SetLive(const char* address, const char* netmask, const char* gateway, uint32_t dhcp) {
        std::lock_guard<std::mutex> lock(mutex);
        live.isUp = true;
        live.name = "eth0";
        live.address = IPAddress(address);
        live.netmask = IPAddress(netmask);
        live.gateway = IPAddress(gateway);
        live.dhcp = dhcp;
    }

    bool IsAvailable() override { return true; }
    bool CheckHWConfiguration(const NetIFaceConfiguration&) override { return true; }
    bool GetHWConfiguration(NetIFaceConfiguration& configuration) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!readSucceeds) {
            return false;
        }
        configuration = live;
        return true;
    }
    bool GetStoredHWConfiguration(NetIFaceConfiguration& configuration) override {
        return GetHWConfiguration(configuration);
    }
    // Records the request; the kernel's address event is left to the test.
    bool SetHWConfiguration(const NetIFaceConfiguration& configuration) override {
        std::lock_guard<std::mutex> lock(mutex);
        applied.push_back(configuration);
        appliedOn.push_back(pthread_self());
        return setSucceeds;
    }
    bool Subscribe(int32_t event, NetIFaceEventCallback callback, void* context) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (event != NetworkAbstractionLayerNs::AddressChanged || callback == nullptr || context == nullptr ||
            handler != nullptr) {
            return false;
        }
        handler = callback;
        handlerContext = context;
        return true;
    }
    bool Unsubscribe(int32_t event) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (event != NetworkAbstractionLayerNs::AddressChanged || handler == nullptr) {
            return false;
        }
        handler = nullptr;
        handlerContext = nullptr;
        return true;
    }
    int DeleteArpEntry(const IPAddress&) override { return 0; }
    const char* GetName() override { return "eth0"; }
    int32_t GetIndex() override { return 0; }

    // Delivers the address event; false when nobody is subscribed.
    bool Fire() {
        NetIFaceEventCallback callback;
        void* context;
        {
            std::lock_guard<std::mutex> lock(mutex);
            callback = handler;
            context = handlerContext;
        }
        if (callback == nullptr) {
            return false;
        }
        callback(0, NetworkAbstractionLayerNs::AddressChanged, context);
        return true;
    }

    bool Subscribed() {
        std::lock_guard<std::mutex> lock(mutex);
        return handler != nullptr;
    }
    size_t AppliedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return applied.size();
    }

    std::mutex mutex;
    NetIFaceConfiguration live;
    bool readSucceeds = true;
    bool setSucceeds = true;
    std::vector<NetIFaceConfiguration> applied;
    std::vector<pthread_t> appliedOn;

private:
    NetIFaceEventCallback handler = nullptr;
    void* handlerContext = nullptr;
};

}  // namespace runtimetest
