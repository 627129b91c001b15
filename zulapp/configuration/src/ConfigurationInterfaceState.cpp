/*
 * Acts as the device state of a configuration session: while started it owns the web server
 * through the session's token, runs the current operative mode and passes the mode's containers to
 * the client's image socket, the live queue, or both. StartAction and switchCurrentOperativeMode
 * subscribe to the mode and start it; its events then end in Deliver. Three locks divide the work:
 * mutex serializes mode switches, the object lock guards the fields, and intakeMutex guards the
 * pointer back to the interface. The object lock is released around starting and stopping a mode.
 */
#include "ConfigurationInterface.hpp"

#include <algorithm>

#include "LogPrint.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::Threading::MutexHold;

namespace configuration_interface_state {
namespace {

// Without a client id nothing matches, so socket events are ignored for such a session.
bool Names(const IWebServer::ClientIds& ids, const std::optional<std::string>& clientId) {
    return clientId && std::find(ids.begin(), ids.end(), *clientId) != ids.end();
}

}  // namespace
}  // namespace configuration_interface_state

ConfigurationInterfaceState::ConfigurationInterfaceState(ConfigurationInterface& owner)
    : BaseDeviceState("Remote Configurator"),
      ownerToken(owner.GetOwnerToken()),
      clientId(owner.ClientId()),
      intakeMutex("Intake"),
      intake(&owner) {}

ConfigurationInterfaceState::~ConfigurationInterfaceState() { (void)Stop(); }

// Deliver holds the same mutex for the whole intake call, so this waits for an intake in progress,
// and after it returns the interface is not called again. The interface's destructor depends on
// that.
void ConfigurationInterfaceState::DetachInterface() {
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(intakeMutex);
    intake = nullptr;
}

void ConfigurationInterfaceState::SetSupervisor(const SharedPtr<Supervisor>& root) {
    SafeObjectLock lock(*this);
    supervisor = root;
}

SharedPtr<IOperativeMode> ConfigurationInterfaceState::GetOperativeMode() {
    SafeObjectLock lock(*this);
    return currentOperativeMode;
}

bool ConfigurationInterfaceState::IsImageSocketConnected() {
    SafeObjectLock lock(*this);
    return imageSocketConnected;
}

// The subscription comes before Start, since a container created during the start would otherwise
// be missed. A mode is subscribed through one of the two events, so an analysis mode does not
// deliver the same container twice.
bool ConfigurationInterfaceState::StartMode(const SharedPtr<IOperativeMode>& mode) {
    if (auto* analysis = dynamic_cast<IAnalysisOperativeMode*>(mode.Get())) {
        analysis->ImageAnalysisContainerCreated.Subscribe(analysisContainerCreated);
    } else {
        mode->ImageContainerCreated.Subscribe(containerCreated);
    }
    return mode->Start();
}

// Must pick the same event as StartMode. Unsubscribing after Stop lets the last containers reach
// the handlers: in a mode switch they are still delivered, while StopAction has already cleared
// delivering and they are dropped. Call it without the object lock.
void ConfigurationInterfaceState::StopMode(const SharedPtr<IOperativeMode>& mode) {
    (void)mode->Stop();
    if (auto* analysis = dynamic_cast<IAnalysisOperativeMode*>(mode.Get())) {
        analysis->ImageAnalysisContainerCreated.Unsubscribe(analysisContainerCreated);
    } else {
        mode->ImageContainerCreated.Unsubscribe(containerCreated);
    }
}

void ConfigurationInterfaceState::ApplyImageSocketPriority(IWebServer& web) {
    if (!imageSocketPriority || !clientId) {
        return;
    }
    // A PC without the right to real-time scheduling refuses the change; the
    // socket then streams at its own priority.
    if (!web.SetImageSocketPriority(*clientId, *imageSocketPriority, ownerToken)) {
        LogPrint("Remote Configurator: the image socket's priority could not be set to %u", *imageSocketPriority);
    }
}

// Entered with the object lock held, and returns with it held, although it is released while the
// mode starts. If the web server cannot be owned, it returns false before anything is subscribed.
bool ConfigurationInterfaceState::StartAction(bool& markStarted) {
    const SharedPtr<IWebServer> web = supervisor ? supervisor->GetWebServer() : SharedPtr<IWebServer>();
    if (web) {
        const SharedPtr<IOwningInitiziator> owned[] = {SharedPtr<IOwningInitiziator>(web)};
        if (!ownerToken->TryOwn(std::begin(owned), std::end(owned))) {
            return false;
        }
        webServer = web;
    }
    imageSocketConnected = false;
    if (web && clientId) {
        // Subscribing before listing leaves no gap: a socket that was already there is found in
        // the list, and one that connects in between raises the event, whose handler waits for the
        // object lock.
        web->imageSocketConnected.Subscribe(imageSocketConnectedDelegate);
        web->imageSocketDisconnected.Subscribe(imageSocketDisconnectedDelegate);
        for (const IWebServer::ImageSocket& socket : web->ListImageSockets()) {
            if (socket.clientId == *clientId) {
                imageSocketConnected = true;
                ApplyImageSocketPriority(*web);
                NotifyImageSocketConnected(currentOperativeMode);
                break;
            }
        }
    }
    // Set before the mode starts, because Deliver discards containers while it is false.
    delivering = true;
    markStarted = true;
    const SharedPtr<IOperativeMode> mode = currentOperativeMode;
    // Starting without a mode is valid: a later switch sees delivering set and starts its mode
    // itself.
    if (!mode) {
        return true;
    }
    Unlock();
    const bool result = StartMode(mode);
    Lock();
    if (!result) {
        // The Supervisor does not make a state current whose start failed:
        // nothing is left owned or subscribed.
        StopAction();
        markStarted = false;
    }
    return result;
}

void ConfigurationInterfaceState::StopAction() {
    delivering = false;
    const SharedPtr<IOperativeMode> mode = currentOperativeMode;
    if (mode) {
        // The mode's threads raise the container events, whose handlers take
        // the object lock: it is not held while they are joined.
        Unlock();
        StopMode(mode);
        Lock();
    }
    const SharedPtr<IWebServer> web = webServer;
    // Cleared under the lock before the handlers are unsubscribed: a connect event that gets in
    // while the lock is released below finds no web server and returns, instead of marking the
    // socket connected again.
    webServer.Reset();
    if (!web) {
        return;
    }
    if (clientId) {
        if (imageSocketConnected) {
            NotifyImageSocketDisconnected(mode);
            if (imageSocketPriority &&
                !web->RestoreImageSocketPriority(*clientId, ownerToken)) {
                LogPrint("Remote Configurator: the image socket's own priority could not be restored");
            }
        }
        // Also makes a late disconnect event return early, so the disconnection is not notified
        // twice.
        imageSocketConnected = false;
        // A handler in progress waits for the object lock: released meanwhile.
        Unlock();
        web->imageSocketConnected.UnsubscribeAndWait(imageSocketConnectedDelegate);
        web->imageSocketDisconnected.UnsubscribeAndWait(imageSocketDisconnectedDelegate);
        Lock();
    }
    const SharedPtr<IOwningInitiziator> owned[] = {SharedPtr<IOwningInitiziator>(web)};
    // Released last, because restoring the socket's priority above is done with this token.
    ownerToken->Release(std::begin(owned), std::end(owned));
}

// Replaces the current mode; an empty mode just ends the old one. If the state is not started, the
// fields are exchanged and StartAction starts the mode later. The old mode is stopped before the
// new one is stored, and the changing and changed events are raised outside the object lock but
// within the switch mutex.
bool ConfigurationInterfaceState::switchCurrentOperativeMode(const SharedPtr<IOperativeMode>& mode,
                                                             std::optional<uint32_t> priority, bool liveQueue) {
    MutexHold hold(mutex);
    SharedPtr<IOperativeMode> old;
    bool running;
    {
        SafeObjectLock lock(*this);
        old = currentOperativeMode;
        running = delivering;
    }
    operativeModeChanging.Invoke(*this, old, mode);
    if (running && old) {
        StopMode(old);
    }
    bool result = true;
    {
        SafeObjectLock lock(*this);
        if (imageSocketConnected) {
            NotifyImageSocketDisconnected(old);
        }
        // Restores when the new mode brings no priority. From priority 10 to none the socket gets
        // its own back; from 10 to 20 this is skipped and ApplyImageSocketPriority sets 20
        // directly.
        if (webServer && imageSocketConnected && imageSocketPriority && !priority) {
            (void)webServer->RestoreImageSocketPriority(*clientId, ownerToken);
        }
        currentOperativeMode = mode;
        imageSocketPriority = priority;
        liveQueueFlag = liveQueue;
        if (webServer && imageSocketConnected) {
            ApplyImageSocketPriority(*webServer);
            NotifyImageSocketConnected(mode);
        }
    }
    if (running && mode) {
        // A failed start makes the result false, but the mode stays current and the changed event
        // is still raised.
        result = StartMode(mode);
    }
    operativeModeChanged.Invoke(*this, old, mode);
    return result;
}

void ConfigurationInterfaceState::ImageSocketConnected(const IWebServer::ClientIds& clientIds) {
    if (!configuration_interface_state::Names(clientIds, clientId)) {
        return;
    }
    SafeObjectLock lock(*this);
    // The event can arrive while the state is starting up or shutting down; without a started
    // state and an owned web server there is nothing to apply the priority to.
    if (!IsStartedLocked() || !webServer) {
        return;
    }
    imageSocketConnected = true;
    ApplyImageSocketPriority(*webServer);
    NotifyImageSocketConnected(currentOperativeMode);
}

void ConfigurationInterfaceState::ImageSocketDisconnected(const IWebServer::ClientIds& clientIds) {
    if (!configuration_interface_state::Names(clientIds, clientId)) {
        return;
    }
    SafeObjectLock lock(*this);
    // Ignores a disconnect for a socket that was not counted as connected, so it causes no
    // notification.
    if (!imageSocketConnected) {
        return;
    }
    imageSocketConnected = false;
    NotifyImageSocketDisconnected(currentOperativeMode);
}

void ConfigurationInterfaceState::ContainerCreated(IOperativeMode&, const SharedPtr<IContainer>& container) {
    Deliver(container, SharedPtr<IAnalysisContainer>());
}

void ConfigurationInterfaceState::AnalysisContainerCreated(IAnalysisOperativeMode&,
                                                           const SharedPtr<IAnalysisContainer>& container) {
    // Passed in both roles: the web server gets the analysis container, the live queue its plain
    // container view.
    Deliver(SharedPtr<IContainer>(container), container);
}

// Copies what it needs under the object lock and pushes after releasing it, so a slow push does
// not block the other methods. The two targets are independent: a refusal by the web server does
// not keep the container from the live queue.
void ConfigurationInterfaceState::Deliver(const SharedPtr<IContainer>& container,
                                          const SharedPtr<IAnalysisContainer>& analysis) {
    SharedPtr<IWebServer> web;
    bool liveQueue;
    {
        SafeObjectLock lock(*this);
        if (!delivering) {
            return;
        }
        if (imageSocketConnected && clientId) {
            // Set just when a client id exists, which is what allows clientId to be dereferenced
            // in the push below.
            web = webServer;
        }
        liveQueue = liveQueueFlag;
    }
    if (web) {
        const bool pushed = analysis ? web->PushAnalysisContainer(analysis, false, *clientId, ownerToken)
                                     : web->PushContainer(container, false, *clientId, ownerToken);
        // The web server refuses while it is stopped (an address change
        // restarts it): the container is not streamed, nothing else changes.
        if (!pushed) {
            LogPrint("Remote Configurator: the web server refused container %llu",
                     static_cast<unsigned long long>(container->GetId()));
        }
    }
    if (liveQueue) {
        VivedOzuzoveDezezazudNs::Threading::MutexHold hold(intakeMutex);
        if (intake != nullptr) {
            intake->LiveQueueIntake(container);
        }
    }
}

}  // namespace ORK710_NS
