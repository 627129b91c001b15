// The start-up sequence: board layer, Gos, fine timer, system timer,
// communication-driver table, device information, XML parser, hardware
// context, vision library, then the Supervisor and its run.
//
// Layers and components that this build does not have yet join at the
// marked points; until then the sequence prints nothing for them (no line
// claims a layer came up when it does not exist).
#include "ApplicationInit.hpp"

#include <signal.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <string>

#include "Acquisition.hpp"
#include "DigitalIo.hpp"
#include "DomDocument.hpp"
#include "EthernetManager.hpp"
#include "FilesPaths.hpp"
#include "FineTimer.h"
#include "Gos.h"
#include "HalDeviceAccess.hpp"
#include "HalIMXContext.hpp"
#include "HalPlatformData.hpp"
#include "HalSensor.hpp"
#include "HMI.hpp"
#include "JobStorage.hpp"
#include "LinuxStack.hpp"
#include "LLMNR.hpp"
#include "LogPrint.h"
#include "mDNS.hpp"
#include "MvLibrary.h"
#include "NalSystem.hpp"
#include "PackagesInstall.hpp"
#include "RadArodavu.hpp"
#include "ReservedArea.hpp"
#include "RunningDeviceState.hpp"
#include "Supervisor.hpp"
#include "TCPTransportServer.hpp"
#include "WebServer.hpp"
#include "ToolStartup.hpp"
#include "ZIDUD.Timer.hpp"

using ORK710_NS::Supervisor;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace {

constexpr const char* StartupModule = "ApplicationInit";

// The process-wide Supervisor: built by the start-up, never replaced. The
// signal handler reads the raw pointer, an atomic load that is safe there.
// At exit the handler is taken back before the Supervisor is released.
struct SupervisorHolder {
    SupervisorHolder() = default;
    SupervisorHolder(const SupervisorHolder&) = delete;
    SupervisorHolder& operator=(const SupervisorHolder&) = delete;
    ~SupervisorHolder() {
        if (forSignal.load(std::memory_order_acquire) != nullptr) {
            (void)::signal(SIGTERM, SIG_DFL);
            (void)::signal(SIGINT, SIG_DFL);
            forSignal.store(nullptr, std::memory_order_release);
        }
        supervisor.Reset();
    }

    SharedPtr<Supervisor> supervisor;
    std::atomic<Supervisor*> forSignal{nullptr};
};

SupervisorHolder processSupervisor;

// The communication-driver table's mutex, created by the first start-up (its "CommDrv" step);
// nothing in this build takes it.
GosMutex driverTableMutex;
bool driverTableMutexCreated = false;

bool InitializeDriverTable() {
    if (!driverTableMutexCreated) {
        if (GOS_mutex_create(&driverTableMutex, "R_drv_tbl") != GOS_OK) {
            return false;
        }
        driverTableMutexCreated = true;
    }
    return true;
}

// The vision library's pool holds 14 images of the sensor's widest square.
bool InitializeVisionLibrary(const HalNs::ISensor& sensor) {
    const HalNs::Sensor::HardwareInfo* info = sensor.GetHardwareInfo();
    const int64_t width = info != nullptr ? info->AllowedWidth.max : 0;
    const int64_t poolSize = 14 * width * width;
    if (width <= 0 || poolSize > INT32_MAX) {
        return false;
    }
    if (MvInitLibrary(static_cast<int32_t>(poolSize)) != 0) {
        return false;
    }
    // A wrapper made before this point belongs to no one any more.
    ORK710_NS::RadArodavu::ResetCurrent();
    return true;
}

int32_t Fail(const char* line) {
    LogPrint("%s", line);
    return -1;
}

}  // namespace

void OnTerminateSignal(int signalNumber) {
    if (signalNumber != SIGTERM && signalNumber != SIGINT) {
        return;
    }
    Supervisor* supervisor = processSupervisor.forSignal.load(std::memory_order_acquire);
    if (supervisor == nullptr) {
        RaiseConditionViolation("objInstanced() == true", StartupModule, __LINE__);
    }
    supervisor->RequestStop();
}

int32_t ApplicationInit(StartupParameters& parameters) {
    // Bios: the board layer's miscellany; its answer carries no failure.
    (void)HalNs::IMX::IMXMiscellaneous::Instance().Initialize();
    LogPrint("Bios initialization OK.");

    // A peer closing a socket must not end the process.
    (void)::signal(SIGPIPE, SIG_IGN);

    if (!ORK710_NS::InitializeGos(parameters.realTimeSettings)) {
        return Fail("Gos initialization error!");
    }
    LogPrint("Gos initialization OK.");

    if (FINETIMER_Init(parameters.realTimeSettings.timerMask) != 0) {
        return Fail("Timer initialization error!");
    }
    LogPrint("Timer initialization OK.");

    // Logs "SystemTimer initialization OK." or its error line itself.
    if (VivedOzuzoveDezezazudNs::InitializeSystemTimer() != 0) {
        return -1;
    }

    if (!InitializeDriverTable()) {
        return Fail("CommDrv initialization error!");
    }
    LogPrint("CommDrv initialization OK.");

    if (!LoadReservedArea(parameters.deviceInformation)) {
        return Fail("ReservedArea initialization error!");
    }
    ReservedArea::Publish(parameters.deviceInformation);
    LogPrint("ReservedArea initialization OK.");

    // Logs "DOM initialization OK.".
    (void)ORK710_NS::DomDocument::Initialize();

    HalNs::PlatformData_IMX platformData;
    if (!MakePlatformData(parameters, platformData)) {
        return Fail("HAL initialization error!");
    }
    if (!HalNs::ContextFactory::Build(parameters.deviceInformation.gel, platformData)) {
        return Fail("HAL initialization error!");
    }
    LogPrint("HAL initialization OK.");
    HalNs::IContext* context = HalNs::ContextFactory::Instance();
    HalNs::ISensor* sensor = context->GetSensor(HalNs::SENSOR_0);
    if (sensor == nullptr) {
        return Fail("HAL sensor acquisition error!");
    }

    // The network stack over the interfaces files and the device
    // information's three names, with its monitor task. Its system files and
    // commands are found through the device-access seam's root and search
    // path; the shell that runs its commands is the fixed "/bin/sh", never
    // one named by SHELL or the password database.
    if (NetworkAbstractionLayerNs::LinuxStack::Instance() == nullptr) {
        NetworkAbstractionLayerNs::SystemEnvironment network;
        network.root = HalNs::DeviceAccess::SimulationRoot();
        network.searchPath = HalNs::DeviceAccess::CommandSearchPath();
        network.hasSearchPath = !network.searchPath.empty();
        NetworkAbstractionLayerNs::SetSystemEnvironment(network);
        const DeviceInformation& device = parameters.deviceInformation;
        const std::string names[3] = {device.deviceNames[0], device.deviceNames[1], device.deviceNames[2]};
        NetworkAbstractionLayerNs::LinuxStack* stack = NetworkAbstractionLayerNs::LinuxStack::CreateProcessStack(
            FilesPaths::InterfacesFilePath(), FilesPaths::DefaultInterfacesFilePath(), names);
        if (!stack->startIfaceMonitorTask(-1, -1)) {
            RaiseConditionViolation("startIfaceMonitorTask(-1, -1)", StartupModule, __LINE__);
        }
    }
    LogPrint("NAL initialization OK.");

    if (!InitializeVisionLibrary(*sensor)) {
        return Fail("RadArodavu initialization error!");
    }
    LogPrint("RadArodavu initialization OK.");

    // The devices the Supervisor's components take; the network stack's
    // first interface goes to the Ethernet manager.
    if (context->GetIlluminator(HalNs::ILLUMINATOR_0) == nullptr) {
        RaiseConditionViolation("illuminator != NULL", StartupModule, __LINE__);
    }
    if (context->GetLens(HalNs::LENS_0) == nullptr) {
        RaiseConditionViolation("lens != NULL", StartupModule, __LINE__);
    }
    NetworkAbstractionLayerNs::INetIFace* ethernet =
        NetworkAbstractionLayerNs::LinuxStack::Instance()->FindInterfaceByIndex(0);
    if (ethernet == nullptr) {
        RaiseConditionViolation("ethernet != NULL", StartupModule, __LINE__);
    }

    // The Supervisor makes its job storage through the factory the storage
    // library installs (the runtime cannot include the storage's headers).
    ORK710_NS::InstallJobStorage();
    // Every job storage makes its running device state, which runs the
    // stored job once the Supervisor has started everything.
    ORK710_NS::InstallRunningDeviceState();
    // The inputs, outputs, LEDs and beepers of the context.
    ORK710_NS::InstallDigitalIo();
    // The acquisition component over SENSOR_0, ILLUMINATOR_0 and LENS_0.
    ORK710_NS::InstallAcquisition();
    // The name responders, started as the LLMNR and mDNS ports say.
    ORK710_NS::InstallLlmnr();
    ORK710_NS::InstallMdns();
    // The TCP service ports (the configuration port so far).
    ORK710_NS::InstallTerminal();
    // The web server ("/ws/thrift" so far).
    ORK710_NS::InstallWebServer();
    // The front panel.
    ORK710_NS::InstallHMI();
    SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(*context, parameters.data, ethernet);
    if (!supervisor) {
        RaiseConditionViolation("objInstanced() == true", StartupModule, __LINE__);
    }
    // Build phase, holding guardMutex and then the object lock: each
    // component that exists receives the Supervisor, in this order, then the
    // Ethernet manager takes its reference (unless it holds one already).
    (void)supervisor->guardMutex.WaitOne();
    {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*supervisor);
        if (supervisor->jobStorage) {
            supervisor->jobStorage->Build(supervisor);
        }
        if (supervisor->webServer) {
            supervisor->webServer->Build(supervisor);
        }
        if (supervisor->mdnsServer) {
            supervisor->mdnsServer->Build(supervisor);
        }
        if (supervisor->llmnrServer) {
            supervisor->llmnrServer->Build(supervisor);
        }
        if (supervisor->hmi) {
            supervisor->hmi->Build(supervisor);
        }
        if (supervisor->tcpTransportServer) {
            supervisor->tcpTransportServer->Build(supervisor);
        }
        if (supervisor->ethernet && !supervisor->ethernet->IsBuilt()) {
            supervisor->ethernet->Build(supervisor);
        }
    }
    (void)supervisor->guardMutex.ReleaseMutex();
    // The packages library's firmware capsule helpers and the Supervisor's
    // capsule copier, which the runtime cannot make itself.
    ORK710_NS::InstallPackages(*supervisor);
    processSupervisor.supervisor = supervisor;
    if (!processSupervisor.supervisor) {
        RaiseConditionViolation("supervisor != NULL", StartupModule, __LINE__);
    }
    processSupervisor.forSignal.store(supervisor.Get(), std::memory_order_release);

    // SIGTERM and Ctrl-C's SIGINT stop the program in order, whatever it
    // inherited: a shell starts a background job with SIGINT ignored, and a
    // parent may have left either signal blocked.
    struct sigaction action {};
    action.sa_handler = OnTerminateSignal;
    (void)sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t stopSignals;
    (void)sigemptyset(&stopSignals);
    for (const int stopSignal : {SIGTERM, SIGINT}) {
        (void)::sigaction(stopSignal, &action, nullptr);
        (void)sigaddset(&stopSignals, stopSignal);
    }
    (void)::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

    int32_t result = 0;
    (void)supervisor->Run(result);
    return result;
}
