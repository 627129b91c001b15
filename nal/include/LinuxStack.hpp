// The Linux network stack: the interfaces the device uses (slots 0, 1, 2:
// the Ethernet port, the second Ethernet port and the USB network), each
// read from the kernel and the system files, and the monitor task
// "NalIfaceMonitor" that turns the kernel's IPv4 address notifications into
// the interfaces' AddressChanged events.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "INetIFace.hpp"
#include "InterfacesEngine.hpp"
#include "ZIDUD.Threading.hpp"

namespace NetworkAbstractionLayerNs {

class LinuxNetIFace : public virtual INetIFace {
public:
    LinuxNetIFace(int32_t index, const std::string& name);
    ~LinuxNetIFace() override;
    LinuxNetIFace(const LinuxNetIFace&) = delete;
    LinuxNetIFace& operator=(const LinuxNetIFace&) = delete;

    bool IsAvailable() override;
    bool CheckHWConfiguration(const NetIFaceConfiguration& configuration) override;
    bool GetHWConfiguration(NetIFaceConfiguration& configuration) override;
    bool GetStoredHWConfiguration(NetIFaceConfiguration& configuration) override;
    bool SetHWConfiguration(const NetIFaceConfiguration& configuration) override;
    bool Subscribe(int32_t event, NetIFaceEventCallback callback, void* context) override;
    bool Unsubscribe(int32_t event) override;
    int DeleteArpEntry(const IPAddress& address) override;
    const char* GetName() override;
    int32_t GetIndex() override;

    // The monitor's delivery: calls the event's handler, if any, with the
    // slot index, the event and the handler's context (monitor task).
    void Deliver(int32_t event);

    // The first read of the live configuration, kept as the stored one:
    // false when it cannot be read.
    bool ReadStoredConfiguration();

    // Set by the stack once the first read succeeded.
    bool built = false;
    InterfacesEngine::InterfaceFiles files;

private:
    struct Handler {
        NetIFaceEventCallback callback = nullptr;
        void* context = nullptr;
    };

    const int32_t index;
    const std::string name;
    VivedOzuzoveDezezazudNs::Threading::Mutex mutex;

public:
    // Read at creation, then kept up to date by the engine.
    NetIFaceConfiguration storedConfiguration ZIDUD_GUARDED_BY(mutex);

private:
    std::map<int32_t, Handler> subscriptions ZIDUD_GUARDED_BY(mutex);
};

class LinuxStack : public IStack {
public:
    // One interface per non-empty name whose first read succeeds, with the
    // name's position as its slot index.
    LinuxStack(const std::string& interfacesPath, const std::string& defaultsInterfacesPath,
               const std::string (&names)[3]);
    ~LinuxStack() override;
    LinuxStack(const LinuxStack&) = delete;
    LinuxStack& operator=(const LinuxStack&) = delete;

    INetIFace* FindInterfaceByIndex(int32_t index) override;
    INetIFace* FindInterface(const char* name) override;

    // Starts "NalIfaceMonitor"; -1 selects the highest Gos priority and the
    // default CPU mask. False when it runs already or cannot be created.
    bool startIfaceMonitorTask(int32_t priority, int32_t affinity);

    // The process's stack: made by CreateProcessStack once (later calls
    // return it), destroyed at process exit; null before.
    static LinuxStack* Instance();
    static LinuxStack* CreateProcessStack(const std::string& interfacesPath,
                                          const std::string& defaultsInterfacesPath,
                                          const std::string (&names)[3]);

private:
    static void MonitorEntry(void* argument);
    // The monitor task's body: the netlink socket, its waits and deliveries.
    void RunMonitor();
    // Waits one second before a retry; false when the stack is being destroyed.
    bool PauseBeforeRetry();
    void NotifyAddressChange(uint32_t kernelIndex);
    // Clears the flag, wakes the monitor at once and joins it.
    void StopMonitor();

    std::vector<std::unique_ptr<LinuxNetIFace>> interfaces;
    std::atomic<bool> monitorRunning{false};
    GosTaskHandle monitorTask = 0;
    // Readable once the stack is being destroyed: ends the monitor's waits.
    int wakeFd = -1;
};

}  // namespace NetworkAbstractionLayerNs
